#pragma once
// RTP packets (RFC 3550) with one- and two-byte header extensions (RFC 8285).
// `packet` is a reusable value: unmarshalling into an existing packet keeps the
// capacity of its buffers, so a pooled packet costs no allocation in steady state.
// The in-place helpers below edit a marshalled packet without copying it; the
// forwarding path uses them.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace tarno::rtc::rtp {

inline constexpr uint16_t oneByteProfile = 0xBEDE;
inline constexpr uint16_t twoByteProfile = 0x1000;  // the low 4 bits are "appbits"
inline constexpr size_t fixedHeaderSize = 12;

struct extensionElement {
  uint8_t id = 0;
  uint16_t offset = 0;  // into header::extensionData
  uint16_t length = 0;
};

struct header {
  bool padding = false;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  // Extension block: present when `extension` is set. For the RFC 8285 profiles the
  // elements are listed in `extensions`; any other profile keeps its raw bytes.
  bool extension = false;
  uint16_t extensionProfile = 0;
  std::vector<extensionElement> extensions;
  std::vector<uint8_t> extensionData;

  std::span<const uint8_t> getExtension(uint8_t id) const;
  // Adds or replaces an element. Picks the one-byte form while every element fits it
  // (ids 1-14, 1-16 bytes), the two-byte form otherwise.
  result<> setExtension(uint8_t id, std::span<const uint8_t> data);
  void deleteExtension(uint8_t id);
  void clearExtensions();

  size_t marshalSize() const;
  // Writes the header; returns its size. buf must hold marshalSize() bytes.
  size_t marshalTo(std::span<uint8_t> buf) const;
  // Parses a header; returns its size (where the payload begins).
  result<size_t> unmarshal(std::span<const uint8_t> buf);
  void reset();
};

struct packet {
  header h;
  std::vector<uint8_t> payload;
  uint8_t paddingSize = 0;

  size_t marshalSize() const { return h.marshalSize() + payload.size() + paddingSize; }
  result<size_t> marshalTo(std::span<uint8_t> buf) const;
  std::vector<uint8_t> marshal() const;
  result<> unmarshal(std::span<const uint8_t> buf);
};

// --- in-place editing of marshalled packets -------------------------------

// Offsets of a marshalled packet without copying anything.
struct layout {
  size_t headerSize = 0;  // fixed header + CSRCs + extension block
  size_t extensionOffset = 0;  // start of the extension block (its 4-byte header), 0 if none
  size_t extensionSize = 0;    // whole block including its 4-byte header
  size_t payloadSize = 0;      // without padding
  size_t paddingSize = 0;
};
result<layout> inspect(std::span<const uint8_t> buf);

// True when the bytes look like RTP rather than RTCP (RFC 5761 §4).
bool looksLikeRTP(std::span<const uint8_t> buf);

// Removes the extension block (and the X bit); returns the packet's new length.
result<size_t> stripExtensions(std::span<uint8_t> buf);
// Writes payload type (keeping the marker bit), SSRC and sequence number.
void rewrite(std::span<uint8_t> buf, uint8_t payloadType, uint32_t ssrc, uint16_t sequenceNumber);
inline uint16_t sequenceOf(std::span<const uint8_t> b) { return static_cast<uint16_t>(b[2] << 8 | b[3]); }
inline uint32_t timestampOf(std::span<const uint8_t> b) {
  return uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
}
inline uint32_t ssrcOf(std::span<const uint8_t> b) {
  return uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
}
inline uint8_t payloadTypeOf(std::span<const uint8_t> b) { return b[1] & 0x7f; }
// Finds a one- or two-byte element in a marshalled packet; empty when absent.
std::span<const uint8_t> findExtension(std::span<const uint8_t> buf, uint8_t id);
// Adds a one-byte-form element to a packet that has no extension block (or an
// empty-capacity-safe one-byte block), shifting the payload; `capacity` is the size
// of the buffer behind buf. Returns the new length.
result<size_t> addOneByteExtension(std::span<uint8_t> buf, size_t length, size_t capacity, uint8_t id,
                                   std::span<const uint8_t> data);

}  // namespace tarno::rtc::rtp
