// WHIP ingest against a live server on loopback, with our own stack as the encoder.

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "net/json_reply.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/track.h"
#include "rtc/transport/mux.h"
#include "server/media_api.h"
#include "server/server.h"
#include "server/test_support.h"
#include "server/whip.h"

namespace tarno {
namespace {

using testing::call;
using testing::eventually;
using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> jsonHeader = {{"Content-Type", "application/json"}};

// A static encoder offer: enough for the server to answer, never connects.
const std::string staticOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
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
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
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
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

// A token of the same length that differs in its first character.
std::string otherToken(std::string token) {
  // Falling back to 'y' when the first character is already 'x' guarantees a difference. The equal
  // length means a refusal comes from the content of the token and not from its size. The token
  // must not be empty.
  token[0] = token[0] == 'x' ? 'y' : 'x';
  return token;
}

// Keeps the encoder on IPv4 loopback over UDP, so the tests need no outside network. ICE normally
// leaves loopback addresses out of its candidates, hence the explicit switch to include them.
rtc::settingEngine loopbackUDP() {
  rtc::settingEngine s;
  s.setLoopbackOnly(true);
  s.setIncludeLoopbackCandidate(true);
  s.setNetworkTypes({rtc::transport::networkType::udp4});
  return s;
}

// Counts what the room's outgoing track hands to its connections.
struct countingWriter : rtc::interceptor::rtpWriter {
  // Stores what follows the fixed RTP header. That is the bare payload only for packets without
  // CSRC entries or header extensions, which is what the publishing test expects when it checks
  // for four bytes. Returning the full length reports the packet as completely written.
  result<size_t> write(rtc::interceptor::outgoingPacket& p, rtc::interceptor::timePoint) override {
    std::lock_guard g(mu);
    payloads.emplace_back(p.data + rtc::rtp::fixedHeaderSize, p.data + p.length);
    return p.length;
  }
  // Takes mu itself, and std::mutex is not recursive, so code that already holds mu must read
  // payloads directly, as the publishing test does.
  size_t count() {
    std::lock_guard g(mu);
    return payloads.size();
  }
  // Guards payloads, since packets may be written on another thread while the test polls the
  // count.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> payloads;
};

// Gives each test its own server and sends requests through that server's handler. The helpers
// build the requests an encoder would make, so a test states only what differs from the normal
// case.
class whipFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    config cfg;
    cfg.mediaLoopback = true;
    cfg.maxRooms = 4;
    auto made = newServer(cfg);
    ASSERT_TRUE(made) << made.error().text();
    srv = *made;
    h = srv->handler();
  }
  // GoogleTest runs TearDown even when SetUp failed an assertion, and srv is still null if the
  // server could not be made. PostRefusals closes the server itself, so close runs a second time
  // there.
  void TearDown() override {
    if (srv) srv->close();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller gets an empty reply and goes on. The mode is pasted into the JSON without escaping,
  // so it has to be a plain word.
  createRoomReply createRoom(const std::string& mode) {
    auto res = call(h, "POST", "/api/rooms", R"({"mode":")" + mode + R"("})", jsonHeader);
    EXPECT_EQ(res.status, 201) << res.body;
    auto reply = json::decode<createRoomReply>(res.body);
    EXPECT_TRUE(reply) << res.body;
    return reply ? *reply : createRoomReply{};
  }

  // Sends the token with the "Bearer " prefix. Tests that need another content type, a bad token
  // or a bare token use call directly, since extra only adds headers and replaces none.
  net::recordedResponse post(const createRoomReply& rm, const std::string& sdp,
                             std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> hdr = {{"Content-Type", "application/sdp"},
                                                            {"Authorization", "Bearer " + rm.PublishToken}};
    for (auto& e : extra) hdr.push_back(e);
    return call(h, "POST", rm.WHIPURL, sdp, hdr);
  }

  // resource is the path taken from the Location header of the POST. The headers are passed by
  // value so that the authorization can be appended without touching the caller's list, which
  // PatchRules uses for several requests.
  net::recordedResponse patch(const std::string& resource, const std::string& token, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> hdr) {
    hdr.emplace_back("Authorization", "Bearer " + token);
    return call(h, "PATCH", resource, body, hdr);
  }

  // A body that is no error reply comes back in angle brackets. The comparison with an expected
  // message then fails and shows what was really sent; an empty body reads as "<>".
  std::string error(const net::recordedResponse& r) {
    auto e = json::decode<net::errorReply>(r.body);
    return e ? e->Error : "<" + r.body + ">";
  }

  // h comes from srv, so a test that swaps the server, as OptionsGetAndLinkHeaders does, must
  // fetch the handler again.
  std::shared_ptr<server> srv;
  net::handlerFunc h;
};

// Follows one encoder through its whole life: offer without candidates, answer, candidates by
// PATCH, connection, media into the room, and DELETE. The later steps use the Location and ETag
// returned by the POST.
TEST_F(whipFlow, PublishesOverUDPThenTricklesAndDeletes) {
  auto rm = createRoom("whip");
  ASSERT_EQ(rm.WHIPURL, "/api/whip/" + rm.ID);

  // The encoder: our own stack with the sender policy, H.264 and Opus.
  auto api = mediaAPIWithPolicy(true, {}, loopbackUDP());
  ASSERT_TRUE(api) << api.error().text();
  auto made = (*api)->newPeerConnection({});
  ASSERT_TRUE(made);
  auto pc = *made;
  std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  auto video = std::make_shared<rtc::trackLocalStaticRTP>(rtc::codecCapability{rtc::mimeH264, 90000, 0, h264, {}},
                                                          "video", "encoder");
  auto audio = std::make_shared<rtc::trackLocalStaticRTP>(
      rtc::codecCapability{rtc::mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "encoder");
  ASSERT_TRUE(pc->addTrack(video));
  ASSERT_TRUE(pc->addTrack(audio));
  // Offer exactly the track's codec, as an encoder with one configured codec does.
  for (auto& t : pc->transceivers()) {
    if (t->kind() != rtc::mediaKind::video) continue;
    for (auto& c : (*api)->media()->codecs(rtc::mediaKind::video)) {
      if (c.capability.sdpFmtpLine == h264) {
        ASSERT_TRUE(t->setCodecPreferences({c}));
      }
    }
  }
  auto offer = pc->createOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pc->setLocalDescription(*offer));
  // Once gathering is complete, the local description contains the candidate lines that the loop
  // below takes out.
  ASSERT_TRUE(eventually([&] { return pc->gatheringComplete().fired(); }));
  auto local = pc->localDescription()->sdp;
  // Candidates go by PATCH instead of in the offer, as a trickling encoder does.
  std::vector<std::string> candidates;
  std::string trimmed;
  // Sorts the description into candidate lines and the rest, and drops the end marker, which the
  // fragment adds again later. The split relies on every line ending in CRLF, as SDP lines do.
  for (size_t pos = 0; pos < local.size();) {
    auto end = local.find("\r\n", pos);
    auto line = local.substr(pos, end - pos);
    pos = end + 2;
    if (line.starts_with("a=candidate:")) candidates.push_back(line);
    else if (line != "a=end-of-candidates") trimmed += line + "\r\n";
  }
  ASSERT_FALSE(candidates.empty());

  auto res = post(rm, trimmed);
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.header.get("Content-Type"), "application/sdp");
  EXPECT_EQ(res.header.get("Accept-Patch"), "application/trickle-ice-sdpfrag");
  EXPECT_EQ(res.header.get("Cache-Control"), "no-store");
  EXPECT_EQ(res.header.get("Access-Control-Expose-Headers"), "Location, ETag, Link");
  auto location = res.header.get("Location");
  ASSERT_TRUE(location.starts_with(rm.WHIPURL + "/")) << location;
  auto whipID = location.substr(rm.WHIPURL.size() + 1);
  // 22 characters is what 16 bytes (whipIDBytes) take in unpadded base64: 128 bits at six bits a
  // character is 21.3, rounded up.
  EXPECT_EQ(whipID.size(), 22u);
  auto etag = res.header.get("ETag");
  // The quotes are part of the ETag. PATCH compares If-Match with the whole string, so the value
  // is passed back below exactly as received.
  EXPECT_EQ(etag, "\"" + whipID + "\"");
  auto answer = rtc::sdp::parse(res.body);
  ASSERT_TRUE(answer);
  for (auto& m : answer->media) EXPECT_TRUE(m.has("rtcp-mux-only")) << m.media;
  // The server puts its own candidates into the answer, which is why the POST waits for them
  // before it replies.
  EXPECT_NE(res.body.find("a=candidate:"), std::string::npos);

  // A second encoder finds the seat taken.
  auto second = post(rm, staticOffer);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(error(second), "这个直播间已有主播");

  // The ufrag repeats the one from the offer, so it does not count as a restart, and the password
  // line may be left out. The a=mid line has to stand before the candidates, which take their
  // section from it.
  std::string frag = "a=ice-ufrag:" + *rtc::sdp::parse(local)->media[0].value("ice-ufrag") + "\r\n" +
                     "m=video 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n";
  for (auto& c : candidates) frag += c + "\r\n";
  frag += "a=end-of-candidates\r\n";
  auto patched = patch(location, rm.PublishToken, frag,
                       {{"Content-Type", "application/trickle-ice-sdpfrag"}, {"If-Match", etag}});
  EXPECT_EQ(patched.status, 204) << patched.body;
  EXPECT_EQ(patched.body, "");

  ASSERT_TRUE(pc->setRemoteDescription({rtc::sdpType::answer, res.body}));
  ASSERT_TRUE(eventually([&] { return pc->connectionState() == rtc::peerConnectionState::connected; }, 10s))
      << toString(pc->connectionState());

  // Packets the encoder sends reach the room's outgoing video track unchanged.
  auto room = srv->findRoom(rm.ID);
  ASSERT_TRUE(room);
  auto writer = std::make_shared<countingWriter>();
  std::shared_ptr<rtc::trackLocalStaticRTP> roomVideo;
  uint16_t seq = 100;
  // The timestamp moves 3000 ticks per packet, 1/30 s on the 90 kHz video clock. As seq is
  // advanced first, the packet numbered 100 gets timestamp 3000 * 101 = 303000 and a payload
  // ending in 101.
  auto sendSome = [&] {
    for (int i = 0; i < 5; i++) {
      rtc::rtp::packet p;
      p.h.payloadType = 102;
      p.h.sequenceNumber = seq++;
      p.h.timestamp = 3000u * seq;
      p.h.marker = true;
      p.payload = {0x65, 0x88, 0x84, static_cast<uint8_t>(seq & 0xff)};
      (void)video->writeRTP(p);
    }
  };
  // The poll itself sends, so media keeps flowing until the room has its outgoing track. A single
  // burst might be lost over UDP or be gone too early. room->video is read under srv->mu because
  // the server sets it on its own threads.
  ASSERT_TRUE(eventually([&] {
    sendSome();
    std::lock_guard g(srv->mu);
    roomVideo = room->video;
    return roomVideo != nullptr;
  }, 10s));
  // Attaches the counting writer to the room's track the way a viewer's connection would be. The
  // id is what unbind uses below; the SSRC is an arbitrary value for this receiver.
  auto binding = std::make_shared<rtc::trackBinding>();
  binding->id = "counter";
  binding->ssrc = 1234;
  binding->payloadType = 102;
  binding->writer = writer;
  roomVideo->bind(binding);
  // Asks for at least three packets and not an exact number, because UDP gives no delivery
  // guarantee and each poll sends five more.
  ASSERT_TRUE(eventually([&] {
    sendSome();
    return writer->count() >= 3;
  }, 10s));
  {
    std::lock_guard g(writer->mu);
    auto& last = writer->payloads.back();
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(last[0], 0x65);
  }
  {
    std::lock_guard g(srv->mu);
    EXPECT_NE(room->startedAt, wallClock::time_point{});
    EXPECT_TRUE(room->hasVideo);
  }
  roomVideo->unbind("counter");

  // The permit count is compared right after the DELETE without polling, so the session must have
  // given its permit back by the time the reply is returned. The token goes without "Bearer "
  // here, which is accepted as well.
  int before = srv->permits->available();
  auto del = call(h, "DELETE", location, "", {{"Authorization", rm.PublishToken}});
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(srv->findRoom(rm.ID), nullptr);  // a "whip" room ends with its publisher
  EXPECT_EQ(srv->permits->available(), before + 1);
  // The first DELETE removed the room, so the lookup finds nothing and the repeat gets the same
  // 404 as a wrong token.
  auto again = call(h, "DELETE", location, "", {{"Authorization", rm.PublishToken}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error(again), "推流会话不存在或密钥无效");
  pc->close();
}

// GStreamer's webrtcbin offers max-bundle: video first, then the audio section with
// port 0 and "bundle-only", and constrained baseline written as 42c0. Its audio is
// live, so the answer keeps it in the bundle with Opus; an answer that rejects it
// makes that encoder refuse the whole session.
TEST_F(whipFlow, MaxBundleEncoderOfferIsAnsweredWithEverySection) {
  // The offer also has its ICE credentials at session level only, which both sections inherit, and
  // writes the codec as OPUS, which matches because names are lower-cased before the comparison.
  auto rm = createRoom("whip");
  std::string offer =
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE video0 audio1\r\n"
      "a=ice-ufrag:EsAw\r\n"
      "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=fingerprint:sha-256 "
      "3A:1B:6F:0C:9D:44:E2:8A:71:5C:0E:93:B2:DA:48:16:7F:C1:25:9E:60:3D:AF:84:12:57:C9:0B:E6:73:2F:D8\r\n"
      "a=setup:actpass\r\n"
      "a=mid:video0\r\n"
      "a=sendonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1;profile-level-id=42c01e\r\n"
      "m=audio 0 UDP/TLS/RTP/SAVPF 97\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=bundle-only\r\n"
      "a=fingerprint:sha-256 "
      "3A:1B:6F:0C:9D:44:E2:8A:71:5C:0E:93:B2:DA:48:16:7F:C1:25:9E:60:3D:AF:84:12:57:C9:0B:E6:73:2F:D8\r\n"
      "a=setup:actpass\r\n"
      "a=mid:audio1\r\n"
      "a=sendonly\r\n"
      "a=rtcp-mux\r\n"
      "a=rtpmap:97 OPUS/48000/2\r\n";
  auto res = post(rm, offer);
  ASSERT_EQ(res.status, 201) << res.body;
  auto answer = rtc::sdp::parse(res.body);
  ASSERT_TRUE(answer) << res.body;
  ASSERT_EQ(answer->media.size(), 2u);
  EXPECT_EQ(answer->bundle(), (std::vector<std::string>{"video0", "audio1"})) << res.body;
  const auto& video = answer->media[0];
  EXPECT_NE(video.port, 0) << res.body;
  // The answer must keep the payload numbers of the offer, 96 and 97, since those are the numbers
  // the encoder will send with.
  EXPECT_EQ(video.formats, std::vector<std::string>{"96"}) << res.body;
  const auto& audio = answer->media[1];
  EXPECT_EQ(audio.mid(), "audio1");
  EXPECT_NE(audio.port, 0) << res.body;
  EXPECT_EQ(audio.formats, std::vector<std::string>{"97"}) << res.body;
  // Answering, the server takes the DTLS server role: the encoder dials the handshake.
  EXPECT_EQ(video.value("setup"), "passive");
  EXPECT_EQ(audio.value("setup"), "passive");
}

// An encoder that vanishes without DELETE: its connection goes Disconnected, and the
// guard's delay later the session closes and takes its "whip" room and permit with it.
// An encoder that closes its end fails the session at once; one that vanishes
// without a word is caught by the disconnect guard once its consent lapses.
TEST_F(whipFlow, EncoderGoneEndsTheRoom) {
  const auto guardDelay = 3s;  // 10 s in service
  // Set before the POST so that the session created below already runs with the short delay.
  srv->waits.whipDisconnect = guardDelay;
  for (bool vanishes : {false, true}) {
    SCOPED_TRACE(vanishes ? "vanishes" : "closes");
    auto rm = createRoom("whip");
    auto settings = loopbackUDP();
    // The encoder gets a UDP socket of its own that the test can close underneath the peer
    // connection. Port 0 lets the system pick a free one, so both rounds can run without a clash.
    auto mux = rtc::transport::udpMux::listen({*rtc::address::parse("127.0.0.1")}, 0);
    ASSERT_TRUE(mux);
    settings.setUDPMux(*mux);
    auto api = mediaAPIWithPolicy(true, {}, settings);
    ASSERT_TRUE(api);
    auto made = (*api)->newPeerConnection({});
    ASSERT_TRUE(made);
    auto pc = *made;
    // VP8 without fmtp parameters and without an audio section: the smallest offer that the rules
    // accept.
    auto video = std::make_shared<rtc::trackLocalStaticRTP>(
        rtc::codecCapability{rtc::mimeVP8, 90000, 0, "", {}}, "video", "encoder");
    ASSERT_TRUE(pc->addTrack(video));
    auto offer = pc->createOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(pc->setLocalDescription(*offer));
    ASSERT_TRUE(eventually([&] { return pc->gatheringComplete().fired(); }));
    // In the second round, the check for capacity - 1 holds only because the first round waited
    // for its permit to come back before it ended.
    int capacity = srv->permits->capacity();
    auto res = post(rm, pc->localDescription()->sdp);
    ASSERT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(srv->permits->available(), capacity - 1);
    ASSERT_TRUE(pc->setRemoteDescription({rtc::sdpType::answer, res.body}));
    ASSERT_TRUE(eventually([&] { return pc->connectionState() == rtc::peerConnectionState::connected; }, 10s));
    // Taken before the close, so the measured time cannot come out shorter than the real one.
    auto gone = std::chrono::steady_clock::now();
    if (vanishes) (*mux)->close();  // not even a close_notify gets out
    else pc->close();
    EXPECT_TRUE(eventually([&] { return srv->findRoom(rm.ID) == nullptr; }, 40s));
    auto took = std::chrono::steady_clock::now() - gone;
    // Closing is seen at once; silence takes the lapse of consent plus the guard's delay.
    if (vanishes) EXPECT_GE(took, guardDelay);
    else EXPECT_LT(took, guardDelay);
    EXPECT_TRUE(eventually([&] { return srv->permits->available() == capacity; }));
    // The same cleanup serves both rounds, so one of the two closes repeats a close made above.
    pc->close();
    (*mux)->close();
  }
}

// All refusals run against the same room, and the accepted POST near the end uses it again, so a
// refusal that took the seat or a permit would show up there.
TEST_F(whipFlow, PostRefusals) {
  auto rm = createRoom("whip");
  auto browser = createRoom("browser");
  auto sdpHeader = std::pair<std::string, std::string>{"Content-Type", "application/sdp"};
  // Each case breaks one rule. The oversized body is one byte above maxWHIPOfferBytes (65536 + 1).
  // The offer rule case cuts the text before its video section, so the remaining audio passes
  // every check on its own section and fails only the final test for video.
  struct testCase {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"wrong content type", rm.WHIPURL, {{"Content-Type", "text/plain"}, {"Authorization", rm.PublishToken}}, staticOffer,
       415, "WHIP 请求需要 application/sdp"},
      {"oversized body", rm.WHIPURL, {sdpHeader, {"Authorization", rm.PublishToken}}, std::string(65537, 'a'), 400,
       "SDP 请求过大或无效"},
      {"unknown room", "/api/whip/nosuchroom", {sdpHeader, {"Authorization", rm.PublishToken}}, staticOffer, 401,
       "推流地址已过期或推流密钥无效"},
      {"wrong token", rm.WHIPURL, {sdpHeader, {"Authorization", "Bearer " + otherToken(rm.PublishToken)}}, staticOffer,
       401, "推流地址已过期或推流密钥无效"},
      {"lower-case bearer", rm.WHIPURL, {sdpHeader, {"Authorization", "bearer " + rm.PublishToken}}, staticOffer, 401,
       "推流地址已过期或推流密钥无效"},
      {"browser room", browser.WHIPURL.empty() ? "/api/whip/" + browser.ID : browser.WHIPURL,
       {sdpHeader, {"Authorization", browser.PublishToken}}, staticOffer, 401, "推流地址已过期或推流密钥无效"},
      {"offer rule", rm.WHIPURL, {sdpHeader, {"Authorization", rm.PublishToken}},
       staticOffer.substr(0, staticOffer.find("m=video")), 400, "video and ICE credentials are required"},
  };
  for (auto& c : cases) {
    // Uses call and not post, because the table brings its own Content-Type and Authorization
    // headers.
    auto res = call(h, "POST", c.target, c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(error(res), c.error) << c.name;
    EXPECT_EQ(res.header.get("Cache-Control"), "no-store") << c.name;
  }

  // No permit left: refused before any connection is built, and nothing is taken.
  std::vector<permitHold> held;
  while (srv->permits->tryAcquire()) held.emplace_back(srv->permits.get());
  // The loop above drained the pool, with one permitHold for each permit taken. The offer, token
  // and room are all valid, so the 503 comes from the empty pool alone.
  auto full = post(rm, staticOffer);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(error(full), "连接已满");
  // Destroying the holds gives their permits back. A pool that is exactly full afterwards shows
  // that the refused POST neither kept a permit nor returned one it never had.
  held.clear();
  int capacity = srv->permits->capacity();
  EXPECT_EQ(srv->permits->available(), capacity);

  // Without the "Bearer " prefix the token is accepted.
  auto ok = call(h, "POST", rm.WHIPURL, staticOffer, {sdpHeader, {"Authorization", rm.PublishToken}});
  EXPECT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(srv->permits->available(), capacity - 1);

  // A closed server admits nobody.
  auto other = createRoom("direct");
  // The room was created while the server was open and its token is right, so the 401 comes from
  // closing. Closing also ends the publisher accepted above, whose permit is polled for because it
  // may come back a moment later.
  srv->close();
  auto closed = post(other, staticOffer);
  EXPECT_EQ(closed.status, 401);
  EXPECT_EQ(error(closed), "推流地址已过期或推流密钥无效");
  EXPECT_TRUE(eventually([&] { return srv->permits->available() == capacity; }));
}

// Runs every PATCH against one session that never connects. Its mids and credentials come from
// staticOffer, and its candidate count carries over from case to case.
TEST_F(whipFlow, PatchRules) {
  auto rm = createRoom("whip");
  auto res = post(rm, staticOffer);
  ASSERT_EQ(res.status, 201) << res.body;
  auto location = res.header.get("Location");
  auto etag = res.header.get("ETag");
  const std::pair<std::string, std::string> fragType = {"Content-Type", "application/trickle-ice-sdpfrag"};
  // Builds a fragment of n host candidates with distinct foundations and ports: n = 2 uses ports
  // 20000 and 20001. Mid 1 is the video section of staticOffer although the m= line says audio,
  // since only the mid selects the section. There is no end marker, so the fragment counts as
  // exactly n entries.
  auto cands = [](int n) {
    std::string s = "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\n";
    for (int i = 0; i < n; i++) s += "a=candidate:" + std::to_string(i) + " 1 udp 2130706431 127.0.0.1 " +
                                     std::to_string(20000 + i) + " typ host\r\n";
    return s;
  };
  // The cases follow the order in which whipPatch checks: session and token, content type,
  // If-Match, size, then the fragment itself. Each is correct up to the rule it breaks. The
  // oversized body is one byte above maxICEFragmentBytes (16384 + 1).
  struct testCase {
    const char* name;
    std::string target;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown session", rm.WHIPURL + "/AAAAAAAAAAAAAAAAAAAAAA", rm.PublishToken, {fragType, {"If-Match", etag}}, cands(1),
       404, "推流会话不存在或密钥无效"},
      {"wrong token", location, otherToken(rm.PublishToken), {fragType, {"If-Match", etag}}, cands(1), 404,
       "推流会话不存在或密钥无效"},
      {"wrong content type", location, rm.PublishToken, {{"Content-Type", "application/sdp"}, {"If-Match", etag}},
       cands(1), 415, "PATCH 需要 application/trickle-ice-sdpfrag"},
      {"ICE restart", location, rm.PublishToken, {fragType, {"If-Match", "*"}}, cands(1), 422,
       "ICE restarts are not supported; reconnect the WHIP session"},
      {"no If-Match", location, rm.PublishToken, {fragType}, cands(1), 428, "需要 If-Match"},
      {"ETag without quotes", location, rm.PublishToken, {fragType, {"If-Match", etag.substr(1, etag.size() - 2)}},
       cands(1), 412, "推流会话版本不匹配"},
      {"oversized fragment", location, rm.PublishToken, {fragType, {"If-Match", etag}}, std::string(16385, 'a'), 400,
       "ICE 片段无效或过大"},
      {"new ufrag", location, rm.PublishToken, {fragType, {"If-Match", etag}}, "a=ice-ufrag:Other\r\n" + cands(1), 422,
       "ICE restarts are not supported; reconnect the WHIP session"},
      {"unsupported line", location, rm.PublishToken, {fragType, {"If-Match", etag}}, cands(1) + "a=sendonly\r\n", 400,
       "fragment contains unsupported SDP changes"},
      {"bad candidate", location, rm.PublishToken, {fragType, {"If-Match", etag}},
       "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:1\r\na=candidate:broken\r\n", 400, "网络候选无效"},
  };
  // Only the bad candidate gets past the parser, so it is the only case here that uses up any of
  // the session's budget.
  for (auto& c : cases) {
    auto r = patch(c.target, c.token, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(error(r), c.error) << c.name;
  }

  // The session's candidate budget counts every entry of every PATCH (the broken one
  // above included): 1 + 100 + 26 = 127 so far, one more fits, the next does not.
  auto hdr = std::vector<std::pair<std::string, std::string>>{fragType, {"If-Match", etag}};
  // Repeating the ufrag of the offer is allowed; only a different one is taken as a restart.
  auto ok = patch(location, rm.PublishToken, "a=ice-ufrag:EsAw\r\n" + cands(100), hdr);
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(patch(location, rm.PublishToken, cands(26), hdr).status, 204);
  EXPECT_EQ(patch(location, rm.PublishToken, cands(1), hdr).status, 204);
  // This brings the total to 129, one above maxWHIPCandidates, although the fragment itself holds
  // a single valid candidate.
  auto over = patch(location, rm.PublishToken, cands(1), hdr);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(error(over), "网络候选过多");
}

TEST_F(whipFlow, OptionsGetAndLinkHeaders) {
  // The fixture's server has no origin or ICE servers configured, so the test builds another. The
  // first is closed here because TearDown closes only the server that srv points to at the end.
  srv->close();
  config cfg;
  cfg.mediaLoopback = true;
  cfg.publicOrigin = "https://live.example";
  cfg.stunURLs = {"stun:stun.example:3478"};
  cfg.turnURLs = {"turn:turn.example:3478?transport=tcp"};
  // The quote in the name and the backslash in the password make the Link check below cover the
  // escaping: user"name has to arrive as "user\"name" inside the header.
  cfg.turnUsername = "user\"name";
  cfg.turnPassword = "pass\\word";
  auto made = newServer(cfg);
  ASSERT_TRUE(made);
  srv = *made;
  h = srv->handler();

  // No room named room1 exists; OPTIONS answers without looking one up.
  auto pre = call(h, "OPTIONS", "/api/whip/room1", "", {{"Origin", "https://live.example"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header.get("Access-Control-Allow-Origin"), "https://live.example");
  EXPECT_EQ(pre.header.get("Vary"), "Origin");
  EXPECT_EQ(pre.header.get("Allow"), "OPTIONS, GET, POST, PATCH, DELETE");
  EXPECT_EQ(pre.header.get("Accept-Post"), "application/sdp");
  EXPECT_EQ(pre.header.get("Accept-Patch"), "application/trickle-ice-sdpfrag");
  EXPECT_EQ(pre.header.get("Access-Control-Allow-Methods"), "POST, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.header.get("Access-Control-Allow-Headers"), "Authorization, Content-Type, If-Match");
  EXPECT_EQ(pre.header.get("Cache-Control"), "no-store");
  // One header is expected per URL, in the order STUN, then TURN. The STUN entry has no user name,
  // so it carries no credential parameters.
  EXPECT_EQ(pre.header.values("Link"),
            (std::vector<std::string>{
                "<stun:stun.example:3478>; rel=\"ice-server\"",
                "<turn:turn.example:3478?transport=tcp>; rel=\"ice-server\"; username=\"user\\\"name\"; "
                "credential=\"pass\\\\word\"; credential-type=\"password\""}));

  auto resource = call(h, "OPTIONS", "/api/whip/room1/abc", "", {});
  EXPECT_EQ(resource.status, 200);
  EXPECT_FALSE(resource.header.has("Access-Control-Allow-Origin"));

  // Only the case of the host differs from the configured origin, which is enough for a refusal:
  // the origin is compared exactly.
  auto foreign = call(h, "OPTIONS", "/api/whip/room1", "", {{"Origin", "https://LIVE.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(error(foreign), "请求来源不匹配");

  // GET answers 204 even to a foreign origin and without the common WHIP headers, so the ICE
  // servers are not listed there.
  for (const char* target : {"/api/whip/room1", "/api/whip/room1/abc"}) {
    auto get = call(h, "GET", target, "", {{"Origin", "https://elsewhere.example"}});
    EXPECT_EQ(get.status, 204) << target;
    EXPECT_EQ(get.body, "") << target;
    EXPECT_FALSE(get.header.has("Link")) << target;
    EXPECT_FALSE(get.header.has("Accept-Patch")) << target;
  }
}

// The wait for the server's own candidates before the answer goes out, each way it can
// end. Whatever ends it early gives the seat and the permit back, so the encoder can
// try again; the room itself stays unless the session's own close removed it.
TEST_F(whipFlow, CandidateWaitEndings) {
  // Names the event that ends the wait in each case. Only one is triggered per round, and timedOut
  // means that none is.
  enum class ending { gathered, timedOut, sessionClosed, clientGone };
  struct testCase {
    const char* name;
    ending how;
    bool answer;
    int status;
    std::string error;
    bool roomStays;
  } cases[] = {
      {"gathered", ending::gathered, true, 200, "", true},
      {"time-out", ending::timedOut, false, 504, "网络候选收集超时", true},
      // Closing a WHIP publisher ends its room; the reply still says why.
      {"session closed", ending::sessionClosed, false, 409, "推流连接已关闭", false},
      // Nobody is left to read a reply.
      {"client gone", ending::clientGone, false, 200, "", true},
  };
  // Keeps the time-out case short. The other three do not depend on it, because their event has
  // already happened when the wait begins.
  srv->waits.whipGather = 50ms;
  const int capacity = srv->permits->capacity();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = createRoom("whip");
    auto rm = srv->findRoom(created.ID);
    ASSERT_TRUE(rm);
    // Built by hand, so the wait can be tested without an offer or a peer connection.
    auto s = std::make_shared<session>(srv, rm, "publisher", sessionQueueSize);
    {
      // tryAcquire takes the permit and permitHold becomes responsible for it. The claim hands it
      // on to the session, so leaving this scope must not return it, which the check below
      // confirms.
      ASSERT_TRUE(srv->permits->tryAcquire());
      permitHold permit(srv->permits.get());
      ASSERT_TRUE(claimWHIPSeat(*srv, rm, s, permit));
    }
    EXPECT_EQ(srv->permits->available(), capacity - 1) << "the session holds the permit";

    event gathered;
    context client;
    if (c.how == ending::gathered) gathered.fire();
    if (c.how == ending::sessionClosed) srv->closeSession(s);
    if (c.how == ending::clientGone) client.cancel();
    bool answer = false;
    // The wait is wrapped in a handler so that its reply can be recorded. Capturing by reference
    // works because runBlocking returns only after the coroutine has finished, while the locals
    // are still alive.
    net::handlerFunc step = [&](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
      answer = co_await awaitWHIPCandidates(srv, s, gathered, w, client);
    };
    auto res = runBlocking(net::invoke(step, net::newRequest("POST", created.WHIPURL, "")));
    EXPECT_EQ(answer, c.answer);
    // When the wait succeeds or the client is gone, nothing is written, and the recorder then
    // reports status 200 with an empty body.
    EXPECT_EQ(res.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_EQ(error(res), c.error);
    }

    EXPECT_EQ(srv->findRoom(created.ID) != nullptr, c.roomStays);
    {
      std::lock_guard g(srv->mu);
      // rm keeps the room object alive even after the server has dropped it, so the seat can be
      // read in the session closed case too.
      EXPECT_EQ(rm->publisher == s, c.answer) << "the seat is kept only for an answer";
    }
    EXPECT_EQ(s->isClosed(), !c.answer);
    // Only the gathered case still has an open session. Closing it returns the last permit, so
    // every round starts with a full pool.
    if (c.answer) srv->closeSession(s);
    EXPECT_EQ(srv->permits->available(), capacity) << "the permit came back";
  }
}

// Two POSTs that both found the seat free: the later claim loses and keeps its permit,
// which it gives back when it refuses; a room that went in between cannot be claimed.
TEST_F(whipFlow, RacingClaimsLeaveOnePublisher) {
  // Replays the race on a single thread: both sessions and both permits exist before either claim
  // is made, which is the state two overlapping POSTs would be in.
  auto created = createRoom("whip");
  auto rm = srv->findRoom(created.ID);
  ASSERT_TRUE(rm);
  const int capacity = srv->permits->capacity();
  auto first = std::make_shared<session>(srv, rm, "publisher", sessionQueueSize);
  auto second = std::make_shared<session>(srv, rm, "publisher", sessionQueueSize);
  ASSERT_TRUE(srv->permits->tryAcquire());
  ASSERT_TRUE(srv->permits->tryAcquire());
  {
    // At the end of this scope p1 is empty, because the first session took its permit over, while
    // p2 still holds one and returns it. The pool goes from capacity - 2 to capacity - 1.
    permitHold p1(srv->permits.get()), p2(srv->permits.get());
    EXPECT_TRUE(claimWHIPSeat(*srv, rm, first, p1));
    EXPECT_FALSE(claimWHIPSeat(*srv, rm, second, p2));
    // The losing session must not own a permit, or the one in p2 would be given back twice.
    EXPECT_FALSE(second->whipPermit);
  }
  EXPECT_EQ(srv->permits->available(), capacity - 1) << "only the winner holds a permit";
  {
    std::lock_guard g(srv->mu);
    EXPECT_EQ(rm->publisher, first);
  }
  srv->closeSession(first);
  EXPECT_EQ(srv->permits->available(), capacity);
  ASSERT_EQ(srv->findRoom(created.ID), nullptr) << "the WHIP room ends with its publisher";

  ASSERT_TRUE(srv->permits->tryAcquire());
  {
    // rm still points to a valid room object, so the claim has to check that the room is still
    // registered and cannot rely on the pointer. The hold keeps its permit and returns it at the
    // end of the scope.
    permitHold p(srv->permits.get());
    EXPECT_FALSE(claimWHIPSeat(*srv, rm, second, p)) << "a removed room";
  }
  EXPECT_EQ(srv->permits->available(), capacity);
}

// An encoder that got its answer but never connects is closed by the watchdog, which
// ends its room and returns its permit.
TEST_F(whipFlow, UnconnectedPublisherIsClosedByTheWatchdog) {
  // Set before the POST, so the watchdog of this session runs with the short wait. staticOffer
  // carries no candidates and has no encoder behind it, so the connection never comes up.
  srv->waits.whipConnect = 200ms;  // 30 s in service
  auto rm = createRoom("whip");
  const int capacity = srv->permits->capacity();
  auto res = post(rm, staticOffer);
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_NE(srv->findRoom(rm.ID), nullptr);
  EXPECT_TRUE(eventually([&] { return srv->findRoom(rm.ID) == nullptr; }));
  EXPECT_TRUE(eventually([&] { return srv->permits->available() == capacity; }));

  // With the service wait the same publisher stays while it tries to connect.
  srv->waits.whipConnect = whipConnectTimeout;
  auto again = createRoom("whip");
  ASSERT_EQ(post(again, staticOffer).status, 201);
  // Expects the poll to fail, so this line takes the full second. That is five times the 200 ms
  // used above, long enough for the short wait to have closed the session if it still applied.
  EXPECT_FALSE(eventually([&] { return srv->findRoom(again.ID) == nullptr; }, 1s));
}

}  // namespace
}  // namespace tarno
