#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/json.h"
#include "net/server.h"
#include "server/direct.h"
#include "server/server.h"
#include "server/test_support.h"
#include "server/viewer_resume.h"

using namespace tarno;
using namespace tarno::testing;
using namespace std::chrono_literals;

namespace {

// One end of a signaling WebSocket, driven synchronously by the test.
struct wsClient {
  std::shared_ptr<net::websocket> ws;

  void send(const signalMessage& m) { sendRaw(encodeSignal(m)); }
  void sendRaw(const std::string& text) { ASSERT_TRUE(runBlocking(ws->write(text))); }
  // The next message, or an error once the connection ended.
  result<signalMessage> next(std::chrono::seconds wait = 5s) {
    ws->setReadDeadline(std::chrono::steady_clock::now() + wait);
    auto in = runBlocking(ws->read());
    ws->setReadDeadline(std::nullopt);  // the deadline bounds this read only
    if (!in) return std::unexpected(in.error());
    return decodeSignal(in->data);
  }
  // The next message that is not a room update.
  signalMessage expect(const std::string& type) {
    for (;;) {
      auto m = next();
      if (!m) {
        ADD_FAILURE() << "expected " << type << ", connection ended: " << m.error().text();
        return {};
      }
      if (m->Type == "room" && type != "room") continue;
      EXPECT_EQ(m->Type, type) << encodeSignal(*m);
      return *m;
    }
  }
  // Reads until the connection ends; the last non-room message before that.
  signalMessage finalMessage(std::chrono::seconds wait = 5s) {
    signalMessage last;
    for (;;) {
      auto m = next(wait);
      if (!m) return last;
      if (m->Type != "room") last = *m;
    }
  }
  void close() { ws->abort(); }
};

signalMessage msg(std::string type, std::string peerID = {}) {
  signalMessage m;
  m.Type = std::move(type);
  m.PeerID = std::move(peerID);
  return m;
}
signalMessage withSDP(signalMessage m, std::string sdp) {
  m.SDP = std::move(sdp);
  return m;
}
signalMessage candidate(std::string text, std::string peerID = {}) {
  auto m = msg("candidate", std::move(peerID));
  m.Candidate = iceCandidateInit{.Candidate = std::move(text), .SDPMid = "0"};
  return m;
}

const std::string offerSDP = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";

struct directFixture : ::testing::Test {
  void SetUp() override {
    config cfg;
    cfg.stunURLs = {"stun:stun.example.com:3478"};
    auto made = newServer(cfg);
    ASSERT_TRUE(made);
    srv = *made;
    auto routes = srv->handler();
    // Direct viewers normally arrive through "/ws"; this test door admits them the same way.
    auto self = srv;
    auto h = [self, routes](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
      if (r.path == "/test/direct-viewer") {
        auto rm = self->findRoom(r.queryValue("room"));
        if (!rm) {
          w.writeHeader(404);
          co_return;
        }
        co_await directViewer(self, w, r, rm);
        co_return;
      }
      co_await routes(w, r);
    };
    handler = h;
    auto l = net::httpServer::listen("127.0.0.1:0", h);
    ASSERT_TRUE(l) << l.error().text();
    http = std::move(*l);
  }
  void TearDown() override {
    srv->close();
    http->close();
  }

  // Creates a room of the mode; returns {id, token}.
  std::pair<std::string, std::string> createRoom(std::string mode = "direct") {
    auto res = call(handler, "POST", "/api/rooms", R"({"mode":")" + mode + R"("})",
                    {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 201) << res.body;
    auto id = json::decode<createRoomReplyView>(res.body);
    EXPECT_TRUE(id);
    return {id->ID, id->PublishToken};
  }
  struct createRoomReplyView {
    std::string ID, PublishToken, ExpiresAt, Title, WHIPURL;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("expiresAt", &createRoomReplyView::ExpiresAt),
                        json::field("id", &createRoomReplyView::ID),
                        json::field("publishToken", &createRoomReplyView::PublishToken),
                        json::field("title", &createRoomReplyView::Title),
                        json::field("whipURL", &createRoomReplyView::WHIPURL)};
    }
  };

  result<wsClient> dial(const std::string& target) {
    auto ws = runBlocking(net::dialWebSocket(context(), "ws://" + http->address() + target));
    if (!ws) return std::unexpected(ws.error());
    return wsClient{*ws};
  }
  wsClient owner(const std::string& id, const std::string& token, bool resume) {
    auto c = dial("/api/direct/" + id + "/signal?token=" + token + (resume ? "&resume=1" : ""));
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : wsClient{};
  }
  // A direct viewer; returns it with its "ready".
  std::pair<wsClient, signalMessage> viewer(const std::string& id, bool resume = false) {
    auto c = dial("/test/direct-viewer?room=" + id + (resume ? "&resume=1" : ""));
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return {};
    auto ready = c->expect("ready");
    return {*c, ready};
  }
  std::shared_ptr<room> roomOf(const std::string& id) { return srv->findRoom(id); }
  roomInfo info(const std::string& id) {
    auto rm = roomOf(id);
    std::lock_guard g(srv->mu);
    return srv->infoLocked(*rm);
  }

  std::shared_ptr<server> srv;
  net::handlerFunc handler;
  std::unique_ptr<net::httpServer> http;
};

}  // namespace

TEST_F(directFixture, OwnerAdmissionRefusals) {
  auto [id, token] = createRoom();
  auto [browserID, browserToken] = createRoom("browser");
  struct tc {
    std::string target;
    int status;
    std::string error;
  };
  const std::string refused = "直连直播不存在或密钥无效";
  for (const auto& c : std::vector<tc>{
           {"/api/direct/nope/signal?token=" + token, 404, refused},
           {"/api/direct/" + id + "/signal?token=" + token + "x", 404, refused},
           {"/api/direct/" + id + "/signal", 404, refused},
           {"/api/direct/" + browserID + "/signal?token=" + browserToken, 404, refused},
       }) {
    auto res = call(handler, "GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n") << c.target;
  }

  // Permits are taken without waiting.
  int taken = 0;
  while (srv->permits->tryAcquire()) taken++;
  auto full = call(handler, "GET", "/api/direct/" + id + "/signal?token=" + token);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"连接已满\"}\n");
  for (int i = 0; i < taken; i++) srv->permits->release();

  // A foreign origin cannot open the socket.
  auto foreign = call(handler, "GET", "/api/direct/" + id + "/signal?token=" + token, "",
                      {{"Origin", "https://evil.example"}, {"Host", "live.example"}, {"Connection", "Upgrade"},
                       {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(foreign.status, 403);

  // A second owner is turned away; the first keeps its place.
  auto first = owner(id, token, false);
  auto ready = first.expect("ready");
  EXPECT_EQ(ready.Mode, "");
  ASSERT_EQ(ready.ICEServers.size(), 1u);
  EXPECT_EQ(ready.ICEServers[0].URLs, std::vector<std::string>{"stun:stun.example.com:3478"});
  auto second = owner(id, token, true);
  auto last = second.finalMessage();
  EXPECT_EQ(last.Type, "error");
  EXPECT_EQ(last.Message, "直连主播已连接或直播间已过期");
  EXPECT_FALSE(roomOf(id)->resumable);  // the refused owner's "resume" changed nothing
  auto [v, vready] = viewer(id);
  EXPECT_EQ(first.expect("peer-joined").PeerID.size(), 16u);
}

TEST_F(directFixture, BrokersOneViewer) {
  auto [id, token] = createRoom();
  auto o = owner(id, token, false);
  o.expect("ready");
  auto [v, ready] = viewer(id);
  EXPECT_EQ(ready.Mode, "direct");
  EXPECT_EQ(ready.ResumeToken.size(), 43u);
  auto joined = o.expect("peer-joined");
  std::string peer = joined.PeerID;
  ASSERT_EQ(peer.size(), 16u);
  EXPECT_EQ(info(id).DirectViewers, 1);

  // Viewer → owner: tagged with the peer, stripped of what only the server may say.
  auto offer = withSDP(msg("offer"), offerSDP);
  offer.ResumeToken = "forged";
  offer.PeerID = "forged";
  v.send(offer);
  auto got = o.expect("offer");
  EXPECT_EQ(got.PeerID, peer);
  EXPECT_EQ(got.SDP, offerSDP);
  EXPECT_EQ(got.ResumeToken, "");
  for (int i = 0; i < 5; i++) v.send(candidate("candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype active"));
  v.send(msg("candidate"));  // no candidate object: ignored
  v.send(candidate("candidate:2 1 tcp 1 10.0.0.2 9 typ host tcptype active"));
  EXPECT_EQ(o.expect("candidate").Candidate->Candidate, "candidate:1 1 tcp 1 10.0.0.1 9 typ host tcptype active");
  EXPECT_EQ(o.expect("candidate").Candidate->Candidate, "candidate:2 1 tcp 1 10.0.0.2 9 typ host tcptype active");

  // Owner → viewer: an empty answer is dropped and does not count as negotiated.
  o.send(withSDP(msg("answer", peer), ""));
  o.send(candidate("candidate:9 1 tcp 2 192.0.2.1 7000 typ host tcptype passive", peer));
  auto c1 = v.expect("candidate");
  EXPECT_EQ(c1.PeerID, "");
  auto rm = roomOf(id);
  auto negotiated = [&] {
    std::lock_guard g(srv->mu);
    return rm->directPeers.begin()->second->negotiated.load();
  };
  EXPECT_FALSE(negotiated());
  o.send(withSDP(msg("answer", peer), "v=0 answer"));
  // A candidate the viewer already has is not sent again.
  o.send(candidate("candidate:9 1 tcp 2 192.0.2.1 7000 typ host tcptype passive", peer));
  o.send(candidate("candidate:8 1 tcp 2 192.0.2.1 7001 typ host tcptype passive", peer));
  EXPECT_EQ(v.expect("answer").SDP, "v=0 answer");
  EXPECT_EQ(v.expect("candidate").Candidate->Candidate, "candidate:8 1 tcp 2 192.0.2.1 7001 typ host tcptype passive");
  EXPECT_TRUE(negotiated());

  // An owner error for one viewer reaches it without closing it.
  auto err = msg("error", peer);
  err.Message = "直连失败";
  o.send(err);
  auto verr = v.expect("error");
  EXPECT_EQ(verr.Message, "直连失败");
  EXPECT_EQ(verr.PeerID, "");
  v.send(candidate("candidate:3 1 tcp 1 10.0.0.3 9 typ host tcptype active"));
  EXPECT_EQ(o.expect("candidate").PeerID, peer);

  // Leaving tells the owner.
  v.send(msg("leave"));
  EXPECT_EQ(o.expect("peer-left").PeerID, peer);
  EXPECT_TRUE(eventually([&] { return info(id).Viewers == 0; }));

  // "ended" from the owner removes the room.
  auto [v2, ready2] = viewer(id);
  o.expect("peer-joined");
  o.send(msg("ended"));
  EXPECT_EQ(v2.finalMessage().Type, "ended");
  EXPECT_EQ(roomOf(id), nullptr);
}

TEST_F(directFixture, ViewerRefusals) {
  auto [id, token] = createRoom();
  {  // no owner and not resumable
    auto c = dial("/test/direct-viewer?room=" + id);
    ASSERT_TRUE(c);
    auto m = c->next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Message, "主播尚未连接，请稍后再试");
    EXPECT_FALSE(c->next());  // its only message
  }
  auto o = owner(id, token, false);
  o.expect("ready");

  std::vector<std::string> lines;
  for (int i = 0; i < 129; i++) {
    lines.push_back(encodeSignal(candidate("candidate:" + std::to_string(i) + " 1 tcp 1 10.0.0.1 9 typ host")));
  }
  std::vector<std::string> flood(133, encodeSignal(msg("bandwidth")));
  struct tc {
    std::string name;
    std::vector<std::string> send;
    std::string error;
  };
  auto enc = [](const signalMessage& m) { return encodeSignal(m); };
  for (const auto& c : std::vector<tc>{
           {"empty offer", {enc(msg("offer"))}, "直连协商无效"},
           {"data channel", {enc(withSDP(msg("offer"), offerSDP + "m=application 9 UDP/DTLS/SCTP\r\n"))}, "直连协商无效"},
           {"three sections", {enc(withSDP(msg("offer"), offerSDP + "m=video 9 UDP/TLS/RTP/SAVPF 97\r\n"))}, "直连协商无效"},
           {"second offer", {enc(withSDP(msg("offer"), offerSDP)), enc(withSDP(msg("offer"), offerSDP))}, "直连协商无效"},
           {"unknown type", {enc(msg("publish"))}, "直连信令无效"},
           {"not JSON", {"{"}, "直连信令无效"},
           {"129 candidates", lines, "直连候选过多"},
           {"133 messages in 5 s", flood, "直连信令太频繁"},
       }) {
    auto [v, ready] = viewer(id);
    for (const auto& text : c.send) v.sendRaw(text);
    auto last = v.finalMessage();
    EXPECT_EQ(last.Type, "error") << c.name;
    EXPECT_EQ(last.Message, c.error) << c.name;
    EXPECT_TRUE(eventually([&] { return info(id).Viewers == 0; })) << c.name;
  }

  // The eleventh viewer.
  std::vector<wsClient> ten;
  for (int i = 0; i < 10; i++) ten.push_back(viewer(id).first);
  auto eleventh = dial("/test/direct-viewer?room=" + id);
  ASSERT_TRUE(eleventh);
  auto m = eleventh->next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Message, "这个直播间已有 10 位观众");
  EXPECT_EQ(info(id).Viewers, 10);
}

TEST_F(directFixture, OwnerMessageRules) {
  struct tc {
    std::string name;
    std::vector<std::string> send;
    std::string error;
  };
  std::vector<std::string> flood(1343, encodeSignal(candidate("candidate:1 1 tcp 1 10.0.0.1 9 typ host", "nobody")));
  for (const auto& c : std::vector<tc>{
           {"unknown type", {encodeSignal(msg("offer"))}, "直连信令无效"},
           {"1343 messages in 5 s", flood, "直连信令太频繁"},
       }) {
    auto [id, token] = createRoom();
    auto o = owner(id, token, false);
    o.expect("ready");
    for (const auto& text : c.send) o.sendRaw(text);
    auto last = o.finalMessage();
    EXPECT_EQ(last.Message, c.error) << c.name;
    // A non-resumable owner takes its room with it.
    EXPECT_TRUE(eventually([&] { return roomOf(id) == nullptr; })) << c.name;
  }

  // More than 128 owner candidates for one viewer close that viewer.
  auto [id, token] = createRoom();
  auto o = owner(id, token, false);
  o.expect("ready");
  auto [v, ready] = viewer(id);
  auto peer = o.expect("peer-joined").PeerID;
  for (int i = 0; i < 129; i++) o.send(candidate("candidate:" + std::to_string(i) + " 1 tcp 1 192.0.2.1 7000 typ host", peer));
  EXPECT_EQ(v.finalMessage().Message, "直连候选过多");
  EXPECT_EQ(o.expect("peer-left").PeerID, peer);

  // "live" starts the room; "tcp-preflight" is stored; both reach the room's parties.
  auto live = msg("live");
  live.Mode = "native";
  o.send(live);
  auto pre = msg("tcp-preflight");
  pre.TCPPreflight = tcpPreflight{};
  pre.TCPPreflight->IPv4.State = "ok";
  o.send(pre);
  EXPECT_TRUE(eventually([&] { return info(id).TCPPreflight.has_value(); }));
  auto i = info(id);
  EXPECT_NE(i.StartedAt, "");
  EXPECT_TRUE(i.RateControl);
  EXPECT_EQ(i.TCPPreflight->IPv4.State, "ok");
}

TEST_F(directFixture, BandwidthReports) {
  auto [id, token] = createRoom();
  auto o = owner(id, token, false);
  o.expect("ready");
  auto [v, ready] = viewer(id);
  auto peer = o.expect("peer-joined").PeerID;
  auto bw = [](int64_t b) {
    auto m = msg("bandwidth");
    m.Bitrate = b;
    return m;
  };
  auto marker = [&](int n) {
    v.send(candidate("candidate:" + std::to_string(n) + " 1 tcp 1 10.0.0.1 9 typ host"));
    EXPECT_EQ(o.expect("candidate").Candidate->Candidate, "candidate:" + std::to_string(n) + " 1 tcp 1 10.0.0.1 9 typ host");
  };

  v.send(bw(500000));  // the owner did not announce rate control
  marker(1);
  auto live = msg("live");
  live.Mode = "native";
  o.send(live);
  EXPECT_TRUE(eventually([&] { return info(id).RateControl; }));
  v.send(bw(200000));      // below the floor
  v.send(bw(12'000'001));  // above the ceiling
  v.send(bw(500000));      // passes
  v.send(bw(600000));      // within a second of the last one passed on
  auto got = o.expect("bandwidth");
  EXPECT_EQ(got.PeerID, peer);
  EXPECT_EQ(got.Bitrate, 500000);
  marker(2);
  std::this_thread::sleep_for(1100ms);
  v.send(bw(12'000'000));
  EXPECT_EQ(o.expect("bandwidth").Bitrate, 12'000'000);
}

TEST_F(directFixture, OwnerResumeReplaysNegotiation) {
  auto [id, token] = createRoom();
  auto o = owner(id, token, true);
  EXPECT_EQ(o.expect("ready").Mode, "resume-v1");

  // A: offered and sent a candidate, never answered. B: answered, no media yet. C: media flows.
  auto [a, ra] = viewer(id, true);
  auto pa = o.expect("peer-joined").PeerID;
  auto [b, rb] = viewer(id, true);
  auto pb = o.expect("peer-joined").PeerID;
  auto [c, rc] = viewer(id, true);
  auto pc = o.expect("peer-joined").PeerID;
  a.send(withSDP(msg("offer"), offerSDP));
  a.send(candidate("candidate:1 1 tcp 1 10.0.0.1 9 typ host"));
  b.send(withSDP(msg("offer"), offerSDP));
  c.send(withSDP(msg("offer"), offerSDP));
  // Different viewers' messages may interleave; each viewer's stay in order.
  std::multiset<std::string> relayed;
  while (relayed.size() < 4) {
    auto m = o.next();
    ASSERT_TRUE(m);
    if (m->Type != "room") relayed.insert(m->Type);
  }
  EXPECT_EQ(relayed, (std::multiset<std::string>{"candidate", "offer", "offer", "offer"}));
  o.send(withSDP(msg("answer", pb), "v=0 b"));
  o.send(withSDP(msg("answer", pc), "v=0 c"));
  b.expect("answer");
  c.expect("answer");
  c.send(msg("media-ready"));
  auto rm = roomOf(id);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(srv->mu);
    auto& v = rm->directPeers[pc];
    return v->mediaReady.load() && v->pendingSignal.empty();
  }));

  o.close();
  EXPECT_TRUE(eventually([&] { return info(id).OwnerRecovering; }));
  uint64_t departedEpoch = roomOf(id)->ownerEpoch;
  // A viewer may still join a resumable room while the owner is away; its offer waits.
  auto [d, rd] = viewer(id, true);
  d.send(withSDP(msg("offer"), offerSDP));
  std::string pd;
  auto pendingOfD = [&] {
    std::lock_guard g(srv->mu);
    for (auto& [p, s] : rm->directPeers) {
      if (p != pa && p != pb && p != pc) {
        pd = p;
        return s->pendingSignal.size();
      }
    }
    return size_t(0);
  };
  EXPECT_TRUE(eventually([&] { return pendingOfD() == 1; }));

  auto o2 = owner(id, token, false);  // resumable stays set without "resume"
  auto ready = o2.expect("ready");
  EXPECT_EQ(ready.Mode, "resume-v1");
  std::vector<std::string> peers = {pa, pb, pc, pd};
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(ready.Peers, peers);

  // Per viewer, in peer order: A and D renegotiate from their stored signals, B needs candidates.
  std::vector<std::string> got;
  for (int i = 0; i < 6; i++) {
    auto m = o2.next();
    ASSERT_TRUE(m);
    if (m->Type == "room") {
      i--;
      continue;
    }
    got.push_back(m->Type + " " + (m->PeerID == pa ? "A" : m->PeerID == pb ? "B" : m->PeerID == pc ? "C" : "D"));
  }
  std::vector<std::string> want;
  for (const auto& p : peers) {
    if (p == pa) want.insert(want.end(), {"peer-joined A", "offer A", "candidate A"});
    if (p == pb) want.push_back("candidates-needed B");
    if (p == pd) want.insert(want.end(), {"peer-joined D", "offer D"});
  }
  EXPECT_EQ(got, want);

  // The grace timer of the departure cannot remove the room once the owner is back.
  srv->removeRoom(roomOf(id), nullptr, std::nullopt, departedEpoch);
  EXPECT_NE(roomOf(id), nullptr);
  EXPECT_FALSE(info(id).OwnerRecovering);
  // The negotiation continues with the new owner.
  o2.send(withSDP(msg("answer", pa), "v=0 a"));
  EXPECT_EQ(a.expect("answer").SDP, "v=0 a");
}

TEST_F(directFixture, ReplayStallClosesOwner) {
  auto [id, token] = createRoom();
  auto rm = roomOf(id);
  auto ws = std::make_shared<fakeWebSocket>();
  auto o = std::make_shared<session>(srv, rm, "owner", ownerQueueSize);
  o->ws = ws;
  o->owner = true;
  for (size_t i = 0; i < ownerQueueSize; i++) ASSERT_TRUE(o->out.tryPut(outbound{msg("room"), std::nullopt}));
  auto start = std::chrono::steady_clock::now();
  runBlocking(replayOwner(srv, o, {msg("peer-joined", "p")}));
  EXPECT_TRUE(o->isClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);

  // With room the replay queues in order and the owner stays.
  auto o2 = std::make_shared<session>(srv, rm, "owner", ownerQueueSize);
  o2->ws = ws;
  runBlocking(replayOwner(srv, o2, {msg("peer-joined", "p"), msg("offer", "p")}));
  EXPECT_FALSE(o2->isClosed());
  auto items = o2->out.takeAll();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].value.Type, "offer");
}

TEST_F(directFixture, RelayRequestsAndFailures) {
  auto [id, token] = createRoom();
  auto rm = roomOf(id);
  auto o = owner(id, token, false);
  o.expect("ready");

  // Relayed viewers as "/ws" keeps them: not direct, bound to a connection.
  auto relayed = [&](std::string peerID) {
    auto ws = std::make_shared<fakeWebSocket>();
    auto v = std::make_shared<session>(srv, rm, "viewer", sessionQueueSize);
    v->peerID = std::move(peerID);
    v->resumeToken = "token-" + v->peerID;
    {
      std::lock_guard g(srv->mu);
      rm->viewers.insert(v);
    }
    EXPECT_TRUE(bindViewerControl(*srv, v, ws, false));
    return std::pair{v, ws};
  };
  auto lastError = [](fakeWebSocket& ws) {
    auto all = ws.messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      auto m = decodeSignal(*it);
      if (m && m->Type == "error") return m->Message;
    }
    return std::string();
  };

  auto [v1, ws1] = relayed("relay-1");
  auto [d, dready] = viewer(id);
  auto dpeer = o.expect("peer-joined").PeerID;
  srv->requestRelay(rm);
  o.expect("relay-needed");
  srv->requestRelay(rm);  // still outstanding: not asked again

  // The owner gives up on relaying: every relayed viewer is closed with its text, the
  // direct viewer stays, and the next request is sent again.
  auto err = msg("error");
  err.Message = "备用线路启动失败";
  o.send(err);
  EXPECT_TRUE(eventually([&] { return v1->isClosed(); }));
  EXPECT_EQ(lastError(*ws1), "备用线路启动失败");
  EXPECT_EQ(info(id).DirectViewers, 1);
  auto [v2, ws2] = relayed("relay-2");
  srv->requestRelay(rm);
  o.expect("relay-needed");
  o.send(msg("error"));
  EXPECT_TRUE(eventually([&] { return v2->isClosed(); }));
  EXPECT_EQ(lastError(*ws2), "备用线路连接失败，请重试");

  // "relay-restarting" closes only the WHIP publisher it names.
  auto pub = std::make_shared<session>(srv, rm, "publisher", sessionQueueSize);
  pub->iceUfrag = "ufrag-1";
  {
    std::lock_guard g(srv->mu);
    rm->publisher = pub;
  }
  auto restart = msg("relay-restarting");
  restart.Mode = "ufrag-other";
  o.send(restart);
  restart.Mode = "";
  o.send(restart);
  // The owner's messages are handled in order: once this one reached the viewer, the
  // two above were handled.
  o.send(candidate("candidate:5 1 tcp 1 192.0.2.1 7000 typ host", dpeer));
  d.expect("candidate");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pub->isClosed());
  restart.Mode = "ufrag-1";
  o.send(restart);
  EXPECT_TRUE(eventually([&] { return pub->isClosed(); }));
  EXPECT_NE(roomOf(id), nullptr);  // a direct room with its owner keeps going without its publisher
}

TEST_F(directFixture, UnansweredViewerTimesOut) {
  auto [id, token] = createRoom();
  auto o = owner(id, token, false);
  o.expect("ready");
  auto [answered, r1] = viewer(id);
  auto p1 = o.expect("peer-joined").PeerID;
  auto [waiting, r2] = viewer(id);
  auto p2 = o.expect("peer-joined").PeerID;
  o.send(withSDP(msg("answer", p1), "v=0 answer"));
  answered.expect("answer");

  auto start = std::chrono::steady_clock::now();
  auto last = waiting.finalMessage(25s);
  EXPECT_EQ(last.Message, "直连协商超时");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 19s);
  EXPECT_EQ(o.expect("peer-left").PeerID, p2);
  // The answered viewer stays.
  answered.send(candidate("candidate:1 1 tcp 1 10.0.0.1 9 typ host"));
  EXPECT_EQ(o.expect("candidate").PeerID, p1);
}
