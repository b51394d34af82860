#include "server/media_api.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rtc/cc/twcc.h"

namespace tarno {
namespace {

using rtc::codecCapability;
using rtc::mediaKind;

rtc::settingEngine loopbackSettings() {
  rtc::settingEngine s;
  s.setLoopbackOnly(true);
  s.setIncludeLoopbackCandidate(true);
  s.setNetworkTypes({rtc::transport::networkType::udp4});
  return s;
}

std::shared_ptr<rtc::api> buildAPI(bool senderPolicy) {
  auto a = mediaAPIWithPolicy(senderPolicy, {}, loopbackSettings());
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().text());
  return a ? *a : nullptr;
}

codecCapability h264(std::string profile, std::string mode = "1") {
  return {rtc::mimeH264, 90000, 0,
          "level-asymmetry-allowed=1;packetization-mode=" + mode + ";profile-level-id=" + profile, {}};
}

// A browser viewer's offer (receive-only audio and video) with the given video
// payload lines: pairs of payload type and codec lines.
std::string viewerOffer(const std::vector<std::pair<int, std::vector<std::string>>>& video) {
  std::string pts;
  for (auto& [pt, lines] : video) pts += " " + std::to_string(pt);
  std::string s =
      "v=0\r\n"
      "o=- 5836129031245367821 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=extmap-allow-mixed\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Xq3v\r\n"
      "a=ice-pwd:b5mEwE1yQ2kR0lXz7u8pQq3n\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "3A:1B:6F:0C:9D:44:E2:8A:71:5C:0E:93:B2:DA:48:16:7F:C1:25:9E:60:3D:AF:84:12:57:C9:0B:E6:73:2F:D8\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=recvonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-rsize\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=rtcp-fb:111 transport-cc\r\n"
      "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:63 red/48000/2\r\n"
      "a=fmtp:63 111/111\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF" + pts + "\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Xq3v\r\n"
      "a=ice-pwd:b5mEwE1yQ2kR0lXz7u8pQq3n\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "3A:1B:6F:0C:9D:44:E2:8A:71:5C:0E:93:B2:DA:48:16:7F:C1:25:9E:60:3D:AF:84:12:57:C9:0B:E6:73:2F:D8\r\n"
      "a=setup:actpass\r\n"
      "a=mid:1\r\n"
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
      "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=recvonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtcp-rsize\r\n";
  for (auto& [pt, lines] : video)
    for (auto& l : lines) s += "a=" + l + "\r\n";
  return s;
}

std::vector<std::string> h264Lines(int pt, const std::string& fmtp) {
  auto p = std::to_string(pt);
  return {"rtpmap:" + p + " H264/90000", "rtcp-fb:" + p + " goog-remb", "rtcp-fb:" + p + " transport-cc",
          "rtcp-fb:" + p + " ccm fir",   "rtcp-fb:" + p + " nack",      "rtcp-fb:" + p + " nack pli",
          "fmtp:" + p + " " + fmtp};
}
std::vector<std::string> vp8Lines(int pt) {
  auto p = std::to_string(pt);
  return {"rtpmap:" + p + " VP8/90000", "rtcp-fb:" + p + " nack", "rtcp-fb:" + p + " nack pli"};
}

// The payload types of the answer's video section.
std::string answerVideoFormats(const std::string& sdp) {
  auto at = sdp.find("m=video ");
  if (at == std::string::npos) return "";
  auto end = sdp.find("\r\n", at);
  auto line = sdp.substr(at, end - at);
  auto proto = line.find("SAVPF");
  return proto == std::string::npos ? line : line.substr(proto + 6);
}

// Applies the viewer's offer to a fresh server-policy connection, pins the source
// codec, and answers; returns the answer or the pinning error.
result<std::string> pinAndAnswer(const std::string& offer, const codecCapability& source) {
  auto a = buildAPI(false);
  if (!a) return fail("no api");
  auto pc = a->newPeerConnection({});
  if (!pc) return fail(pc.error());
  auto close = [&] { (*pc)->close(); };
  if (auto e = (*pc)->setRemoteDescription({rtc::sdpType::offer, offer}); !e) {
    close();
    return fail(e.error());
  }
  if (auto e = preferVideoCodec(**pc, source); !e) {
    close();
    return fail(e.error());
  }
  auto ans = (*pc)->createAnswer();
  close();
  if (!ans) return fail(ans.error());
  return ans->sdp;
}

TEST(MediaAPI, CodecTableAndFeedbackPerPolicy) {
  for (bool sender : {false, true}) {
    SCOPED_TRACE(sender ? "sender" : "server");
    auto a = buildAPI(sender);
    ASSERT_TRUE(a);
    auto video = a->media()->codecs(mediaKind::video);
    std::vector<std::pair<int, std::string>> got;
    for (auto& c : video) got.push_back({c.payloadType, c.capability.mimeType + " " + c.capability.sdpFmtpLine});
    std::string prefix = "video/H264 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
    std::vector<std::pair<int, std::string>> want = {
        {96, "video/VP8 "}, {102, prefix + "42e01f"}, {104, prefix + "42001f"}, {106, prefix + "4d001f"}, {108, prefix + "64001f"}};
    EXPECT_EQ(got, want);
    std::vector<rtc::rtcpFeedback> fb = {{"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}};
    if (!sender) fb.insert(fb.begin(), {"nack", ""});
    for (auto& c : video) {
      EXPECT_EQ(c.capability.clockRate, 90000u);
      // The table's feedback comes first; interceptors may append their own after it.
      ASSERT_GE(c.capability.feedback.size(), fb.size());
      EXPECT_TRUE(std::equal(fb.begin(), fb.end(), c.capability.feedback.begin())) << c.payloadType;
      // Plain "nack" only where something answers it with retransmissions.
      auto plainNack = std::count(c.capability.feedback.begin(), c.capability.feedback.end(), rtc::rtcpFeedback{"nack", ""});
      EXPECT_EQ(plainNack, sender ? 0 : 1);
    }
    auto audio = a->media()->codecs(mediaKind::audio);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].payloadType, 111);
    EXPECT_EQ(audio[0].capability.mimeType, "audio/opus");
    EXPECT_EQ(audio[0].capability.clockRate, 48000u);
    EXPECT_EQ(audio[0].capability.channels, 2);
    EXPECT_EQ(audio[0].capability.sdpFmtpLine, "minptime=10;useinbandfec=1");
    for (auto& f : audio[0].capability.feedback) EXPECT_NE(f.type, "nack");
    // Both policies take transport-wide feedback and the simulcast identifiers.
    EXPECT_NE(a->media()->extensionID(rtc::cc::transportCCURI, mediaKind::video), 0);
    EXPECT_NE(a->media()->extensionID(rtc::sdesMidURI, mediaKind::audio), 0);
    EXPECT_NE(a->media()->extensionID(rtc::sdesRidURI, mediaKind::video), 0);
  }
}

TEST(MediaAPI, ConfiguratorsRunInOrderAndTheirErrorIsReturned) {
  std::vector<std::string> calls;
  auto ok = [&](std::string name) -> mediaConfigurator {
    return [&calls, name](rtc::mediaEngine& m, rtc::interceptor::registry&) -> result<> {
      // The codec table is already registered when configurators run.
      if (m.codecs(mediaKind::video).size() != 5) return fail("codecs not registered yet");
      calls.push_back(name);
      return {};
    };
  };
  auto a = mediaAPIWithPolicy(true, {ok("first"), ok("second")}, loopbackSettings());
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE((*a)->settings().ice.loopbackOnly) << "transport settings not passed on";

  calls.clear();
  mediaConfigurator bad = [](rtc::mediaEngine&, rtc::interceptor::registry&) -> result<> { return fail("no estimator"); };
  auto b = mediaAPIWithPolicy(false, {bad, ok("after")}, loopbackSettings());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(), "no estimator");
  EXPECT_TRUE(calls.empty()) << "configurators after a failure must not run";

  // A configurator that breaks the codec table (a taken payload type) also fails the build.
  mediaConfigurator clash = [](rtc::mediaEngine& m, rtc::interceptor::registry&) -> result<> {
    return m.registerCodec({{rtc::mimeVP8, 90000, 0, "", {}}, 96}, mediaKind::video);
  };
  EXPECT_FALSE(mediaAPIWithPolicy(false, {clash}, loopbackSettings()).has_value());
}

TEST(MediaAPI, FmtpValues) {
  auto v = fmtpValues(" Profile-Level-Id = 42E01F ;packetization-mode=1;; flag ;A=b=C");
  std::map<std::string, std::string> want = {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"a", "b=c"}};
  EXPECT_EQ(v, want);
  EXPECT_TRUE(fmtpValues("").empty());
}

TEST(MediaAPI, VideoCompatible) {
  codecCapability vp8{rtc::mimeVP8, 90000, 0, "", {}};
  codecCapability vp8Lower{"video/vp8", 90000, 0, "", {}};
  codecCapability h264Lower = h264("42e01f");
  h264Lower.mimeType = "VIDEO/h264";
  struct row {
    const char* name;
    codecCapability source, candidate;
    bool want;
  } rows[] = {
      {"same codec", h264("42e01f"), h264("42e01f"), true},
      {"other level", h264("42e01f"), h264("42e034"), true},
      {"MIME case ignored", h264("42e01f"), h264Lower, true},
      {"upper-case profile", h264("42E01F"), h264("42e01f"), true},
      {"other profile", h264("42e01f"), h264("640c1f"), false},
      {"other constraint flags", h264("42e01f"), h264("42001f"), false},
      // x264 and GStreamer write constrained baseline as 42c0, browsers offer 42e0.
      {"constrained baseline 42c0 to 42e0", h264("42c01f"), h264("42e01f"), true},
      {"constrained baseline 42e0 to 42c0", h264("42e01f"), h264("42C01F"), true},
      {"constrained baseline 42c0 to baseline", h264("42c01f"), h264("42001f"), false},
      {"candidate packetization-mode 0", h264("42e01f"), h264("42e01f", "0"), false},
      {"source packetization-mode 0", h264("42e01f", "0"), h264("42e01f", "0"), false},
      {"no packetization-mode", h264("42e01f"), {rtc::mimeH264, 90000, 0, "profile-level-id=42e01f", {}}, false},
      {"short profile-level-id", h264("42e01f"), h264("42e01"), false},
      {"no profile-level-id", h264("42e01f"), {rtc::mimeH264, 90000, 0, "packetization-mode=1", {}}, false},
      {"VP8 to VP8", vp8, vp8Lower, true},
      {"H.264 to VP8", h264("42e01f"), vp8, false},
      {"VP8 to H.264", vp8, h264("42e01f"), false},
  };
  for (auto& r : rows) EXPECT_EQ(videoCompatible(r.source, r.candidate), r.want) << r.name;
}

TEST(MediaAPI, PreferVideoCodecPinsTheCompatibleOfferedPayloadType) {
  // The viewer lists an incompatible profile first and uses its own payload types.
  auto offer = viewerOffer({{127, h264Lines(127, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f")},
                            {125, h264Lines(125, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f")}});
  auto ans = pinAndAnswer(offer, h264("42e01f"));
  ASSERT_TRUE(ans.has_value()) << ans.error().text();
  EXPECT_EQ(answerVideoFormats(*ans), "125") << *ans;
  EXPECT_NE(ans->find("a=rtpmap:125 H264/90000"), std::string::npos);
  EXPECT_EQ(ans->find("a=rtpmap:127"), std::string::npos);
}

TEST(MediaAPI, PreferVideoCodecPinsEveryVideoTransceiver) {
  // A second video section that stayed unpinned would answer with the whole table.
  auto lines = h264Lines(125, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  auto other = h264Lines(127, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f");
  lines.insert(lines.end(), other.begin(), other.end());
  auto offer = viewerOffer({{125, lines}, {127, {}}});
  auto first = offer.find("m=video ");
  auto second = offer.substr(first);
  second = second.replace(second.find("a=mid:1"), 7, "a=mid:2");
  offer = offer.replace(offer.find("BUNDLE 0 1"), 10, "BUNDLE 0 1 2") + second;
  auto ans = pinAndAnswer(offer, h264("42c01f"));
  ASSERT_TRUE(ans.has_value()) << ans.error().text();
  size_t sections = 0;
  for (auto at = ans->find("m=video "); at != std::string::npos; at = ans->find("m=video ", at + 1)) {
    sections++;
    auto end = ans->find("\r\n", at);
    auto line = ans->substr(at, end - at);
    EXPECT_EQ(line.substr(line.find("SAVPF") + 6), "125") << *ans;
  }
  EXPECT_EQ(sections, 2u) << *ans;
}

TEST(MediaAPI, PreferVideoCodecRefusesViewersWithoutTheSourceCodec) {
  struct row {
    const char* name;
    std::string offer;
    codecCapability source;
  } rows[] = {
      {"VP8-only viewer, H.264 room", viewerOffer({{96, vp8Lines(96)}}), h264("42e01f")},
      {"packetization-mode 0 only",
       viewerOffer({{103, h264Lines(103, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f")}}),
       h264("42e01f")},
      {"H.264-only viewer, VP8 room",
       viewerOffer({{102, h264Lines(102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f")}}),
       {rtc::mimeVP8, 90000, 0, "", {}}},
  };
  for (auto& r : rows) {
    auto ans = pinAndAnswer(r.offer, r.source);
    ASSERT_FALSE(ans.has_value()) << r.name;
    EXPECT_EQ(ans.error().text(), "viewer does not support the source video codec") << r.name;
  }
}

TEST(MediaAPI, PreferVideoCodecWithAnOfferFromOurOwnStack) {
  // A receive-only offer from a sender-policy connection lists the whole table.
  auto viewerAPI = buildAPI(true);
  ASSERT_TRUE(viewerAPI);
  auto viewer = viewerAPI->newPeerConnection({});
  ASSERT_TRUE(viewer.has_value()) << viewer.error().text();
  ASSERT_TRUE((*viewer)->addTransceiver(mediaKind::video, rtc::direction::recvonly).has_value());
  auto offer = (*viewer)->createOffer();
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  (*viewer)->close();

  auto ans = pinAndAnswer(offer->sdp, h264("4d0032"));
  ASSERT_TRUE(ans.has_value()) << ans.error().text();
  EXPECT_EQ(answerVideoFormats(*ans), "106") << *ans;
  ans = pinAndAnswer(offer->sdp, {rtc::mimeVP8, 90000, 0, "", {}});
  ASSERT_TRUE(ans.has_value()) << ans.error().text();
  EXPECT_EQ(answerVideoFormats(*ans), "96");
}

}  // namespace
}  // namespace tarno
