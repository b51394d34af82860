/*
 * Builds the fixed header that precedes a record's payload, shifting values out byte by byte so
 * the result is little-endian on any host.
 */
#include "worker/record.h"

namespace tarno::worker {

namespace {
template <class T>
void putLE(uint8_t* p, T v) {
  // Lowest byte first: a 32-bit 0x00000102 is stored as 02 01 00 00.
  for (size_t i = 0; i < sizeof(T); i++) p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}
}  // namespace

std::array<uint8_t, recordHeaderSize> encodeRecordHeader(uint32_t length, recordKind kind, uint16_t flags,
                                                         uint64_t micros) {
  std::array<uint8_t, recordHeaderSize> h{};
  for (size_t i = 0; i < 4; i++) h[i] = static_cast<uint8_t>(recordMagic[i]);
  putLE<uint32_t>(&h[4], length);
  putLE<uint16_t>(&h[8], static_cast<uint16_t>(kind));
  putLE<uint16_t>(&h[10], flags);
  putLE<uint64_t>(&h[12], micros);
  putLE<uint32_t>(&h[20], 0);
  return h;
}

}  // namespace tarno::worker
