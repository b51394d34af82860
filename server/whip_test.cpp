/*
 * Pins down what the WHIP parsers and header helpers accept, what they refuse and with which exact
 * words. The offer tests start from one valid offer, put together from a session head, an audio
 * and a video section, and edit its text to get each variant. The fragment tests parse trickled
 * candidates against the credentials and mids of that same offer. Everything here works on strings
 * and in-memory requests, with no server or connection running.
 */
#include "server/whip.h"

#include <gtest/gtest.h>

#include "server/test_support.h"

namespace tarno {
namespace {

// An encoder's offer: Opus audio and H.264 + VP8 video, send-only, bundled.
const std::string audioSection =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
    "a=fingerprint:sha-256 "
    "3A:1B:6F:0C:9D:44:E2:8A:71:5C:0E:93:B2:DA:48:16:7F:C1:25:9E:60:3D:AF:84:12:57:C9:0B:E6:73:2F:D8\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";
// Shares the ICE credentials and fingerprint of the audio section, as bundled media must. H.264 is
// payload type 102 and VP8 is 96, so a case that drops a codec has to edit the m-line's list as
// well as the rtpmap.
const std::string videoSection =
    "m=video 9 UDP/TLS/RTP/SAVPF 102 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
    "a=fingerprint:sha-256 "
    "3A:1B:6F:0C:9D:44:E2:8A:71:5C:0E:93:B2:DA:48:16:7F:C1:25:9E:60:3D:AF:84:12:57:C9:0B:E6:73:2F:D8\r\n"
    "a=setup:actpass\r\n"
    "a=mid:1\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:96 VP8/90000\r\n";
// The BUNDLE line names the mids of both sections. A case that leaves out or renames a section has
// to change this line too, or it may trip over the bundle rule before reaching the one it is
// about.
const std::string sessionHead =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n";

// The order matters: it puts mid 0 at m-line index 0 and mid 1 at index 1.
std::string offer() { return sessionHead + audioSection + videoSection; }

// Changes the first match only; in a full offer, text common to both sections is therefore changed
// in the audio one. Text that is not found fails the test, so a mistyped pattern cannot leave a
// case silently unedited.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}
// The search resumes behind the inserted text, so a replacement that contains the pattern does not
// loop. Unlike replace, it does not report a pattern that is missing.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(WHIPOffer, AcceptsAnEncoderOffer) {
  auto o = parseWHIPOffer(offer());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->ufrag, "EsAw");
  EXPECT_EQ(o->pwd, "P2uYro0UCOQ4zxjKXaWCBui1");
  // Maps each mid to the index of its m-line, the number a trickled candidate needs later.
  EXPECT_EQ(o->mids, (std::map<std::string, uint16_t>{{"0", 0}, {"1", 1}}));
  EXPECT_EQ(o->description.media.size(), 2u);
}

TEST(WHIPOffer, AcceptedVariants) {
  // Removes VP8 from both the rtpmap lines and the payload list, so that acceptance hangs on the
  // H.264 parameters alone.
  const std::string h264Only = replace(replace(videoSection, "a=rtpmap:96 VP8/90000\r\n", ""), " 102 96", " 102");
  // A profile-level-id is three hex bytes: profile, constraint bits, level. 42e01f is profile 42
  // with constraint bits e0 and level 1f. 4d0033 passes with a much higher level, so the level
  // does not decide. 42c01e has constraint bits 0 and 1 set and 42001f has none; both pass. The
  // upper-case variant shows that neither the hex digits nor the parameter name depend on case.
  struct testCase {
    const char* name;
    // Two cases are looser than the base offer: ICE credentials may stand at session level with
    // none in the sections, and the BUNDLE line may name a mid, here 2, that no section has.
    std::string sdp;
  } cases[] = {
      {"video only", replace(sessionHead, "BUNDLE 0 1", "BUNDLE 1") + videoSection},
      {"upper-case profile-level-id", sessionHead + audioSection +
                                          replace(replace(h264Only, "42e01f", "42E01F"), "packetization-mode=1",
                                                  "PACKETIZATION-MODE=1")},
      {"profile 4d00 with a free level", sessionHead + audioSection + replace(h264Only, "42e01f", "4d0033")},
      {"profile 6400", sessionHead + audioSection + replace(h264Only, "42e01f", "640028")},
      {"profile 4200", sessionHead + audioSection + replace(h264Only, "42e01f", "42001f")},
      {"constrained baseline as x264 writes it", sessionHead + audioSection + replace(h264Only, "42e01f", "42c01e")},
      {"VP8 only", sessionHead + audioSection +
                       replace(replace(replace(videoSection, "a=rtpmap:102 H264/90000\r\n", ""),
                                       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n", ""),
                               " 102 96", " 96")},
      {"credentials at session level only", replace(sessionHead, "t=0 0\r\n",
                                                    "t=0 0\r\na=ice-ufrag:EsAw\r\na=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n") +
                                                replaceAll(replaceAll(audioSection + videoSection, "a=ice-ufrag:EsAw\r\n", ""),
                                                           "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n", "")},
      {"sendrecv", replaceAll(offer(), "a=sendonly", "a=sendrecv")},
      {"extra bundle tokens", replace(offer(), "BUNDLE 0 1", "BUNDLE 0 1 2")},
  };
  // EXPECT lets the remaining variants run after one fails, and the name tells which it was.
  for (auto& c : cases) {
    auto o = parseWHIPOffer(c.sdp);
    EXPECT_TRUE(o) << c.name << ": " << (o ? "" : o.error().text());
  }
}

// Covers the refusals and also their order, since an offer with several faults reports the first
// rule it breaks. Moving a check inside parseWHIPOffer can therefore fail a case even though the
// offer is still refused.
TEST(WHIPOffer, RulesInOrder) {
  // With VP8 still listed, the section would keep a usable codec, and a bad H.264 line could not
  // be tested by itself.
  const std::string h264Only = replace(replace(videoSection, "a=rtpmap:96 VP8/90000\r\n", ""), " 102 96", " 102");
  // Has mid 2 and valid credentials but no rtcp-mux line. The expected error is still the media
  // type, so that is what must be reported for it.
  const std::string dataChannel =
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:EsAw\r\n"
      "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
      "a=setup:actpass\r\n"
      "a=mid:2\r\n"
      "a=sctp-port:5000\r\n";
  // Each edit has to keep the earlier rules satisfied. For two video sections, the second gets mid
  // 2 and the group becomes BUNDLE 1 2; without that, the duplicate mid would be reported instead.
  // In the fmtp case, 1023 begins with 102, so matching the payload type by prefix would wrongly
  // find parameters for it. The recvonly session case is refused although both sections say
  // sendonly.
  struct testCase {
    const char* name;
    std::string sdp;
    // For text that is not SDP, the expected error is taken from the SDP parser itself, so its
    // wording is not fixed here. The other messages are literal.
    std::string error;
  } cases[] = {
      {"not SDP", "hello", rtc::sdp::parse("hello").error().text()},
      {"no media", sessionHead, "one video and optional Opus audio are supported"},
      {"three sections", replace(offer(), "BUNDLE 0 1", "BUNDLE 0 1 2") + replace(videoSection, "a=mid:1", "a=mid:2"),
       "one video and optional Opus audio are supported"},
      {"no group", replace(offer(), "a=group:BUNDLE 0 1\r\n", ""), "BUNDLE is required"},
      {"group of another kind first", replace(offer(), "a=group:BUNDLE 0 1\r\n", "a=group:LS 0 1\r\na=group:BUNDLE 0 1\r\n"),
       "BUNDLE is required"},
      {"lower-case bundle", replace(offer(), "BUNDLE 0 1", "bundle 0 1"), "BUNDLE is required"},
      {"missing mid", replace(offer(), "a=mid:0\r\n", ""), "media mid is required"},
      {"empty mid", replace(offer(), "a=mid:0\r\n", "a=mid:\r\n"), "media mid is required"},
      {"duplicate mid", replace(offer(), "a=mid:1\r\n", "a=mid:0\r\n"), "duplicate media mid"},
      {"unbundled mid", replace(offer(), "BUNDLE 0 1", "BUNDLE 0"), "all media must be bundled"},
      {"recvonly video", replace(offer(), "a=mid:1\r\na=sendonly", "a=mid:1\r\na=recvonly"), "WHIP media must send"},
      {"inactive audio", replace(offer(), "a=mid:0\r\na=sendonly", "a=mid:0\r\na=inactive"), "WHIP media must send"},
      {"recvonly session", replace(offer(), "t=0 0\r\n", "t=0 0\r\na=recvonly\r\n"), "WHIP media must send"},
      {"no rtcp-mux", replace(offer(), "a=mid:1\r\na=sendonly\r\na=rtcp-mux\r\n", "a=mid:1\r\na=sendonly\r\n"),
       "rtcp-mux is required"},
      {"different ufrag", sessionHead + audioSection + replace(videoSection, "a=ice-ufrag:EsAw", "a=ice-ufrag:Other"),
       "all media must share ICE credentials"},
      {"different pwd", sessionHead + audioSection + replace(videoSection, "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1", "a=ice-pwd:Other"),
       "all media must share ICE credentials"},
      {"H.264 packetization-mode 0 only", sessionHead + audioSection + replace(h264Only, "packetization-mode=1", "packetization-mode=0"),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"H.264 high 10 profile", sessionHead + audioSection + replace(h264Only, "42e01f", "6e001f"),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"H.264 baseline with constraint set 0 only", sessionHead + audioSection + replace(h264Only, "42e01f", "42801f"),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"H.264 short profile-level-id", sessionHead + audioSection + replace(h264Only, "42e01f", "42e01"),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"H.264 without fmtp", sessionHead + audioSection +
                                 replace(h264Only,
                                         "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n",
                                         ""),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"fmtp of another payload type", sessionHead + audioSection + replace(h264Only, "a=fmtp:102 ", "a=fmtp:1023 "),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"audio without Opus", replace(offer(), "a=rtpmap:111 opus/48000/2", "a=rtpmap:111 G722/8000"),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"Opus in the video section", replace(replace(offer(), "a=rtpmap:102 H264/90000", "a=rtpmap:102 opus/48000/2"),
                                            "a=rtpmap:96 VP8/90000", "a=rtpmap:96 AV1/90000"),
       "supported codecs are H.264 packetization-mode 1 / VP8 and Opus"},
      {"two video sections", replace(sessionHead, "BUNDLE 0 1", "BUNDLE 1 2") + videoSection + replace(videoSection, "a=mid:1", "a=mid:2"),
       "multiple video tracks unsupported"},
      {"two audio sections", replace(sessionHead, "BUNDLE 0 1", "BUNDLE 0 2") + audioSection + replace(audioSection, "a=mid:0", "a=mid:2"),
       "multiple audio tracks unsupported"},
      {"data channel", replace(sessionHead, "BUNDLE 0 1", "BUNDLE 1 2") + videoSection + dataChannel, "unsupported media type"},
      {"audio only", replace(sessionHead, "BUNDLE 0 1", "BUNDLE 0") + audioSection, "video and ICE credentials are required"},
      {"no ICE password", replaceAll(offer(), "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n", ""),
       "video and ICE credentials are required"},
      // The first broken rule wins: an unbundled, receive-only section reports the bundle.
      {"first violation wins", replace(replace(offer(), "BUNDLE 0 1", "BUNDLE 0"), "a=mid:1\r\na=sendonly", "a=mid:1\r\na=recvonly"),
       "all media must be bundled"},
  };
  for (auto& c : cases) {
    auto o = parseWHIPOffer(c.sdp);
    // ASSERT, because the next line reads error(), which needs a failed result.
    ASSERT_FALSE(o) << c.name;
    EXPECT_EQ(o.error().text(), c.error) << c.name;
  }
}

// The same mapping that parseWHIPOffer returns for offer().
const std::map<std::string, uint16_t> mids = {{"0", 0}, {"1", 1}};

// Parses against the base offer's credentials, so a body with any other ufrag or pwd looks like an
// ICE restart.
result<std::vector<rtc::iceCandidateInit>> fragment(const std::string& body) {
  return parseICEFragment(body, "EsAw", "P2uYro0UCOQ4zxjKXaWCBui1", mids);
}

TEST(WHIPFragment, Candidates) {
  // The m-line says audio while mid 1 is the video section, and this is accepted: the mid picks
  // the section. The body also has spaces around a candidate, a blank line and a last line ending
  // in a bare newline, none of which may disturb the result.
  auto r = fragment(
      "a=ice-ufrag:EsAw\r\n"
      "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "a=ice-options:trickle\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
      "a=mid:1\r\n"
      "  a=candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host  \r\n"
      "\r\n"
      "a=candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active\n");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  // The leading "a=" and the outer spaces are gone, while the "candidate:" prefix stays.
  EXPECT_EQ((*r)[0].candidate, "candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host");
  EXPECT_EQ((*r)[0].sdpMid, "1");
  // Looked up in mids, where "1" maps to 1. The position inside the fragment would have given 0.
  EXPECT_EQ((*r)[0].sdpMLineIndex, 1);
  EXPECT_EQ((*r)[1].candidate, "candidate:2 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active");

  // The end marker alone is a valid fragment. It becomes one entry with an empty candidate string
  // that still carries its mid and index.
  auto end = fragment("m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=end-of-candidates\r\n");
  ASSERT_TRUE(end) << end.error().text();
  ASSERT_EQ(end->size(), 1u);
  EXPECT_EQ((*end)[0].candidate, "");
  EXPECT_EQ((*end)[0].sdpMid, "0");
  EXPECT_EQ((*end)[0].sdpMLineIndex, 0);

  // The marker is added behind the real candidate, giving two entries. The ice-lite and ice-pacing
  // lines are tolerated and add none.
  auto both = fragment("m=video 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\na=candidate:1 1 udp 1 192.0.2.1 5 typ host\r\n"
                       "a=end-of-candidates\r\na=ice-lite\r\na=ice-pacing:50\r\n");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].candidate, "");
}

TEST(WHIPFragment, Refusals) {
  std::string m = "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
  std::string cand = "a=candidate:1 1 udp 1 192.0.2.1 5 typ host\r\n";
  std::string many = m + "a=mid:0\r\n";
  // All copies are identical, so the limit counts lines and does not merge duplicates.
  for (int i = 0; i < 129; i++) many += cand;
  std::string full = m + "a=mid:0\r\n";
  for (int i = 0; i < 128; i++) full += cand;
  // Exactly 128 candidates still pass; together with the 129 case below this fixes the limit from
  // both sides.
  EXPECT_TRUE(fragment(full));
  // Order inside a fragment matters: a candidate needs its mid on an earlier line, even if the mid
  // follows later. Changed credentials are reported ahead of a missing m-line, so a client
  // attempting a restart learns the actual reason. A lone m-line, or one with a mid but no
  // candidate or end marker, is incomplete.
  struct testCase {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"second m-line", m + "a=mid:0\r\n" + cand + m, "only one bundled media section is allowed"},
      {"unknown mid", m + "a=mid:7\r\n" + cand, "unknown mid"},
      {"candidate before mid", m + cand + "a=mid:0\r\n", "candidate requires media mid"},
      {"129 candidates", many, "too many candidates"},
      {"unsupported line", m + "a=mid:0\r\n" + cand + "a=sendonly\r\n", "fragment contains unsupported SDP changes"},
      {"bundle without a space", m + "a=mid:0\r\na=group:BUNDLE\r\n" + cand, "fragment contains unsupported SDP changes"},
      {"new ufrag", "a=ice-ufrag:Other\r\n" + m + "a=mid:0\r\n" + cand, iceRestartUnsupported},
      {"new pwd", "a=ice-pwd:Other\r\n" + m + "a=mid:0\r\n" + cand, iceRestartUnsupported},
      {"restart reported before a missing m-line", "a=ice-ufrag:Other\r\na=mid:0\r\n" + cand, iceRestartUnsupported},
      {"no m-line", "a=mid:0\r\n" + cand, "fragment needs a bundled media section and candidates"},
      {"no mid", m, "fragment needs a bundled media section and candidates"},
      {"no candidates", m + "a=mid:0\r\n", "fragment needs a bundled media section and candidates"},
      {"empty", "", "fragment needs a bundled media section and candidates"},
  };
  for (auto& c : cases) {
    auto r = fragment(c.body);
    // Stops at a case that parses by mistake, since there would be no error text to compare.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(WHIPHeaders, ContentTypeAndQuoting) {
  // Case and outer spaces do not matter, and a bare trailing semicolon is tolerated. A malformed
  // parameter spoils the whole header, though: "charset" without a value or with an unclosed quote
  // gives false even when the type itself matches.
  struct testCase {
    const char* header;
    bool sdp;
  } cases[] = {
      {"application/sdp", true},
      {"Application/SDP", true},
      {"application/sdp; charset=utf-8", true},
      {" application/sdp ;charset=\"utf-8\"", true},
      {"application/sdp;", true},
      {"application/sdpx", false},
      {"application/json", false},
      {"application/sdp; charset", false},
      {"application/sdp; charset=\"utf-8", false},
      {"application sdp", false},
      {"", false},
  };
  for (auto& c : cases) {
    auto r = net::newRequest("POST", "/api/whip/x", "");
    r.header.set("Content-Type", c.header);
    EXPECT_EQ(contentTypeIs(r, "application/sdp"), c.sdp) << c.header;
  }
  // A request with no Content-Type at all gives the same result as the empty value in the table.
  EXPECT_FALSE(contentTypeIs(net::newRequest("POST", "/api/whip/x", ""), "application/sdp"));

  EXPECT_EQ(quoteHeaderValue("plain"), "\"plain\"");
  // The quote and the backslash each get a backslash, CR and LF become \r and \n, and other
  // control bytes become \x with two lower-case hex digits, such as \x01 and \x7f. No raw line
  // break is left that could end the header early.
  EXPECT_EQ(quoteHeaderValue("a\"b\\c\r\n\x01\x7f"), "\"a\\\"b\\\\c\\r\\n\\x01\\x7f\"");
  // Valid UTF-8 outside ASCII passes through unchanged.
  EXPECT_EQ(quoteHeaderValue("用户"), "\"用户\"");
  // A lone 0xff byte can never be valid UTF-8, so it is written as an escape instead.
  EXPECT_EQ(quoteHeaderValue("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace tarno
