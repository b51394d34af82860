#include "rtc/sdp/sdp.h"

#include <gtest/gtest.h>

namespace tarno::rtc::sdp {
namespace {

// An offer in the shape a browser sends: mDNS host candidate, BUNDLE, rtcp-fb,
// extmap, ssrc/msid, an attribute this stack does not know.
const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102 104\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 3f1c2b7e-1234-4cde-9abc-0123456789ab.local 54321 typ host generation 0\r\n"
    "a=end-of-candidates\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:aaaaaaaaaaaaaaaaaaaaaaaa\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 AB:CD:EF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:4/sendonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendrecv\r\n"
    "a=msid:stream video\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-mux-only\r\n"
    "a=rtcp-rsize\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack pli\r\n"
    "a=rtcp-fb:102 transport-cc\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=ssrc:1234 cname:xyz\r\n"
    "a=ssrc:1234 msid:stream video\r\n"
    "a=x-unknown-thing\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";

TEST(SDP, ParsesAndRoundTripsEveryLine) {
  auto d = parse(kOffer);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->marshal(), kOffer);
  ASSERT_EQ(d->media.size(), 2u);
  auto& v = d->media[0];
  EXPECT_EQ(v.media, "video");
  EXPECT_EQ(v.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(v.formats, (std::vector<std::string>{"102", "104"}));
  EXPECT_EQ(v.mid(), "0");
  EXPECT_EQ(v.direction(), "sendrecv");
  EXPECT_EQ(d->media[1].direction(), "recvonly");
  EXPECT_EQ(d->bundle(), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(iceUfrag(*d, v), "abcd");
  EXPECT_EQ(icePwd(*d, v), "aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(mediaSetup(*d, v), "actpass");
  auto fp = mediaFingerprint(*d, v);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->algorithm, "sha-256");
  EXPECT_EQ(fp->value, "AB:CD:EF");
  EXPECT_TRUE(v.has("rtcp-mux"));
  EXPECT_TRUE(v.has("rtcp-mux-only"));
  EXPECT_TRUE(v.has("end-of-candidates"));
  EXPECT_TRUE(v.has("x-unknown-thing"));
  EXPECT_EQ(v.values("candidate").size(), 1u);
  EXPECT_EQ(v.values("rtcp-fb").size(), 2u);
}

TEST(SDP, TypedAttributes) {
  auto m = parseRTPMap("111 opus/48000/2");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payloadType, 111);
  EXPECT_EQ(m->encoding, "opus");
  EXPECT_EQ(m->clockRate, 48000u);
  EXPECT_EQ(m->channels, 2);
  EXPECT_FALSE(parseRTPMap("111 opus"));
  EXPECT_FALSE(parseRTPMap("300 opus/48000"));
  EXPECT_FALSE(parseRTPMap("111 opus/48000 extra"));

  auto f = parseFmtp("102 level-asymmetry-allowed=1;packetization-mode=1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payloadType, 102);
  EXPECT_EQ(f->parameters, "level-asymmetry-allowed=1;packetization-mode=1");

  auto fb = parseRTCPFb("102 nack pli");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->type, "nack");
  EXPECT_EQ(fb->parameter, "pli");

  auto e = parseExtMap("4/sendonly urn:ietf:params:rtp-hdrext:sdes:mid");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, 4);
  EXPECT_EQ(e->direction, "sendonly");
  EXPECT_EQ(e->uri, "urn:ietf:params:rtp-hdrext:sdes:mid");
  EXPECT_FALSE(parseExtMap("0 urn:x"));

  auto s = parseSSRC("1234 msid:stream video");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ssrc, 1234u);
  EXPECT_EQ(s->name, "msid");
  EXPECT_EQ(s->value, "stream video");
}

TEST(SDP, RefusesMalformedInput) {
  struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "no version first"},
      {"v=1\r\n", "wrong version"},
      {"v=0\r\nthis is not sdp\r\n", "not a field"},
      {"v=0\r\nm=video\r\n", "short media line"},
      {"v=0\r\nm=video x RTP/AVP 96\r\n", "bad port"},
      {"v=0\r\nm=video 9/x RTP/AVP 96\r\n", "bad port count"},
      {"v=0\r\na=\r\n", "empty attribute"},
  };
  for (auto& c : cases) EXPECT_FALSE(parse(c.text)) << c.why;
}

TEST(SDP, AcceptsBareLineFeedsAndEditsAttributes) {
  auto d = parse("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:v\na=sendonly\n");
  ASSERT_TRUE(d);
  auto& m = d->media[0];
  m.setDirection("inactive");
  m.add("rtcp-mux-only");
  EXPECT_EQ(m.direction(), "inactive");
  EXPECT_EQ(d->marshal(),
            "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\n"
            "a=inactive\r\na=rtcp-mux-only\r\n");
  EXPECT_EQ(m.remove("mid"), 1u);
  EXPECT_EQ(m.mid(), "");
}

}  // namespace
}  // namespace tarno::rtc::sdp
