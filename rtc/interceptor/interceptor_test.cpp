/*
 * Drives the interceptors end to end in memory: packets are marshalled, pushed through the writers
 * that binding a stream returns, and collected by a sink in place of the transport. Time is passed
 * in explicitly, so the tests never sleep; hundreds of milliseconds, or eight seconds in the
 * probing test, go by as plain arithmetic. Where both directions matter, the output of one side is
 * fed to the other: a generated NACK goes to the responder, and sent packets go to the feedback
 * receiver. The chain tests depend on registration order, which decides whether a writer sees a
 * packet before or after the sequence number is added.
 */
#include "rtc/interceptor/interceptor.h"

#include <gtest/gtest.h>

#include "rtc/cc/estimator.h"
#include "rtc/cc/twcc.h"

namespace tarno::rtc::interceptor {
namespace {

using namespace std::chrono_literals;

// End of the writer chain. It copies the bytes because send() frees its buffer on return, and it
// keeps them in transmission order, which the tests index into.
struct sink : rtpWriter {
  std::vector<std::vector<uint8_t>> got;
  result<size_t> write(outgoingPacket& p, timePoint) override {
    got.emplace_back(p.data, p.data + p.length);
    return p.length;
  }
};

// The optional pair is an extension id and a 16-bit value, written big-endian: {5, 77} puts the
// bytes 0x00 0x4d under id 5.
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

// Takes the bytes by value and adds 64 spare bytes, so writers can grow the header in place. The
// length is computed after the resize, hence the subtraction. Source stays null, so a history
// behind the writer has to copy the packet.
result<> send(rtpWriter& w, std::vector<uint8_t> bytes, timePoint now) {
  bytes.resize(bytes.size() + 64);
  outgoingPacket p{bytes.data(), bytes.size() - 64, bytes.size()};
  auto r = w.write(p, now);
  if (!r) return fail(r.error());
  return {};
}

// Negotiates plain "nack" and transport-wide numbering under id 5, the id later lookups use. Tests
// that need a stream without a feature start from this and remove or change a field.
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
  // The gap is the range strictly between 11 and 14, and both numbers travel in a single NACK
  // packet.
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
  // Five packets pass straight through to the sink, so the sixth entry below can only be the
  // retransmission. The NACK used is the second one, which asks for 12 alone.
  for (uint16_t q = 10; q <= 14; q++) ASSERT_TRUE(send(*w, packet(42, q), t0));
  (*resp)->incomingRTCP(out, t0);
  ASSERT_EQ(s->got.size(), 6u);
  EXPECT_EQ(s->got.back(), packet(42, 12));
  // A stream without "nack" feedback keeps no buffer.
  auto plain = video(43);
  plain.feedback.clear();
  // Binding hands back the same pointer, so such a stream pays for no extra writer.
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
    // Numbering starts at 0 for a new interceptor and rises by one per packet, so the low byte
    // alone equals the index here.
    EXPECT_EQ(e[1], i);
    if (i != 2) (*rx)->incomingRTP(s->got[i], t0 + std::chrono::milliseconds(i * 10));
  }
  std::vector<rtcp::packet> out;
  (*rx)->tick(t0 + 1s, out);
  ASSERT_EQ(out.size(), 1u);
  auto& fb = std::get<rtcp::transportLayerCC>(out[0]);
  ASSERT_EQ(fb.packets.size(), 5u);
  // Packet 2 was withheld from the receiver. Feedback still has an entry for it, because entries
  // cover the whole run 0 to 4 and the position gives the number.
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
  // Passes the packet on at once to the writer registered for its SSRC. The lookup throws if that
  // stream was never added, so binding must come before sending.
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
  // Registered first, the congestion controller sits nearest the transport, and the extension
  // writer added after it sees packets earlier. Swapping the two would let the pacer receive
  // packets without a sequence number.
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

TEST(Interceptors, ProbePaddingFollowsAFrameAndMovesTheSequenceOn) {
  auto s = std::make_shared<sink>();
  // Answers given in turn to the padding writer: 600 bytes at the first question, then 0 once the
  // list is empty.
  std::vector<size_t> dues = {600};
  int asked = 0;
  auto w = cc::newPaddingWriter(s, [&](timePoint) {
    asked++;
    size_t d = dues.empty() ? 0 : dues.front();
    if (!dues.empty()) dues.erase(dues.begin());
    return d;
  });
  auto frame = [](uint16_t seq, uint32_t ts, bool last) {
    rtp::packet p;
    p.h.payloadType = 102;
    p.h.ssrc = 9;
    p.h.sequenceNumber = seq;
    p.h.timestamp = ts;
    p.h.marker = last;
    p.payload.assign(100, 7);
    return p.marshal();
  };
  timePoint t0{};
  // 65534 ends a frame: 600 bytes are due, three padding-only packets of 267 bytes.
  struct sent {
    uint16_t seq;
    uint32_t ts;
    bool last;
  };
  for (auto p : std::vector<sent>{{65533, 3000, false}, {65534, 3000, true}, {65535, 6000, false}, {0, 6000, true}})
    ASSERT_TRUE(send(*w, frame(p.seq, p.ts, p.last), t0));
  EXPECT_EQ(asked, 2) << "asked only after the last packet of a frame";
  ASSERT_EQ(s->got.size(), 7u);
  std::vector<uint16_t> seqs;
  for (auto& g : s->got) seqs.push_back(rtp::sequenceOf(g));
  // Padding takes 65535, 0 and 1, so the media packets that came in as 65535 and 0 leave as 2 and
  // 3. The shift persists after the padding and wraps at 16 bits; without it the receiver would
  // see duplicate numbers.
  EXPECT_EQ(seqs, (std::vector<uint16_t>{65533, 65534, 65535, 0, 1, 2, 3}));
  for (size_t i = 2; i < 5; i++) {
    rtp::packet pad;
    ASSERT_TRUE(pad.unmarshal(s->got[i]));
    EXPECT_TRUE(pad.h.padding);
    EXPECT_FALSE(pad.h.marker);
    EXPECT_TRUE(pad.payload.empty());
    EXPECT_EQ(pad.h.payloadType, 102);
    EXPECT_EQ(pad.h.ssrc, 9u);
    EXPECT_EQ(pad.h.timestamp, 3000u) << "the timestamp of the frame it follows";
    // Two packets of 267 bytes give 534, short of the 600 due; the third brings it to 801. Padding
    // is sent in whole packets, so it may overshoot.
    EXPECT_EQ(s->got[i].size(), rtp::fixedHeaderSize + cc::paddingPerPacket);
  }
  EXPECT_EQ(rtp::timestampOf(s->got[6]), 6000u);
}

TEST(Interceptors, ProbePaddingCarriesTransportSequenceNumbersAndIsRecorded) {
  // The estimator's writers above the sequence-number extension: padding gets numbers too.
  std::shared_ptr<cc::bandwidthEstimator> made;
  auto f = cc::congestionControlFactory(
      [&]() -> result<std::shared_ptr<cc::bandwidthEstimator>> {
        return std::make_shared<cc::sendSideBWE>(cc::gccConfig{2'000'000, 250'000, 12'000'000});
      },
      [&](const std::string&, std::shared_ptr<cc::bandwidthEstimator> e) { made = e; });
  registry reg;
  reg.add(twccHeaderExtensionFactory());
  // The reverse order of the pacer test: padding made by this writer still passes through the
  // extension writer below it, and so gets a number that feedback can report on.
  reg.add(f);
  auto ch = reg.build("pc-1");
  ASSERT_TRUE(ch);
  auto s = std::make_shared<sink>();
  auto w = (*ch)->bindLocalStream(video(9), s);
  timePoint t0{};
  // A quiet sender: frames of one small packet at 60 fps, feedback every 100 ms that
  // everything arrived 10 ms after it left.
  cc::recorder rec(1);
  uint16_t seq = 0;
  size_t seen = 0;
  int paddings = 0;
  // One 300-byte payload every 17 ms is about 141 kbit/s, far below the 2 Mbit/s estimate. Media
  // alone could not show that more bandwidth is available, so any rise has to come from padding
  // probes.
  for (int ms = 0; ms < 8000; ms++) {
    timePoint now = t0 + std::chrono::milliseconds(ms);
    if (ms % 17 == 0) {
      rtp::packet p;
      p.h.payloadType = 102;
      p.h.ssrc = 9;
      p.h.sequenceNumber = seq++;
      p.h.marker = true;
      p.payload.assign(300, 7);
      ASSERT_TRUE(send(*w, p.marshal(), now));
    }
    // The cursor carries over between steps, so each packet is recorded once, with the time of the
    // step that sent it. One send can add several packets when padding follows the frame.
    for (; seen < s->got.size(); seen++) {
      auto e = rtp::findExtension(s->got[seen], 5);
      ASSERT_EQ(e.size(), 2u) << "packet " << seen;
      // Both bytes are needed, as the run sends more than 256 packets.
      rec.record(9, static_cast<uint16_t>(e[0] << 8 | e[1]), now + 10ms);
      rtp::packet got;
      ASSERT_TRUE(got.unmarshal(s->got[seen]));
      if (got.h.padding) paddings++;
    }
    if (ms % 100 == 99) {
      // Delivered at 20 ms past the step, later than the 10 ms arrival times it describes, so
      // feedback never precedes the arrivals it reports.
      auto fb = rec.buildFeedback();
      made->writeRTCP(fb, now + 20ms);
    }
  }
  EXPECT_GT(paddings, 0);
  auto st = made->getStats();
  EXPECT_GE(st.probes, 1u);
  EXPECT_GT(st.lastProbeBitrate, 2'000'000) << "the probe arrived as fast as it left";
  EXPECT_GT(made->getTargetBitrate(), 2'000'000);
  (*ch)->close();
}

TEST(Interceptors, PlayoutDelayGoesOnVideoPacketsOnly) {
  struct delayCase {
    std::chrono::milliseconds min, max;
    std::vector<uint8_t> want;
  };
  // Three bytes hold two 12-bit values in 10 ms units, minimum first. 100 and 400 ms become 10
  // (0x00a) and 40 (0x028), packed as 00 a0 28. 50 s would be 5,000 units and is capped at 4,095,
  // which is 0xfff.
  for (auto c : std::vector<delayCase>{{0ms, 0ms, {0, 0, 0}},
                                       {100ms, 400ms, {0x00, 0xa0, 0x28}},
                                       {300ms, 100ms, {0x01, 0xe0, 0x1e}},  // max below min is raised to it
                                       {50s, 50s, {0xff, 0xff, 0xff}}}) {
    registry reg;
    reg.add(playoutDelayFactory(c.min, c.max));
    auto ch = reg.build("pc");
    ASSERT_TRUE(ch);
    auto v = video(9);
    v.extensions.push_back({playoutDelayURI, 7});
    // The audio stream negotiates the same extension, so its absence from the packet below comes
    // from the MIME type and not from missing negotiation.
    auto a = v;
    a.ssrc = 10;
    a.mimeType = "audio/opus";
    auto s = std::make_shared<sink>();
    auto wv = (*ch)->bindLocalStream(v, s), wa = (*ch)->bindLocalStream(a, s);
    // This packet already carries an element under id 5, so the delay has to be added to an
    // existing extension block, moving the payload without damaging either.
    ASSERT_TRUE(send(*wv, packet(9, 1, std::pair<uint8_t, uint16_t>{5, 77}), timePoint{}));
    ASSERT_TRUE(send(*wa, packet(10, 1), timePoint{}));
    ASSERT_EQ(s->got.size(), 2u);
    auto e = rtp::findExtension(s->got[0], 7);
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.end()), c.want) << c.min.count() << "/" << c.max.count();
    EXPECT_EQ(rtp::findExtension(s->got[0], 5).size(), 2u) << "other elements stay";
    rtp::packet p;
    ASSERT_TRUE(p.unmarshal(s->got[0]));
    EXPECT_EQ(p.payload, std::vector<uint8_t>(100, 7));
    EXPECT_TRUE(rtp::findExtension(s->got[1], 7).empty());
  }
}

}  // namespace
}  // namespace tarno::rtc::interceptor
