/*
 * Checks the RTCP codec mainly by round trip: packets go through marshal, come back through
 * unmarshal and must compare equal by value. Hand-written byte vectors cover what a round trip
 * can't: wire forms the tests want parsed whether or not marshal emits them, and malformed input
 * that must be refused. The tests share no state, so they can run in any order.
 */
#include "rtc/rtcp/rtcp.h"

#include <gtest/gtest.h>

namespace tarno::rtc::rtcp {
namespace {

TEST(RTCP, CompoundRoundTrip) {
  // The negative totalLost needs sign extension from 24 bits when it is read back; -3 travels as
  // 0xfffffd.
  receptionReport rr{0x1111, 40, -3, 0x10005, 77, 0xabcdef01, 65536};
  std::vector<packet> in = {
      senderReport{0x22, 0x0102030405060708ull, 9000, 10, 1200, {rr}},
      receiverReport{0x33, {rr, rr}},
      sourceDescription{{{0x22, {{1, "cname-xyz"}}}, {0x44, {{1, "a"}, {2, "bob"}}}}},
      goodbye{{0x22, 0x23}, "done"},
      transportLayerNack{0x33, 0x22, {{100, 0x8001}}},
      pictureLossIndication{0x33, 0x22},
      fullIntraRequest{0x33, 0, {{0x22, 5}}},
      receiverEstimatedMaximumBitrate{0x33, 1000000.0f, {0x22}},
      transportLayerCC{0x33, 0x22, 5, -2, 9,
                       {{twccStatus::smallDelta, 4}, {twccStatus::notReceived, 0}, {twccStatus::largeDelta, -100},
                        {twccStatus::smallDelta, 255}}},
      rawPacket{{0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'}},
  };
  auto wire = marshal(in);
  EXPECT_EQ(wire.size() % 4, 0u);
  auto out = unmarshal(wire);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), in.size());
  for (size_t i = 0; i < in.size(); i++) EXPECT_EQ((*out)[i], in[i]) << "packet " << i;
  // Marshalling the parsed packets again must give the same bytes, which also covers wire details
  // that the value comparison can't see.
  EXPECT_EQ(marshal(*out), wire);
}

TEST(RTCP, NackPairs) {
  // The list is sorted in wraparound order, so 0 follows 65535. The pairs start at 65534, 17 and
  // 40.
  std::vector<uint16_t> seqs = {65534, 65535, 0, 3, 17, 18, 40};
  auto pairs = transportLayerNack::pairsFor(seqs);
  transportLayerNack n{1, 2, pairs};
  EXPECT_EQ(n.sequenceNumbers(), seqs);
  EXPECT_EQ(pairs.size(), 3u);  // 65534..18 spans 21 numbers: 65534+16 covers up to 14
}

TEST(RTCP, TransportCCLongRunsAndVectors) {
  // From base 65530, the 24 entries run past 65535 and end at sequence number 17.
  transportLayerCC t{1, 2, 65530, 100, 1, {}};
  for (int i = 0; i < 20; i++) t.packets.push_back({twccStatus::smallDelta, i});
  for (int i = 0; i < 3; i++) t.packets.push_back({twccStatus::notReceived, 0});
  t.packets.push_back({twccStatus::largeDelta, 1000});
  auto out = unmarshal(marshal(packet(t)));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<transportLayerCC>((*out)[0]), t);
}

TEST(RTCP, ParsesOneBitStatusVectorAndRunLength) {
  // Base 10, 16 packets: a one-bit vector (14 symbols: received, lost, then received x12)
  // and a run of 2 received; 14 small deltas of 1.
  std::vector<uint8_t> w = {0x8f, 205, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 10, 0, 16, 0, 0, 1, 0,
                            0xaf, 0xff, 0x20, 0x02};
  // The vector marks 13 packets received and the run adds 2, so 15 one-byte deltas follow.
  for (int i = 0; i < 15; i++) w.push_back(1);
  while (w.size() % 4) w.push_back(0);
  // The length field counts 32-bit words minus one: 24 bytes plus 15 deltas pad to 40, giving 9.
  w[3] = static_cast<uint8_t>(w.size() / 4 - 1);
  auto out = unmarshal(w);
  ASSERT_TRUE(out) << out.error().text();
  auto& t = std::get<transportLayerCC>((*out)[0]);
  ASSERT_EQ(t.packets.size(), 16u);
  EXPECT_EQ(t.packets[0].status, twccStatus::smallDelta);
  EXPECT_EQ(t.packets[1].status, twccStatus::notReceived);
  EXPECT_EQ(t.packets[15].status, twccStatus::smallDelta);
  EXPECT_EQ(t.referenceTime, 1);
}

TEST(RTCP, RefusesMalformed) {
  std::vector<std::vector<uint8_t>> cases = {
      {},
      {0x80, 201},
      {0x40, 201, 0, 1, 0, 0, 0, 1},              // version 1
      {0x81, 201, 0, 1, 0, 0, 0, 1},              // RR count 1 without the block
      {0x80, 201, 0, 5, 0, 0, 0, 1},              // length beyond the buffer
      {0xa0, 201, 0, 1, 0, 0, 0, 9},              // padding longer than the packet
      {0x8f, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0, 0, 0},  // TWCC without chunks
  };
  for (size_t i = 0; i < cases.size(); i++) EXPECT_FALSE(unmarshal(cases[i])) << i;
}

TEST(RTCP, REMBMantissaAndExponent) {
  for (float br : {0.0f, 79999.0f, 1000000.0f, 12345678.0f}) {
    auto out = unmarshal(marshal(packet(receiverEstimatedMaximumBitrate{1, br, {5, 6}})));
    ASSERT_TRUE(out);
    auto& r = std::get<receiverEstimatedMaximumBitrate>((*out)[0]);
    // REMB carries an 18-bit mantissa and an exponent, so large rates lose low bits: 12345678
    // becomes 192901 * 64 = 12345664, within the tolerance of about 124.
    EXPECT_NEAR(r.bitrate, br, br / 100000 + 1);
    EXPECT_EQ(r.ssrcs, (std::vector<uint32_t>{5, 6}));
  }
}

}  // namespace
}  // namespace tarno::rtc::rtcp
