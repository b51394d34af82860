/*
 * Runs the "/ws" handler inside a real server on loopback. wsFixture starts the server and an HTTP
 * listener for each test, wsClient plays the browser's signaling side, and peer connections of the
 * project's own stack supply offers and, where needed, real RTP. Refusals before the upgrade are
 * checked as HTTP replies, later ones as "error" messages followed by the close. The server works
 * concurrently with the test body, so states are awaited with eventually() and room fields are
 * read under srv->mu. Tests shorten srv->waits before the connection that is to feel the shorter
 * limit.
 */
#include "server/ws.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/retry.h"
#include "net/server.h"
#include "rtc/pc/peer_connection.h"
#include "server/media_api.h"
#include "server/server.h"
#include "server/test_support.h"

using namespace tarno;
using namespace tarno::testing;
using namespace std::chrono_literals;

namespace {

const std::string h264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
// Used by the publishing clients and, through giveVideo, by the rooms. A viewer from loopbackAPI
// can negotiate it, one from vp8OnlyAPI cannot.
const rtc::codecCapability h264Codec{rtc::mimeH264, 90000, 0, h264Fmtp, {}};
const rtc::codecCapability opusCodec{rtc::mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}};

rtc::settingEngine loopbackSettings() {
  rtc::settingEngine s;
  // ICE normally leaves loopback addresses out, so they have to be both allowed and included here.
  // Otherwise the two ends, which share one machine, would have no candidates to pair.
  s.setLoopbackOnly(true);
  s.setIncludeLoopbackCandidate(true);
  s.setNetworkTypes({rtc::transport::networkType::udp4});
  return s;
}

std::shared_ptr<rtc::api> loopbackAPI() {
  auto a = mediaAPIWithPolicy(false, {}, loopbackSettings());
  EXPECT_TRUE(a) << (a ? "" : a.error().text());
  return a ? *a : nullptr;
}

// A client API that offers VP8 video only.
std::shared_ptr<rtc::api> vp8OnlyAPI() {
  auto me = std::make_shared<rtc::mediaEngine>();
  EXPECT_TRUE(me->registerCodec({{rtc::mimeVP8, 90000, 0, "", {}}, 96}, rtc::mediaKind::video));
  EXPECT_TRUE(me->registerCodec({opusCodec, 111}, rtc::mediaKind::audio));
  auto reg = std::make_shared<rtc::interceptor::registry>();
  EXPECT_TRUE(rtc::registerDefaultInterceptors(*me, *reg));
  return std::make_shared<rtc::api>(me, reg, loopbackSettings());
}

// One signaling client of "/ws": records every message the server sends and, when
// it has a peer connection, applies answers and candidates to it.
class wsClient {
 public:
  wsClient(std::shared_ptr<net::websocket> ws, std::shared_ptr<rtc::peerConnection> pc = nullptr)
      : ws_(std::move(ws)), pc_(std::move(pc)) {
    // The loop gets its own shared pointers and not `this`, so it may go on for a moment after the
    // client object is gone.
    spawn(context(), readLoop(ws_, pc_, state_));
  }
  // Aborting makes the pending read fail, which ends readLoop; the destructor does not wait for
  // that. The peer connection is closed here and not in drop(), so its media can outlive the
  // WebSocket.
  ~wsClient() {
    ws_->abort();
    if (pc_) pc_->close();
  }

  // Blocks until the write is done, so a test's messages leave in the order of the calls.
  void send(const signalMessage& m) { runBlocking(writeOne(ws_, encodeSignal(m))); }
  // For text that encodeSignal would not produce, such as truncated JSON.
  void sendRaw(std::string text) { runBlocking(writeOne(ws_, std::move(text))); }
  // Cuts the connection without a "leave", as a lost network would.
  void drop() { ws_->abort(); }

  // The n-th message of the type (from 0), waiting up to `limit`.
  std::optional<signalMessage> waitFor(const std::string& type, size_t n = 0, std::chrono::milliseconds limit = 10s) {
    std::optional<signalMessage> found;
    eventually(
        [&] {
          std::lock_guard g(state_->mu);
          size_t seen = 0;
          for (auto& m : state_->got) {
            // `seen` advances only on messages of the wanted type, because && stops before it
            // otherwise. With n = 1 the first match compares 0 == 1 and is passed over, and the
            // second compares 1 == 1 and is returned.
            if (m.Type == type && seen++ == n) {
              found = m;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  std::vector<signalMessage> messages() {
    std::lock_guard g(state_->mu);
    return state_->got;
  }
  // Every message but "room" updates.
  std::vector<std::string> types() {
    std::vector<std::string> t;
    for (auto& m : messages()) {
      // Room updates arrive as others come and go, so their number depends on timing. Without them
      // a test can compare the whole list exactly.
      if (m.Type != "room") t.push_back(m.Type);
    }
    return t;
  }
  // True once readLoop has ended. What arrived before the close has been recorded by then, so the
  // message list is final.
  bool waitClosed(std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return state_->closed.fired(); }, limit);
  }
  const std::shared_ptr<rtc::peerConnection>& pc() const { return pc_; }

 private:
  // Owned by the client and its readLoop together. mu guards got, and closed fires after the last
  // message was added.
  struct shared {
    std::mutex mu;
    std::vector<signalMessage> got;
    event closed;
  };
  // Takes its arguments by value, because a coroutine keeps a reference parameter as a reference
  // and the caller's string could be gone when it resumes. A failed write fails the test, so tests
  // must not send after the server has closed.
  static asio::awaitable<void> writeOne(std::shared_ptr<net::websocket> ws, std::string text) {
    auto r = co_await ws->write(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  }
  static asio::awaitable<void> readLoop(std::shared_ptr<net::websocket> ws, std::shared_ptr<rtc::peerConnection> pc,
                                        std::shared_ptr<shared> st) {
    for (;;) {
      auto in = co_await ws->read();
      if (!in) break;
      auto m = decodeSignal(in->data);
      if (!m) continue;
      // Applied before the message is recorded: when waitFor("answer") returns, the description
      // has already been given to the peer connection.
      if (pc && m->Type == "answer") (void)pc->setRemoteDescription({rtc::sdpType::answer, m->SDP});
      if (pc && m->Type == "candidate" && m->Candidate) {
        (void)pc->addICECandidate({m->Candidate->Candidate, m->Candidate->SDPMid, m->Candidate->SDPMLineIndex,
                                   m->Candidate->UsernameFragment});
      }
      std::lock_guard g(st->mu);
      st->got.push_back(*m);
    }
    st->closed.fire();
  }

  std::shared_ptr<net::websocket> ws_;
  std::shared_ptr<rtc::peerConnection> pc_;
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

// Counts the RTP packets a peer connection receives, by kind.
struct receiveCounts {
  // Atomic, because the coroutines that read the tracks count while the test body looks at the
  // numbers.
  std::atomic<int> video{0}, audio{0};
};

// Runs once per track and ends when readRTP fails. Sharing the counts keeps them alive until the
// last of these coroutines is done.
asio::awaitable<void> countPackets(std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<receiveCounts> c) {
  for (;;) {
    auto p = co_await t->readRTP();
    if (!p) co_return;
    (t->kind() == rtc::mediaKind::video ? c->video : c->audio)++;
  }
}

// Writes small fake frames to the tracks every 20 ms until the context ends.
asio::awaitable<void> sendMedia(context ctx, std::shared_ptr<rtc::trackLocalStaticRTP> video,
                                std::shared_ptr<rtc::trackLocalStaticRTP> audio) {
  rtc::rtp::packet v, a;
  v.h.ssrc = 1111;
  a.h.ssrc = 2222;
  v.payload = {0x65, 0x88, 0x84, 0x00, 0x33};  // an IDR slice header, as far as anyone looks
  a.payload = {0xfc, 0xff, 0xfe};
  // Here each packet is a whole frame, so the marker bit, which ends a video frame in RTP, stays
  // set on all of them.
  v.h.marker = true;
  while (co_await waitRetry(ctx, 20ms)) {
    v.h.sequenceNumber++;
    // The steps are 20 ms in each codec's clock: 90000 × 0.02 = 1800 ticks for video and 48000 ×
    // 0.02 = 960 for Opus.
    v.h.timestamp += 1800;
    a.h.sequenceNumber++;
    a.h.timestamp += 960;
    (void)video->writeRTP(v);
    (void)audio->writeRTP(a);
  }
}

// Returns an offer that already holds the client's candidates, so tests need not trickle them. The
// text is read back from the local description after gathering, because the one createOffer
// returned was made before any candidate was known.
std::string offerSDP(rtc::peerConnection& pc) {
  auto off = pc.createOffer();
  EXPECT_TRUE(off) << (off ? "" : off.error().text());
  if (!off) return "";
  EXPECT_TRUE(pc.setLocalDescription(*off));
  runBlocking(pc.gatheringComplete().wait());
  return pc.localDescription()->sdp;
}

signalMessage offerMessage(std::string sdp) {
  signalMessage m;
  m.Type = "offer";
  m.SDP = std::move(sdp);
  return m;
}

// Always names the first media section (mid "0", index 0). The text is passed on unchecked, so a
// test can send a broken candidate as well.
signalMessage candidateMessage(std::string text) {
  signalMessage m;
  m.Type = "candidate";
  m.Candidate = iceCandidateInit{std::move(text), "0", 0, std::nullopt};
  return m;
}

// A minimal offer that passes the shape checks (two media sections) but that the
// peer connection refuses.
const std::string brokenOffer = "v=0\r\nm=audio 9 RTP/AVP 0\r\nm=video 9 RTP/AVP 96\r\n";

struct wsFixture : ::testing::Test {
  void SetUp() override {
    // The server's own media transports: one UDP port on loopback.
    config cfg;
    cfg.mediaLoopback = true;
    start(cfg);
  }
  // Separate from SetUp so that a test can call stop() and start again with another config. An
  // ASSERT in here only leaves this helper, not the test that called it.
  void start(const config& cfg) {
    auto made = newServer(cfg);
    ASSERT_TRUE(made) << made.error().text();
    srv = *made;
    ASSERT_TRUE(srv->api && srv->newAudioTrack);
    h = srv->handler();
    // Port 0 lets the system pick a free port, which dial() asks for later.
    auto l = net::httpServer::listen("127.0.0.1:0", h);
    ASSERT_TRUE(l) << l.error().text();
    http = std::move(*l);
  }
  void TearDown() override {
    stop();
  }
  // Takes in new connections no longer before the server itself is closed. The null checks cover a
  // start() that gave up half way.
  void stop() {
    if (http) http->close();
    if (srv) srv->close();
  }

  createRoomReply createRoom(std::string mode = "browser") {
    // Goes straight to the handler without the listener, which is enough for plain HTTP replies.
    auto res = call(h, "POST", "/api/rooms", R"({"mode":")" + mode + R"("})", {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 201) << res.body;
    auto reply = json::decode<createRoomReply>(res.body, {.allowUnknown = true});
    EXPECT_TRUE(reply);
    return reply ? *reply : createRoomReply{};
  }
  std::shared_ptr<room> findRoom(const std::string& id) { return srv->findRoom(id); }

  // Gives the room an outgoing video track, as the publisher's first video track does.
  std::shared_ptr<rtc::trackLocalStaticRTP> giveVideo(const std::string& id) {
    auto rm = findRoom(id);
    auto track = std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", id);
    // Track and codec are stored before the event fires, all in one hold of the lock. A waiting
    // viewer reads both under this lock after it wakes, so it finds them complete.
    std::lock_guard g(srv->mu);
    rm->video = track;
    rm->videoCodec = h264Codec;
    rm->codecReady.fire();
    return track;
  }

  // Hands a failed handshake back to the caller, for tests that expect one. connect() treats the
  // same failure as a test error.
  result<std::shared_ptr<net::websocket>> dial(const std::string& query) {
    auto url = "ws://127.0.0.1:" + std::to_string(http->port()) + "/ws?" + query;
    return runBlocking(net::dialWebSocket(context(), url));
  }
  std::unique_ptr<wsClient> connect(const std::string& query, std::shared_ptr<rtc::peerConnection> pc = nullptr) {
    auto ws = dial(query);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().text());
    if (!ws) return nullptr;
    return std::make_unique<wsClient>(*ws, std::move(pc));
  }
  // A missing room gives -1 and not 0, so a wait for "no viewers left" cannot be met by the room
  // disappearing.
  int viewers(const std::string& id) {
    auto rm = findRoom(id);
    if (!rm) return -1;
    std::lock_guard g(srv->mu);
    return static_cast<int>(rm->viewers.size());
  }

  std::shared_ptr<server> srv;
  net::handlerFunc h;
  std::unique_ptr<net::httpServer> http;
};

// These refusals come before the upgrade, so they are ordinary JSON replies and most of them need
// no WebSocket to be checked.
TEST_F(wsFixture, AdmissionRefusals) {
  auto rm = createRoom();
  // The resume cases show its two meanings. resume=1 asks for a new session, so an unknown room is
  // the usual 404, while resume=abc names an old one and gets 410 for an unknown room and a wrong
  // token alike.
  struct tc {
    std::string name, query;
    int status;
    std::string error;
  } cases[] = {
      {"no role", "room=" + rm.ID, 400, "连接类型无效"},
      {"owner role", "role=owner&room=" + rm.ID, 400, "连接类型无效"},
      {"unknown room", "role=viewer&room=nope", 404, "直播不存在或凭证无效"},
      {"publisher without token", "role=publisher&room=" + rm.ID, 404, "直播不存在或凭证无效"},
      {"publisher wrong token", "role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken + "x", 404,
       "直播不存在或凭证无效"},
      {"resumable viewer, unknown room", "role=viewer&resume=1&room=nope", 404, "直播不存在或凭证无效"},
      {"resume token, unknown room", "role=viewer&resume=abc&room=nope", 410, "resume-unavailable"},
      {"wrong resume token", "role=viewer&resume=abc&room=" + rm.ID, 410, "resume-unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call(h, "GET", "/ws?" + c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, R"({"error":")" + c.error + "\"}\n");
  }

  // No permit free.
  int taken = 0;
  while (srv->permits->tryAcquire()) taken++;
  // Role and room are valid here, so only the lack of a permit can explain the 503.
  auto res = call(h, "GET", "/ws?role=viewer&room=" + rm.ID);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "{\"error\":\"连接已满\"}\n");
  // Returns exactly as many permits as the loop took, so the dial below is refused for its origin
  // and not for want of a permit.
  for (int i = 0; i < taken; i++) srv->permits->release();

  // A foreign origin cannot open the WebSocket.
  auto url = "ws://127.0.0.1:" + std::to_string(http->port()) + "/ws?role=viewer&room=" + rm.ID;
  net::wsDialOptions o;
  o.header.set("Origin", "http://evil.example");
  auto ws = runBlocking(net::dialWebSocket(context(), url, o));
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().text().find("403"), std::string::npos) << ws.error().text();
  EXPECT_EQ(viewers(rm.ID), 0);
}

TEST_F(wsFixture, SecondPublisherAndEleventhViewerAreRefused) {
  auto rm = createRoom();
  auto first = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
  ASSERT_TRUE(first && first->waitFor("ready"));
  // The token is the right one, so the refusal can only come from the place being taken.
  auto second = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
  auto err = second->waitFor("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "这个直播间已有主播");
  EXPECT_TRUE(second->waitClosed());
  {
    auto r = findRoom(rm.ID);
    std::lock_guard g(srv->mu);
    // The refused connection must not have pushed out the first publisher or cleared the place
    // when it closed.
    EXPECT_TRUE(r->publisher);
  }

  // Ten viewers wait for media; the eleventh is turned away at once.
  std::vector<std::unique_ptr<wsClient>> waiting;
  for (int i = 0; i < maxViewersPerRoom; i++) waiting.push_back(connect("role=viewer&room=" + rm.ID));
  // A dial returns once the upgrade is done, but the session enters the room a moment later. All
  // ten have to be counted before the eleventh tries, or it could take a free place.
  ASSERT_TRUE(eventually([&] { return viewers(rm.ID) == maxViewersPerRoom; }));
  auto eleventh = connect("role=viewer&room=" + rm.ID);
  err = eleventh->waitFor("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "这个直播间已有 10 位观众");
  EXPECT_TRUE(eleventh->waitClosed());
  EXPECT_EQ(viewers(rm.ID), maxViewersPerRoom);
  // The room has no video yet, so the ten must still be waiting: neither "ready" nor an error has
  // reached them.
  for (auto& v : waiting) EXPECT_TRUE(v->types().empty()) << "a waiting viewer got " << v->types().front();
}

TEST_F(wsFixture, ViewerWaitsForMedia) {
  // Read when a viewer begins to wait, so it has to be set before the connection is made.
  srv->waits.relayMedia = 400ms;
  auto rm = createRoom();

  // No video in time.
  auto late = connect("role=viewer&room=" + rm.ID);
  auto err = late->waitFor("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "主播还未开始推流，稍后再试");
  EXPECT_TRUE(late->waitClosed());
  EXPECT_EQ(late->types(), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }));

  // Video arriving while it waits: "ready" follows at once, with the tracks attached.
  srv->waits.relayMedia = 10s;
  auto v = connect("role=viewer&room=" + rm.ID);
  ASSERT_TRUE(eventually([&] { return viewers(rm.ID) == 1; }));
  EXPECT_TRUE(v->types().empty());
  giveVideo(rm.ID);
  auto ready = v->waitFor("ready");
  ASSERT_TRUE(ready);
  // 32 bytes written in base64 without padding take 43 characters: 256 bits / 6 = 42.67, rounded
  // up.
  EXPECT_EQ(ready->ResumeToken.size(), 43u);
  EXPECT_EQ(ready->Mode, "");
  auto rmp = findRoom(rm.ID);
  std::shared_ptr<session> s;
  {
    std::lock_guard g(srv->mu);
    s = *rmp->viewers.begin();
  }
  ASSERT_TRUE(s->pc);
  // giveVideo supplies only the video track, so the audio track was in the room already.
  EXPECT_EQ(s->pc->transceivers().size(), 2u);  // video, then audio
  EXPECT_EQ(s->peerID, s->pc->id());

  // The room goes away while a viewer waits: it is told the broadcast ended.
  auto rm2 = createRoom();
  auto w = connect("role=viewer&room=" + rm2.ID);
  ASSERT_TRUE(eventually([&] { return viewers(rm2.ID) == 1; }));
  srv->removeRoom(findRoom(rm2.ID));
  ASSERT_TRUE(w->waitFor("ended"));
  EXPECT_TRUE(w->waitClosed());
  // Exactly one "ended": both the room's removal and the waiting handler can say it, and the
  // handler does so only if the session is still open after a grace time.
  EXPECT_EQ(w->types(), (std::vector<std::string>{"ended"}));
}

// transport=relay keeps a viewer of a direct room in websocket() and away from directViewer. Mode
// "relay" in "ready" shows which path was taken, and giveVideo stands in for the relayed media.
TEST_F(wsFixture, DirectRoomRelayViewerIsServedHere) {
  auto rm = createRoom("direct");
  giveVideo(rm.ID);
  auto v = connect("role=viewer&transport=relay&room=" + rm.ID);
  auto ready = v->waitFor("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Mode, "relay");
  EXPECT_FALSE(ready->ResumeToken.empty());
}

TEST_F(wsFixture, NegotiationWatchdog) {
  // The client never sends an offer, so the session stays unanswered and this limit is what ends
  // it.
  srv->waits.negotiation = 300ms;
  auto rm = createRoom();
  auto p = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
  ASSERT_TRUE(p->waitFor("ready"));
  auto err = p->waitFor("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "连接超时，请重试");
  EXPECT_TRUE(p->waitClosed());
  // The publisher's departure removes a browser room.
  EXPECT_TRUE(eventually([&] { return findRoom(rm.ID) == nullptr; }));
}

// Each case is one connection that sends the messages in order and must get the error.
TEST_F(wsFixture, PublisherRefusals) {
  std::string threeSections = "v=0\r\nm=audio 9 X 0\r\nm=video 9 X 96\r\nm=video 9 X 97\r\n";
  std::vector<signalMessage> manyEarly;
  // From 0 to 32 makes 33 candidates, one more than may wait for the offer.
  for (int i = 0; i <= 32; i++) manyEarly.push_back(candidateMessage("candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host"));
  // 130 is one more than the 129 allowed per window. The type has no effect for a publisher, so
  // only the number can cause the refusal, and no message is left to be written after the server
  // closes.
  std::vector<signalMessage> flood(130, signalMessage{.Type = "bandwidth", .Bitrate = 500000});
  struct tc {
    std::string name;
    std::vector<signalMessage> msgs;
    std::string error;
  } cases[] = {
      {"empty offer", {offerMessage("")}, "直播协商无效"},
      {"data channel", {offerMessage("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")}, "直播协商无效"},
      {"three sections", {offerMessage(threeSections)}, "直播协商无效"},
      {"description refused", {offerMessage(brokenOffer)}, "浏览器无法协商直播编码"},
      {"unknown type", {signalMessage{.Type = "hello"}}, "信令消息无效"},
      {"viewer message", {signalMessage{.Type = "media-ready"}}, "信令消息无效"},
      {"33 early candidates", manyEarly, "网络候选过多"},
      {"flood", flood, "信令太频繁"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh room for each case, because a browser room goes away with its publisher.
    auto rm = createRoom();
    auto p = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
    ASSERT_TRUE(p->waitFor("ready"));
    for (auto& m : c.msgs) p->send(m);
    auto err = p->waitFor("error");
    ASSERT_TRUE(err);
    // The exact text matters: several cases end the connection the same way, and only the message
    // tells which check stopped it.
    EXPECT_EQ(err->Message, c.error);
    EXPECT_TRUE(p->waitClosed());
  }

  // Malformed JSON is refused like an unknown message.
  auto rm = createRoom();
  auto p = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
  ASSERT_TRUE(p->waitFor("ready"));
  p->sendRaw("{\"type\":");
  auto err = p->waitFor("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "信令消息无效");
}

TEST_F(wsFixture, ViewerRefusalsAndCandidateBudget) {
  auto rm = createRoom();
  giveVideo(rm.ID);

  // A candidate repeated many times counts once: 32 distinct early ones still fit.
  {
    auto v = connect("role=viewer&room=" + rm.ID);
    ASSERT_TRUE(v->waitFor("ready"));
    // Only the first of these 40 gets past the set of known candidates; the other 39 neither wait
    // nor count.
    for (int i = 0; i < 40; i++) v->send(candidateMessage("candidate:1 1 udp 1 127.0.0.1 9 typ host"));
    // Adds numbers 2 to 32, which is 31 more. With the repeated one that makes 32, exactly what
    // may wait before the offer.
    for (int i = 2; i <= 32; i++) v->send(candidateMessage("candidate:" + std::to_string(i) + " 1 udp 1 127.0.0.1 9 typ host"));
    // Sent after the candidates as a marker: messages are handled in order, so once mediaReady is
    // set, the candidates before it have been dealt with.
    v->send(signalMessage{.Type = "media-ready"});
    v->send(signalMessage{.Type = "bandwidth", .Bitrate = 800000});
    auto r = findRoom(rm.ID);
    std::shared_ptr<session> s;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(srv->mu);
      if (r->viewers.empty()) return false;
      s = *r->viewers.begin();
      return s->mediaReady.load();
    }));
    {
      // viewerPending is changed by the message handler under this lock, so the test takes it as
      // well.
      std::lock_guard input(s->viewerInputMu);
      EXPECT_EQ(s->viewerPending.size(), 32u);
    }
    // 40 + 31 = 71 candidate messages were sent, but only the 32 distinct ones count against the
    // total.
    EXPECT_EQ(s->iceCandidates.load(), 32u);
    // The 33rd distinct early candidate is one too many.
    v->send(candidateMessage("candidate:33 1 udp 1 127.0.0.1 9 typ host"));
    auto err = v->waitFor("error");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message, "网络候选过多");
    EXPECT_TRUE(v->waitClosed());
    EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }));
  }

  // One more than the 132 messages a relayed viewer may send per window.
  std::vector<signalMessage> flood(133, signalMessage{.Type = "bandwidth", .Bitrate = 1});
  struct tc {
    std::string name;
    std::vector<signalMessage> msgs;
    std::string error;
  } cases[] = {
      {"data channel", {offerMessage("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n")}, "直播协商无效"},
      {"description refused", {offerMessage(brokenOffer)}, "浏览器无法协商直播编码"},
      {"unknown type", {signalMessage{.Type = "ready"}}, "信令消息无效"},
      {"flood", flood, "信令太频繁"},
  };
  // The cases share one room, since a viewer that is sent away leaves the room standing, unlike a
  // publisher.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = connect("role=viewer&room=" + rm.ID);
    ASSERT_TRUE(v->waitFor("ready"));
    for (auto& m : c.msgs) v->send(m);
    auto err = v->waitFor("error");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message, c.error);
    EXPECT_TRUE(v->waitClosed());
  }

  // A viewer that offers only VP8 cannot watch an H.264 room.
  auto pc = vp8OnlyAPI()->newPeerConnection({});
  ASSERT_TRUE(pc);
  ASSERT_TRUE((*pc)->addTransceiver(rtc::mediaKind::audio, rtc::direction::recvonly));
  ASSERT_TRUE((*pc)->addTransceiver(rtc::mediaKind::video, rtc::direction::recvonly));
  auto v = connect("role=viewer&room=" + rm.ID, *pc);
  ASSERT_TRUE(v->waitFor("ready"));
  v->send(offerMessage(offerSDP(**pc)));
  auto err = v->waitFor("error");
  ASSERT_TRUE(err);
  // The offer itself is well formed and gets applied. It fails at the next step, where the room's
  // H.264 is to be made the video codec and the offer has only VP8.
  EXPECT_EQ(err->Message, "浏览器不支持这个直播的视频编码");
  EXPECT_TRUE(v->waitClosed());
  EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }));
}

TEST_F(wsFixture, LeaveAndLostConnections) {
  auto rm = createRoom();
  giveVideo(rm.ID);
  // "leave" ends a resumable session for good.
  auto a = connect("role=viewer&resume=1&room=" + rm.ID);
  auto ready = a->waitFor("ready");
  ASSERT_TRUE(ready);
  a->send(signalMessage{.Type = "leave"});
  EXPECT_TRUE(a->waitClosed());
  EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }));
  // The token was valid a moment ago, so the 410 shows that "leave" gave up the session and did
  // not just detach its connection.
  EXPECT_EQ(call(h, "GET", "/ws?role=viewer&room=" + rm.ID + "&resume=" + ready->ResumeToken).status, 410);

  // Without "resume" "1" a lost connection ends the session; with it the session stays.
  auto b = connect("role=viewer&room=" + rm.ID);
  auto c = connect("role=viewer&resume=1&room=" + rm.ID);
  ASSERT_TRUE(b->waitFor("ready") && c->waitFor("ready"));
  EXPECT_EQ(viewers(rm.ID), 2);
  b->drop();
  c->drop();
  EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 1; }));
  // eventually() stops at the first moment it counts one viewer, which could be just before the
  // other one goes too. The pause gives a wrongly ended session time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(viewers(rm.ID), 1);
}

// A max-bundle publisher (RFC 9143, as GStreamer's webrtcbin offers) sends its audio
// section with port 0 and "bundle-only": the answer keeps it live inside the bundle,
// and its audio reaches the room.
TEST_F(wsFixture, PublisherWithBundleOnlyAudioIsAnsweredAndHeard) {
  auto rm = createRoom();
  auto clientAPI = loopbackAPI();
  auto ppc = clientAPI->newPeerConnection({});
  ASSERT_TRUE(ppc);
  auto video = std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", "pub");
  auto audio = std::make_shared<rtc::trackLocalStaticRTP>(opusCodec, "audio", "pub");
  ASSERT_TRUE((*ppc)->addTrack(video));
  ASSERT_TRUE((*ppc)->addTrack(audio));
  auto pub = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken, *ppc);
  ASSERT_TRUE(pub->waitFor("ready"));
  // Only the text sent to the server is altered below. The client keeps its own local description
  // as it was made.
  auto offer = offerSDP(**ppc);
  auto at = offer.find("m=audio 9 ");
  ASSERT_NE(at, std::string::npos) << offer;
  // Both strings are 10 characters long, so `at` still points to the audio line, and the search
  // for its line end places the new attribute right after it.
  offer.replace(at, 10, "m=audio 0 ");
  offer.insert(offer.find("\r\n", at) + 2, "a=bundle-only\r\n");
  pub->send(offerMessage(offer));
  auto answer = pub->waitFor("answer");
  ASSERT_TRUE(answer);
  auto parsed = rtc::sdp::parse(answer->SDP);
  ASSERT_TRUE(parsed) << answer->SDP;
  ASSERT_EQ(parsed->media.size(), 2u) << answer->SDP;
  EXPECT_EQ(parsed->bundle().size(), 2u) << answer->SDP;
  // The video track was added first, so index 1 is audio. Port 0 in an answer would mean that the
  // section is rejected.
  EXPECT_NE(parsed->media[1].port, 0) << answer->SDP;
  EXPECT_EQ(parsed->media[1].formats, std::vector<std::string>{"111"}) << answer->SDP;
  for (auto& m : parsed->media) EXPECT_EQ(m.value("setup"), "passive") << "the server answers as the DTLS server";

  context sending;
  // Runs until `sending` is cancelled, independently of the test body.
  spawn(sending, sendMedia(sending, video, audio));
  auto room = findRoom(rm.ID);
  ASSERT_TRUE(room);
  // Both flags are awaited, so video alone does not pass; the point of the test is that the audio
  // arrives.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(srv->mu);
    return room->hasAudio && room->hasVideo;
  }, 10s)) << "the bundle-only audio never reached the room";
  sending.cancel();
  (*ppc)->close();
}

// A candidate the peer connection cannot take ends a publisher with "网络候选无效",
// whether it came before the offer (held until the offer is applied) or after it.
TEST_F(wsFixture, PublisherWithAnUnusableCandidateIsRefused) {
  for (bool beforeOffer : {true, false}) {
    SCOPED_TRACE(beforeOffer ? "before the offer" : "after the offer");
    auto rm = createRoom();
    auto clientAPI = loopbackAPI();
    auto ppc = clientAPI->newPeerConnection({});
    ASSERT_TRUE(ppc);
    ASSERT_TRUE((*ppc)->addTrack(std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", "pub")));
    // Without a peer connection the client only records messages. The outcome here is decided by
    // signaling, so the answer need not be applied.
    auto pub = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
    ASSERT_TRUE(pub->waitFor("ready"));
    // Accepted for now, since an early candidate is only stored. The error comes when the offer is
    // applied and the stored ones are added.
    if (beforeOffer) pub->send(candidateMessage("candidate:broken"));
    pub->send(offerMessage(offerSDP(**ppc)));
    if (!beforeOffer) {
      // An answer proves that the offer was fine, so the error that follows can only be due to the
      // candidate.
      ASSERT_TRUE(pub->waitFor("answer"));
      pub->send(candidateMessage("candidate:broken"));
    }
    auto refused = pub->waitFor("error");
    ASSERT_TRUE(refused) << pub->types().size();
    EXPECT_EQ(refused->Message, "网络候选无效");
    EXPECT_TRUE(pub->waitClosed());
    EXPECT_TRUE(eventually([&] { return findRoom(rm.ID) == nullptr; }));  // a browser room ends with its publisher
    (*ppc)->close();
  }
}

// An offer the server accepts but cannot answer (its media network has no address to
// offer: TCP only, with no ICE-TCP port) ends a publisher and a viewer alike with
// "无法建立直播连接".
TEST_F(wsFixture, OfferThatCannotBeAnsweredEndsTheSession) {
  rtc::settingEngine noAddress;
  noAddress.setNetworkTypes({rtc::transport::networkType::tcp4});
  // An active TCP candidate needs no listening port, so leaving this on could still give the
  // server something to offer.
  noAddress.ice.tcpActive = false;
  auto stranded = mediaAPIWithPolicy(false, {}, noAddress);
  ASSERT_TRUE(stranded) << stranded.error().text();
  // websocket() takes the API from the server for each connection, so the clients connected below
  // get peer connections from this one.
  srv->api = *stranded;

  for (bool viewer : {false, true}) {
    SCOPED_TRACE(viewer ? "viewer" : "publisher");
    auto rm = createRoom();
    if (viewer) giveVideo(rm.ID);
    auto clientAPI = loopbackAPI();
    auto cpc = clientAPI->newPeerConnection({});
    ASSERT_TRUE(cpc);
    if (viewer) {
      ASSERT_TRUE((*cpc)->addTransceiver(rtc::mediaKind::video, rtc::direction::recvonly));
    } else {
      ASSERT_TRUE((*cpc)->addTrack(std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", "pub")));
    }
    auto c = connect(viewer ? "role=viewer&room=" + rm.ID : "role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
    // "ready" still comes: creating the peer connection works, and the lack of an address shows
    // only when the answer is made.
    ASSERT_TRUE(c->waitFor("ready"));
    c->send(offerMessage(offerSDP(**cpc)));
    auto refused = c->waitFor("error");
    ASSERT_TRUE(refused) << c->types().size();
    EXPECT_EQ(refused->Message, "无法建立直播连接");
    EXPECT_TRUE(c->waitClosed());
    // A limit of 0 ms is enough, because the connection is closed and the list of messages can no
    // longer grow.
    EXPECT_FALSE(c->waitFor("answer", 0, 0ms));
    if (viewer) {
      EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }));
    }
    (*cpc)->close();
  }
}

// Our own stack on both ends: a publisher over /ws sends media, a relayed viewer
// receives it, loses its WebSocket, keeps receiving, and resumes.
// A relayed viewer is made ready only with the room's video track; a room whose media
// was announced but whose track is gone (a relay publisher that left) turns it away.
TEST_F(wsFixture, ViewerOfARoomWithoutItsVideoTrackIsToldToRetry) {
  auto rm = createRoom();
  {
    auto r = findRoom(rm.ID);
    std::lock_guard g(srv->mu);
    // Fires without a track being set. The viewer's wait therefore ends as if media had come, and
    // the check for the missing video track is what turns it away.
    r->codecReady.fire();
  }
  auto v = connect("role=viewer&room=" + rm.ID);
  auto err = v->waitFor("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "备用线路尚未连接，请重试");
  EXPECT_TRUE(v->waitClosed());
  EXPECT_EQ(v->types(), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }));
}

// Viewers only receive: one whose connection brings media of its own is sent away.
TEST_F(wsFixture, ViewerThatSendsMediaIsRefused) {
  auto rm = createRoom();
  giveVideo(rm.ID);
  auto clientAPI = loopbackAPI();
  auto vpc = clientAPI->newPeerConnection({});
  ASSERT_TRUE(vpc);
  auto video = std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", "viewer");
  auto audio = std::make_shared<rtc::trackLocalStaticRTP>(opusCodec, "audio", "viewer");
  // Adding tracks makes sections that send, yet the offer still has one video and one audio
  // section. It passes the shape check and is answered, so only arriving media can give the viewer
  // away.
  ASSERT_TRUE((*vpc)->addTrack(video));
  ASSERT_TRUE((*vpc)->addTrack(audio));
  auto viewer = connect("role=viewer&room=" + rm.ID, *vpc);
  ASSERT_TRUE(viewer->waitFor("ready"));
  viewer->send(offerMessage(offerSDP(**vpc)));
  ASSERT_TRUE(viewer->waitFor("answer"));
  context sending;
  spawn(sending, sendMedia(sending, video, audio));
  auto err = viewer->waitFor("error");
  // Cancelled before the assertion, which may leave the test, so the sender stops in either case.
  sending.cancel();
  ASSERT_TRUE(err) << "types: " << viewer->types().size();
  EXPECT_EQ(err->Message, "观看连接不能推流");
  EXPECT_TRUE(viewer->waitClosed());
  EXPECT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }));
  auto r = findRoom(rm.ID);
  ASSERT_TRUE(r);
  std::lock_guard g(srv->mu);
  EXPECT_FALSE(r->publisher) << "the viewer's media went nowhere";
}

TEST_F(wsFixture, PublishWatchAndResume) {
  auto rm = createRoom();
  auto clientAPI = loopbackAPI();

  // Publisher.
  auto ppc = clientAPI->newPeerConnection({});
  ASSERT_TRUE(ppc);
  auto video = std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", "pub");
  auto audio = std::make_shared<rtc::trackLocalStaticRTP>(opusCodec, "audio", "pub");
  ASSERT_TRUE((*ppc)->addTrack(video));
  ASSERT_TRUE((*ppc)->addTrack(audio));
  // Copied into the callback; the copies share one state, so the test sees what the callback
  // fires.
  event pubConnected;
  (*ppc)->onConnectionStateChange([pubConnected](rtc::peerConnectionState s) {
    if (s == rtc::peerConnectionState::connected) pubConnected.fire();
  });
  auto pub = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken, *ppc);
  ASSERT_TRUE(pub->waitFor("ready"));
  pub->send(offerMessage(offerSDP(**ppc)));
  auto answer = pub->waitFor("answer");
  ASSERT_TRUE(answer);
  // The answer has to carry candidates itself, for clients that do not wait for trickled ones.
  EXPECT_NE(answer->SDP.find("a=candidate:"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return pubConnected.fired(); }, 10s));
  context sending;
  spawn(sending, sendMedia(sending, video, audio));

  // Viewer: "ready" only once the publisher's video exists.
  auto vpc = clientAPI->newPeerConnection({});
  ASSERT_TRUE(vpc);
  ASSERT_TRUE((*vpc)->addTransceiver(rtc::mediaKind::video, rtc::direction::recvonly));
  ASSERT_TRUE((*vpc)->addTransceiver(rtc::mediaKind::audio, rtc::direction::recvonly));
  // Shared with the coroutine of each track, which may still be counting when the test body ends.
  auto counts = std::make_shared<receiveCounts>();
  (*vpc)->onTrack([counts](std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<rtc::rtpReceiver>) {
    spawn(context(), countPackets(t, counts));
  });
  auto viewer = connect("role=viewer&resume=1&room=" + rm.ID, *vpc);
  auto ready = viewer->waitFor("ready");
  ASSERT_TRUE(ready);
  viewer->send(offerMessage(offerSDP(**vpc)));
  auto vanswer = viewer->waitFor("answer");
  ASSERT_TRUE(vanswer) << encodeSignal(viewer->messages().back());
  // One packet every 20 ms means that more than 20 of them stand for over 0.4 s of flowing media,
  // not a few strays.
  ASSERT_TRUE(eventually([&] { return counts->video > 20 && counts->audio > 20; }, 10s))
      << "video " << counts->video << " audio " << counts->audio;
  // Kept to compare with the first candidate replayed after the resume.
  auto firstCandidate = viewer->waitFor("candidate");
  ASSERT_TRUE(firstCandidate);

  // The WebSocket goes; the media does not.
  viewer->drop();
  // drop() cut only the WebSocket. The `viewer` object has to stay in scope, because its
  // destructor would close the peer connection and stop the media.
  ASSERT_TRUE(viewer->waitClosed());
  int before = counts->video;
  ASSERT_TRUE(eventually([&] { return counts->video > before + 20; }, 5s));
  EXPECT_EQ(viewers(rm.ID), 1);

  // Resume within the window: the same answer, no new offer needed, the candidates again.
  auto again = connect("role=viewer&room=" + rm.ID + "&resume=" + ready->ResumeToken);
  auto resumed = again->waitFor("ready");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->Mode, "resume");
  // The identical answer shows that the server kept its peer connection; a new one would have
  // produced another description.
  EXPECT_EQ(resumed->SDP, vanswer->SDP);
  EXPECT_FALSE(resumed->OfferNeeded);
  EXPECT_EQ(resumed->ResumeToken, ready->ResumeToken);
  auto replayed = again->waitFor("candidate");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->Candidate, firstCandidate->Candidate);
  EXPECT_EQ(again->types().front(), "ready");
  // Counted afresh, so the packets that came before the resume cannot satisfy the check.
  before = counts->video;
  ASSERT_TRUE(eventually([&] { return counts->video > before + 20; }, 5s));
  // The resumed connection is a working one: a repeated offer is refused on it.
  again->send(offerMessage(vanswer->SDP));
  auto err = again->waitFor("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message, "直播协商无效");

  // A wrong token does not resume anything.
  EXPECT_EQ(call(h, "GET", "/ws?role=viewer&room=" + rm.ID + "&resume=" + ready->ResumeToken + "x").status, 410);
  sending.cancel();
}

// The resume window, shortened: a viewer back before it ends resumes; once it has
// passed, the session is gone and the resume is refused.
TEST_F(wsFixture, ResumeWindowEnds) {
  srv->waits.resume = 3s;
  auto rm = createRoom();
  giveVideo(rm.ID);
  auto vpc = loopbackAPI()->newPeerConnection({});
  ASSERT_TRUE(vpc);
  ASSERT_TRUE((*vpc)->addTransceiver(rtc::mediaKind::video, rtc::direction::recvonly));
  ASSERT_TRUE((*vpc)->addTransceiver(rtc::mediaKind::audio, rtc::direction::recvonly));
  auto viewer = connect("role=viewer&resume=1&room=" + rm.ID, *vpc);
  auto ready = viewer->waitFor("ready");
  ASSERT_TRUE(ready);
  viewer->send(offerMessage(offerSDP(**vpc)));
  auto answer = viewer->waitFor("answer");
  ASSERT_TRUE(answer);
  // Holding the session itself lets the test look at it after the room has dropped it.
  std::shared_ptr<session> s;
  {
    auto r = findRoom(rm.ID);
    std::lock_guard g(srv->mu);
    ASSERT_EQ(r->viewers.size(), 1u);
    s = *r->viewers.begin();
  }
  const std::string resumeQuery = "role=viewer&room=" + rm.ID + "&resume=" + ready->ResumeToken;

  // Back two seconds into a three-second window.
  viewer->drop();
  ASSERT_TRUE(viewer->waitClosed());
  // Inside the window: 2 s of 3 s have passed, so the viewer must still be counted.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(viewers(rm.ID), 1);
  auto again = connect(resumeQuery);
  auto resumed = again->waitFor("ready");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->Mode, "resume");
  EXPECT_EQ(resumed->SDP, answer->SDP);
  EXPECT_FALSE(resumed->OfferNeeded);

  // Gone again, this time past the window. The timer of the first outage was
  // stopped by the resume, so the session lives the full window of the second.
  auto lost = std::chrono::steady_clock::now();
  again->drop();
  ASSERT_TRUE(again->waitClosed());
  std::this_thread::sleep_for(2s);
  // Now at least 4 s after the first drop. Had the first 3 s timer kept running, it would have
  // ended the session by this point.
  EXPECT_EQ(viewers(rm.ID), 1);
  EXPECT_FALSE(s->isClosed());
  ASSERT_TRUE(eventually([&] { return viewers(rm.ID) == 0; }, 5s));
  // `lost` was read before the drop, so the measured time includes the whole outage and must reach
  // the full 3 s.
  EXPECT_GE(std::chrono::steady_clock::now() - lost, 3s);
  EXPECT_TRUE(s->isClosed());
  auto refused = call(h, "GET", "/ws?" + resumeQuery);
  EXPECT_EQ(refused.status, 410);
  EXPECT_EQ(refused.body, "{\"error\":\"resume-unavailable\"}\n");
  EXPECT_EQ(refused.header.get("Content-Type"), "application/json; charset=utf-8");
  // The room itself is untouched.
  EXPECT_TRUE(findRoom(rm.ID));
}

// Every address the server hands out is the one peers can reach from outside: the
// public IP (one-to-one NAT) with the public ports, and no UDP on a TCP-only server.
// Checked on the /ws answers and trickled candidates of a publisher and a relayed
// viewer, on the resume replay of both, and on the WHIP answer.
TEST_F(wsFixture, AdvertisedAddressesOnEverySignal) {
  // A loopback stand-in for the public address, so media still flows to it.
  const std::string publicIP = "127.0.0.2";
  // Binding to port 0 makes the system choose a port. The acceptor closes on return, which frees
  // the number for the server to bind.
  auto freeTCPPort = [] {
    asio::ip::tcp::acceptor a(ioContext(), {asio::ip::make_address("127.0.0.1"), 0});
    return int(a.local_endpoint().port());
  };
  struct tc {
    std::string name;
    bool tcpOnly;
  } cases[] = {{"udp and tcp", false}, {"tcp only", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    config cfg;
    cfg.mediaLoopback = true;
    cfg.publicIP = publicIP;
    cfg.publicUDPPort = 3478;
    cfg.publicTCPPort = 443;
    cfg.tcpOnly = c.tcpOnly;
    if (!c.tcpOnly) cfg.tcpPort = freeTCPPort();
    // SetUp has already started a server with the default config; it has to be stopped before
    // start() replaces srv and http.
    stop();
    start(cfg);

    // Checks each candidate line or text; counts them by transport.
    int udp = 0, tcp = 0;
    auto check = [&](const std::string& cand, const std::string& where) {
      std::istringstream in(cand);
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      ASSERT_GE(f.size(), 8u) << where << ": " << cand;
      EXPECT_EQ(f[7], "host") << where << ": " << cand;
      EXPECT_EQ(f[4], publicIP) << where << ": " << cand;
      if (f[2] == "udp") {
        udp++;
        EXPECT_FALSE(c.tcpOnly) << where << ": " << cand;
        EXPECT_EQ(f[5], "3478") << where << ": " << cand;
      } else {
        tcp++;
        EXPECT_EQ(f[2], "tcp") << where << ": " << cand;
        EXPECT_EQ(f[5], "443") << where << ": " << cand;
      }
    };
    auto checkSDP = [&](const std::string& sdp, const std::string& where) {
      int lines = 0;
      std::istringstream in(sdp);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.starts_with("a=candidate:")) continue;
        lines++;
        // Drops the leading "a=", so a line of the SDP has the same form as a trickled candidate
        // and one check serves both.
        check(line.substr(2), where);
      }
      // Without this an SDP that has no candidates would pass, as there would be nothing to check.
      EXPECT_GT(lines, 0) << where << " carries no candidate";
    };
    auto checkTrickled = [&](wsClient& client, const std::string& where) {
      ASSERT_TRUE(client.waitFor("candidate")) << where;
      // Candidates trickle one by one: wait until each expected transport has come.
      auto seen = [&](std::string_view proto) {
        for (auto& m : client.messages())
          if (m.Type == "candidate" && m.Candidate && m.Candidate->Candidate.find(" " + std::string(proto) + " ") !=
                                                          std::string::npos)
            return true;
        return false;
      };
      // Gives up after 5 s without failing by itself; a transport that never came is then reported
      // by expectBoth.
      for (auto deadline = std::chrono::steady_clock::now() + 5s;
           !(seen("tcp") && (c.tcpOnly || seen("udp"))) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
      // Goes through all candidates received, not only the one per transport that ended the wait,
      // so one wrong address among them is found.
      for (auto& m : client.messages()) {
        if (m.Type == "candidate" && m.Candidate) check(m.Candidate->Candidate, where);
      }
    };
    auto expectBoth = [&](const std::string& where) {
      EXPECT_GT(tcp, 0) << where;
      if (c.tcpOnly) EXPECT_EQ(udp, 0) << where;
      else EXPECT_GT(udp, 0) << where;
      // Starting again from zero judges each place by its own candidates, so an answer cannot lend
      // its count to the trickled ones after it.
      udp = tcp = 0;
    };
    auto clientAPI = loopbackAPI();

    // A publisher over /ws.
    auto rm = createRoom();
    auto ppc = clientAPI->newPeerConnection({});
    ASSERT_TRUE(ppc);
    ASSERT_TRUE((*ppc)->addTrack(std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", "pub")));
    ASSERT_TRUE((*ppc)->addTrack(std::make_shared<rtc::trackLocalStaticRTP>(opusCodec, "audio", "pub")));
    // No peer connection is attached: only the advertised texts are of interest, and nothing has
    // to connect.
    auto pub = connect("role=publisher&room=" + rm.ID + "&token=" + rm.PublishToken);
    ASSERT_TRUE(pub->waitFor("ready"));
    pub->send(offerMessage(offerSDP(**ppc)));
    auto panswer = pub->waitFor("answer");
    ASSERT_TRUE(panswer);
    checkSDP(panswer->SDP, "publisher answer");
    expectBoth("publisher answer");
    checkTrickled(*pub, "publisher candidates");
    expectBoth("publisher candidates");

    // A relayed viewer, then the same viewer resumed.
    auto vrm = createRoom();
    giveVideo(vrm.ID);
    auto vpc = clientAPI->newPeerConnection({});
    ASSERT_TRUE(vpc);
    ASSERT_TRUE((*vpc)->addTransceiver(rtc::mediaKind::video, rtc::direction::recvonly));
    ASSERT_TRUE((*vpc)->addTransceiver(rtc::mediaKind::audio, rtc::direction::recvonly));
    auto viewer = connect("role=viewer&resume=1&room=" + vrm.ID);
    auto ready = viewer->waitFor("ready");
    ASSERT_TRUE(ready);
    viewer->send(offerMessage(offerSDP(**vpc)));
    auto vanswer = viewer->waitFor("answer");
    ASSERT_TRUE(vanswer);
    checkSDP(vanswer->SDP, "viewer answer");
    expectBoth("viewer answer");
    checkTrickled(*viewer, "viewer candidates");
    expectBoth("viewer candidates");
    viewer->drop();
    ASSERT_TRUE(viewer->waitClosed());
    // The resumed connection gets the stored answer and candidates sent again, and these have to
    // name the public address just as the first ones did.
    auto again = connect("role=viewer&room=" + vrm.ID + "&resume=" + ready->ResumeToken);
    auto resumed = again->waitFor("ready");
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->Mode, "resume");
    checkSDP(resumed->SDP, "resumed answer");
    expectBoth("resumed answer");
    checkTrickled(*again, "replayed candidates");
    expectBoth("replayed candidates");

    // A WHIP publisher: the candidates are in the 201 answer.
    auto wrm = createRoom("whip");
    auto wpc = clientAPI->newPeerConnection({});
    ASSERT_TRUE(wpc);
    ASSERT_TRUE((*wpc)->addTrack(std::make_shared<rtc::trackLocalStaticRTP>(h264Codec, "video", "enc")));
    ASSERT_TRUE((*wpc)->addTrack(std::make_shared<rtc::trackLocalStaticRTP>(opusCodec, "audio", "enc")));
    // The WHIP reply is a single HTTP response with no trickling after it, so its SDP alone must
    // cover each expected transport.
    auto res = call(h, "POST", wrm.WHIPURL, offerSDP(**wpc),
                    {{"Content-Type", "application/sdp"}, {"Authorization", "Bearer " + wrm.PublishToken}});
    ASSERT_EQ(res.status, 201) << res.body;
    checkSDP(res.body, "WHIP answer");
    expectBoth("WHIP answer");
    (*ppc)->close();
    (*vpc)->close();
    (*wpc)->close();
  }
}

}  // namespace
