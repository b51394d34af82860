#pragma once
// The rule both platforms' interface listings (interfaces_posix.cpp,
// interfaces_windows.cpp) go through.

#include <vector>

#include "rtc/stun/address.h"

namespace tarno::rtc::transport {

// Adds one address of an interface that is up to `out` unless it is unspecified,
// loopback (unless asked for), link-local IPv6 (it needs a zone) or IPv4 written as
// IPv6, or `out` has that IP already.
void addInterfaceAddress(std::vector<rtc::address>& out, const rtc::address& a, bool includeLoopback);

}  // namespace tarno::rtc::transport
