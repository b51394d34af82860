// Direct viewers of our own stack for a broadcast's share link: each joins the room
// over the cloud's "/ws" as a viewer, offers receive-only H.264 + Opus, and takes the
// broadcaster's answer and candidates; its media then comes over ICE-TCP straight from
// the broadcaster's direct port (as Chromium's would). They count what they receive
// and report "media-ready" like the viewer page. A load tool for
// bench/desktop_figures.mjs, which measures the broadcaster while they watch.
//
//   direct_viewers --link <share link> [--threads T]
//
// Commands on standard input, one per line; replies on standard output:
//   add K   → "added N" once all N viewers so far receive video, or "fail <why>"
//   stats   → "stats <video packets> <audio packets> <viewers without video>"
//   quit or the end of input: leave.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "net/websocket.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/track.h"
#include "server/media_api.h"
#include "server/signal.h"

using namespace tarno;
using namespace std::chrono_literals;

namespace {

constexpr auto joinTimeout = 30s;

struct viewer {
  std::shared_ptr<rtc::peerConnection> pc;
  std::shared_ptr<net::websocket> ws;
  std::atomic<uint64_t> video{0}, audio{0};
  std::atomic<bool> reported{false};
};

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> readTrack(std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<viewer> v) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto n = co_await t->read(buf);
    if (!n) co_return;
    (t->kind() == rtc::mediaKind::video ? v->video : v->audio).fetch_add(1, std::memory_order_relaxed);
  }
}

// Keeps reading the viewer's signaling: late candidates of the broadcaster.
asio::awaitable<void> readSignals(std::shared_ptr<viewer> v) {
  for (;;) {
    auto in = co_await v->ws->read();
    if (!in) co_return;
    auto m = decodeSignal(in->data);
    if (!m) continue;
    if (m->Type == "candidate" && m->Candidate)
      (void)v->pc->addICECandidate({m->Candidate->Candidate, m->Candidate->SDPMid, m->Candidate->SDPMLineIndex,
                                    m->Candidate->UsernameFragment});
    if (m->Type == "error" || m->Type == "ended") {
      std::fprintf(stderr, "direct_viewers: %s %s\n", m->Type.c_str(), m->Message.c_str());
      co_return;
    }
  }
}

// "media-ready" once video flows, as the viewer page reports it.
asio::awaitable<void> reportMedia(context ctx, std::shared_ptr<viewer> v) {
  while (!ctx.isDone() && v->video.load() == 0) co_await sleepFor(50ms);
  if (ctx.isDone()) co_return;
  signalMessage m;
  m.Type = "media-ready";
  (void)co_await v->ws->write(encodeSignal(m));
  v->reported = true;
}

struct crowd {
  context ctx;
  std::string wsURL;
  std::shared_ptr<rtc::api> api;
  std::vector<std::shared_ptr<viewer>> viewers;

  asio::awaitable<result<>> join(std::shared_ptr<viewer> v) {
    auto pc = api->newPeerConnection({});
    if (!pc) co_return fail(pc.error());
    v->pc = *pc;
    for (auto k : {rtc::mediaKind::video, rtc::mediaKind::audio})
      if (auto t = v->pc->addTransceiver(k, rtc::direction::recvonly); !t) co_return fail(t.error());
    context c = ctx;
    std::weak_ptr<viewer> weak = v;
    v->pc->onTrack([weak, c](std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<rtc::rtpReceiver>) {
      if (auto v = weak.lock()) spawn(c, readTrack(t, v));
    });
    auto ws = co_await net::dialWebSocket(ctx, wsURL);
    if (!ws) co_return fail(ws.error());
    v->ws = *ws;
    for (;;) {
      auto in = co_await v->ws->read();
      if (!in) co_return fail(in.error());
      auto m = decodeSignal(in->data);
      if (!m) continue;
      if (m->Type == "ready") break;
      if (m->Type == "error" || m->Type == "ended") co_return fail("refused: " + m->Message);
    }
    auto offer = v->pc->createOffer();
    if (!offer) co_return fail(offer.error());
    if (auto s = v->pc->setLocalDescription(*offer); !s) co_return fail(s.error());
    co_await v->pc->gatheringComplete().wait();
    signalMessage om;
    om.Type = "offer";
    om.SDP = v->pc->localDescription()->sdp;
    if (auto s = co_await v->ws->write(encodeSignal(om)); !s) co_return fail(s.error());
    for (;;) {
      auto in = co_await v->ws->read();
      if (!in) co_return fail(in.error());
      auto m = decodeSignal(in->data);
      if (!m) continue;
      if (m->Type == "answer") {
        if (auto s = v->pc->setRemoteDescription({rtc::sdpType::answer, m->SDP}); !s) co_return fail(s.error());
        break;
      }
      if (m->Type == "candidate" && m->Candidate)
        (void)v->pc->addICECandidate({m->Candidate->Candidate, m->Candidate->SDPMid, m->Candidate->SDPMLineIndex,
                                      m->Candidate->UsernameFragment});
      if (m->Type == "error" || m->Type == "ended") co_return fail("refused: " + m->Message);
    }
    spawn(ctx, readSignals(v));
    spawn(ctx, reportMedia(ctx, v));
    co_return result<>{};
  }

  // Adds k viewers together and waits until every viewer so far receives video.
  asio::awaitable<result<>> add(int k) {
    std::vector<std::shared_ptr<std::optional<result<>>>> done;
    for (int i = 0; i < k; i++) {
      auto v = std::make_shared<viewer>();
      viewers.push_back(v);
      auto slot = std::make_shared<std::optional<result<>>>();
      done.push_back(slot);
      spawn(ctx, [](crowd* c, std::shared_ptr<viewer> v, std::shared_ptr<std::optional<result<>>> slot) -> asio::awaitable<void> {
        *slot = co_await c->join(v);
      }(this, v, slot));
    }
    auto until = std::chrono::steady_clock::now() + joinTimeout;
    for (auto& d : done) {
      while (!d->has_value() && std::chrono::steady_clock::now() < until) co_await sleepFor(10ms);
      if (!d->has_value()) co_return fail("a viewer did not get an answer in 30 s");
      if (!**d) co_return fail((**d).error());
    }
    for (auto& v : viewers) {
      while (v->video.load() == 0 && std::chrono::steady_clock::now() < until) co_await sleepFor(10ms);
      if (v->video.load() == 0)
        co_return fail("a viewer received no video in 30 s (connection " +
                       std::string(rtc::toString(v->pc->connectionState())) + ")");
    }
    co_return result<>{};
  }
};

std::string readLine() {
  char line[256];
  if (!std::fgets(line, sizeof line, stdin)) return {};
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--link") link = v;
    else if (k == "--threads") threads = std::max(1, std::atoi(v.c_str()));
  }
  // The link is <origin>/?room=<id>; the viewer socket is <ws origin>/ws?role=viewer&room=<id>&resume=1.
  auto q = link.find("/?room=");
  if (!link.starts_with("http") || q == std::string::npos) {
    std::fprintf(stderr, "usage: direct_viewers --link <share link> [--threads T]\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setRuntimeThreads(unsigned(threads));
  crowd c;
  c.wsURL = "ws" + link.substr(4, q - 4) + "/ws?role=viewer&resume=1&room=" + link.substr(q + 7);
  rtc::settingEngine se;
  se.setNetworkTypes({rtc::transport::networkType::tcp4});
  se.setIncludeLoopbackCandidate(true);
  se.setLoopbackOnly(true);
  se.ice.tcpActive = true;
  auto a = mediaAPIWithPolicy(false, {}, se);
  if (!a) {
    std::printf("fail %s\n", a.error().text().c_str());
    return 1;
  }
  c.api = *a;
  for (;;) {
    auto cmd = readLine();
    if (cmd.starts_with("add ")) {
      int k = std::atoi(cmd.c_str() + 4);
      if (auto r = runBlocking(c.add(k)); !r) std::printf("fail %s\n", r.error().text().c_str());
      else std::printf("added %zu\n", c.viewers.size());
    } else if (cmd == "stats") {
      uint64_t video = 0, audio = 0;
      int silent = 0;
      for (auto& v : c.viewers) {
        video += v->video.load();
        audio += v->audio.load();
        silent += v->video.load() == 0;
      }
      std::printf("stats %" PRIu64 " %" PRIu64 " %d\n", video, audio, silent);
    } else {
      // "quit" or the parent went away: leave without unwinding the running peers.
      std::fflush(stdout);
      _exit(0);
    }
  }
}
