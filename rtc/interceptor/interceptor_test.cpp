#include "rtc/interceptor/interceptor.h"

#include <gtest/gtest.h>

#include "rtc/cc/estimator.h"
#include "rtc/cc/twcc.h"

namespace tarno::rtc::interceptor {
namespace {

using namespace std::chrono_literals;

struct sink : rtpWriter {
  std::vector<std::vector<uint8_t>> got;
  result<size_t> write(outgoingPacket& p, timePoint) override {
    got.emplace_back(p.data, p.data + p.length);
    return p.length;
  }
};

std::vector<uint8_t> packet(uint32_t ssrc, uint16_t seq, std::optional<std::pair<uint8_t, uint16_t>> twcc = {}) {
  rtp::packet p;
  p.h.payloadType = 102;
  p.h.ssrc = ssrc;
  p.h.sequenceNumber = seq;
  p.payload.assign(100, 7);
  if (twcc) {
    uint8_t v[2] = {uint8_t(twcc->second >> 8), uint8_t(twcc->second)};
    (void)p.h.setExtension(twcc->first, v);
  }
  return p.marshal();
}

result<> send(rtpWriter& w, std::vector<uint8_t> bytes, timePoint now) {
  bytes.resize(bytes.size() + 64);
  outgoingPacket p{bytes.data(), bytes.size() - 64, bytes.size()};
  auto r = w.write(p, now);
  if (!r) return fail(r.error());
  return {};
}

streamInfo video(uint32_t ssrc) {
  streamInfo i;
  i.ssrc = ssrc;
  i.payloadType = 102;
  i.mimeType = "video/H264";
  i.clockRate = 90000;
  i.feedback = {{"nack", ""}, {"nack", "pli"}};
  i.extensions = {{cc::transportCCURI, 5}};
  return i;
}

TEST(Interceptors, NackGeneratedForGapsAndAnsweredFromTheSendBuffer) {
  // Receiver side: packets 10, 11, 14 arrive; 12 and 13 are missing.
  auto gen = nackGeneratorFactory()->newInterceptor("r");
  ASSERT_TRUE(gen);
  (*gen)->bindRemoteStream(video(42));
  timePoint t0 = clock::now();
  for (uint16_t s : {10, 11, 14}) (*gen)->incomingRTP(packet(42, s), t0);
  std::vector<rtcp::packet> out;
  (*gen)->tick(t0 + 200ms, out);
  ASSERT_EQ(out.size(), 1u);
  auto& nack = std::get<rtcp::transportLayerNack>(out[0]);
  EXPECT_EQ(nack.mediaSSRC, 42u);
  EXPECT_EQ(nack.sequenceNumbers(), (std::vector<uint16_t>{12, 13}));
  // 13 arrives late: only 12 is asked for again.
  (*gen)->incomingRTP(packet(42, 13), t0);
  out.clear();
  (*gen)->tick(t0 + 400ms, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<rtcp::transportLayerNack>(out[0]).sequenceNumbers(), std::vector<uint16_t>{12});

  // Sender side: the responder resends 12 exactly as it was sent.
  auto resp = nackResponderFactory()->newInterceptor("s");
  ASSERT_TRUE(resp);
  auto s = std::make_shared<sink>();
  auto w = (*resp)->bindLocalStream(video(42), s);
  for (uint16_t q = 10; q <= 14; q++) ASSERT_TRUE(send(*w, packet(42, q), t0));
  (*resp)->incomingRTCP(out, t0);
  ASSERT_EQ(s->got.size(), 6u);
  EXPECT_EQ(s->got.back(), packet(42, 12));
  // A stream without "nack" feedback keeps no buffer.
  auto plain = video(43);
  plain.feedback.clear();
  EXPECT_EQ((*resp)->bindLocalStream(plain, s), s);
}

TEST(Interceptors, TransportWideSequenceAddedAndFedBack) {
  auto ext = twccHeaderExtensionFactory()->newInterceptor("s");
  auto rx = twccReceiverFactory()->newInterceptor("r");
  ASSERT_TRUE(ext && rx);
  auto s = std::make_shared<sink>();
  auto w = (*ext)->bindLocalStream(video(7), s);
  (*rx)->bindRemoteStream(video(7));
  timePoint t0 = clock::now();
  for (uint16_t q = 0; q < 5; q++) ASSERT_TRUE(send(*w, packet(7, q), t0));
  for (size_t i = 0; i < s->got.size(); i++) {
    auto e = rtp::findExtension(s->got[i], 5);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1], i);
    if (i != 2) (*rx)->incomingRTP(s->got[i], t0 + std::chrono::milliseconds(i * 10));
  }
  std::vector<rtcp::packet> out;
  (*rx)->tick(t0 + 1s, out);
  ASSERT_EQ(out.size(), 1u);
  auto& fb = std::get<rtcp::transportLayerCC>(out[0]);
  ASSERT_EQ(fb.packets.size(), 5u);
  EXPECT_EQ(fb.packets[2].status, rtcp::twccStatus::notReceived);
  EXPECT_NE(fb.packets[3].status, rtcp::twccStatus::notReceived);
}

// A pacer that records what it is given and reports nothing written.
struct countingPacer : cc::pacer {
  std::map<uint32_t, std::shared_ptr<rtpWriter>> writers;
  int writes = 0, target = 0;
  bool closed = false;
  void AddStream(uint32_t ssrc, std::shared_ptr<rtpWriter> w) override { writers[ssrc] = w; }
  void SetTargetBitrate(int bps) override { target = bps; }
  result<size_t> Write(outgoingPacket& p, timePoint now) override {
    writes++;
    return writers.at(p.ssrc())->write(p, now);
  }
  void Close() override { closed = true; }
};

TEST(Interceptors, CongestionControlGoesThroughThePacerAndReportsItsEstimator) {
  auto pacer = std::make_shared<countingPacer>();
  std::shared_ptr<cc::bandwidthEstimator> made;
  std::string madeFor;
  auto f = cc::congestionControlFactory(
      [&]() -> result<std::shared_ptr<cc::bandwidthEstimator>> {
        return std::make_shared<cc::sendSideBWE>(cc::gccConfig{2'000'000, 250'000, 12'000'000}, pacer);
      },
      [&](const std::string& id, std::shared_ptr<cc::bandwidthEstimator> e) {
        madeFor = id;
        made = e;
      });
  registry reg;
  reg.add(f);
  reg.add(twccHeaderExtensionFactory());
  auto ch = reg.build("pc-1");
  ASSERT_TRUE(ch);
  EXPECT_EQ(madeFor, "pc-1");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getTargetBitrate(), 2'000'000);
  EXPECT_EQ(pacer->target, 2'000'000);
  auto s = std::make_shared<sink>();
  auto w = (*ch)->bindLocalStream(video(9), s);
  timePoint t0 = clock::now();
  for (uint16_t q = 0; q < 3; q++) ASSERT_TRUE(send(*w, packet(9, q), t0));
  EXPECT_EQ(pacer->writes, 3);
  ASSERT_EQ(s->got.size(), 3u);
  EXPECT_EQ(rtp::findExtension(s->got[2], 5).size(), 2u);  // the sequence number was added before the pacer
  (*ch)->close();
  EXPECT_TRUE(pacer->closed);
}

}  // namespace
}  // namespace tarno::rtc::interceptor
