/*
 * Checks the payloaders against exact bytes and packet counts, and sends H.264 frames through
 * h264Depacketizer to compare what comes back. The input is synthetic: a NAL unit is a real header
 * byte followed by filler, joined into Annex-B streams by annexB.
 */
#include "rtc/media/packetizer.h"

#include <gtest/gtest.h>

namespace tarno::rtc::media {
namespace {

// size must be at least 1 for the header; the nonzero default fill cannot form a start code.
std::vector<uint8_t> nal(uint8_t header, size_t size, uint8_t fill = 0xab) {
  std::vector<uint8_t> n(size, fill);
  n[0] = header;
  return n;
}

// The default 4-byte codes match what h264Depacketizer writes, so its output can be compared
// directly.
std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& nals, bool shortCodes = false) {
  std::vector<uint8_t> out;
  for (auto& n : nals) {
    if (!shortCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

// Six units become three packets: the delimiter and filler are dropped, and SPS and PPS merge in
// front of the SEI, the first unit after them.
TEST(H264Packetizer, ParameterSetsGoAsOneSTAPAWithNRI3BeforeThePicture) {
  auto aud = nal(0x09, 2), sps = nal(0x67, 10), pps = nal(0x68, 4), sei = nal(0x06, 5), idr = nal(0x65, 100),
       filler = nal(0x0c, 30);
  packetizer pk(defaultMaxPacketSize, 96, 1, std::make_unique<h264Payloader>(), 1000, 90000);
  auto pkts = pk.packetize(annexB({aud, sps, pps, sei, idr, filler}), 42);
  ASSERT_EQ(pkts.size(), 3u);
  auto& stap = pkts[0].payload;
  EXPECT_EQ(stap[0], 0x78);  // NRI 3, type 24
  std::vector<uint8_t> want = {0x78, 0, 10};
  want.insert(want.end(), sps.begin(), sps.end());
  want.insert(want.end(), {0, 4});
  want.insert(want.end(), pps.begin(), pps.end());
  EXPECT_EQ(stap, want);
  EXPECT_EQ(pkts[1].payload, sei);
  EXPECT_EQ(pkts[2].payload, idr);
  for (size_t i = 0; i < pkts.size(); i++) {
    EXPECT_EQ(pkts[i].h.sequenceNumber, 1000 + i);
    EXPECT_EQ(pkts[i].h.timestamp, 42u);
    EXPECT_EQ(pkts[i].h.payloadType, 96);
    EXPECT_EQ(pkts[i].h.ssrc, 1u);
    EXPECT_EQ(pkts[i].h.marker, i == 2);
  }
}

TEST(H264Packetizer, ParameterSetsWaitForTheNextNALUnitAcrossFrames) {
  packetizer pk(defaultMaxPacketSize, 96, 1, std::make_unique<h264Payloader>(), 0, 90000);
  // A frame of parameter sets alone gives no packets; they stay in the payloader until the next
  // call.
  EXPECT_TRUE(pk.packetize(annexB({nal(0x67, 8), nal(0x68, 4)}), 0).empty());
  auto pkts = pk.packetize(annexB({nal(0x65, 50)}, true), 3000);
  ASSERT_EQ(pkts.size(), 2u);
  EXPECT_EQ(pkts[0].payload[0], 0x78);
  EXPECT_EQ(pkts[1].payload.size(), 50u);
}

// The limit is 1168 whole or 1166 per fragment, with the header byte not counted in the body. So 1
// + 1166 * 2 fills two fragments exactly, one byte more needs a third, and 50000 gives 49999 /
// 1166, rounded up to 43.
TEST(H264Packetizer, SizesAroundThePayloadLimit) {
  struct {
    size_t size;
    size_t packets;
  } cases[] = {{1168, 1}, {1169, 2}, {1 + 1166 * 2, 2}, {1 + 1166 * 2 + 1, 3}, {50000, 43}};
  for (auto& c : cases) {
    packetizer pk(defaultMaxPacketSize, 96, 1, std::make_unique<h264Payloader>(), 0, 90000);
    auto n = nal(0x41, c.size);
    // Varying bytes expose lost or reordered fragments; neighbours differ by 7, so two zeros never
    // meet and no start code appears inside the unit.
    for (size_t i = 1; i < n.size(); i++) n[i] = static_cast<uint8_t>(i * 7 + 1);
    auto pkts = pk.packetize(annexB({n}), 0);
    ASSERT_EQ(pkts.size(), c.packets) << c.size;
    for (auto& p : pkts) EXPECT_LE(p.marshalSize(), defaultMaxPacketSize);
    if (c.packets > 1) {
      EXPECT_EQ(pkts.front().payload[0], 0x5c);  // NRI 2 kept, type 28
      EXPECT_EQ(pkts.front().payload[1], 0x81);  // start bit, type 1
      EXPECT_EQ(pkts.back().payload[1], 0x41);   // end bit
    }
    h264Depacketizer d;
    for (auto& p : pkts) d.push(p);
    EXPECT_EQ(d.framesCompleted(), 1u);
    EXPECT_EQ(d.frame(), annexB({n}));
  }
}

TEST(H264Depacketizer, RebuildsAccessUnitAndSeesIDR) {
  auto sps = nal(0x67, 10), pps = nal(0x68, 4), idr = nal(0x65, 3000);
  packetizer pk(defaultMaxPacketSize, 96, 1, std::make_unique<h264Payloader>(), 0, 90000);
  h264Depacketizer d;
  bool done = false;
  // done keeps the result of the last push, the one packet with the marker. The 3000-byte IDR
  // travels in fragments, so its flag comes from the rebuilt header.
  for (auto& p : pk.packetize(annexB({sps, pps, idr}, true), 0)) done = d.push(p);
  EXPECT_TRUE(done);
  EXPECT_TRUE(d.frameHasIDR());
  // The input had 3-byte start codes, but the rebuilt unit has 4-byte ones.
  EXPECT_EQ(d.frame(), annexB({sps, pps, idr}));
}

TEST(OpusPacketizer, OnePacketPerFrame) {
  packetizer pk(defaultMaxPacketSize, 111, 1, std::make_unique<opusPayloader>(), 5, 48000);
  std::vector<uint8_t> frame(80, 0x11);
  auto pkts = pk.packetize(frame, 480);
  ASSERT_EQ(pkts.size(), 1u);
  EXPECT_EQ(pkts[0].payload, frame);
  EXPECT_TRUE(pkts[0].h.marker);
  // An empty frame yields no packet at all, not one with an empty payload.
  EXPECT_TRUE(pk.packetize({}, 960).empty());
}

}  // namespace
}  // namespace tarno::rtc::media
