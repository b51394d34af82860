#include "rtc/stun/address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

namespace tarno::rtc {

std::optional<address> address::parse(std::string_view ipText, uint16_t port) {
  if (ipText.size() >= 2 && ipText.front() == '[' && ipText.back() == ']') ipText = ipText.substr(1, ipText.size() - 2);
  if (ipText.empty() || ipText.size() > 64) return std::nullopt;
  // A zone ("fe80::1%eth0") is not part of the address bytes.
  if (auto pct = ipText.find('%'); pct != std::string_view::npos) ipText = ipText.substr(0, pct);
  std::string s(ipText);
  address a;
  a.port = port;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.ip.data()) != 1) return std::nullopt;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.ip.data()) != 1) return std::nullopt;
  a.v6 = true;
  return a;
}

std::optional<address> address::parseHostPort(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  if (host.find(':') != std::string_view::npos && !(host.size() > 2 && host.front() == '[' && host.back() == ']'))
    return std::nullopt;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return parse(host, uint16_t(port));
}

address address::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  address r;
  r.ip[0] = a, r.ip[1] = b, r.ip[2] = c, r.ip[3] = d;
  r.port = port;
  return r;
}

std::string address::ipText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string address::toString() const {
  if (v6) return "[" + ipText() + "]:" + std::to_string(port);
  return ipText() + ":" + std::to_string(port);
}

static bool isMapped(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), prefix, 12) == 0;
}

address address::unmapped() const {
  if (!v6 || !isMapped(ip)) return *this;
  address a;
  std::memcpy(a.ip.data(), ip.data() + 12, 4);
  a.port = port;
  return a;
}

bool address::isUnspecified() const {
  auto a = unmapped();
  size_t n = a.v6 ? 16 : 4;
  for (size_t i = 0; i < n; i++)
    if (a.ip[i]) return false;
  return true;
}

bool address::isLoopback() const {
  auto a = unmapped();
  if (!a.v6) return a.ip[0] == 127;
  for (int i = 0; i < 15; i++)
    if (a.ip[i]) return false;
  return a.ip[15] == 1;
}

bool address::isLinkLocal() const {
  auto a = unmapped();
  if (!a.v6) return a.ip[0] == 169 && a.ip[1] == 254;
  return a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80;
}

size_t addressHash::operator()(const address& a) const noexcept {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (auto b : a.ip) mix(b);
  mix(a.v6);
  mix(uint8_t(a.port >> 8));
  mix(uint8_t(a.port));
  return size_t(h);
}

}  // namespace tarno::rtc
