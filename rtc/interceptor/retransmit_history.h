#pragma once
// The packets one sent stream may be asked to resend. A slot holds a reference to the
// shared packet the bytes were made from plus what this stream rewrote in it (SSRC,
// payload type, sequence number), so a room's viewers share one copy of each packet;
// only a packet without a shared source (one a writer above changed) is copied, into
// a pooled buffer. Packets older than maxAge are let go as newer ones arrive: a
// retransmission that late would miss the receiver's jitter buffer anyway, and the
// history then costs about a second of the stream, not 1,024 packets of it. The ring
// itself grows with the stream's rate (from 64 slots up to 1,024), so a viewer's audio
// or a low-rate video stream does not keep room for a second of 2.5 Mbit/s.

#include <memory>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "rtc/interceptor/interceptor.h"
#include "rtc/rtp/buffer.h"

namespace tarno::rtc::interceptor {

class retransmitHistory {
 public:
  static constexpr size_t slots = 1024;  // at most
  static constexpr size_t initialSlots = 64;
  static constexpr auto maxAge = std::chrono::seconds(1);

  // Keeps the packet under its sequence number and lets go of expired ones.
  void add(const outgoingPacket& p, timePoint now);
  // The packet sent as seq, if it is still held and not older than maxAge.
  struct found {
    rtp::bufferRef shared;  // keeps the bytes alive
    uint32_t ssrc = 0;
    uint16_t sequenceNumber = 0;
    uint8_t payloadType = 0;
    // Writes the packet as it was sent into out (at least bufferCapacity bytes);
    // returns its length.
    size_t copyTo(std::span<uint8_t> out) const;
  };
  std::optional<found> get(uint16_t seq, timePoint now) const;
  // Packets held now.
  size_t size() const;
  // Slots of the ring now.
  size_t capacity() const { return ringSize_; }

 private:
  struct slot {
    rtp::bufferRef shared;
    timePoint at{};
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint8_t payloadType = 0;
  };
  void expire(timePoint now);
  void startAfresh(uint16_t seq);
  // Makes room for a window of `span` sequence numbers (at most `slots`).
  void reserve(size_t span);
  slot& at(uint16_t seq) const { return ring_[seq & (ringSize_ - 1)]; }
  std::unique_ptr<slot[]> ring_;
  size_t ringSize_ = 0;  // a power of two, 0 before the first packet
  uint16_t oldest_ = 0, newest_ = 0;  // the window of sequence numbers held
  bool started_ = false;
};

}  // namespace tarno::rtc::interceptor
