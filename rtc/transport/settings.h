#pragma once
// Transport settings of peer connections: which networks to gather on, loopback rules,
// one-to-one NAT host addresses, shared multiplexers and ICE timings.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/stun/address.h"

namespace tarno::rtc::transport {

class udpMux;
class tcpMux;

enum class networkType { udp4, udp6, tcp4, tcp6 };
std::string_view toString(networkType t);

struct iceSettings {
  std::vector<networkType> networkTypes = {networkType::udp4, networkType::udp6};
  // Gather candidates on loopback addresses too.
  bool includeLoopback = false;
  // Use only loopback addresses for candidates.
  bool loopbackOnly = false;
  // One-to-one NAT: host candidates are advertised with this address of their family
  // instead of the interface address (the base stays the interface address).
  std::vector<std::string> natIPs;
  // Shared UDP sockets. Without one, each transport opens its own sockets on free ports.
  std::shared_ptr<udpMux> udp;
  // Shared ICE-TCP listener: passive TCP candidates on its port.
  std::shared_ptr<tcpMux> tcp;
  // Gather active TCP candidates (dial out) for the TCP network types.
  bool tcpActive = true;
  // Interface addresses to gather from instead of the system's (fixed set-ups, tests).
  std::vector<rtc::address> interfaceAddrs;

  std::chrono::milliseconds keepaliveInterval{2000};
  std::chrono::milliseconds disconnectedTimeout{5000};
  std::chrono::milliseconds failedTimeout{25000};
};

// The machine's interface addresses that are up, of one family, optionally with
// loopback, without link-local IPv6.
std::vector<rtc::address> localInterfaceAddresses(bool v6, bool includeLoopback);

}  // namespace tarno::rtc::transport
