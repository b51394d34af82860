#pragma once
// ICE candidates (RFC 8445 / RFC 8839 grammar, RFC 6544 tcptype): parse and format the
// text of an "a=candidate:" line or of a trickled candidate-init string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "rtc/stun/address.h"

namespace tarno::rtc::ice {

enum class candidateType { host, srflx, prflx, relay };
enum class transportProto { udp, tcp };
enum class tcpType { none, active, passive, so };

std::string_view toString(candidateType t);
std::string_view toString(transportProto p);
std::string_view toString(tcpType t);

// Type preferences of RFC 8445 §5.1.2.2.
constexpr uint32_t typePreference(candidateType t) {
  switch (t) {
    case candidateType::host: return 126;
    case candidateType::prflx: return 110;
    case candidateType::srflx: return 100;
    case candidateType::relay: return 0;
  }
  return 0;
}

// Local preference for TCP candidates follows RFC 6544 §4.2 (direction preference
// in the top bits); UDP candidates use the whole 16 bits from the interface order.
uint32_t candidatePriority(candidateType t, transportProto p, tcpType tt, uint16_t localPreference,
                           uint16_t component = 1);

struct candidate {
  std::string foundation;
  uint16_t component = 1;
  transportProto proto = transportProto::udp;
  uint32_t priority = 0;
  std::string address;  // an IP literal or a host name (browsers use "<uuid>.local")
  uint16_t port = 0;
  candidateType type = candidateType::host;
  std::string relatedAddress;  // raddr, empty when absent
  uint16_t relatedPort = 0;    // rport
  tcpType tcptype = tcpType::none;
  // Other extension pairs ("generation 0", "ufrag abc", "network-id 1"), kept in order.
  std::vector<std::pair<std::string, std::string>> extensions;

  // Accepts "candidate:…", "a=candidate:…" or the bare attribute value "…".
  // Refuses bad numbers, unknown types, missing fields and an odd extension list.
  static result<candidate> parse(std::string_view text);
  // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
  //  [raddr <a> rport <p>] [tcptype <t>] [extensions…]" (no "a=").
  std::string format() const;

  // The address as an IP address with the port, when it is an IP literal.
  std::optional<rtc::address> resolved() const;
  // A host name ending in ".local" (an mDNS name hiding a host address).
  bool isMDNS() const;

  bool operator==(const candidate&) const = default;
};

}  // namespace tarno::rtc::ice
