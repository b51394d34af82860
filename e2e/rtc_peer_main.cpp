// A peer of our WebRTC stack for browser interop tests. It talks JSON lines with
// the test driver: descriptions and candidates in both directions, then reports
// what it received ("publish": the browser sends to us) or streams a synthetic
// H.264 (x264) and Opus clip to the browser ("view"). The same peer publishes into
// the live server over WHIP (e2e/our_peer.mjs does the HTTP side).
//
//   rtc_peer --mode publish|view --offerer browser|us --transport udp|tcp [--seconds N]
//            [--ice-tcp passive|active] [--loopback]
//
// --seconds 0 runs until "quit" or the end of input. --ice-tcp active dials out to the
// other side's passive candidates instead of listening (a WHIP encoder behind NAT does
// that). --loopback gathers loopback addresses only, for a server whose media sockets
// are on loopback. Picture-loss requests make the next picture a key frame.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "common/json.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "e2e/test_pattern.h"
#include "rtc/media/packetizer.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/rtcp/rtcp.h"
#include "rtc/transport/mux.h"
#include "rtc/transport/socket.h"

using namespace tarno;
using namespace tarno::rtc;

namespace {

// One line of the driver protocol, in either direction. Callers of say() fill it by position, so
// the order of the members matters. The line index is written even when it is 0, because 0 names
// the first media section; the empty strings are left out.
struct message {
  std::string Type;
  std::string SDP;
  std::string Candidate;
  std::string SDPMid;
  int SDPMLineIndex = 0;
  std::string Text;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &message::Type), json::omitEmpty("sdp", &message::SDP),
                      json::omitEmpty("candidate", &message::Candidate), json::omitEmpty("sdpMid", &message::SDPMid),
                      json::field("sdpMLineIndex", &message::SDPMLineIndex), json::omitEmpty("text", &message::Text)};
  }
};

// Peer connection callbacks and the main coroutine both print, so the lock keeps each JSON line
// whole. The flush in std::endl lets a driver reading from a pipe see the line at once.
std::mutex outMu;
void say(const message& m) {
  std::lock_guard g(outMu);
  std::cout << json::encode(m) << std::endl;
}
void note(const std::string& text) { say({"log", "", "", "", 0, text}); }

struct options {
  std::string mode = "publish", offerer = "browser", transport = "udp", iceTCP = "passive";
  int seconds = 40;
  bool loopback = false;
};

// The codec table of the live server (payload types and feedback as the server registers them).
result<std::shared_ptr<api>> buildAPI(const options& o, std::shared_ptr<transport::tcpMux>& muxOut) {
  // Codecs and interceptors are registered first, then the network settings are chosen from the
  // transport options. muxOut is set only for passive TCP; in the other modes it stays null, and
  // the caller closes it when it is set.
  auto me = std::make_shared<mediaEngine>();
  std::vector<rtcpFeedback> fb = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}, {"goog-remb", ""}};
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  // The four H.264 rows differ only in payload type and profile-level-id, so a peer can match
  // whichever profile it offers.
  struct row {
    uint8_t pt;
    const char* mime;
    std::string fmtp;
  } rows[] = {{96, mimeVP8, ""}, {102, mimeH264, h264 + "42e01f"}, {104, mimeH264, h264 + "42001f"},
              {106, mimeH264, h264 + "4d001f"}, {108, mimeH264, h264 + "64001f"}};
  for (auto& r : rows)
    if (auto e = me->registerCodec({{r.mime, 90000, 0, r.fmtp, fb}, r.pt}, mediaKind::video); !e) return fail(e.error());
  if (auto e = me->registerCodec({{mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, mediaKind::audio); !e)
    return fail(e.error());
  auto reg = std::make_shared<interceptor::registry>();
  if (auto e = registerDefaultInterceptors(*me, *reg); !e) return fail(e.error());
  // Sequence numbers closer to the transport than the estimator: its probe padding gets them too.
  if (auto e = configureTWCCHeaderExtensionSender(*me, *reg); !e) return fail(e.error());
  if (auto e = configureCongestionControl(*reg, nullptr, nullptr); !e) return fail(e.error());
  settingEngine se;
  if (o.loopback) {
    se.setIncludeLoopbackCandidate(true);
    se.setLoopbackOnly(true);
  }
  // The active side dials out, so it needs no listener and no mux.
  if (o.transport == "tcp" && o.iceTCP == "active") {
    se.setNetworkTypes({transport::networkType::tcp4});
    se.ice.tcpActive = true;
  } else if (o.transport == "tcp") {
    se.setNetworkTypes({transport::networkType::tcp4});
    auto ips = transport::localInterfaceAddresses(false, o.loopback);
    // A loopback-only run must not listen on a real interface, so the other addresses are dropped
    // before the first one is picked.
    if (o.loopback) std::erase_if(ips, [](const rtc::address& a) { return !a.isLoopback(); });
    if (ips.empty()) return fail("no IPv4 interface for the ICE-TCP listener");
    // Port 0 lets the system choose a free port, so several peers can run side by side. Only the
    // first address gets a listener.
    auto acc = transport::listenTCP(ips.front().withPort(0));
    if (!acc) return fail(acc.error());
    muxOut = transport::tcpMux::create(*acc);
    se.setICETCPMux(muxOut);
    se.ice.tcpActive = false;
  } else {
    se.setNetworkTypes({transport::networkType::udp4});
  }
  return std::make_shared<api>(me, reg, se);
}

// Set by the video sender's RTCP reader on a picture-loss request or full intra request.
auto keyFrameRequested = std::make_shared<std::atomic<bool>>(false);

// The track readers write these while the main loop polls them, hence the atomics. They are held
// by shared_ptr because a reader may outlast the function that started it.
struct receiveCounts {
  std::atomic<int> videoFrames{0}, idrFrames{0}, videoPackets{0}, audioPackets{0};
};

// Runs once per track until readRTP() fails, which is its only way out. Audio is counted by
// packet. Video goes through the depacketizer, and a frame is counted only when push() reports
// one, so several packets may add up to a single frame; the IDR question must be asked before the
// next push.
asio::awaitable<void> readTrack(std::shared_ptr<trackRemote> track, std::shared_ptr<receiveCounts> counts) {
  media::h264Depacketizer dep;
  for (;;) {
    auto p = co_await track->readRTP();
    if (!p) co_return;
    if (track->kind() == mediaKind::audio) {
      counts->audioPackets++;
      continue;
    }
    counts->videoPackets++;
    if (dep.push(*p)) {
      counts->videoFrames++;
      if (dep.frameHasIDR()) counts->idrFrames++;
    }
  }
}

int run(const options& o) {
  // getline() blocks and cannot be cancelled, so it has a detached thread of its own, and the main
  // loop takes lines from the queue without waiting. Closing the queue is how the end of input is
  // signalled.
  boundedQueue<std::string> input(256);
  std::thread([input] {
    std::string line;
    while (std::getline(std::cin, line)) (void)input.tryPut(line);
    input.close();
  }).detach();

  std::shared_ptr<transport::tcpMux> mux;
  auto a = buildAPI(o, mux);
  if (!a) {
    note("api: " + a.error().text());
    return 2;
  }
  auto pcr = (*a)->newPeerConnection({});
  if (!pcr) {
    note("peer connection: " + pcr.error().text());
    return 2;
  }
  auto pc = *pcr;
  // Cancelled by "quit" or the end of input, and once more during shutdown. The RTCP readers and
  // the test senders are tied to it, and its state also decides the result in view mode.
  context ctx;
  auto counts = std::make_shared<receiveCounts>();
  event connected, failed;
  // An empty candidate carries nothing to send and is skipped.
  pc->onICECandidate([](std::optional<iceCandidateInit> c) {
    if (c) say({"candidate", "", c->candidate, c->sdpMid.value_or(""), c->sdpMLineIndex.value_or(0), ""});
  });
  pc->onConnectionStateChange([&](peerConnectionState s) {
    note("state " + std::string(toString(s)));
    if (s == peerConnectionState::connected) connected.fire();
    if (s == peerConnectionState::failed) failed.fire();
  });
  pc->onTrack([counts](std::shared_ptr<trackRemote> t, std::shared_ptr<rtpReceiver>) {
    note("track " + std::string(toString(t->kind())) + " " + t->codec().capability.mimeType + " pt " +
         std::to_string(t->payloadType()));
    // The reader gets a fresh context rather than ctx, so cancelling ctx does not reach it; it
    // ends when reading from the track fails.
    spawn(context(), readTrack(t, counts));
  });

  std::shared_ptr<trackLocalStaticRTP> video, audio;
  // The tracks are added before any description is handled, so that the first offer or answer
  // already includes them.
  if (o.mode == "view") {
    video = std::make_shared<trackLocalStaticRTP>(codecCapability{mimeH264, 90000, 0, testPatternH264Fmtp, {}}, "video",
                                                  "screen");
    audio = std::make_shared<trackLocalStaticRTP>(codecCapability{mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}},
                                                  "audio", "screen");
    for (auto& t : {video, audio}) {
      auto s = pc->addTrack(t);
      if (!s) {
        note("addTrack: " + s.error().text());
        return 2;
      }
      // Drain RTCP so the sender's queue never fills; a picture-loss request or full
      // intra request on video asks the encoder for a key frame.
      spawn(ctx, [](std::shared_ptr<rtpSender> s, bool isVideo) -> asio::awaitable<void> {
        // The sender and the video flag are parameters, not captures. The lambda object is a
        // temporary that is gone before the coroutine finishes, so captures would dangle, while
        // parameters are kept in the coroutine's own frame.
        for (;;) {
          auto r = co_await s->readRTCP();
          if (!r) co_return;
          for (auto& p : *r)
            if (isVideo && (std::holds_alternative<rtcp::pictureLossIndication>(p) ||
                            std::holds_alternative<rtcp::fullIntraRequest>(p)))
              *keyFrameRequested = true;
        }
      }(*s, t == video));
    }
  } else if (o.offerer == "us") {
    // When we make the offer in publish mode there are no local tracks, so these receive-only
    // transceivers are what put video and audio into it. Video is narrowed to H.264 because
    // readTrack() can only assemble H.264 frames, and VP8 is in the codec table too.
    for (auto k : {mediaKind::video, mediaKind::audio}) {
      auto t = pc->addTransceiver(k, direction::recvonly);
      if (!t) return 2;
      if (k == mediaKind::video) {
        std::vector<codecParameters> h264;
        for (auto& c : (*a)->media()->codecs(k))
          if (c.capability.mimeType == mimeH264) h264.push_back(c);
        (void)(*t)->setCodecPreferences(h264);
      }
    }
  }

  // Handles one driver line. Keys that message does not know are tolerated, and unknown types do
  // nothing. A bad candidate is only logged, while a failed description step is returned; the
  // caller logs that too and carries on with the next line.
  auto handleInput = [&](const std::string& line) -> result<> {
    auto m = json::decode<message>(line, {.allowUnknown = true});
    if (!m) return fail(m.error());
    if (m->Type == "candidate") {
      auto r = pc->addICECandidate({m->Candidate, m->SDPMid, static_cast<uint16_t>(m->SDPMLineIndex), std::nullopt});
      if (!r) note("addICECandidate: " + r.error().text());
    } else if (m->Type == "offer") {
      if (auto e = pc->setRemoteDescription({sdpType::offer, m->SDP}); !e) return e;
      auto ans = pc->createAnswer();
      if (!ans) return fail(ans.error());
      if (auto e = pc->setLocalDescription(*ans); !e) return e;
      // The answer goes out without waiting for gathering, so candidates found later reach the
      // driver as separate lines.
      say({"answer", pc->localDescription()->sdp, "", "", 0, ""});
    } else if (m->Type == "answer") {
      if (auto e = pc->setRemoteDescription({sdpType::answer, m->SDP}); !e) return e;
    } else if (m->Type == "quit") {
      ctx.cancel();
    }
    return {};
  };

  // Starts as failure: a timeout, a failed connection or an offer that could not be made leaves it
  // at 1. Setup errors above return 2 instead.
  int rc = 1;
  // The lambda captures by reference, which works because runBlocking() returns only after the
  // coroutine has ended, while the lambda and the locals are still alive.
  runBlocking([&]() -> asio::awaitable<void> {
    if (o.offerer == "us") {
      auto off = pc->createOffer();
      if (!off) {
        note("createOffer: " + off.error().text());
        co_return;
      }
      if (auto e = pc->setLocalDescription(*off); !e) {
        note("setLocalDescription: " + e.error().text());
        co_return;
      }
      // Unlike the answer, the offer waits for gathering to end, so its SDP already lists the
      // candidates.
      co_await pc->gatheringComplete().wait();
      say({"offer", pc->localDescription()->sdp, "", "", 0, ""});
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    bool sending = false;
    // Polls every 20 ms for input, connection events and counters. With seconds at 0 or below the
    // deadline is ignored and only ctx, a failure or a finished count ends the loop.
    while ((o.seconds <= 0 || std::chrono::steady_clock::now() < deadline) && !ctx.isDone()) {
      while (auto line = input.tryTake()) {
        if (auto e = handleInput(*line); !e) note("input: " + e.error().text());
      }
      // A line can still arrive between the drain above and the close, so the queue must be empty
      // as well as closed before the run is cancelled.
      if (input.closed() && input.size() == 0) ctx.cancel();
      if (failed.fired()) {
        note("connection failed");
        break;
      }
      // The flag starts the senders once, although this test runs on each pass. keyFrameRequested
      // links them to the RTCP readers: a picture-loss request sets it and the video sender is
      // given it.
      if (connected.fired() && o.mode == "view" && !sending) {
        sending = true;
        if (auto sel = pc->selectedCandidatePair())
          note("selected " + sel->local.format() + " <-> " + sel->remote.format());
        spawn(ctx, sendTestVideo(ctx, video, testPatternOptions{}, keyFrameRequested));
        spawn(ctx, sendTestAudio(ctx, audio));
      }
      // All three counts must be reached together. For example, 45 frames with a key frame but
      // only 49 audio packets keeps waiting, so a run with one silent track cannot pass.
      if (o.mode == "publish" && counts->videoFrames >= 30 && counts->idrFrames >= 1 && counts->audioPackets >= 50) {
        std::string sel;
        if (auto s = pc->selectedCandidatePair()) sel = s->local.format() + " <-> " + s->remote.format();
        say({"done", "", "", "", 0,
             "video frames " + std::to_string(counts->videoFrames) + " (key " + std::to_string(counts->idrFrames) +
                 "), audio packets " + std::to_string(counts->audioPackets) + "; selected " + sel});
        rc = 0;
        break;
      }
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A view run that merely reaches its deadline leaves ctx uncancelled and keeps 1, so the
    // driver has to send "quit" or close the input to report success.
    if (o.mode == "view" && ctx.isDone() && connected.fired()) rc = 0;  // the driver ended it after decoding
  }());
  // Senders are told to stop before their connection closes, and the mux goes last because the
  // connection's TCP candidates depend on it.
  ctx.cancel();
  pc->close();
  if (mux) mux->close();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "--loopback") {
      o.loopback = true;
      continue;
    }
    // An option at the very end without its value stops the parsing and keeps the default. An
    // unknown option is ignored together with the argument after it.
    if (i + 1 >= argc) break;
    std::string v = argv[++i];
    if (k == "--mode") o.mode = v;
    else if (k == "--offerer") o.offerer = v;
    else if (k == "--transport") o.transport = v;
    else if (k == "--ice-tcp") o.iceTCP = v;
    else if (k == "--seconds") o.seconds = std::stoi(v);
  }
  int rc = run(o);
  // The runtime is stopped only after run() has closed the connection, since that work still
  // relies on it.
  stopRuntime();
  return rc;
}
