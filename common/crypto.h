#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarno {

using sha1Digest = std::array<uint8_t, 20>;
using sha256Digest = std::array<uint8_t, 32>;

sha1Digest hmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data);
sha1Digest hmacSHA1(std::string_view key, std::string_view data);
sha256Digest hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data);
sha256Digest sha256(std::span<const uint8_t> data);
sha256Digest sha256(std::string_view data);

// Compares secrets in time that depends only on their lengths; different lengths
// are unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const uint8_t> data);

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace tarno
