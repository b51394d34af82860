#pragma once
// Framed records on the worker's standard output: a 24-byte little-endian header
// ("TAR1", payload length, kind, flags, micros, reserved 0) and the payload.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarno::worker {

inline constexpr size_t recordHeaderSize = 24;
inline constexpr uint32_t maxRecordPayload = 8 * 1024 * 1024;  // what the reader accepts
inline constexpr std::string_view recordMagic = "TAR1";

enum class recordKind : uint16_t { video = 1, audio = 2, status = 3, error = 4 };
inline constexpr uint16_t recordFlagKeyFrame = 1;  // video: the access unit is an IDR picture

std::array<uint8_t, recordHeaderSize> encodeRecordHeader(uint32_t length, recordKind kind, uint16_t flags,
                                                         uint64_t micros);

}  // namespace tarno::worker
