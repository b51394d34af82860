// Direct viewer peers: a viewer of our own stack dials the helper's direct port over
// ICE-TCP on loopback and receives the test pattern; offers, early candidates and
// removals follow the session's rules.

#include <gtest/gtest.h>

#include <thread>

#include "publisher/peer_test_support.h"
#include "tcp/tcp_mapping.h"

namespace tarno {
namespace {

using testing::eventually;
using testing::sentMessages;
using testing::testSession;
using testing::testViewer;
using namespace std::chrono_literals;

class directPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = newDesktopHelper(appCtx, "http://127.0.0.1:9");
    ASSERT_TRUE(made) << made.error().text();
    h = *made;
    h->preflightOptions = testing::offlineTCPPreflight();
    auto t = testPatternSource::start(appCtx);
    ASSERT_TRUE(t);
    tp = *t;
    ASSERT_TRUE(eventually([&] { return tp->source().Ready.fired(); }));
    s = testSession(h, tp);
    sent = std::make_unique<sentMessages>(s);
  }
  void TearDown() override {
    if (s) {
      s->ctx.cancel();
      std::vector<std::string> ids;
      {
        std::lock_guard g(s->mu);
        for (auto& [id, p] : s->peers) ids.push_back(id);
      }
      for (auto& id : ids) s->removePeer(id);
    }
    if (tp) tp->stop();
    if (h) h->close();
    appCtx.cancel();
  }

  result<> offer(const std::string& peerID, const std::string& sdp) { return runBlocking(s->offer(peerID, sdp)); }

  std::shared_ptr<desktopPeer> peer(const std::string& id) {
    std::lock_guard g(s->mu);
    auto it = s->peers.find(id);
    return it == s->peers.end() ? nullptr : it->second;
  }
  size_t peerCount() {
    std::lock_guard g(s->mu);
    return s->peers.size();
  }

  context appCtx;
  std::shared_ptr<desktopHelper> h;
  std::shared_ptr<testPatternSource> tp;
  std::shared_ptr<desktopSession> s;
  std::unique_ptr<sentMessages> sent;
};

TEST_F(directPeers, ViewerReceivesMediaFromTheDirectPortAndAsksForKeyFrames) {
  std::atomic<int> feedback{0}, built{0};
  s->onFeedback = [&](const std::shared_ptr<rtc::peerConnection>&, const std::vector<rtc::rtcp::packet>&) { feedback++; };
  s->onPeer = [&](const std::shared_ptr<rtc::peerConnection>&) { built++; };

  auto v = testViewer::make();
  ASSERT_TRUE(v);
  auto sdp = v->offer();
  auto r = offer("v1", sdp);
  ASSERT_TRUE(r) << r.error().text();
  auto answer = sent->waitFor("answer", "v1");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(v->answer(*answer));
  for (auto& c : sent->ofType("candidate", "v1")) v->candidate(c);

  ASSERT_TRUE(eventually([&] { return v->connected.fired(); }, 15s))
      << "viewer " << rtc::toString(v->pc->connectionState()) << ", publisher "
      << rtc::toString(peer("v1")->pc->connectionState()) << ", viewer pair " << !!v->pc->selectedCandidatePair()
      << ", publisher pair " << !!peer("v1")->pc->selectedCandidatePair();
  ASSERT_TRUE(eventually([&] { return v->videoPackets > 20 && v->audioPackets > 10; }, 10s))
      << v->videoPackets << " video, " << v->audioPackets << " audio packets";
  // The media came straight from the broadcaster's own direct-TCP port.
  auto pair = v->pc->selectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.port, h->tcpPort);
  EXPECT_EQ(pair->remote.proto, rtc::ice::transportProto::tcp);
  EXPECT_EQ(built, 1);

  // The answer carries exactly one video codec, the source's.
  auto parsed = rtc::sdp::parse(answer->SDP);
  ASSERT_TRUE(parsed);
  for (auto& m : parsed->media) {
    if (m.media == "video") {
      EXPECT_EQ(m.formats.size(), 1u) << answer->SDP;
    }
  }

  // A repeated offer gets the same answer again, from the same connection.
  auto first = peer("v1")->pc;
  ASSERT_TRUE(offer("v1", sdp));
  auto again = sent->waitFor("answer", "v1", 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SDP, answer->SDP);
  EXPECT_EQ(peer("v1")->pc, first);
  EXPECT_EQ(built, 1);
  // Any other offer for a peer with a connection is refused.
  auto other = offer("v1", sdp + "a=x-other:1\r\n");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), peerDuplicateOfferText);

  // Receiver reports reach the rate controller; a picture loss indication becomes a
  // key frame request to the source.
  EXPECT_TRUE(eventually([&] { return feedback > 0; }, 10s));
  auto before = tp->keyFrameRequests();
  ASSERT_TRUE(v->sendPLI());
  EXPECT_TRUE(eventually([&] { return tp->keyFrameRequests() > before; }));

  // Leaving closes the connection.
  s->removePeer("v1");
  EXPECT_EQ(peer("v1"), nullptr);
  EXPECT_EQ(first->connectionState(), rtc::peerConnectionState::closed);
}

TEST_F(directPeers, RefusesBadOffersAndAnEleventhViewer) {
  for (auto& [id, sdp] : std::vector<std::pair<std::string, std::string>>{
           {"", "v=0"}, {std::string(129, 'p'), "v=0"}, {"v1", std::string(65537, 'x')}}) {
    auto r = offer(id, sdp);
    ASSERT_FALSE(r) << id.size();
    EXPECT_EQ(r.error().text(), peerInvalidOfferText);
  }
  EXPECT_EQ(peerCount(), 0u);

  for (int i = 0; i < 10; i++) s->candidate("p" + std::to_string(i), iceCandidateInit{"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active", "0", 0, {}});
  ASSERT_EQ(peerCount(), 10u);
  auto r = offer("p10", "v=0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), peerDuplicateOfferText);
  s->candidate("p11", iceCandidateInit{"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active", "0", 0, {}});
  EXPECT_EQ(peerCount(), 10u);
  EXPECT_TRUE(sent->ofType("answer").empty());
}

TEST_F(directPeers, EarlyCandidatesAreBufferedUpTo128AndAppliedInOrder) {
  auto cand = [](int i) {
    return iceCandidateInit{"candidate:" + std::to_string(i) + " 1 tcp 1 127.0.0.1 9 typ host tcptype active", "0", 0, {}};
  };
  for (int i = 0; i < 129; i++) s->candidate("v1", cand(i));
  auto p = peer("v1");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->candidates.size(), desktopMaxEarlyCandidates);
  EXPECT_EQ(p->candidates.front().candidate, cand(0).Candidate);
  EXPECT_EQ(p->candidates.back().candidate, cand(127).Candidate);

  // Applied right after the viewer's offer, oldest first: the first bad one fails the offer.
  s->removePeer("v1");
  s->candidate("v2", cand(1));
  s->candidate("v2", iceCandidateInit{"candidate:garbage", "0", 0, {}});
  s->candidate("v2", iceCandidateInit{cand(2).Candidate, "0", 0, std::string("another-generation")});
  auto v = testViewer::make();
  auto r = offer("v2", v->offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), rtc::ice::candidate::parse("candidate:garbage").error().text());
  ASSERT_TRUE(peer("v2"));
  EXPECT_TRUE(peer("v2")->ready);
  EXPECT_TRUE(peer("v2")->candidates.empty());

  // Once ready, candidates go straight to the connection.
  auto w = testViewer::make();
  s->candidate("v3", cand(1));
  ASSERT_TRUE(offer("v3", w->offer()));
  s->candidate("v3", cand(2));
  EXPECT_TRUE(peer("v3")->candidates.empty());
}

TEST_F(directPeers, ViewerLeavingWhileItsConnectionIsBuiltGetsNoAnswer) {
  // A source whose video has not started yet.
  relaySource pending = tp->source();
  pending.Ready = event();
  s->source = pending;
  s->sourceProvider = [&] { return std::pair{pending, true}; };
  std::shared_ptr<rtc::peerConnection> builtPC;
  s->onPeer = [&](const std::shared_ptr<rtc::peerConnection>& pc) { builtPC = pc; };

  auto v = testViewer::make();
  auto sdp = v->offer();
  std::optional<result<>> r;
  std::thread t([&] { r = offer("v1", sdp); });
  ASSERT_TRUE(eventually([&] { return peer("v1") != nullptr; }));
  s->removePeer("v1");
  pending.Ready.fire();
  t.join();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(), peerLeftText);
  ASSERT_TRUE(builtPC);
  EXPECT_EQ(builtPC->connectionState(), rtc::peerConnectionState::closed);
  EXPECT_TRUE(sent->ofType("answer").empty());
  EXPECT_EQ(peer("v1"), nullptr);
}

TEST_F(directPeers, SenderWaitsForVideo) {
  s->videoWait = 50ms;
  struct row {
    const char* name;
    std::function<void(relaySource&, bool& exists)> setup;
    std::string sourceName;
    std::string want;
  } rows[] = {
      {"no video in time", [](relaySource& r, bool&) { r.Ready = event(); }, "", peerNoVideoText},
      {"source ended", [](relaySource& r, bool&) { r.Ready = event(); r.Done.fire(); }, "", "OBS 已停止"},
      {"named source ended", [](relaySource& r, bool&) { r.Ready = event(); r.Done.fire(); }, "NVENC", "NVENC 已停止"},
      {"source gone", [](relaySource&, bool& exists) { exists = false; }, "", "OBS 已停止"},
      {"no video track", [](relaySource& r, bool&) { r.Video.reset(); }, "", peerVideoNotReadyText},
  };
  for (auto& row : rows) {
    relaySource src = tp->source();
    src.Done = event();
    bool exists = true;
    row.setup(src, exists);
    s->source = src;
    s->sourceProvider = [&] { return std::pair{src, exists}; };
    s->sourceName = row.sourceName;
    auto r = runBlocking(s->newSender());
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().text(), row.want) << row.name;
  }
  s->sourceProvider = nullptr;
  // The session ending ends the wait.
  relaySource idle = tp->source();
  idle.Ready = event();
  s->source = idle;
  s->videoWait = 60s;
  s->ctx.cancel();
  auto r = runBlocking(s->newSender());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), canceledError().text());
}

TEST_F(directPeers, ResendsLocalCandidatesFromTheAnswer) {
  auto v = testViewer::make();
  ASSERT_TRUE(offer("v1", v->offer()));
  auto answer = sent->waitFor("answer", "v1");
  ASSERT_TRUE(answer);
  size_t lines = 0;
  for (size_t at = answer->SDP.find("a=candidate:"); at != std::string::npos; at = answer->SDP.find("a=candidate:", at + 1))
    lines++;
  // The trickled copies of those candidates come from the stack's own task: let them
  // all arrive first, so that only the resent ones are counted below.
  ASSERT_TRUE(sent->waitFor("candidate", "v1", lines));
  auto before = sent->ofType("candidate", "v1").size();
  s->sendPeerCandidates("v1");
  auto after = sent->ofType("candidate", "v1");
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(after.size() - before, lines);
  auto& c = after.back();
  ASSERT_TRUE(c.Candidate);
  EXPECT_TRUE(c.Candidate->Candidate.starts_with("candidate:"));
  EXPECT_EQ(c.Candidate->SDPMid, "0");
  EXPECT_EQ(c.Candidate->SDPMLineIndex, 0);
  EXPECT_FALSE(c.Candidate->UsernameFragment);
  // Unknown peers and placeholders have nothing to resend.
  s->sendPeerCandidates("nobody");
  s->candidate("v2", iceCandidateInit{"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active", "0", 0, {}});
  s->sendPeerCandidates("v2");
  EXPECT_EQ(sent->ofType("candidate").size(), after.size());
}

// The offer with the named media section taken out (and out of the bundle group).
std::string withoutSection(const std::string& sdp, const std::string& kind) {
  std::string out, mid, section;
  bool dropping = false;
  for (size_t at = 0; at < sdp.size();) {
    auto end = sdp.find("\r\n", at);
    std::string line = sdp.substr(at, end - at);
    at = end == std::string::npos ? sdp.size() : end + 2;
    if (line.starts_with("m=")) dropping = line.starts_with("m=" + kind + " ");
    if (dropping && line.starts_with("a=mid:")) mid = line.substr(6);
    if (!dropping) out += line + "\r\n";
  }
  auto group = out.find("a=group:BUNDLE");
  if (group != std::string::npos && !mid.empty()) {
    auto eol = out.find("\r\n", group);
    std::string g = out.substr(group, eol - group) + " ";
    auto pos = g.find(" " + mid + " ");
    if (pos != std::string::npos) g.erase(pos, mid.size() + 1);
    while (g.ends_with(" ")) g.pop_back();
    out.replace(group, eol - group, g);
  }
  return out;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Whatever the cloud or another viewer sends, through the owner link's dispatch: the
// offending viewer gets the refusal (or nothing), and the viewer that plays keeps
// its connection and keeps receiving.
TEST_F(directPeers, BadInputLeavesThePlayingViewerAlone) {
  auto v = testViewer::make();
  ASSERT_TRUE(v);
  ASSERT_TRUE(offer("v1", v->offer()));
  auto answer = sent->waitFor("answer", "v1");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(v->answer(*answer));
  for (auto& c : sent->ofType("candidate", "v1")) v->candidate(c);
  ASSERT_TRUE(eventually([&] { return v->connected.fired() && v->videoPackets > 10; }, 15s));
  auto playing = peer("v1")->pc;

  auto dispatch = [&](signalMessage m) { return runBlocking(s->dispatch(std::move(m))); };
  auto offerMsg = [](const std::string& id, const std::string& sdp) {
    signalMessage m;
    m.Type = "offer";
    m.PeerID = id;
    m.SDP = sdp;
    return m;
  };
  auto candMsg = [](const std::string& id, const std::string& line) {
    signalMessage m;
    m.Type = "candidate";
    m.PeerID = id;
    m.Candidate = iceCandidateInit{line, "0", 0, {}};
    return m;
  };
  const std::string good = testViewer::make()->offer();
  ASSERT_NE(good.find("H264/90000"), std::string::npos) << good;
  const std::string refused = "无法建立直连，正在尝试备用线路";

  // Offers that cannot be served directly: the viewer is told to use the relay and
  // its half-made connection is gone.
  struct offerRow {
    const char* name;
    std::string id;
    std::string sdp;
  } offers[] = {
      {"no H.264 offered", "vp8", replaceAll(good, "H264/90000", "VP8/90000")},
      {"only an H.264 profile the source does not send", "high",
       replaceAll(replaceAll(good, "profile-level-id=42e01f", "profile-level-id=640c1f"), "profile-level-id=42001f",
                  "profile-level-id=640c1f")},
      {"no video section", "audio-only", withoutSection(good, "video")},
      {"neither audio nor video", "data", withoutSection(withoutSection(good, "video"), "audio") +
                                              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                                              "a=mid:2\r\na=sctp-port:5000\r\n"},
      {"not a session description", "garbage", "hello"},
      {"oversized", "big", good + std::string(peerMaxOfferBytes, 'a')},
      {"identifier too long", std::string(peerMaxIDBytes + 1, 'p'), good},
  };
  for (auto& r : offers) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(dispatch(offerMsg(r.id, r.sdp)));
    auto errors = sent->ofType("error", r.id);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Message, refused);
    EXPECT_TRUE(sent->ofType("answer", r.id).empty());
    EXPECT_EQ(peer(r.id), nullptr);
    auto before = v->videoPackets.load();
    EXPECT_TRUE(eventually([&] { return v->videoPackets > before + 5; }, 5s));
  }

  // Candidate floods: for the playing viewer (bad and good lines alike, after its
  // offer), for one that has not offered yet (kept up to 128), and under new
  // identifiers (at most 10 viewers in all).
  for (int i = 0; i < 2000; i++) {
    ASSERT_TRUE(dispatch(candMsg("v1", i % 2 ? "candidate:garbage " + std::to_string(i)
                                             : "candidate:" + std::to_string(i) + " 1 tcp 1 127.0.0." +
                                                   std::to_string(i % 250 + 2) + " 9 typ host tcptype active")));
  }
  for (int i = 0; i < 2000; i++) ASSERT_TRUE(dispatch(candMsg("early", "candidate:" + std::to_string(i) + " 1 tcp 1 127.0.0.1 9 typ host tcptype active")));
  ASSERT_TRUE(peer("early"));
  EXPECT_EQ(peer("early")->candidates.size(), desktopMaxEarlyCandidates);
  for (int i = 0; i < 50; i++) {
    signalMessage joined;
    joined.Type = "peer-joined";
    joined.PeerID = "crowd" + std::to_string(i);
    ASSERT_TRUE(dispatch(joined));
    ASSERT_TRUE(dispatch(candMsg("other" + std::to_string(i), "candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active")));
  }
  EXPECT_EQ(peerCount(), desktopMaxPeers);

  // Messages with members missing or meant for someone else change nothing.
  signalMessage bare;
  bare.Type = "candidate";
  bare.PeerID = "v1";
  ASSERT_TRUE(dispatch(bare));
  for (auto type : {"answer", "ready", "live", "no-such-type", ""}) {
    signalMessage m;
    m.Type = type;
    m.PeerID = "v1";
    m.SDP = "v=0";
    ASSERT_TRUE(dispatch(m)) << type;
  }
  signalMessage left;
  left.Type = "peer-left";
  left.PeerID = "nobody";
  ASSERT_TRUE(dispatch(left));

  EXPECT_EQ(peer("v1")->pc, playing);
  EXPECT_EQ(playing->connectionState(), rtc::peerConnectionState::connected);
  EXPECT_TRUE(sent->ofType("error", "v1").empty());
  auto before = v->videoPackets.load();
  EXPECT_TRUE(eventually([&] { return v->videoPackets > before + 20; }, 5s));
}

// A public endpoint found during the broadcast reaches the viewers already connected:
// one copy per passive IPv4 host candidate on the direct port in their local
// description, addressed to each viewer with the candidate's media ID and line.
TEST_F(directPeers, PublicEndpointReachesConnectedViewers) {
  auto m = std::make_shared<tcpPortMapping>();
  m->PublicIP = "203.0.114.7";
  m->PublicPort = 61000;
  m->lease = std::make_shared<tcpMappingLease>();
  {
    std::lock_guard g(s->mu);
    s->tcpMapping = m;
  }
  s->refreshMappedTCPCandidates();  // nobody connected: nothing to send
  EXPECT_TRUE(sent->ofType("candidate").empty());
  {
    std::lock_guard g(s->mu);
    s->tcpMapping = nullptr;
  }

  auto v = testViewer::make();
  ASSERT_TRUE(v);
  ASSERT_TRUE(offer("v1", v->offer()));
  ASSERT_TRUE(sent->waitFor("answer", "v1"));
  // Placeholders (a candidate before any offer) have no connection and get nothing.
  s->candidate("v2", iceCandidateInit{"candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active", "0", 0, {}});
  // Local candidates trickle out until gathering completes (many interfaces make many
  // of them); the mapping must not appear while they do, so wait for the last.
  auto pc = peer("v1")->pc;
  ASSERT_TRUE(eventually([&] { return pc->gatheringComplete().fired(); }, 5s));
  auto local = pc->localDescription();
  ASSERT_TRUE(local);
  size_t onPort = 0;
  const std::string port = " " + std::to_string(h->tcpPort) + " typ host tcptype passive";
  for (size_t at = 0; (at = local->sdp.find("a=candidate:", at)) != std::string::npos; ++at) {
    auto line = local->sdp.substr(at, local->sdp.find("\r\n", at) - at);
    if (line.find(port) != std::string::npos && line.find(':', 12) == std::string::npos) onPort++;
  }
  ASSERT_GE(onPort, 1u) << local->sdp;
  auto mapped = [&] {
    std::vector<signalMessage> out;
    for (auto& c : sent->ofType("candidate"))
      if (c.Candidate && c.Candidate->Candidate.find(" 203.0.114.7 ") != std::string::npos) out.push_back(c);
    return out;
  };
  EXPECT_TRUE(mapped().empty());

  {
    std::lock_guard g(s->mu);
    s->tcpMapping = m;
  }
  s->refreshMappedTCPCandidates();
  auto all = mapped();
  ASSERT_EQ(all.size(), onPort);
  for (auto& msg : all) {
    EXPECT_EQ(msg.PeerID, "v1");
    auto& c = *msg.Candidate;
    EXPECT_NE(c.Candidate.find("m 1 tcp "), std::string::npos) << c.Candidate;
    EXPECT_NE(c.Candidate.find(" 203.0.114.7 61000 typ host tcptype passive"), std::string::npos) << c.Candidate;
    EXPECT_EQ(c.SDPMid, "0");
    EXPECT_EQ(c.SDPMLineIndex, 0);
  }
  // A lease that stops renewing takes the copies away again.
  m->lease->lastErr = error("UPnP 返回错误 501");
  s->refreshMappedTCPCandidates();
  EXPECT_EQ(mapped().size(), onPort);
}

TEST_F(directPeers, SourceWatcherAnnouncesOnceAndFinishesWithTheSource) {
  {
    std::lock_guard g(h->mu);
    h->current = s;
  }
  s->rateControlled = true;
  spawn(s->ctx, s->watchSource());
  auto live = sent->waitFor("live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Mode, "native");
  EXPECT_TRUE(eventually([&] { return h->snapshotStatus().State == "live"; }));
  EXPECT_EQ(h->snapshotStatus().Message, "OBS / LIVE");

  tp->stop();
  EXPECT_TRUE(eventually([&] { return h->snapshotStatus().State == "ended"; }));
  EXPECT_EQ(h->snapshotStatus().Message, "OBS 已停止");
  EXPECT_TRUE(s->ctx.isDone());
  EXPECT_EQ(sent->ofType("live").size(), 1u);
}

TEST_F(directPeers, SourceErrorFinishesWithItsText) {
  {
    std::lock_guard g(h->mu);
    h->current = s;
  }
  s->sourceError = [] { return std::optional<error>(error("编码器已停止工作")); };
  spawn(s->ctx, s->watchSource());
  tp->stop();
  EXPECT_TRUE(eventually([&] { return h->snapshotStatus().State == "error"; }));
  EXPECT_EQ(h->snapshotStatus().Message, "编码器已停止工作");
}

}  // namespace
}  // namespace tarno
