#pragma once
// A transport address (IP + port) as plain bytes, so that the protocol state machines
// and their headers need no socket library. Conversions to Asio endpoints live in
// rtc/transport.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarno::rtc {

struct address {
  std::array<uint8_t, 16> ip{};  // IPv4 uses the first 4 bytes
  bool v6 = false;
  uint16_t port = 0;

  // Parses an IP literal ("192.0.2.1", "::1", "[::1]", "::ffff:1.2.3.4" stays IPv6).
  static std::optional<address> parse(std::string_view ipText, uint16_t port = 0);
  // Parses "ip:port" or "[ipv6]:port".
  static std::optional<address> parseHostPort(std::string_view text);
  static address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 0);

  std::string ipText() const;    // "192.0.2.1", "2001:db8::1"
  std::string toString() const;  // "192.0.2.1:5000", "[2001:db8::1]:5000"
  address withPort(uint16_t p) const {
    address a = *this;
    a.port = p;
    return a;
  }
  bool sameIP(const address& o) const { return v6 == o.v6 && ip == o.ip; }

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isLinkLocal() const;
  // IPv4 written inside IPv6 (::ffff:a.b.c.d) is reported as the IPv4 address.
  address unmapped() const;

  auto operator<=>(const address&) const = default;
  bool operator==(const address&) const = default;
};

struct addressHash {
  size_t operator()(const address& a) const noexcept;
};

}  // namespace tarno::rtc
