#include "rtc/interceptor/retransmit_history.h"

#include <cstring>

namespace tarno::rtc::interceptor {

void retransmitHistory::add(const outgoingPacket& p, timePoint now) {
  if (p.length < rtp::fixedHeaderSize) return;
  uint16_t seq = p.sequenceNumber();
  rtp::bufferRef shared;
  // A source of another length is not what these bytes were made from: copy.
  if (p.source && p.source->size() == p.length) {
    shared = rtp::bufferRef(p.source);
  } else {
    shared = rtp::copyToBuffer(p.bytes());
    if (shared->size() != p.length) return;  // larger than any forwarded packet: not kept
  }
  if (!started_) {
    started_ = true;
    oldest_ = newest_ = seq;
  } else if (uint16_t ahead = uint16_t(seq - newest_); ahead != 0 && ahead < 0x8000) {
    if (ahead > slots) {
      startAfresh(seq);
    } else {
      newest_ = seq;
      expire(now);
    }
  } else if (ahead != 0) {
    // Behind the newest: a packet the publisher's network reordered is kept; one far
    // behind means the numbering started again.
    if (uint16_t(newest_ - seq) >= slots) startAfresh(seq);
    else if (uint16_t(oldest_ - seq) < 0x8000) oldest_ = seq;
  }
  reserve(size_t(uint16_t(newest_ - oldest_)) + 1);
  auto& s = at(seq);
  s.shared = std::move(shared);
  s.at = now;
  s.ssrc = p.ssrc();
  s.seq = seq;
  s.payloadType = rtp::payloadTypeOf(p.bytes());
}

void retransmitHistory::reserve(size_t span) {
  if (span <= ringSize_ || ringSize_ >= slots) return;
  size_t n = ringSize_ ? ringSize_ : initialSlots;
  while (n < span && n < slots) n *= 2;
  auto ring = std::make_unique<slot[]>(n);
  // Only the window moves over: whatever lies outside it would never be found again.
  uint16_t window = uint16_t(newest_ - oldest_);
  for (size_t i = 0; i < ringSize_; i++) {
    auto& s = ring_[i];
    if (s.shared && uint16_t(s.seq - oldest_) <= window) ring[s.seq & (n - 1)] = std::move(s);
  }
  ring_ = std::move(ring);
  ringSize_ = n;
}

void retransmitHistory::startAfresh(uint16_t seq) {
  // Nothing from before a jump in numbering will be asked for again.
  for (size_t i = 0; i < ringSize_; i++) ring_[i].shared.reset();
  oldest_ = newest_ = seq;
}

void retransmitHistory::expire(timePoint now) {
  // Every slot lies within the last `slots` sequence numbers: start there at most.
  if (uint16_t(newest_ - oldest_) >= slots) oldest_ = uint16_t(newest_ - (slots - 1));
  while (oldest_ != newest_) {
    auto& s = at(oldest_);
    if (s.shared && s.seq == oldest_ && now - s.at <= maxAge) break;
    if (s.seq == oldest_ || now - s.at > maxAge) s.shared.reset();
    oldest_++;
  }
}

std::optional<retransmitHistory::found> retransmitHistory::get(uint16_t seq, timePoint now) const {
  if (!ringSize_) return std::nullopt;
  auto& s = at(seq);
  if (!s.shared || s.seq != seq || now - s.at > maxAge) return std::nullopt;
  return found{s.shared, s.ssrc, s.seq, s.payloadType};
}

size_t retransmitHistory::size() const {
  size_t n = 0;
  for (size_t i = 0; i < ringSize_; i++) n += ring_[i].shared ? 1 : 0;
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
