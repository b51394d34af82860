#include "server/forward.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "rtc/rtcp/rtcp.h"
#include "rtc/rtp/rtp.h"
#include "server/media_api.h"
#include "server/server.h"
#include "server/test_support.h"

using namespace tarno;
using namespace tarno::testing;
using namespace std::chrono_literals;

namespace {

const std::string h264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";

rtc::codecParameters h264(const std::string& profile, uint8_t pt = 102) {
  return {{rtc::mimeH264, 90000, 0, h264Fmtp + profile, {}}, pt};
}
rtc::codecParameters opus() { return {{rtc::mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}; }

// A marshalled RTP packet with a one-byte header extension in front of the payload.
std::vector<uint8_t> packetWithExtension(uint16_t seq, uint8_t pt, std::vector<uint8_t> payload) {
  rtc::rtp::packet p;
  p.h.payloadType = pt;
  p.h.ssrc = 0x1234;
  p.h.sequenceNumber = seq;
  p.h.timestamp = 3000u * seq;
  p.payload = std::move(payload);
  auto raw = p.marshal();
  std::vector<uint8_t> buf(raw.size() + 64);
  std::copy(raw.begin(), raw.end(), buf.begin());
  const uint8_t ext[] = {0xAA, 0xBB};
  auto n = rtc::rtp::addOneByteExtension(buf, raw.size(), buf.size(), 3, ext);
  EXPECT_TRUE(n);
  buf.resize(n ? *n : raw.size());
  return buf;
}

struct recordingWriter : rtc::interceptor::rtpWriter {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  std::optional<error> failWith;
  size_t failed = 0;
  result<size_t> write(rtc::interceptor::outgoingPacket& p, rtc::interceptor::timePoint) override {
    std::lock_guard g(mu);
    if (failWith) {
      failed++;
      return fail(*failWith);
    }
    got.emplace_back(p.data, p.data + p.length);
    return p.length;
  }
  size_t count() {
    std::lock_guard g(mu);
    return got.size();
  }
  size_t failures() {
    std::lock_guard g(mu);
    return failed;
  }
};

std::shared_ptr<recordingWriter> bindRecorder(rtc::trackLocalStaticRTP& t, const std::string& id) {
  auto w = std::make_shared<recordingWriter>();
  auto b = std::make_shared<rtc::trackBinding>();
  b->id = id;
  b->ssrc = 77;
  b->payloadType = 100;
  b->writer = w;
  t.bind(b);
  return w;
}

std::string createRoom(const std::shared_ptr<server>& s, const std::string& mode) {
  auto h = s->handler();
  auto res = call(h, "POST", "/api/rooms", R"({"title":"t","mode":")" + mode + R"("})",
                  {{"Content-Type", "application/json"}});
  EXPECT_EQ(res.status, 201) << res.body;
  auto reply = json::decode<createRoomReply>(res.body, json::options{.allowUnknown = true});
  EXPECT_TRUE(reply);
  return reply ? reply->ID : "";
}

config loopbackConfig(bool tcpOnly) {
  config cfg;
  cfg.mediaLoopback = true;
  cfg.tcpOnly = tcpOnly;
  return cfg;
}

// A server with one room whose publisher is a session with a recording WebSocket.
struct ForwardTrack : ::testing::Test {
  std::shared_ptr<server> srv;
  std::shared_ptr<room> rm;
  std::shared_ptr<fakeWebSocket> ws;
  std::shared_ptr<session> pub;
  std::vector<std::shared_ptr<rtc::trackRemote>> tracks;

  void SetUp() override { start("browser"); }
  void start(const std::string& mode) {
    auto s = newServer(loopbackConfig(true));
    ASSERT_TRUE(s) << s.error().text();
    srv = *s;
    rm = srv->findRoom(createRoom(srv, mode));
    ASSERT_TRUE(rm);
    pub = newPublisher();
  }
  std::shared_ptr<session> newPublisher() {
    ws = std::make_shared<fakeWebSocket>();
    auto p = std::make_shared<session>(srv, rm, "publisher", sessionQueueSize);
    p->ws = ws;
    spawn(context(), srv->writeLoop(p));
    std::lock_guard g(srv->mu);
    rm->publisher = p;
    return p;
  }
  void TearDown() override {
    if (srv) srv->close();
    for (auto& t : tracks) t->close();
  }
  std::shared_ptr<rtc::trackRemote> forward(rtc::mediaKind kind, rtc::codecParameters codec, uint32_t ssrc) {
    auto t = std::make_shared<rtc::trackRemote>(std::string(rtc::toString(kind)), "s", kind, ssrc, std::move(codec));
    spawn(context(), forwardTrack(srv, pub, t));
    tracks.push_back(t);
    return t;
  }
  bool sawMessage(const std::string& text) {
    for (auto& m : ws->messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  wallClock::time_point startedAt() {
    std::lock_guard g(srv->mu);
    return rm->startedAt;
  }
};

TEST_F(ForwardTrack, CopiesPacketsWithoutExtensionsAndStartsWithTheFirstVideoPacket) {
  ASSERT_TRUE(rm->audio) << "rooms get their audio track at creation";
  auto audioOut = bindRecorder(*rm->audio, "a");
  auto audio = forward(rtc::mediaKind::audio, opus(), 0x51);
  for (uint16_t i = 0; i < 3; i++) audio->deliver(packetWithExtension(i, 111, {9, 9, 9}));
  ASSERT_TRUE(eventually([&] { return audioOut->count() == 3; }));
  EXPECT_EQ(startedAt(), wallClock::time_point{}) << "audio alone does not start a room";
  EXPECT_FALSE(rm->codecReady.fired());

  auto video = forward(rtc::mediaKind::video, h264("42e01f"), 0xC0FFEE);
  ASSERT_TRUE(eventually([&] { return rm->codecReady.fired(); }));
  std::shared_ptr<rtc::trackLocalStaticRTP> out;
  {
    std::lock_guard g(srv->mu);
    out = rm->video;
    EXPECT_EQ(rm->videoSSRC, 0xC0FFEEu);
    EXPECT_TRUE(rm->hasVideo && rm->hasAudio);
    EXPECT_EQ(rm->videoCodec.sdpFmtpLine, h264Fmtp + "42e01f");
  }
  ASSERT_TRUE(out);
  EXPECT_EQ(out->id(), "video");
  EXPECT_EQ(out->streamID(), rm->id);
  auto videoOut = bindRecorder(*out, "v");
  for (uint16_t i = 0; i < 5; i++) video->deliver(packetWithExtension(100 + i, 102, {1, 2, uint8_t(i)}));
  ASSERT_TRUE(eventually([&] { return videoOut->count() == 5; }));
  EXPECT_NE(startedAt(), wallClock::time_point{});
  EXPECT_TRUE(eventually([&] { return sawMessage(R"("type":"room")"); })) << "the start is announced";
  std::lock_guard g(videoOut->mu);
  for (size_t i = 0; i < videoOut->got.size(); i++) {
    rtc::rtp::packet p;
    ASSERT_TRUE(p.unmarshal(videoOut->got[i]));
    EXPECT_FALSE(p.h.extension) << "extensions are stripped";
    EXPECT_EQ(p.h.sequenceNumber, 100 + i);
    EXPECT_EQ(p.payload, (std::vector<uint8_t>{1, 2, uint8_t(i)}));
  }
}

TEST_F(ForwardTrack, ASecondTrackOfOneKindClosesThePublisher) {
  auto first = forward(rtc::mediaKind::video, h264("42e01f"), 1);
  ASSERT_TRUE(eventually([&] { return rm->codecReady.fired(); }));
  forward(rtc::mediaKind::video, h264("42e01f"), 2);
  EXPECT_TRUE(eventually([&] { return pub->isClosed(); }));
  EXPECT_TRUE(sawMessage(R"({"type":"error","message":"每个直播只支持一个视频和一个音频轨道"})"));
}

TEST_F(ForwardTrack, AReturningRelayPublisherMustKeepTheCodec) {
  srv->close();
  start("direct");
  forward(rtc::mediaKind::video, h264("42e01f"), 1);
  ASSERT_TRUE(eventually([&] { return rm->codecReady.fired(); }));
  std::shared_ptr<rtc::trackLocalStaticRTP> kept;
  auto leave = [&] {
    std::lock_guard g(srv->mu);
    kept = rm->video;
    rm->resumable = true;
    rm->publisher = nullptr;
    rm->hasVideo = rm->hasAudio = false;
    rm->videoSSRC = 0;
  };
  leave();

  // The same codec feeds the same outgoing track, so attached viewers need no new offer.
  pub = newPublisher();
  auto again = forward(rtc::mediaKind::video, h264("42e01f"), 3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(srv->mu);
    return rm->videoSSRC == 3u;
  }));
  {
    std::lock_guard g(srv->mu);
    EXPECT_EQ(rm->video, kept);
  }
  auto viewerSide = bindRecorder(*kept, "v");
  again->deliver(packetWithExtension(1, 102, {7}));
  EXPECT_TRUE(eventually([&] { return viewerSide->count() == 1; }));
  again->close();
  leave();

  pub = newPublisher();
  forward(rtc::mediaKind::video, h264("42001f", 104), 4);
  EXPECT_TRUE(eventually([&] { return pub->isClosed(); }));
  EXPECT_TRUE(sawMessage(R"({"type":"error","message":"恢复中转时视频编码不一致"})"));
  std::lock_guard g(srv->mu);
  EXPECT_EQ(rm->video, kept);
}

TEST_F(ForwardTrack, WriteFailuresDoNotStopForwarding) {
  auto video = forward(rtc::mediaKind::video, h264("42e01f"), 1);
  ASSERT_TRUE(eventually([&] { return rm->codecReady.fired(); }));
  auto failing = bindRecorder(*rm->video, "bad");
  {
    std::lock_guard g(failing->mu);
    failing->failWith = error("boom");
  }
  auto healthy = bindRecorder(*rm->video, "good");
  video->deliver(packetWithExtension(1, 102, {1}));
  video->deliver(packetWithExtension(2, 102, {2}));
  // Both writes failed on one binding while the other got both packets.
  ASSERT_TRUE(eventually([&] { return failing->failures() == 2 && healthy->count() == 2; }))
      << failing->failures() << " failures, " << healthy->count() << " delivered";
  {
    std::lock_guard g(failing->mu);
    failing->failWith.reset();
  }
  // The forwarder goes on after the failures: the next packet reaches the binding.
  video->deliver(packetWithExtension(3, 102, {3}));
  ASSERT_TRUE(eventually([&] { return failing->count() == 1 && healthy->count() == 3; }));
  std::lock_guard g(failing->mu);
  EXPECT_EQ(failing->got[0].back(), 3);
  EXPECT_EQ(failing->failed, 2u);
}

TEST(RelayWriteFailures, LogsTheFirstAtOnceThenAtMostEveryFiveSeconds) {
  relayWriteFailures f("room1", "video");
  auto t0 = std::chrono::steady_clock::now();
  struct step {
    std::chrono::milliseconds at;
    const char* err;
    std::optional<std::string> line;
  } steps[] = {
      {0ms, "boom", "media relay room=room1 kind=video write_failures=1: boom"},
      {1000ms, "a", std::nullopt},
      {4000ms, "b", std::nullopt},
      {5000ms, "c", std::nullopt},  // exactly 5 s is not "more than"
      {5001ms, "d", "media relay room=room1 kind=video write_failures=4: d"},
      {9000ms, "e", std::nullopt},
      {20000ms, "f", "media relay room=room1 kind=video write_failures=2: f"},
  };
  for (auto& s : steps) EXPECT_EQ(f.note(error(s.err), t0 + s.at), s.line) << s.at.count();
}

// ---- with our own stack as publisher and viewer ----------------------------

std::shared_ptr<rtc::api> clientAPI(bool tcp) {
  rtc::settingEngine se;
  se.setLoopbackOnly(true);
  se.setIncludeLoopbackCandidate(true);
  se.setNetworkTypes({tcp ? rtc::transport::networkType::tcp4 : rtc::transport::networkType::udp4});
  auto a = mediaAPIWithPolicy(true, {}, se);
  EXPECT_TRUE(a);
  return a ? *a : nullptr;
}

// Offer/answer with every candidate in the descriptions (no trickling).
void negotiate(rtc::peerConnection& offerer, rtc::peerConnection& answerer,
               const std::function<void()>& beforeAnswer = {}) {
  auto offer = offerer.createOffer();
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(offerer.setLocalDescription(*offer));
  runBlocking(offerer.gatheringComplete().wait());
  ASSERT_TRUE(answerer.setRemoteDescription(*offerer.localDescription()));
  if (beforeAnswer) beforeAnswer();
  auto answer = answerer.createAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(answerer.setLocalDescription(*answer));
  runBlocking(answerer.gatheringComplete().wait());
  auto r = offerer.setRemoteDescription(*answerer.localDescription());
  ASSERT_TRUE(r) << r.error().text();
}

struct Relay : ::testing::TestWithParam<bool> {};

TEST_P(Relay, ForwardsBetweenOurOwnPeersAndCoalescesKeyFrameRequests) {
  const bool tcp = GetParam();
  auto s = newServer(loopbackConfig(tcp));
  ASSERT_TRUE(s) << s.error().text();
  auto srv = *s;
  if (tcp) {
    EXPECT_GT(srv->cfg.tcpPort, 0) << "the bound port replaces 0";
    EXPECT_FALSE(srv->udpMux);
  }
  auto rm = srv->findRoom(createRoom(srv, "browser"));
  ASSERT_TRUE(rm);
  auto client = clientAPI(tcp);
  ASSERT_TRUE(client);

  // Publisher: our stack sending H.264 into a server-side connection.
  auto pubPC = *client->newPeerConnection({});
  auto pubVideo = std::make_shared<rtc::trackLocalStaticRTP>(h264("42e01f").capability, "video", "screen");
  auto pubSender = pubPC->addTrack(pubVideo);
  ASSERT_TRUE(pubSender);
  std::atomic<int> plis{0};
  spawn(context(), [](std::shared_ptr<rtc::rtpSender> sender, std::atomic<int>& n) -> asio::awaitable<void> {
    for (;;) {
      auto b = co_await sender->readRTCP();
      if (!b) co_return;
      for (auto& p : *b)
        if (auto* pli = std::get_if<rtc::rtcp::pictureLossIndication>(&p); pli && pli->mediaSSRC == sender->ssrc()) n++;
    }
  }(*pubSender, plis));

  auto serverPub = *srv->api->newPeerConnection({});
  auto pubSession = std::make_shared<session>(srv, rm, "publisher", sessionQueueSize);
  pubSession->pc = serverPub;
  pubSession->closePeer = [serverPub] { serverPub->close(); };
  {
    std::lock_guard g(srv->mu);
    rm->publisher = pubSession;
  }
  // Weak: the session owns the connection that owns this callback.
  serverPub->onTrack([ws = std::weak_ptr<server>(srv), wp = std::weak_ptr<session>(pubSession)](
                         std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<rtc::rtpReceiver>) {
    auto srv = ws.lock();
    auto pub = wp.lock();
    if (srv && pub) spawn(context(), forwardTrack(srv, pub, t));
  });
  event pubConnected;
  pubPC->onConnectionStateChange([pubConnected](rtc::peerConnectionState st) {
    if (st == rtc::peerConnectionState::connected) pubConnected.fire();
  });
  negotiate(*pubPC, *serverPub);
  ASSERT_TRUE(eventually([&] { return pubConnected.fired(); }, 10s));
  if (tcp) {
    auto pair = pubPC->selectedCandidatePair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->remote.port, srv->cfg.tcpPort) << "media runs through the shared ICE-TCP port";
    EXPECT_EQ(pair->remote.proto, rtc::ice::transportProto::tcp);
  }

  std::atomic<bool> stop{false};
  std::thread sender([&] {
    uint16_t seq = 0;
    while (!stop) {
      rtc::rtp::packet p;
      p.h.payloadType = 102;
      p.h.sequenceNumber = seq;
      p.h.timestamp = 3000u * seq;
      p.h.marker = true;
      p.payload.assign(200, 0xAB);
      p.payload[1] = uint8_t(seq >> 8);
      p.payload[2] = uint8_t(seq);
      seq++;
      (void)pubVideo->writeRTP(p);
      std::this_thread::sleep_for(10ms);
    }
  });
  struct stopper {
    std::atomic<bool>& stop;
    std::thread& t;
    ~stopper() {
      stop = true;
      t.join();
    }
  } stopSending{stop, sender};
  ASSERT_TRUE(eventually([&] { return rm->codecReady.fired(); }, 10s));

  // Viewer: our stack receiving through the room's outgoing track.
  auto viewPC = *client->newPeerConnection({});
  ASSERT_TRUE(viewPC->addTransceiver(rtc::mediaKind::video, rtc::direction::recvonly));
  std::atomic<int> received{0}, wellFormed{0};
  std::atomic<uint32_t> viewSSRC{0};
  viewPC->onTrack([&](std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<rtc::rtpReceiver>) {
    viewSSRC = t->ssrc();
    spawn(context(), [](std::shared_ptr<rtc::trackRemote> t, std::atomic<int>& n, std::atomic<int>& ok) -> asio::awaitable<void> {
      for (;;) {
        auto p = co_await t->readRTP();
        if (!p) co_return;
        n++;
        if (p->payload.size() == 200 && p->payload[0] == 0xAB && p->payload[3] == 0xAB) ok++;
      }
    }(t, received, wellFormed));
  });
  auto serverView = *srv->api->newPeerConnection({});
  auto viewSession = std::make_shared<session>(srv, rm, "viewer", sessionQueueSize);
  auto viewSender = serverView->addTrack(rm->video);
  ASSERT_TRUE(viewSender);
  spawn(context(), readFeedback(srv, viewSession, *viewSender));
  negotiate(*viewPC, *serverView, [&] { EXPECT_TRUE(preferVideoCodec(*serverView, rm->videoCodec)); });
  ASSERT_TRUE(eventually([&] { return wellFormed >= 20; }, 10s)) << received << " packets";
  EXPECT_EQ(received, wellFormed);

  // Ten picture-loss requests within 200 ms: one at once, one a second later.
  for (int i = 0; i < 10; i++) {
    rtc::rtcp::packet pli = rtc::rtcp::pictureLossIndication{0, viewSSRC};
    ASSERT_TRUE(viewPC->writeRTCP(std::span(&pli, 1)));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(eventually([&] { return plis >= 1; }, 900ms));
  EXPECT_EQ(plis, 1);
  EXPECT_TRUE(eventually([&] { return plis >= 2; }, 2s));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(plis, 2) << "the trailing request stands for all absorbed ones";

  viewPC->close();
  serverView->close();
  pubPC->close();
  srv->close();
}

INSTANTIATE_TEST_SUITE_P(Transports, Relay, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ICETCP" : "UDP"; });

TEST(ServerMedia, RelaySourceDescribesTheRoom) {
  auto s = newServer(loopbackConfig(true));
  ASSERT_TRUE(s);
  auto srv = *s;
  auto [none, found] = srv->relaySource("nope");
  EXPECT_FALSE(found);
  auto id = createRoom(srv, "browser");
  auto [src, ok] = srv->relaySource(id);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(src.Video);
  ASSERT_TRUE(src.Audio);
  EXPECT_EQ(src.Audio->codec().mimeType, rtc::mimeOpus);
  EXPECT_FALSE(src.Active);
  EXPECT_FALSE(src.Ready.fired());
  ASSERT_TRUE(src.PLI);
  src.PLI();  // no publisher yet: nothing to ask
  srv->close();
  EXPECT_TRUE(src.Done.fired());
}

}  // namespace
