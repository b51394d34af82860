/*
 * Turns encoded frames into RTP packets and rebuilds H.264 access units from received ones.
 * packetize has its payloader fill scratch_, then moves the payloads into packets that share a
 * timestamp and take consecutive sequence numbers. In the other direction push gathers NAL units
 * in cur_ until a marker bit moves them to frame_. Both H.264 classes carry state from call to
 * call, so an instance serves one stream, and push expects packets in sending order because it
 * does not look at sequence numbers.
 */
#include "rtc/media/packetizer.h"

#include <cstring>

namespace tarno::rtc::media {

namespace {
constexpr uint8_t nalAUD = 9, nalFiller = 12, nalSPS = 7, nalPPS = 8, nalIDR = 5;
constexpr uint8_t stapA = 24, fuA = 28;
}  // namespace

// With mtu 1168, a 1169-byte unit leaves a 1168-byte body, sent as fragments of 1166 and 2 bytes.
void h264Payloader::emit(size_t mtu, std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) {
  if (nal.size() <= mtu) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // At mtu 2 the fragments would be empty and the loop would never advance; below that, mtu - 2
  // would wrap.
  if (mtu <= 2) return;
  // FU-A: indicator keeps F and NRI, header carries start/end bits and the type.
  uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xe0) | fuA);
  uint8_t type = nal[0] & 0x1f;
  size_t maxFragment = mtu - 2;
  // The NAL header byte is not sent as such: the receiver rebuilds it from the indicator's top
  // three bits and the type in the second byte.
  auto body = nal.subspan(1);
  size_t off = 0;
  while (off < body.size()) {
    size_t len = std::min(maxFragment, body.size() - off);
    std::vector<uint8_t> p;
    p.reserve(len + 2);
    p.push_back(indicator);
    uint8_t h = type;
    if (off == 0) h |= 0x80;
    // A unit that gets here has more than maxFragment body bytes, so start and end never fall on
    // the same fragment.
    if (off + len == body.size()) h |= 0x40;
    p.push_back(h);
    p.insert(p.end(), body.begin() + static_cast<ptrdiff_t>(off), body.begin() + static_cast<ptrdiff_t>(off + len));
    out.push_back(std::move(p));
    off += len;
  }
}

void h264Payloader::payload(size_t mtu, std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out) {
  out.clear();
  forEachNAL(frame, [&](std::span<const uint8_t> nal) {
    uint8_t type = nal[0] & 0x1f;
    if (type == nalAUD || type == nalFiller) return;
    if (type == nalSPS) {
      sps_.assign(nal.begin(), nal.end());
      return;
    }
    if (type == nalPPS) {
      pps_.assign(nal.begin(), nal.end());
      return;
    }
    // Needs both sets: while only one is held, other units go out without it and it keeps waiting.
    if (!sps_.empty() && !pps_.empty()) {
      size_t stapSize = 1 + 2 + sps_.size() + 2 + pps_.size();
      if (stapSize <= mtu) {
        std::vector<uint8_t> p;
        p.reserve(stapSize);
        p.push_back(0x60 | stapA);  // NRI 3
        for (auto* ps : {&sps_, &pps_}) {
          p.push_back(static_cast<uint8_t>(ps->size() >> 8));
          p.push_back(static_cast<uint8_t>(ps->size()));
          p.insert(p.end(), ps->begin(), ps->end());
        }
        out.push_back(std::move(p));
      } else {
        // Parameter sets too large to aggregate still have to arrive before the picture.
        emit(mtu, sps_, out);
        emit(mtu, pps_, out);
      }
      // Emptied so that the sets go out once, not before every following unit.
      sps_.clear();
      pps_.clear();
    }
    emit(mtu, nal, out);
  });
}

void opusPayloader::payload(size_t, std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out) {
  out.clear();
  if (frame.empty()) return;
  out.emplace_back(frame.begin(), frame.end());
}

// The payload limit is what the fixed header leaves, 1180 - 12 = 1168; a size too small for the
// header gives 1 instead of wrapping.
packetizer::packetizer(size_t maxPacketSize, uint8_t payloadType, uint32_t ssrc, std::unique_ptr<payloader> p,
                       uint16_t firstSequenceNumber, uint32_t clockRate)
    : mtu_(maxPacketSize > rtp::fixedHeaderSize ? maxPacketSize - rtp::fixedHeaderSize : 1),
      payloadType_(payloadType),
      ssrc_(ssrc),
      payloader_(std::move(p)),
      seq_(firstSequenceNumber),
      clockRate_(clockRate) {}

std::vector<rtp::packet> packetizer::packetize(std::span<const uint8_t> frame, uint32_t timestamp) {
  payloader_->payload(mtu_, frame, scratch_);
  std::vector<rtp::packet> out(scratch_.size());
  for (size_t i = 0; i < scratch_.size(); i++) {
    auto& p = out[i];
    p.h.payloadType = payloadType_;
    p.h.ssrc = ssrc_;
    p.h.timestamp = timestamp;
    // Wraps from 65535 to 0; a frame that yields no payloads uses up no number.
    p.h.sequenceNumber = seq_++;
    p.h.marker = i + 1 == scratch_.size();
    p.payload = std::move(scratch_[i]);
  }
  return out;
}

bool h264Depacketizer::push(const rtp::packet& p) {
  static constexpr uint8_t startCode[4] = {0, 0, 0, 1};
  auto append = [&](std::span<const uint8_t> nal) {
    if (nal.empty()) return;
    cur_.insert(cur_.end(), startCode, startCode + 4);
    cur_.insert(cur_.end(), nal.begin(), nal.end());
    if ((nal[0] & 0x1f) == nalIDR) curIDR_ = true;
  };
  const auto& pl = p.payload;
  if (!pl.empty()) {
    uint8_t type = pl[0] & 0x1f;
    if (type == stapA) {
      size_t i = 1;
      while (i + 2 <= pl.size()) {
        size_t len = size_t(pl[i]) << 8 | pl[i + 1];
        i += 2;
        // A length running past the payload ends the walk; units already appended stay.
        if (i + len > pl.size()) break;
        append(std::span(pl).subspan(i, len));
        i += len;
      }
    } else if (type == fuA) {
      if (pl.size() >= 2) {
        bool start = pl[1] & 0x80, end = pl[1] & 0x40;
        if (start) {
          // For example, 0x5c and 0x81 give 0x40 | 0x01 = 0x41.
          uint8_t hdr = static_cast<uint8_t>((pl[0] & 0xe0) | (pl[1] & 0x1f));
          cur_.insert(cur_.end(), startCode, startCode + 4);
          cur_.push_back(hdr);
          if ((hdr & 0x1f) == nalIDR) curIDR_ = true;
          fuActive_ = true;
        }
        // Fragments whose start was not seen are skipped, as they would have no header in front of
        // them.
        if (fuActive_) cur_.insert(cur_.end(), pl.begin() + 2, pl.end());
        if (end) fuActive_ = false;
      }
    } else if (type >= 1 && type <= 23) {
      append(pl);
    }
  }
  // Checked outside the payload branch, so an empty packet with the marker still completes the
  // unit.
  if (!p.h.marker) return false;
  frame_.swap(cur_);
  cur_.clear();
  idr_ = curIDR_;
  curIDR_ = false;
  // A fragmented unit left without its end must not continue into the next access unit.
  fuActive_ = false;
  completed_++;
  return true;
}

}  // namespace tarno::rtc::media
