/*
 * Checks the fan-out of local tracks, codec matching and the media engine's registration rules.
 * The track tests bind recordingWriter sinks to a trackLocalStaticRTP, write sample packets and
 * then parse or count what each sink received. One test runs bind and unbind against a writing
 * thread, and another puts NACK responders between track and sinks to check that viewers share one
 * packet buffer.
 */
#include "rtc/pc/track.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarno::rtc {
namespace {

// Stands in for a connection's writer. It copies the bytes because the track reuses its scratch
// buffer for the next binding. Setting failWith makes writes fail and record nothing.
struct recordingWriter : interceptor::rtpWriter {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  std::optional<error> failWith;
  result<size_t> write(interceptor::outgoingPacket& p, interceptor::timePoint) override {
    if (failWith) return fail(*failWith);
    std::lock_guard g(mu);
    got.emplace_back(p.data, p.data + p.length);
    return p.length;
  }
};

std::shared_ptr<trackBinding> binding(std::string id, uint32_t ssrc, uint8_t pt, std::shared_ptr<recordingWriter> w) {
  auto b = std::make_shared<trackBinding>();
  b->id = std::move(id);
  b->ssrc = ssrc;
  b->payloadType = pt;
  b->writer = std::move(w);
  return b;
}

// Payload type 96 and SSRC 1 differ from both bindings in the fan-out test, so a missed rewrite
// shows up there.
rtp::packet sample(uint16_t seq) {
  rtp::packet p;
  p.h.payloadType = 96;
  p.h.ssrc = 1;
  p.h.sequenceNumber = seq;
  p.h.timestamp = 9000;
  p.h.marker = true;
  p.payload = {1, 2, 3};
  return p;
}

TEST(LocalTrack, FansOutWithPerBindingRewrite) {
  trackLocalStaticRTP t({mimeH264, 90000, 0, "packetization-mode=1", {}}, "video", "screen");
  EXPECT_EQ(t.kind(), mediaKind::video);
  EXPECT_TRUE(t.writeRTP(sample(1)));  // no bindings: nothing to do
  auto a = std::make_shared<recordingWriter>(), b = std::make_shared<recordingWriter>();
  t.bind(binding("a", 111, 102, a));
  t.bind(binding("b", 222, 106, b));
  ASSERT_TRUE(t.writeRTP(sample(7)));
  for (auto& [w, ssrc, pt] : {std::tuple{a, 111u, 102}, std::tuple{b, 222u, 106}}) {
    ASSERT_EQ(w->got.size(), 1u);
    rtp::packet q;
    ASSERT_TRUE(q.unmarshal(w->got[0]));
    EXPECT_EQ(q.h.ssrc, ssrc);
    EXPECT_EQ(q.h.payloadType, pt);
    EXPECT_EQ(q.h.sequenceNumber, 7);
    EXPECT_EQ(q.h.timestamp, 9000u);
    EXPECT_TRUE(q.h.marker);
    EXPECT_EQ(q.payload, (std::vector<uint8_t>{1, 2, 3}));
  }
  t.unbind("a");
  ASSERT_TRUE(t.writeRTP(sample(8)));
  EXPECT_EQ(a->got.size(), 1u);
  EXPECT_EQ(b->got.size(), 2u);
}

TEST(LocalTrack, ClosedBindingReportsClosedPipeAndOthersStillGetThePacket) {
  trackLocalStaticRTP t({mimeOpus, 48000, 2, "", {}}, "audio", "screen");
  auto a = std::make_shared<recordingWriter>(), b = std::make_shared<recordingWriter>();
  auto ba = binding("a", 1, 111, a);
  t.bind(ba);
  t.bind(binding("b", 2, 111, b));
  // The closed binding is first in the list, so the other one receiving the packet proves that the
  // loop continues past it.
  ba->closed = true;
  auto r = t.writeRTP(sample(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), closedError().text());
  EXPECT_EQ(b->got.size(), 1u);
  b->failWith = error("boom");
  t.unbind("a");
  r = t.writeRTP(sample(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "boom");
  // Five bytes are fewer than a fixed RTP header, so the size check refuses them before any
  // binding is tried.
  EXPECT_FALSE(t.write(std::vector<uint8_t>(5)));  // not an RTP packet
}

TEST(LocalTrack, BindAndUnbindWhileWriting) {
  trackLocalStaticRTP t({mimeH264, 90000, 0, "", {}}, "video", "screen");
  auto w = std::make_shared<recordingWriter>();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    uint16_t seq = 0;
    while (!stop) (void)t.writeRTP(sample(seq++));
  });
  for (int i = 0; i < 2000; i++) {
    t.bind(binding("x" + std::to_string(i), uint32_t(i), 102, w));
    // Each binding goes three rounds after it came. The last round, i = 1999, removes x1996 and
    // leaves x1997, x1998 and x1999, the 3 expected below.
    if (i >= 3) t.unbind("x" + std::to_string(i - 3));
  }
  stop = true;
  writer.join();
  EXPECT_EQ(t.bindings(), 3u);
}

TEST(LocalTrack, ViewersRetransmitFromOneSharedPacket) {
  // Ten connections with the server's NACK responder: the forwarded packet is kept
  // once for all of them, and a NACK gets the asking viewer's own bytes back.
  trackLocalStaticRTP t({mimeH264, 90000, 0, "", {}}, "video", "room");
  constexpr int viewers = 10;
  std::vector<std::shared_ptr<recordingWriter>> sinks;
  std::vector<std::shared_ptr<interceptor::interceptor>> responders;
  for (int i = 0; i < viewers; i++) {
    auto r = interceptor::nackResponderFactory()->newInterceptor("v" + std::to_string(i));
    ASSERT_TRUE(r);
    interceptor::streamInfo info;
    info.ssrc = 500 + uint32_t(i);
    info.payloadType = uint8_t(100 + i);
    info.feedback = {{"nack", ""}};
    auto w = std::make_shared<recordingWriter>();
    auto b = binding("v" + std::to_string(i), info.ssrc, info.payloadType, w);
    // Replaces the plain sink with the responder's wrapper around it, so forwarded packets pass
    // through the responder on their way to the recording.
    b->writer = (*r)->bindLocalStream(info, w);
    t.bind(b);
    sinks.push_back(w);
    responders.push_back(*r);
  }
  auto p = sample(42);
  p.payload.assign(1100, 0x33);
  auto buf = rtp::newBuffer();
  buf->resize(*p.marshalTo(buf->room()));
  ASSERT_TRUE(t.write(buf));
  // One reference for each of the 10 responders plus buf itself makes 11; private copies would
  // leave the count at 1.
  EXPECT_EQ(buf->references(), uint32_t(viewers + 1));

  // SSRC 503 is viewer 3's stream (500 + 3). Its sink ends up with the original and the resend, 2
  // packets against 1 elsewhere.
  rtcp::packet nack = rtcp::transportLayerNack{1, 503, rtcp::transportLayerNack::pairsFor(std::vector<uint16_t>{42})};
  responders[3]->incomingRTCP(std::span(&nack, 1), interceptor::clock::now());
  for (int i = 0; i < viewers; i++) ASSERT_EQ(sinks[size_t(i)]->got.size(), i == 3 ? 2u : 1u);
  EXPECT_EQ(sinks[3]->got[1], sinks[3]->got[0]);
  rtp::packet q;
  ASSERT_TRUE(q.unmarshal(sinks[3]->got[1]));
  EXPECT_EQ(q.h.ssrc, 503u);
  EXPECT_EQ(q.h.payloadType, 103);

  // Once every viewer is gone, so are the references.
  for (int i = 0; i < viewers; i++) t.unbind("v" + std::to_string(i));
  // The responders' histories hold references too, so unbinding alone is not enough to bring the
  // count back to buf's own.
  responders.clear();
  EXPECT_EQ(buf->references(), 1u);
}

TEST(CodecMatch, H264ProfilesAndModes) {
  auto h = [](std::string fmtp) { return codecCapability{mimeH264, 90000, 0, std::move(fmtp), {}}; };
  std::string base = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  EXPECT_TRUE(codecsMatch(h(base + "42e01f"), h(base + "42E034")));  // level differs, case differs
  // Here the level is the same but the constraint byte differs, e0 against 00, which is enough to
  // refuse the match.
  EXPECT_FALSE(codecsMatch(h(base + "42e01f"), h(base + "42001f")));
  EXPECT_FALSE(codecsMatch(h(base + "42e01f"), h("packetization-mode=0;profile-level-id=42e01f")));
  EXPECT_FALSE(codecsMatch(h(base + "42e01f"), {mimeVP8, 90000, 0, "", {}}));
  EXPECT_TRUE(codecsMatch({"audio/OPUS", 48000, 2, "", {}}, {mimeOpus, 48000, 2, "minptime=10", {}}));
  EXPECT_EQ(kindOfMime("Audio/opus"), mediaKind::audio);
}

TEST(MediaEngine, RefusesDuplicatePayloadTypesAndSharesExtensionIDs) {
  mediaEngine m;
  ASSERT_TRUE(m.registerCodec({{mimeVP8, 90000, 0, "", {}}, 96}, mediaKind::video));
  // Payload type 96 already belongs to VP8, and the refusal applies across media kinds.
  EXPECT_FALSE(m.registerCodec({{mimeOpus, 48000, 2, "", {}}, 96}, mediaKind::audio));
  ASSERT_TRUE(m.registerHeaderExtension(sdesMidURI, mediaKind::video));
  ASSERT_TRUE(m.registerHeaderExtension("urn:x", mediaKind::audio));
  ASSERT_TRUE(m.registerHeaderExtension(sdesMidURI, mediaKind::audio));
  // The extension got ID 1 when registered for video and keeps it for audio, although another URI
  // was registered in between.
  EXPECT_EQ(m.extensionID(sdesMidURI, mediaKind::audio), 1);
  // 0 is the answer for an extension not registered for that kind.
  EXPECT_EQ(m.extensionID("urn:x", mediaKind::video), 0);
  m.registerFeedback({"transport-cc", ""}, mediaKind::video);
  ASSERT_TRUE(m.registerCodec({{mimeH264, 90000, 0, "", {}}, 102}, mediaKind::video));
  // Feedback was registered between the two codecs and must reach both: VP8 added before it and
  // H264 added after it.
  for (auto& c : m.codecs(mediaKind::video)) EXPECT_EQ(c.capability.feedback.back().type, "transport-cc");
}

}  // namespace
}  // namespace tarno::rtc
