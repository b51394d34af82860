#pragma once
// RTP payloaders for H.264 (RFC 6184, packetization mode 1) and Opus (RFC 7587),
// the packetizer that turns one encoded frame into RTP packets, and an H.264
// depacketizer that rebuilds Annex-B access units from received packets.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtc/rtp/rtp.h"

namespace tarno::rtc::media {

// Splits one encoded frame into RTP payloads of at most mtu bytes each.
class payloader {
 public:
  virtual ~payloader() = default;
  // Appends payloads to out (cleared first). A payloader may keep state between
  // frames (H.264 holds parameter sets back until the next picture data).
  virtual void payload(size_t mtu, std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out) = 0;
};

// H.264 per RFC 6184 mode 1: the access unit is split at its start codes; access
// unit delimiters and filler data are dropped; SPS and PPS are held back and sent
// together as one STAP-A (NRI 3) right before the next NAL unit; other NAL units go
// out whole when they fit and as FU-A fragments when they do not.
class h264Payloader final : public payloader {
 public:
  void payload(size_t mtu, std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out) override;

 private:
  void emit(size_t mtu, std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out);
  std::vector<uint8_t> sps_, pps_;
};

// Opus per RFC 7587: one packet per frame, the frame is the payload.
class opusPayloader final : public payloader {
 public:
  void payload(size_t mtu, std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out) override;
};

// Calls fn(nal) for every NAL unit of an Annex-B byte stream (3- or 4-byte start codes).
template <class Fn>
void forEachNAL(std::span<const uint8_t> data, Fn&& fn);

inline constexpr size_t defaultMaxPacketSize = 1180;  // 12-byte header + 1,168 payload bytes

// Packetizes frames into RTP packets with a running sequence number.
class packetizer {
 public:
  packetizer(size_t maxPacketSize, uint8_t payloadType, uint32_t ssrc, std::unique_ptr<payloader> p,
             uint16_t firstSequenceNumber, uint32_t clockRate);
  // All packets of one frame share the timestamp; the last one carries the marker bit.
  std::vector<rtp::packet> packetize(std::span<const uint8_t> frame, uint32_t timestamp);
  uint32_t clockRate() const { return clockRate_; }
  uint16_t nextSequenceNumber() const { return seq_; }

 private:
  size_t mtu_;
  uint8_t payloadType_;
  uint32_t ssrc_;
  std::unique_ptr<payloader> payloader_;
  uint16_t seq_;
  uint32_t clockRate_;
  std::vector<std::vector<uint8_t>> scratch_;
};

// Rebuilds Annex-B access units from H.264 RTP payloads (single NAL, STAP-A, FU-A).
class h264Depacketizer {
 public:
  // Feeds one packet; returns true when the packet completed an access unit
  // (marker bit), which is then in frame().
  bool push(const rtp::packet& p);
  const std::vector<uint8_t>& frame() const { return frame_; }
  bool frameHasIDR() const { return idr_; }
  size_t framesCompleted() const { return completed_; }

 private:
  std::vector<uint8_t> cur_, frame_;
  bool fuActive_ = false;
  bool curIDR_ = false, idr_ = false;
  size_t completed_ = 0;
};

// ---- implementation of the template --------------------------------------

template <class Fn>
void forEachNAL(std::span<const uint8_t> d, Fn&& fn) {
  size_t n = d.size();
  size_t i = 0;
  // Find the first start code.
  auto findStart = [&](size_t from, size_t& codeLen) -> size_t {
    for (size_t k = from; k + 3 <= n; k++) {
      if (d[k] == 0 && d[k + 1] == 0) {
        if (d[k + 2] == 1) {
          codeLen = 3;
          return k;
        }
        if (k + 4 <= n && d[k + 2] == 0 && d[k + 3] == 1) {
          codeLen = 4;
          return k;
        }
      }
    }
    codeLen = 0;
    return n;
  };
  size_t codeLen = 0;
  size_t start = findStart(0, codeLen);
  if (start == n) {
    // No start code: the whole buffer is one NAL unit.
    if (n) fn(d);
    return;
  }
  i = start + codeLen;
  while (i < n) {
    size_t nextLen = 0;
    size_t next = findStart(i, nextLen);
    size_t end = next;
    // Trailing zero bytes before a 3-byte start code belong to the next one.
    while (end > i && d[end - 1] == 0 && next != n) end--;
    if (end > i) fn(d.subspan(i, end - i));
    if (next == n) break;
    i = next + nextLen;
  }
}

}  // namespace tarno::rtc::media
