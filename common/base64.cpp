#include "common/base64.h"

#include <array>

namespace tarno {

namespace {

constexpr char stdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> d, const char* alpha, bool pad) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8 | d[i + 2];
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = d.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(d[i]) << 16;
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = uint32_t(d[i]) << 16 | uint32_t(d[i + 1]) << 8;
    out.push_back(alpha[v >> 18 & 63]);
    out.push_back(alpha[v >> 12 & 63]);
    out.push_back(alpha[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view t, const char* alpha, bool padded) {
  std::array<int8_t, 256> rev;
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
  if (padded) {
    if (t.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < t.size() && t[t.size() - 1 - pads] == '=') ++pads;
    t.remove_suffix(pads);
  }
  if (t.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(t.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64Encode(std::span<const uint8_t> d) { return encode(d, stdAlphabet, true); }
std::string base64URLEncode(std::span<const uint8_t> d) { return encode(d, urlAlphabet, false); }
std::optional<std::vector<uint8_t>> base64Decode(std::string_view t) { return decode(t, stdAlphabet, true); }
std::optional<std::vector<uint8_t>> base64URLDecode(std::string_view t) { return decode(t, urlAlphabet, false); }

}  // namespace tarno
