/*
 * Packs packets into length-prefixed frames, cuts a byte stream back into them, and sorts bare
 * packets by first byte. The reader keeps its bytes in one buffer behind an offset: next() only
 * advances the offset, and feed() reclaims the consumed part.
 */
#include "rtc/transport/framing.h"

#include <cstring>

namespace tarno::rtc::transport {

void encodeFrame(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  out.resize(2 + payload.size());
  // High byte first: a payload of 1200 bytes gets the prefix 0x04 0xB0.
  out[0] = uint8_t(payload.size() >> 8);
  out[1] = uint8_t(payload.size());
  if (!payload.empty()) std::memcpy(out.data() + 2, payload.data(), payload.size());
}

void frameReader::feed(std::span<const uint8_t> data) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + ptrdiff_t(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

std::optional<std::span<uint8_t>> frameReader::next() {
  if (buf_.size() - pos_ < 2) return std::nullopt;
  size_t n = size_t(buf_[pos_]) << 8 | buf_[pos_ + 1];
  // An incomplete frame leaves pos_ alone, so a later call reads its prefix again.
  if (buf_.size() - pos_ - 2 < n) return std::nullopt;
  std::span<uint8_t> out(buf_.data() + pos_ + 2, n);
  pos_ += 2 + n;
  return out;
}

packetKind classify(std::span<const uint8_t> d) {
  if (d.empty()) return packetKind::unknown;
  uint8_t b = d[0];
  if (b <= 3) return packetKind::stun;
  if (b >= 20 && b <= 63) return packetKind::dtls;
  if (b >= 128 && b <= 191) return packetKind::rtp;
  return packetKind::unknown;
}

}  // namespace tarno::rtc::transport
