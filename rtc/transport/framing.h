#pragma once
// RFC 4571 framing (ICE-TCP, RFC 6544): a 16-bit big-endian length before each packet.
// The reader is sans-IO: feed it bytes as they arrive and take whole frames out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarno::rtc::transport {

// Largest payload a frame can carry.
constexpr size_t maxFrame = 65535;

// Writes the two-byte prefix and the payload into out (resized).
void encodeFrame(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

class frameReader {
 public:
  // Appends received bytes.
  void feed(std::span<const uint8_t> data);
  // The next complete payload, if one is buffered. The span stays valid until the next
  // call of feed(); its bytes may be changed in place.
  std::optional<std::span<uint8_t>> next();
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// RFC 7983 demultiplexing by the first byte.
enum class packetKind { stun, dtls, rtp, unknown };
packetKind classify(std::span<const uint8_t> data);

}  // namespace tarno::rtc::transport
