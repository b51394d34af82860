#include "rtc/interceptor/retransmit_history.h"

#include <cstring>

namespace tarno::rtc::interceptor {

void retransmitHistory::add(const outgoingPacket& p, timePoint now) {
  if (p.length < rtp::fixedHeaderSize) return;
  uint16_t seq = p.sequenceNumber();
  auto& s = ring_[seq % slots];
  // A source of another length is not what these bytes were made from: copy.
  if (p.source && p.source->size() == p.length) {
    s.shared = rtp::bufferRef(p.source);
  } else {
    s.shared = rtp::copyToBuffer(p.bytes());
    if (s.shared->size() != p.length) {  // larger than any forwarded packet: not kept
      s.shared.reset();
      return;
    }
  }
  s.at = now;
  s.ssrc = p.ssrc();
  s.seq = seq;
  s.payloadType = rtp::payloadTypeOf(p.bytes());
  if (!started_) {
    started_ = true;
    oldest_ = newest_ = seq;
    return;
  }
  uint16_t ahead = uint16_t(seq - newest_);
  if (ahead == 0) return;
  if (ahead < 0x8000) {
    if (ahead > slots) {
      startAfresh(seq);
      return;
    }
    newest_ = seq;
    expire(now);
    return;
  }
  // Behind the newest: a packet the publisher's network reordered is kept (its slot
  // is free or stale); one far behind means the numbering started again.
  if (uint16_t(newest_ - seq) >= slots) startAfresh(seq);
}

void retransmitHistory::startAfresh(uint16_t seq) {
  // Nothing from before a jump in numbering will be asked for again.
  for (auto& s : ring_)
    if (s.seq != seq) s.shared.reset();
  oldest_ = newest_ = seq;
}

void retransmitHistory::expire(timePoint now) {
  // Every slot lies within the last `slots` sequence numbers: start there at most.
  if (uint16_t(newest_ - oldest_) >= slots) oldest_ = uint16_t(newest_ - (slots - 1));
  while (oldest_ != newest_) {
    auto& s = ring_[oldest_ % slots];
    if (s.shared && s.seq == oldest_ && now - s.at <= maxAge) break;
    if (s.seq == oldest_ || now - s.at > maxAge) s.shared.reset();
    oldest_++;
  }
}

std::optional<retransmitHistory::found> retransmitHistory::get(uint16_t seq, timePoint now) const {
  auto& s = ring_[seq % slots];
  if (!s.shared || s.seq != seq || now - s.at > maxAge) return std::nullopt;
  return found{s.shared, s.ssrc, s.seq, s.payloadType};
}

size_t retransmitHistory::size() const {
  size_t n = 0;
  for (auto& s : ring_) n += s.shared ? 1 : 0;
  return n;
}

size_t retransmitHistory::found::copyTo(std::span<uint8_t> out) const {
  auto bytes = shared->bytes();
  if (out.size() < bytes.size()) return 0;
  std::memcpy(out.data(), bytes.data(), bytes.size());
  rtp::rewrite(out.first(bytes.size()), payloadType, ssrc, sequenceNumber);
  return bytes.size();
}

}  // namespace tarno::rtc::interceptor
