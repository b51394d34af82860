/*
 * Checks that frames come back intact from a stream cut into chunks of several sizes, and that the
 * first-byte ranges of classify() have the expected edges.
 */
#include <gtest/gtest.h>

#include "rtc/transport/framing.h"

using namespace tarno::rtc::transport;

TEST(Framing, ReassemblesFramesSplitAnywhere) {
  std::vector<uint8_t> stream, frame;
  std::vector<std::vector<uint8_t>> sent;
  for (size_t n : {0u, 1u, 20u, 1200u, 65535u}) {
    std::vector<uint8_t> p(n);
    // A varying pattern reveals bytes lost or shifted inside a frame, which constant filler would
    // hide.
    for (size_t i = 0; i < n; i++) p[i] = uint8_t(i * 7 + n);
    encodeFrame(p, frame);
    ASSERT_EQ(frame.size(), n + 2);
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(p));
  }
  // The stream is 66766 bytes: chunks of 1 split even the length prefix, while 100000 hands all
  // five frames over in one feed().
  for (size_t chunk : {1u, 3u, 1000u, 100000u}) {
    frameReader r;
    std::vector<std::vector<uint8_t>> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      r.feed(std::span(stream).subspan(off, std::min(chunk, stream.size() - off)));
      while (auto f = r.next()) got.emplace_back(f->begin(), f->end());
    }
    EXPECT_EQ(got, sent) << chunk;
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(Framing, ClassifiesByFirstByte) {
  auto k = [](uint8_t b) { return classify(std::vector<uint8_t>{b, 0, 0, 0}); };
  // The pairs 3/4, 63/64 and 191/192 straddle the upper edges of the ranges.
  EXPECT_EQ(k(0), packetKind::stun);
  EXPECT_EQ(k(3), packetKind::stun);
  EXPECT_EQ(k(4), packetKind::unknown);
  EXPECT_EQ(k(20), packetKind::dtls);
  EXPECT_EQ(k(63), packetKind::dtls);
  EXPECT_EQ(k(64), packetKind::unknown);
  EXPECT_EQ(k(128), packetKind::rtp);
  EXPECT_EQ(k(191), packetKind::rtp);
  EXPECT_EQ(k(192), packetKind::unknown);
  EXPECT_EQ(classify({}), packetKind::unknown);
}
