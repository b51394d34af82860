#include <gtest/gtest.h>

#include "common/runtime.h"
#include "rtc/pc/track.h"
#include "server/server.h"
#include "server/test_support.h"
#include "server/viewer_resume.h"
#include "server/ws.h"

using namespace tarno;
using namespace tarno::testing;
using namespace std::chrono_literals;

TEST(SignalMessage, EncodingOrderAndLenientDecoding) {
  signalMessage m;
  m.TCPPreflight = tcpPreflight{};
  m.OfferNeeded = true;
  m.ResumeToken = "r";
  m.Peers = {"p1"};
  m.Bitrate = 500000;
  m.ICEServers = {iceServer{{"stun:x"}}};
  m.PeerID = "id";
  m.Mode = "resume";
  m.Message = "msg";
  m.Room = roomInfo{.ID = "room"};
  m.Candidate = iceCandidateInit{.Candidate = "candidate:1 1 tcp 1 1.2.3.4 9 typ host"};
  m.SDP = "v=0";
  m.Type = "ready";
  EXPECT_EQ(encodeSignal(m),
            R"({"type":"ready","sdp":"v=0","candidate":{"candidate":"candidate:1 1 tcp 1 1.2.3.4 9 typ host","sdpMid":null,)"
            R"("sdpMLineIndex":null,"usernameFragment":null},"room":{"id":"room","title":"","viewers":0,"startedAt":""},)"
            R"("message":"msg","mode":"resume","peerID":"id","iceServers":[{"urls":["stun:x"],"credentialType":"password"}],)"
            R"("bitrate":500000,"peers":["p1"],"resumeToken":"r","offerNeeded":true,)"
            R"("tcpPreflight":{"ipv6":{"state":""},"ipv4":{"state":""},"mapping":{"state":""},"relay":{"state":""}}})");
  EXPECT_EQ(encodeSignal(endedSignal()), R"({"type":"ended"})");

  auto in = decodeSignal(R"({"type":"candidate","extra":{"deep":[1,2]},"candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0,"x":1}})");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->Type, "candidate");
  EXPECT_EQ(in->Candidate->SDPMid, "0");
  EXPECT_EQ(in->Candidate->SDPMLineIndex, 0);
  EXPECT_EQ(candidateKey(*in->Candidate), "c|0");
  EXPECT_EQ(candidateKey(iceCandidateInit{"c"}), "c");
  EXPECT_FALSE(decodeSignal(R"({"type":"offer","sdp":")" + std::string(70000, 'a') + "\"}"));
  EXPECT_FALSE(decodeSignal(R"({"type":"offer"} {})"));
}

namespace {

struct sessionFixture : ::testing::Test {
  void SetUp() override {
    auto made = newServer(config{});
    ASSERT_TRUE(made);
    s = *made;
    auto rm = std::make_shared<room>();
    rm->id = "room-1";
    rm->mode = "direct";
    {
      std::lock_guard g(s->mu);
      s->rooms[rm->id] = rm;
    }
    r = rm;
  }
  void TearDown() override {
    if (s) s->close();
  }

  // A publisher or owner with a WebSocket and its write loop running.
  std::pair<std::shared_ptr<session>, std::shared_ptr<fakeWebSocket>> wsSession(std::string role, size_t queue,
                                                                                 bool writeLoop = true) {
    auto ws = std::make_shared<fakeWebSocket>();
    auto sess = std::make_shared<session>(s, r, role, queue);
    sess->ws = ws;
    sess->owner = role == "owner";
    if (writeLoop) spawn(context(), s->writeLoop(sess));
    return {sess, ws};
  }
  // A viewer bound to a WebSocket as the broker and /ws do it.
  std::pair<std::shared_ptr<session>, std::shared_ptr<fakeWebSocket>> viewer(bool direct, std::string peerID) {
    auto ws = std::make_shared<fakeWebSocket>();
    auto v = std::make_shared<session>(s, r, "viewer", sessionQueueSize);
    v->direct = direct;
    v->peerID = peerID;
    v->resumeToken = "token-" + peerID;
    {
      std::lock_guard g(s->mu);
      r->viewers.insert(v);
      if (direct) r->directPeers[peerID] = v;
    }
    EXPECT_TRUE(bindViewerControl(*s, v, ws, false));
    return {v, ws};
  }
  static std::vector<std::string> typesOf(const std::vector<std::string>& msgs) {
    std::vector<std::string> out;
    for (auto& m : msgs) out.push_back(decodeSignal(m)->Type);
    return out;
  }

  std::shared_ptr<server> s;
  std::shared_ptr<room> r;
};

}  // namespace

TEST_F(sessionFixture, FullQueueClosesTheSession) {
  auto [pub, ws] = wsSession("publisher", sessionQueueSize, false);  // nobody drains the queue
  signalMessage m;
  m.Type = "room";
  for (size_t i = 0; i < sessionQueueSize; i++) s->send(pub, m);
  EXPECT_FALSE(pub->isClosed());
  s->send(pub, m);  // the 161st
  EXPECT_TRUE(eventually([&] { return pub->isClosed(); }));
  EXPECT_TRUE(eventually([&] { return ws->aborted.fired(); }));
}

TEST_F(sessionFixture, WriteLoopKeepsOrderAndConfiguresKeepalive) {
  auto [owner, ws] = wsSession("owner", ownerQueueSize);
  for (int i = 0; i < 5; i++) {
    signalMessage m;
    m.Type = "bandwidth";
    m.Bitrate = 1000 + i;
    s->send(owner, m);
  }
  ASSERT_TRUE(eventually([&] { return ws->messages().size() == 5; }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(decodeSignal(ws->messages()[i])->Bitrate, 1000 + i);

  configureRouterSocket(*ws);
  EXPECT_EQ(ws->readLimit, 65536u);
  ASSERT_TRUE(ws->readDeadline);
  auto first = *ws->readDeadline;
  EXPECT_GT(first, std::chrono::steady_clock::now() + 60s);
  std::this_thread::sleep_for(5ms);
  ws->pong();
  EXPECT_GT(*ws->readDeadline, first);  // a pong moves the deadline
}

// Every server-side WebSocket is pinged; a ping that fails ends a publisher's or
// owner's session, and a viewer's connection (a viewer that may not resume closes).
TEST_F(sessionFixture, FailedPingEndsTheConnection) {
  s->waits.ping = 20ms;  // 20 s in service
  auto [v, vws] = viewer(false, "peer-1");
  ASSERT_TRUE(eventually([&] { return vws->pings.load() >= 3; }));
  EXPECT_FALSE(v->isClosed()) << "answered pings keep the viewer";
  vws->failPings = true;
  EXPECT_TRUE(eventually([&] { return v->isClosed(); }));

  auto [pub, ws] = wsSession("publisher", sessionQueueSize);
  ASSERT_TRUE(eventually([&] { return ws->pings.load() >= 3; }));
  EXPECT_FALSE(pub->isClosed()) << "answered pings keep the session";
  ws->failPings = true;
  EXPECT_TRUE(eventually([&] { return pub->isClosed(); }));
}

// A publisher's messages do not count as signs of life (only pongs do), so a chatty
// publisher that stopped answering pings still runs into its read deadline.
TEST_F(sessionFixture, PublisherMessagesDoNotMoveTheReadDeadline) {
  auto [pub, ws] = wsSession("publisher", sessionQueueSize);
  spawn(context(), readPublisher(s, pub));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(ws->mu);
    return ws->readDeadline.has_value();
  }));
  std::chrono::steady_clock::time_point first;
  {
    std::lock_guard g(ws->mu);
    first = *ws->readDeadline;
  }
  for (int i = 0; i < 3; i++) ASSERT_TRUE(ws->inbox.tryPut(R"({"type":"bandwidth","bitrate":500000})"));
  ASSERT_TRUE(ws->inbox.tryPut("not json"));  // ends the loop once the others are read
  ASSERT_TRUE(eventually([&] { return pub->isClosed(); }));
  EXPECT_EQ(ws->messages(), std::vector<std::string>{R"({"type":"error","message":"信令消息无效"})"});
  std::lock_guard g(ws->mu);
  EXPECT_EQ(*ws->readDeadline, first);
}

TEST_F(sessionFixture, CloseFinalIsBoundedAndCloseIsIdempotent) {
  auto [pub, ws] = wsSession("publisher", sessionQueueSize);
  ws->stallWrites = true;  // the final message never gets out
  auto t0 = std::chrono::steady_clock::now();
  runBlocking(s->closeFinal(pub, errorSignal("x")));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(pub->isClosed());
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  s->closeSession(pub);  // again: nothing happens twice

  auto [ok, okWS] = wsSession("publisher", sessionQueueSize);
  runBlocking(s->closeFinal(ok, endedSignal()));
  EXPECT_EQ(okWS->messages(), std::vector<std::string>{R"({"type":"ended"})"});
}

TEST_F(sessionFixture, DepartRulesForViewersAndPublisher) {
  auto [owner, ownerWS] = wsSession("owner", ownerQueueSize);
  auto [pub, pubWS] = wsSession("publisher", sessionQueueSize);
  {
    std::lock_guard g(s->mu);
    r->owner = owner;
    r->publisher = pub;
    r->hasVideo = true;
    r->videoCodec = {rtc::mimeH264, 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}};
    r->video = std::make_shared<rtc::trackLocalStaticRTP>(r->videoCodec, "video", r->id);
    r->codecReady.fire();
  }
  auto [d1, d1WS] = viewer(true, "d1");
  auto [relayed, relayedWS] = viewer(false, "relay-pc");

  // A direct viewer leaves: the owner hears "peer-left" once and everyone a new "room".
  s->closeSession(d1);
  s->closeSession(d1);
  ASSERT_TRUE(eventually([&] {
    auto t = typesOf(ownerWS->messages());
    return std::count(t.begin(), t.end(), "peer-left") == 1 && std::count(t.begin(), t.end(), "room") >= 1;
  }));
  auto msgs = ownerWS->messages();
  auto left = std::find_if(msgs.begin(), msgs.end(), [](auto& m) { return decodeSignal(m)->Type == "peer-left"; });
  EXPECT_EQ(*left, R"({"type":"peer-left","peerID":"d1"})");
  EXPECT_EQ(decodeSignal(msgs.back())->Room->Viewers, 1);

  // The relay publisher of a non-resumable direct room leaves: relayed viewers go, the room stays.
  s->closeSession(pub);
  ASSERT_TRUE(eventually([&] { return relayed->isClosed(); }));
  auto relayedMsgs = relayedWS->messages();
  EXPECT_NE(std::find(relayedMsgs.begin(), relayedMsgs.end(),
                      R"({"type":"error","message":"备用线路已断开，请重新观看"})"),
            relayedMsgs.end());
  ASSERT_TRUE(s->findRoom("room-1"));
  {
    std::lock_guard g(s->mu);
    EXPECT_FALSE(r->publisher);
    EXPECT_FALSE(r->hasVideo);
    // The track is gone, and so is its codec: the next relay publisher may bring another.
    EXPECT_FALSE(r->video);
    EXPECT_EQ(r->videoCodec.mimeType, "");
    EXPECT_EQ(r->videoCodec.sdpFmtpLine, "");
    EXPECT_FALSE(r->codecReady.fired());
  }
  auto [source, found] = s->relaySource("room-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(source.VideoCodec.mimeType, "");

  // A non-resumable owner leaves: the room goes.
  s->closeSession(owner);
  EXPECT_FALSE(s->findRoom("room-1"));
  EXPECT_TRUE(r->done.fired());
}

// A write that fails after the server is gone ends the write task without touching the
// server (AddressSanitizer catches the old raw-pointer form).
TEST_F(sessionFixture, WriteFailingAfterTheServerIsGoneLeavesItAlone) {
  auto [pub, pubWS] = wsSession("publisher", sessionQueueSize);
  pubWS->stallWrites = true;
  signalMessage m;
  m.Type = "ready";
  s->send(pub, m);
  ASSERT_TRUE(eventually([&] { return pubWS->stalled.load() == 1; }));

  std::weak_ptr<server> gone = s;
  s->close();
  s.reset();
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));

  std::weak_ptr<session> loop = pub;
  pub.reset();
  pubWS->abort();  // the stalled write fails now
  EXPECT_TRUE(eventually([&] { return loop.expired(); }));
}

TEST_F(sessionFixture, ResumableOwnerAndRemoval) {
  auto [owner, ownerWS] = wsSession("owner", ownerQueueSize);
  auto [v, vWS] = viewer(true, "d1");
  {
    std::lock_guard g(s->mu);
    r->owner = owner;
    r->resumable = true;
    r->ownerEpoch = 1;
  }
  s->closeSession(owner);
  auto rm = s->findRoom("room-1");
  ASSERT_TRUE(rm);
  uint64_t epoch;
  {
    std::lock_guard g(s->mu);
    EXPECT_TRUE(s->infoLocked(*rm).OwnerRecovering);
    epoch = rm->ownerEpoch;
    EXPECT_EQ(epoch, 2u);
  }
  // The grace timer of an older epoch cannot remove it; the current one can.
  s->removeRoom(rm, nullptr, std::nullopt, epoch - 1);
  EXPECT_TRUE(s->findRoom("room-1"));
  s->removeRoom(rm, nullptr, std::nullopt, epoch);
  EXPECT_FALSE(s->findRoom("room-1"));
  ASSERT_TRUE(eventually([&] { return v->isClosed(); }));
  auto msgs = vWS->messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), R"({"type":"ended"})"), 1);
  s->close();
  s->close();
  msgs = vWS->messages();  // read again: the closes came after the first count
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), R"({"type":"ended"})"), 1);
}

TEST_F(sessionFixture, ServerCloseEndsEverySessionOnce) {
  auto [pub, pubWS] = wsSession("publisher", sessionQueueSize);
  {
    std::lock_guard g(s->mu);
    r->publisher = pub;
  }
  auto [v, vWS] = viewer(false, "pc-1");
  s->close();
  s->close();
  ASSERT_TRUE(eventually([&] { return pub->isClosed() && v->isClosed(); }));
  EXPECT_EQ(pubWS->messages(), std::vector<std::string>{R"({"type":"ended"})"});
  auto vm = vWS->messages();
  EXPECT_EQ(std::count(vm.begin(), vm.end(), R"({"type":"ended"})"), 1);
  EXPECT_FALSE(s->findRoom("room-1"));
}

// A resumable direct viewer across an outage: the owner's answer sent meanwhile is
// kept for the resume, of two quick resumes only the second keeps the connection,
// and an answer identical to the one the viewer has is never sent again.
TEST_F(sessionFixture, ViewerResumesWithWhatCameDuringTheOutage) {
  auto [v, ws1] = viewer(true, "d1");
  {
    std::lock_guard g(v->viewerControlMu);
    v->viewerResumable = true;
    v->viewerOffered = true;
  }
  auto answer = [](std::string sdp) {
    signalMessage m;
    m.Type = "answer";
    m.SDP = std::move(sdp);
    return m;
  };
  auto answers = [](const std::shared_ptr<fakeWebSocket>& ws) {
    std::vector<std::string> out;
    for (auto& m : ws->messages())
      if (auto d = decodeSignal(m); d && d->Type == "answer") out.push_back(d->SDP);
    return out;
  };
  s->send(v, answer("sdp-1"));
  s->send(v, answer("sdp-1"));
  ASSERT_TRUE(eventually([&] { return !answers(ws1).empty(); }));
  // Flush the queue with a marker so that a duplicate, had it been queued, is on the wire.
  signalMessage marker;
  marker.Type = "bandwidth";
  s->send(v, marker);
  ASSERT_TRUE(eventually([&] { return typesOf(ws1->messages()).back() == "bandwidth"; }));
  EXPECT_EQ(answers(ws1), std::vector<std::string>{"sdp-1"});

  // The WebSocket drops; the owner answers again while nobody listens.
  std::shared_ptr<viewerControl> c1;
  {
    std::lock_guard g(v->viewerControlMu);
    c1 = v->control;
  }
  ASSERT_TRUE(c1);
  detachViewerControl(*s, v, c1);
  EXPECT_TRUE(ws1->aborted.fired());
  EXPECT_FALSE(v->isClosed());
  s->send(v, answer("sdp-2"));

  // Two resumes in quick succession: the first connection is dropped, the second holds.
  auto ws2 = std::make_shared<fakeWebSocket>();
  auto ws3 = std::make_shared<fakeWebSocket>();
  auto c2 = bindViewerControl(*s, v, ws2, true);
  auto c3 = bindViewerControl(*s, v, ws3, true);
  ASSERT_TRUE(c2 && c3);
  EXPECT_TRUE(ws2->aborted.fired());
  EXPECT_FALSE(ws3->aborted.fired());
  EXPECT_FALSE(activeViewerControl(*v, c2));
  EXPECT_TRUE(activeViewerControl(*v, c3));
  ASSERT_TRUE(eventually([&] { return !ws3->messages().empty(); }));
  auto ready = decodeSignal(ws3->messages().front());
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Type, "ready");
  EXPECT_EQ(ready->Mode, "resume");
  EXPECT_EQ(ready->SDP, "sdp-2");
  EXPECT_FALSE(ready->OfferNeeded);
  s->send(v, answer("sdp-2"));  // the resumed viewer has it already
  s->send(v, marker);
  ASSERT_TRUE(eventually([&] { return typesOf(ws3->messages()).back() == "bandwidth"; }));
  EXPECT_TRUE(answers(ws3).empty());
  EXPECT_FALSE(v->isClosed());
}

// A viewer that stops reading fills its control queue: the connection is dropped as
// lost, and a resumable viewer's session waits for a resume instead of ending.
TEST_F(sessionFixture, FullControlQueueDetachesTheViewer) {
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable ? "resumable" : "not resumable");
    auto ws = std::make_shared<fakeWebSocket>();
    ws->stallWrites = true;
    auto v = std::make_shared<session>(s, r, "viewer", sessionQueueSize);
    v->peerID = resumable ? "stuck-r" : "stuck";
    v->resumeToken = "token-" + v->peerID;
    v->viewerResumable = resumable;
    {
      std::lock_guard g(s->mu);
      r->viewers.insert(v);
    }
    auto c = bindViewerControl(*s, v, ws, false);  // its "ready" stalls on the wire
    ASSERT_TRUE(c);
    ASSERT_TRUE(eventually([&] { return ws->stalled.load() == 1; }));
    signalMessage m;
    m.Type = "bandwidth";
    for (size_t i = 0; i < sessionQueueSize; i++) s->send(v, m);
    EXPECT_TRUE(activeViewerControl(*v, c));
    s->send(v, m);  // one more than the queue holds
    EXPECT_FALSE(activeViewerControl(*v, c));
    EXPECT_TRUE(ws->aborted.fired());
    EXPECT_EQ(v->isClosed(), !resumable);
    if (resumable) s->closeSession(v);
  }
}
