#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarno {

// RFC 4648 §4, with padding.
std::string base64Encode(std::span<const uint8_t> data);
inline std::string base64Encode(std::string_view s) {
  return base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// RFC 4648 §5 (URL-safe alphabet), without padding.
std::string base64URLEncode(std::span<const uint8_t> data);

// Strict decoders: nullopt on any character outside the alphabet or bad padding.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);
std::optional<std::vector<uint8_t>> base64URLDecode(std::string_view text);  // unpadded

}  // namespace tarno
