#include "rtc/rtp/rtp.h"

#include <gtest/gtest.h>

namespace tarno::rtc::rtp {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<uint8_t> l) { return l; }

packet sample() {
  packet p;
  p.h.marker = true;
  p.h.payloadType = 102;
  p.h.sequenceNumber = 0xfffe;
  p.h.timestamp = 0x12345678;
  p.h.ssrc = 0xdeadbeef;
  p.h.csrc = {7};
  p.payload = {1, 2, 3, 4, 5};
  return p;
}

TEST(RTP, MarshalUnmarshalWithBothExtensionForms) {
  for (bool twoByte : {false, true}) {
    auto p = sample();
    ASSERT_TRUE(p.h.setExtension(3, bytes({0xaa, 0xbb})));
    if (twoByte) {
      std::vector<uint8_t> big(20, 0x55);  // longer than the one-byte form allows
      ASSERT_TRUE(p.h.setExtension(5, big));
    }
    EXPECT_EQ(p.h.extensionProfile, twoByte ? twoByteProfile : oneByteProfile);
    auto wire = p.marshal();
    EXPECT_EQ(wire.size() % 4, (p.payload.size()) % 4);
    packet q;
    ASSERT_TRUE(q.unmarshal(wire));
    EXPECT_TRUE(q.h.marker);
    EXPECT_EQ(q.h.payloadType, 102);
    EXPECT_EQ(q.h.sequenceNumber, 0xfffe);
    EXPECT_EQ(q.h.timestamp, 0x12345678u);
    EXPECT_EQ(q.h.ssrc, 0xdeadbeefu);
    EXPECT_EQ(q.h.csrc, std::vector<uint32_t>{7});
    EXPECT_EQ(q.payload, p.payload);
    auto e = q.h.getExtension(3);
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.end()), bytes({0xaa, 0xbb}));
    if (twoByte) {
      EXPECT_EQ(q.h.getExtension(5).size(), 20u);
    }
    EXPECT_EQ(q.marshal(), wire);
  }
}

TEST(RTP, PaddingIsRemovedFromPayload) {
  auto p = sample();
  p.paddingSize = 3;
  auto wire = p.marshal();
  packet q;
  ASSERT_TRUE(q.unmarshal(wire));
  EXPECT_EQ(q.payload, p.payload);
  EXPECT_EQ(q.paddingSize, 3);
}

TEST(RTP, RefusesTruncatedPackets) {
  auto p = sample();
  ASSERT_TRUE(p.h.setExtension(1, bytes({1, 2, 3})));
  auto wire = p.marshal();
  packet q;
  for (size_t n : {size_t(0), size_t(11), size_t(15), size_t(19)}) {
    EXPECT_FALSE(q.unmarshal(std::span(wire).first(n))) << n;
  }
  auto bad = wire;
  bad[0] = 0x40;  // version 1
  EXPECT_FALSE(q.unmarshal(bad));
  auto pad = sample().marshal();
  pad[0] |= 0x20;
  pad.back() = 200;  // padding longer than the packet
  EXPECT_FALSE(q.unmarshal(pad));
}

TEST(RTP, StripAndRewriteInPlace) {
  auto p = sample();
  ASSERT_TRUE(p.h.setExtension(3, bytes({1, 2})));
  ASSERT_TRUE(p.h.setExtension(4, bytes({9})));
  auto wire = p.marshal();
  EXPECT_EQ(findExtension(wire, 4).size(), 1u);
  auto n = stripExtensions(wire);
  ASSERT_TRUE(n);
  wire.resize(*n);
  rewrite(wire, 96, 0x01020304, 77);
  packet q;
  ASSERT_TRUE(q.unmarshal(wire));
  EXPECT_FALSE(q.h.extension);
  EXPECT_TRUE(q.h.marker);
  EXPECT_EQ(q.h.payloadType, 96);
  EXPECT_EQ(q.h.ssrc, 0x01020304u);
  EXPECT_EQ(q.h.sequenceNumber, 77);
  EXPECT_EQ(q.h.csrc, std::vector<uint32_t>{7});
  EXPECT_EQ(q.payload, p.payload);
  EXPECT_EQ(findExtension(wire, 4).size(), 0u);
}

TEST(RTP, AddOneByteExtensionInPlace) {
  for (bool existing : {false, true}) {
    auto p = sample();
    if (existing) {
      ASSERT_TRUE(p.h.setExtension(2, bytes({0x11, 0x22, 0x33})));
    }
    auto wire = p.marshal();
    size_t len = wire.size();
    wire.resize(len + 64);
    auto n = addOneByteExtension(wire, len, wire.size(), 5, bytes({0xab, 0xcd}));
    ASSERT_TRUE(n) << n.error().text();
    wire.resize(*n);
    packet q;
    ASSERT_TRUE(q.unmarshal(wire));
    auto e = q.h.getExtension(5);
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.end()), bytes({0xab, 0xcd}));
    if (existing) {
      EXPECT_EQ(q.h.getExtension(2).size(), 3u);
    }
    EXPECT_EQ(q.payload, p.payload);
  }
  auto wire = sample().marshal();
  EXPECT_FALSE(addOneByteExtension(wire, wire.size(), wire.size(), 5, bytes({1})));  // no room
}

TEST(RTP, TellsRTPFromRTCP) {
  EXPECT_TRUE(looksLikeRTP(sample().marshal()));
  EXPECT_FALSE(looksLikeRTP(bytes({0x81, 200, 0, 6})));
  EXPECT_FALSE(looksLikeRTP(bytes({0x81, 206, 0, 2})));
}

}  // namespace
}  // namespace tarno::rtc::rtp
