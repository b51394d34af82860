/*
 * Turns network types into text and filters the local addresses that candidates are gathered from.
 */
#include "rtc/transport/interfaces.h"
#include "rtc/transport/settings.h"

namespace tarno::rtc::transport {

std::string_view toString(networkType t) {
  switch (t) {
    case networkType::udp4: return "udp4";
    case networkType::udp6: return "udp6";
    case networkType::tcp4: return "tcp4";
    case networkType::tcp6: return "tcp6";
  }
  return "udp4";
}

void addInterfaceAddress(std::vector<rtc::address>& out, const rtc::address& a, bool includeLoopback) {
  if (a.isUnspecified() || (a.isLoopback() && !includeLoopback)) return;
  if (a.v6 && (a.isLinkLocal() || !a.unmapped().v6)) return;
  for (const auto& o : out)
    if (o.sameIP(a)) return;
  out.push_back(a);
}

}  // namespace tarno::rtc::transport
