/*
 * Converts RTCP packets between big-endian wire bytes and the packet variant. Parsing starts in
 * unmarshal, which walks a compound buffer, checks each common header and strips padding before
 * parseOne decodes the body; one malformed packet fails the whole buffer, while an unrecognised
 * kind survives as raw bytes. Marshalling appends the packets to one vector and brackets each
 * typed body with begin and finish, because the length is known only at the end. The NACK helpers
 * convert between sequence numbers and bitmask pairs.
 */
#include "rtc/rtcp/rtcp.h"

#include <cmath>
#include <cstring>

namespace tarno::rtc::rtcp {

namespace {

constexpr uint8_t typeSR = 200, typeRR = 201, typeSDES = 202, typeBYE = 203, typeRTPFB = 205, typePSFB = 206;
// These travel in the header's 5-bit count field and mean something only together with the type:
// 15 is transport-wide feedback under typeRTPFB but application feedback under typePSFB.
constexpr uint8_t fmtNACK = 1, fmtTWCC = 15, fmtPLI = 1, fmtFIR = 4, fmtAFB = 15;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Positions are kept as offsets into out, not pointers, since each append may reallocate the
// vector.
struct writer {
  std::vector<uint8_t>& out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u24(uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  // Starts a packet; returns the offset of its header for finish().
  size_t begin(uint8_t count, uint8_t type) {
    size_t at = out.size();
    // 0x80 puts version 2 in the top two bits; the low five carry the count or the feedback
    // format.
    u8(static_cast<uint8_t>(0x80 | (count & 0x1f)));
    u8(type);
    // Holds the place of the length, which finish overwrites.
    u16(0);
    return at;
  }
  // Pads to 32 bits (with the padding bit when pad is set) and fills in the length.
  void finish(size_t at, bool padWithCount = false) {
    size_t len = out.size() - at;
    // Rounds up to a multiple of 4: 21 bytes become 24, so pad is 3 and, with the count requested,
    // the bytes added are 0, 0, 3.
    size_t padded = (len + 3) / 4 * 4;
    if (padded != len) {
      size_t pad = padded - len;
      for (size_t i = 0; i + 1 < pad; i++) u8(0);
      if (padWithCount) {
        u8(static_cast<uint8_t>(pad));
        // The padding bit tells a reader that the last byte is a count to strip; unmarshal relies
        // on the pair.
        out[at] |= 0x20;
      } else {
        u8(0);
      }
    }
    // The field holds 32-bit words minus one, so a 12-byte packet stores 2.
    uint16_t words = static_cast<uint16_t>(out.size() - at) / 4 - 1;
    out[at + 2] = static_cast<uint8_t>(words >> 8);
    out[at + 3] = static_cast<uint8_t>(words);
  }
};

void writeReport(writer& w, const receptionReport& r) {
  w.u32(r.ssrc);
  w.u8(r.fractionLost);
  // Keeps the low 24 bits of the two's complement value: -1 goes out as ffffff and readReport
  // extends the sign again.
  w.u24(static_cast<uint32_t>(r.totalLost) & 0xffffff);
  w.u32(r.lastSequenceNumber);
  w.u32(r.jitter);
  w.u32(r.lastSenderReport);
  w.u32(r.delay);
}

// Reads a fixed 24-byte block. The caller must have checked the length; nothing in here fails,
// which is why parseOne dereferences the result directly.
result<receptionReport> readReport(const uint8_t* p) {
  receptionReport r;
  r.ssrc = be32(p);
  r.fractionLost = p[4];
  uint32_t lost = uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  // Bit 23 is the sign: 0xfffffe becomes 0xfffffffe, which is -2.
  r.totalLost = (lost & 0x800000) ? static_cast<int32_t>(lost | 0xff000000) : static_cast<int32_t>(lost);
  r.lastSequenceNumber = be32(p + 8);
  r.jitter = be32(p + 12);
  r.lastSenderReport = be32(p + 16);
  r.delay = be32(p + 20);
  return r;
}

// The wire holds all status chunks first and the deltas after them, so this takes two passes: one
// fills packets with statuses, the next walks them in order and reads 0, 1 or 2 bytes for each.
result<packet> parseTWCC(const uint8_t* p, size_t n) {
  if (n < 20) return fail("rtcp: transport-wide feedback too short");
  transportLayerCC t;
  t.senderSSRC = be32(p + 4);
  t.mediaSSRC = be32(p + 8);
  t.baseSequenceNumber = be16(p + 12);
  uint16_t count = be16(p + 14);
  uint32_t ref = uint32_t(p[16]) << 16 | uint32_t(p[17]) << 8 | p[18];
  t.referenceTime = (ref & 0x800000) ? static_cast<int32_t>(ref | 0xff000000) : static_cast<int32_t>(ref);
  t.feedbackPacketCount = p[19];
  size_t i = 20;
  t.packets.reserve(count);
  while (t.packets.size() < count) {
    if (i + 2 > n) return fail("rtcp: transport-wide feedback chunks truncated");
    uint16_t c = be16(p + i);
    i += 2;
    // A chunk may describe more packets than remain; with 5 left, a run of 7 adds only 5.
    size_t left = count - t.packets.size();
    if (!(c & 0x8000)) {
      // A clear top bit marks a run: two bits of status, then 13 bits of length. 0x2007 means
      // seven packets of status 1.
      auto st = static_cast<twccStatus>((c >> 13) & 3);
      size_t run = c & 0x1fff;
      if (run == 0) return fail("rtcp: empty run-length chunk");
      if (static_cast<uint8_t>(st) == 3) return fail("rtcp: reserved packet status");
      for (size_t k = 0; k < run && k < left; k++) t.packets.push_back({st, 0});
    } else if (!(c & 0x4000)) {
      // Fourteen one-bit symbols, the earliest packet in the highest bit. One bit can only tell a
      // small delta from not received.
      for (int k = 13; k >= 0 && t.packets.size() < count; k--)
        t.packets.push_back({(c >> k) & 1 ? twccStatus::smallDelta : twccStatus::notReceived, 0});
    } else {
      // Seven two-bit symbols, the earliest packet in bits 13 and 12. Symbols beyond count are
      // filler and are not examined.
      for (int k = 6; k >= 0 && t.packets.size() < count; k--) {
        uint8_t s = (c >> (k * 2)) & 3;
        if (s == 3) return fail("rtcp: reserved packet status");
        t.packets.push_back({static_cast<twccStatus>(s), 0});
      }
    }
  }
  for (auto& pk : t.packets) {
    if (pk.status == twccStatus::smallDelta) {
      if (i + 1 > n) return fail("rtcp: transport-wide feedback deltas truncated");
      // A small delta is an unsigned byte; only the signed 16-bit large form can be negative.
      pk.delta = p[i++];
    } else if (pk.status == twccStatus::largeDelta) {
      if (i + 2 > n) return fail("rtcp: transport-wide feedback deltas truncated");
      pk.delta = static_cast<int16_t>(be16(p + i));
      i += 2;
    }
  }
  return t;
}

void writeTWCC(writer& w, const transportLayerCC& t) {
  size_t at = w.begin(fmtTWCC, typeRTPFB);
  w.u32(t.senderSSRC);
  w.u32(t.mediaSSRC);
  w.u16(t.baseSequenceNumber);
  w.u16(static_cast<uint16_t>(t.packets.size()));
  w.u24(static_cast<uint32_t>(t.referenceTime) & 0xffffff);
  w.u8(t.feedbackPacketCount);
  // Chunks: a run-length chunk for runs of 7 or more equal statuses, otherwise a
  // two-bit status vector of up to 7 symbols.
  const auto& ps = t.packets;
  size_t i = 0;
  while (i < ps.size()) {
    // A run is capped at 0x1fff, the largest length that fits the chunk's 13 bits.
    size_t run = 1;
    while (i + run < ps.size() && ps[i + run].status == ps[i].status && run < 0x1fff) run++;
    // A vector chunk covers 7 packets in the same two bytes, so a run chunk is no worse from 7
    // upwards.
    if (run >= 7) {
      w.u16(static_cast<uint16_t>(static_cast<uint16_t>(ps[i].status) << 13 | run));
      i += run;
      continue;
    }
    uint16_t c = 0xC000;
    for (size_t k = 0; k < 7; k++) {
      // Slots past the last packet become 0, and the reader stops at the packet count before using
      // them. Final statuses 1, 2, 0 give 0xC000 | 0x1000 | 0x0800 = 0xD800.
      uint16_t s = i + k < ps.size() ? static_cast<uint16_t>(ps[i + k].status) : 0;
      c |= static_cast<uint16_t>(s << ((6 - k) * 2));
    }
    w.u16(c);
    i += 7;
  }
  for (auto& pk : ps) {
    if (pk.status == twccStatus::smallDelta) w.u8(static_cast<uint8_t>(pk.delta));
    else if (pk.status == twccStatus::largeDelta) w.u16(static_cast<uint16_t>(static_cast<int16_t>(pk.delta)));
  }
  // Deltas can end on any byte, so this packet asks for counted padding.
  w.finish(at, true);
}

// n bounds the typed fields. whole includes the padding and serves only the raw fallback, which
// therefore marshals back byte for byte.
result<packet> parseOne(uint8_t count, uint8_t type, const uint8_t* p, size_t n, size_t whole) {
  // p points at the packet's header; n is its length without padding.
  switch (type) {
    case typeSR: {
      // Header and sender information take 28 bytes and each report 24, so two reports need 76.
      // The check covers all reads below.
      if (n < 28 + size_t(count) * 24) return fail("rtcp: sender report too short");
      senderReport s;
      s.ssrc = be32(p + 4);
      s.ntpTime = uint64_t(be32(p + 8)) << 32 | be32(p + 12);
      s.rtpTime = be32(p + 16);
      s.packetCount = be32(p + 20);
      s.octetCount = be32(p + 24);
      for (size_t k = 0; k < count; k++) s.reports.push_back(*readReport(p + 28 + k * 24));
      return s;
    }
    case typeRR: {
      if (n < 8 + size_t(count) * 24) return fail("rtcp: receiver report too short");
      receiverReport r;
      r.ssrc = be32(p + 4);
      for (size_t k = 0; k < count; k++) r.reports.push_back(*readReport(p + 8 + k * 24));
      return r;
    }
    case typeSDES: {
      sourceDescription d;
      size_t i = 4;
      for (size_t k = 0; k < count; k++) {
        if (i + 4 > n) return fail("rtcp: source description truncated");
        sdesChunk c;
        c.source = be32(p + i);
        i += 4;
        for (;;) {
          if (i >= n) return fail("rtcp: source description chunk not terminated");
          uint8_t t = p[i];
          if (t == 0) {
            i++;
            // i is already past the terminator: a zero at offset 12 moves it from 13 to 16, while
            // one at 15 leaves it at 16.
            i = (i + 3) / 4 * 4;  // chunks end on 32-bit boundaries
            break;
          }
          if (i + 2 > n) return fail("rtcp: source description item truncated");
          size_t len = p[i + 1];
          // Checked before the string is built, because len comes from the packet and could point
          // past its end.
          if (i + 2 + len > n) return fail("rtcp: source description item truncated");
          c.items.push_back({t, std::string(reinterpret_cast<const char*>(p + i + 2), len)});
          i += 2 + len;
        }
        d.chunks.push_back(std::move(c));
      }
      return d;
    }
    case typeBYE: {
      goodbye b;
      if (n < 4 + size_t(count) * 4) return fail("rtcp: goodbye too short");
      for (size_t k = 0; k < count; k++) b.sources.push_back(be32(p + 4 + k * 4));
      size_t i = 4 + size_t(count) * 4;
      // Bytes left after the sources start with the reason's length; if there are none, reason
      // stays empty.
      if (i < n) {
        size_t len = p[i];
        if (i + 1 + len > n) return fail("rtcp: goodbye reason truncated");
        b.reason.assign(reinterpret_cast<const char*>(p + i + 1), len);
      }
      return b;
    }
    case typeRTPFB: {
      if (n < 12) return fail("rtcp: feedback too short");
      if (count == fmtNACK) {
        transportLayerNack t;
        t.senderSSRC = be32(p + 4);
        t.mediaSSRC = be32(p + 8);
        for (size_t i = 12; i + 4 <= n; i += 4) t.nacks.push_back({be16(p + i), be16(p + i + 2)});
        return t;
      }
      if (count == fmtTWCC) return parseTWCC(p, n);
      break;
    }
    case typePSFB: {
      if (n < 12) return fail("rtcp: feedback too short");
      if (count == fmtPLI) return pictureLossIndication{be32(p + 4), be32(p + 8)};
      if (count == fmtFIR) {
        fullIntraRequest f;
        f.senderSSRC = be32(p + 4);
        f.mediaSSRC = be32(p + 8);
        // Entries are 8 bytes apart but only the first five are used; the other three are
        // reserved.
        for (size_t i = 12; i + 8 <= n; i += 8) f.fir.push_back({be32(p + i), p[i + 4]});
        return f;
      }
      // Format 15 is shared by application messages, so the tag decides. The length test comes
      // first to keep the comparison inside the packet; other messages fall through to rawPacket.
      if (count == fmtAFB && n >= 20 && std::memcmp(p + 12, "REMB", 4) == 0) {
        receiverEstimatedMaximumBitrate r;
        r.senderSSRC = be32(p + 4);
        size_t num = p[16];
        uint8_t exp = p[17] >> 2;
        uint32_t mantissa = uint32_t(p[17] & 3) << 16 | uint32_t(p[18]) << 8 | p[19];
        // The value is mantissa times 2 to the power exp: 250000 with exp 2 gives 1000000.
        r.bitrate = static_cast<float>(std::ldexp(static_cast<double>(mantissa), exp));
        if (n < 20 + num * 4) return fail("rtcp: REMB too short for its SSRC list");
        for (size_t k = 0; k < num; k++) r.ssrcs.push_back(be32(p + 20 + k * 4));
        return r;
      }
      break;
    }
    default:
      break;
  }
  return rawPacket{std::vector<uint8_t>(p, p + whole)};
}

}  // namespace

// Bit b stands for packetID + b + 1, cut to 16 bits so that it wraps: packetID 65535 with bit 0
// set yields 65535 and 0.
std::vector<uint16_t> transportLayerNack::sequenceNumbers() const {
  std::vector<uint16_t> out;
  for (auto& n : nacks) {
    out.push_back(n.packetID);
    for (int b = 0; b < 16; b++)
      if (n.lostPackets & (1 << b)) out.push_back(static_cast<uint16_t>(n.packetID + b + 1));
  }
  return out;
}

// Adds each number to the last pair if it lies 1 to 16 after that pair's packetID, otherwise opens
// a new pair. 10, 11, 26, 27 become {10, 0x8001} and {27, 0}. Ascending input packs best, since
// earlier pairs are not searched.
std::vector<nackPair> transportLayerNack::pairsFor(std::span<const uint16_t> seqs) {
  std::vector<nackPair> out;
  for (uint16_t s : seqs) {
    if (!out.empty()) {
      // The 16-bit difference carries across the wrap: 1 following 65534 is a distance of 3.
      uint16_t d = static_cast<uint16_t>(s - out.back().packetID);
      if (d >= 1 && d <= 16) {
        out.back().lostPackets |= static_cast<uint16_t>(1 << (d - 1));
        continue;
      }
    }
    out.push_back({s, 0});
  }
  return out;
}

result<std::vector<packet>> unmarshal(std::span<const uint8_t> buf) {
  std::vector<packet> out;
  size_t i = 0;
  if (buf.empty()) return fail("rtcp: empty packet");
  while (i < buf.size()) {
    if (buf.size() - i < 4) return fail("rtcp: packet too short");
    const uint8_t* p = buf.data() + i;
    if ((p[0] >> 6) != 2) return fail("rtcp: unsupported version");
    // The plus one makes len at least 4, so the loop advances on every turn.
    size_t len = (size_t(be16(p + 2)) + 1) * 4;
    if (len > buf.size() - i) return fail("rtcp: packet length exceeds the buffer");
    size_t n = len;
    if (p[0] & 0x20) {
      uint8_t pad = p[len - 1];
      // The count includes its own byte, so 0 is invalid, and it may not reach into the 4-byte
      // header.
      if (pad == 0 || pad > len - 4) return fail("rtcp: invalid padding");
      n -= pad;
    }
    auto pk = parseOne(p[0] & 0x1f, p[1], p, n, len);
    if (!pk) return fail(pk.error());
    out.push_back(std::move(*pk));
    // Steps by the full length, not n, so that padding is skipped as well.
    i += len;
  }
  return out;
}

static void marshalInto(writer& w, const packet& pk) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, senderReport>) {
          size_t at = w.begin(static_cast<uint8_t>(v.reports.size()), typeSR);
          w.u32(v.ssrc);
          w.u32(static_cast<uint32_t>(v.ntpTime >> 32));
          w.u32(static_cast<uint32_t>(v.ntpTime));
          w.u32(v.rtpTime);
          w.u32(v.packetCount);
          w.u32(v.octetCount);
          for (auto& r : v.reports) writeReport(w, r);
          w.finish(at);
        } else if constexpr (std::is_same_v<T, receiverReport>) {
          size_t at = w.begin(static_cast<uint8_t>(v.reports.size()), typeRR);
          w.u32(v.ssrc);
          for (auto& r : v.reports) writeReport(w, r);
          w.finish(at);
        } else if constexpr (std::is_same_v<T, sourceDescription>) {
          size_t at = w.begin(static_cast<uint8_t>(v.chunks.size()), typeSDES);
          for (auto& c : v.chunks) {
            // Alignment is measured from the chunk's start. At least one zero ends the item list,
            // and more follow up to the 32-bit boundary that parseOne skips to.
            size_t start = w.out.size();
            w.u32(c.source);
            for (auto& it : c.items) {
              w.u8(it.type);
              // The length is a single byte, so longer text is cut to 255 bytes.
              size_t len = std::min<size_t>(it.text.size(), 255);
              w.u8(static_cast<uint8_t>(len));
              w.out.insert(w.out.end(), it.text.begin(), it.text.begin() + static_cast<ptrdiff_t>(len));
            }
            w.u8(0);
            while ((w.out.size() - start) % 4) w.u8(0);
          }
          w.finish(at);
        } else if constexpr (std::is_same_v<T, goodbye>) {
          size_t at = w.begin(static_cast<uint8_t>(v.sources.size()), typeBYE);
          for (auto s : v.sources) w.u32(s);
          // An empty reason omits even its length byte, which parses back as empty.
          if (!v.reason.empty()) {
            size_t len = std::min<size_t>(v.reason.size(), 255);
            w.u8(static_cast<uint8_t>(len));
            w.out.insert(w.out.end(), v.reason.begin(), v.reason.begin() + static_cast<ptrdiff_t>(len));
          }
          w.finish(at);
        } else if constexpr (std::is_same_v<T, transportLayerNack>) {
          size_t at = w.begin(fmtNACK, typeRTPFB);
          w.u32(v.senderSSRC);
          w.u32(v.mediaSSRC);
          for (auto& n : v.nacks) {
            w.u16(n.packetID);
            w.u16(n.lostPackets);
          }
          w.finish(at);
        } else if constexpr (std::is_same_v<T, pictureLossIndication>) {
          size_t at = w.begin(fmtPLI, typePSFB);
          w.u32(v.senderSSRC);
          w.u32(v.mediaSSRC);
          w.finish(at);
        } else if constexpr (std::is_same_v<T, fullIntraRequest>) {
          size_t at = w.begin(fmtFIR, typePSFB);
          w.u32(v.senderSSRC);
          w.u32(v.mediaSSRC);
          for (auto& f : v.fir) {
            w.u32(f.ssrc);
            w.u8(f.sequenceNumber);
            w.u24(0);
          }
          w.finish(at);
        } else if constexpr (std::is_same_v<T, receiverEstimatedMaximumBitrate>) {
          size_t at = w.begin(fmtAFB, typePSFB);
          w.u32(v.senderSSRC);
          // The media SSRC stays zero here; the streams concerned are listed after the bitrate.
          w.u32(0);
          w.u8('R');
          w.u8('E');
          w.u8('M');
          w.u8('B');
          w.u8(static_cast<uint8_t>(v.ssrcs.size()));
          // Negative and NaN rates fail the comparison and are sent as 0.
          double br = v.bitrate > 0 ? v.bitrate : 0;
          uint8_t exp = 0;
          // Halves the rate until it fits 18 bits: 1000000 takes two steps to 250000, so exp is 2.
          // The low bits lost on the way make large rates approximate.
          while (br >= (1 << 18) && exp < 63) {
            br /= 2;
            exp++;
          }
          uint32_t mantissa = static_cast<uint32_t>(br);
          // Six bits of exponent share this byte with the top two of the mantissa: 2 and 250000
          // (0x3D090) give 0x0B, then 0xD090.
          w.u8(static_cast<uint8_t>(exp << 2 | (mantissa >> 16)));
          w.u16(static_cast<uint16_t>(mantissa));
          for (auto s : v.ssrcs) w.u32(s);
          w.finish(at);
        } else if constexpr (std::is_same_v<T, transportLayerCC>) {
          writeTWCC(w, v);
        } else {
          // Raw data already contains its header and padding, so it bypasses begin and finish.
          w.out.insert(w.out.end(), v.data.begin(), v.data.end());
        }
      },
      pk);
}

// An empty span gives an empty vector, which unmarshal would refuse.
std::vector<uint8_t> marshal(std::span<const packet> pkts) {
  std::vector<uint8_t> out;
  writer w{out};
  for (auto& p : pkts) marshalInto(w, p);
  return out;
}

std::vector<uint8_t> marshal(const packet& p) { return marshal(std::span(&p, 1)); }

// Lists the streams a packet is about, so for reports that is each reported source and not the
// sender. A rawPacket gives an empty list.
std::vector<uint32_t> destinationSSRCs(const packet& pk) {
  return std::visit(
      [](const auto& v) -> std::vector<uint32_t> {
        using T = std::decay_t<decltype(v)>;
        std::vector<uint32_t> out;
        if constexpr (std::is_same_v<T, senderReport> || std::is_same_v<T, receiverReport>) {
          for (auto& r : v.reports) out.push_back(r.ssrc);
        } else if constexpr (std::is_same_v<T, sourceDescription>) {
          for (auto& c : v.chunks) out.push_back(c.source);
        } else if constexpr (std::is_same_v<T, goodbye>) {
          out = v.sources;
        } else if constexpr (std::is_same_v<T, transportLayerNack> || std::is_same_v<T, pictureLossIndication> ||
                             std::is_same_v<T, transportLayerCC>) {
          out.push_back(v.mediaSSRC);
        } else if constexpr (std::is_same_v<T, fullIntraRequest>) {
          for (auto& f : v.fir) out.push_back(f.ssrc);
        } else if constexpr (std::is_same_v<T, receiverEstimatedMaximumBitrate>) {
          out = v.ssrcs;
        }
        return out;
      },
      pk);
}

}  // namespace tarno::rtc::rtcp
