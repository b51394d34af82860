#pragma once
// The TCP reachability summary that the broadcaster publishes, the server keeps in
// room information and the diagnostics report carries. It is shared by the TCP
// subsystem, the live server and diagnostics, so it lives below all of them.

#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"

namespace tarno {

struct TCPStage {
  std::string State;
  std::string Method;
  std::string Reason;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("state", &TCPStage::State), json::omitEmpty("method", &TCPStage::Method),
                      json::omitEmpty("reason", &TCPStage::Reason)};
  }
  bool operator==(const TCPStage&) const = default;
};

struct tcpPreflight {
  TCPStage IPv6;
  TCPStage IPv4;
  TCPStage Mapping;
  TCPStage Relay;
  std::optional<TCPStage> Reflection;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("ipv6", &tcpPreflight::IPv6), json::field("ipv4", &tcpPreflight::IPv4),
                      json::field("mapping", &tcpPreflight::Mapping), json::field("relay", &tcpPreflight::Relay),
                      json::omitEmpty("reflection", &tcpPreflight::Reflection)};
  }
  bool operator==(const tcpPreflight&) const = default;
};

}  // namespace tarno
