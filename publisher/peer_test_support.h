#pragma once
// Test helpers of the publisher's peer and relay tests: a helper with its real direct
// port, a session built field by field (no cloud needed), the x264/Opus test pattern as
// its source, and a viewer of our own stack that dials the direct port over ICE-TCP.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "e2e/test_pattern.h"
#include "publisher/desktop.h"
#include "publisher/preflight_test_support.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/rtcp/rtcp.h"
#include "server/media_api.h"
#include "server/test_support.h"

namespace tarno::testing {

// A session of h with the test pattern as its media source, an owner link that only
// queues (what the session sends stays in `out`), and no cloud room.
inline std::shared_ptr<desktopSession> testSession(const std::shared_ptr<desktopHelper>& h,
                                                   const std::shared_ptr<testPatternSource>& tp) {
  auto s = std::make_shared<desktopSession>();
  s->h = h;
  s->ctx = h->ctx.child();
  s->ws = std::make_shared<fakeWebSocket>();
  if (tp) {
    s->source = tp->source();
    std::weak_ptr<testPatternSource> weak = tp;
    s->sourceProvider = [weak]() -> std::pair<relaySource, bool> {
      if (auto t = weak.lock()) return t->current();
      return {relaySource{}, false};
    };
  }
  return s;
}

// Collects what a session queued for the cloud.
class sentMessages {
 public:
  explicit sentMessages(std::shared_ptr<desktopSession> s) : s_(std::move(s)) {}
  // Everything queued so far (kept for later calls).
  const std::vector<signalMessage>& all() {
    while (auto m = s_->out.tryTake()) seen_.push_back(*m);
    return seen_;
  }
  std::vector<signalMessage> ofType(const std::string& type, const std::string& peerID = {}) {
    std::vector<signalMessage> out;
    for (auto& m : all())
      if (m.Type == type && (peerID.empty() || m.PeerID == peerID)) out.push_back(m);
    return out;
  }
  // Waits for the n-th message of the type (1-based).
  std::optional<signalMessage> waitFor(const std::string& type, const std::string& peerID = {}, size_t n = 1,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<signalMessage> got;
    eventually(
        [&] {
          auto list = ofType(type, peerID);
          if (list.size() >= n) got = list[n - 1];
          return got.has_value();
        },
        limit);
    return got;
  }

 private:
  std::shared_ptr<desktopSession> s_;
  std::vector<signalMessage> seen_;
};

// A browser stand-in: our stack, receive-only video and audio, TCP only from loopback,
// dialing the other side's passive candidates (as Chromium does with ICE-TCP).
struct testViewer {
  std::shared_ptr<rtc::api> api;
  std::shared_ptr<rtc::peerConnection> pc;
  std::atomic<int> videoPackets{0}, audioPackets{0};
  std::atomic<uint32_t> videoSSRC{0};
  event connected;

  static std::shared_ptr<testViewer> make() {
    auto v = std::make_shared<testViewer>();
    rtc::settingEngine se;
    se.setNetworkTypes({rtc::transport::networkType::tcp4});
    se.setIncludeLoopbackCandidate(true);
    se.setLoopbackOnly(true);
    se.ice.tcpActive = true;
    auto a = mediaAPIWithPolicy(false, {}, se);
    EXPECT_TRUE(a) << a.error().text();
    if (!a) return nullptr;
    v->api = *a;
    auto pc = v->api->newPeerConnection({});
    EXPECT_TRUE(pc);
    if (!pc) return nullptr;
    v->pc = *pc;
    for (auto k : {rtc::mediaKind::video, rtc::mediaKind::audio})
      EXPECT_TRUE(v->pc->addTransceiver(k, rtc::direction::recvonly));
    std::weak_ptr<testViewer> weak = v;
    v->pc->onConnectionStateChange([weak](rtc::peerConnectionState st) {
      if (auto v = weak.lock(); v && st == rtc::peerConnectionState::connected) v->connected.fire();
    });
    v->pc->onTrack([weak](std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<rtc::rtpReceiver>) {
      auto v = weak.lock();
      if (!v) return;
      if (t->kind() == rtc::mediaKind::video) v->videoSSRC = t->ssrc();
      spawn(context(), [](std::weak_ptr<testViewer> weak, std::shared_ptr<rtc::trackRemote> t) -> asio::awaitable<void> {
        for (;;) {
          auto p = co_await t->readRTP();
          if (!p) co_return;
          auto v = weak.lock();
          if (!v) co_return;
          (t->kind() == rtc::mediaKind::video ? v->videoPackets : v->audioPackets)++;
        }
      }(weak, t));
    });
    return v;
  }
  ~testViewer() {
    if (pc) pc->close();
  }

  std::string offer() {
    auto o = pc->createOffer();
    EXPECT_TRUE(o);
    if (!o) return {};
    EXPECT_TRUE(pc->setLocalDescription(*o));
    eventually([&] { return pc->gatheringComplete().fired(); });
    return pc->localDescription()->sdp;
  }
  result<> answer(const signalMessage& m) { return pc->setRemoteDescription({rtc::sdpType::answer, m.SDP}); }
  void candidate(const signalMessage& m) {
    if (m.Candidate)
      (void)pc->addICECandidate(
          {m.Candidate->Candidate, m.Candidate->SDPMid, m.Candidate->SDPMLineIndex, m.Candidate->UsernameFragment});
  }
  result<> sendPLI() {
    rtc::rtcp::packet p = rtc::rtcp::pictureLossIndication{1, videoSSRC.load()};
    return pc->writeRTCP(std::span(&p, 1));
  }
};

}  // namespace tarno::testing
