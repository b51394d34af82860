#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace tarno {

// Fills out from the operating system's cryptographic random source.
result<> randomBytes(std::span<uint8_t> out);

// n random bytes as unpadded URL-safe Base64: 12 bytes → 16 characters, 16 → 22,
// 24 → 32, 32 → 43. A failing random source is an error.
result<std::string> randomID(size_t n);

// A uniformly random 32-bit value from the same source (for SSRCs, tie-breakers…).
result<uint32_t> randomUint32();

}  // namespace tarno
