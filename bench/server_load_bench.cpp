// Load of a live server run as its own process (tarno-server --media-loopback): per room
// one publisher of our stack over WHIP, sending 2.5 Mbit/s of H.264-like video at 60 fps
// (packets of 1,150 bytes and a remainder, a key frame every 2 s) and 20 ms audio, and
// ten relayed viewers of our stack over /ws. Reports the server's CPU per viewer (from
// /proc/<pid>/stat over a steady window), forwarded packets per second, the loss the
// viewers see (sequence gaps) and the server's resident memory per viewer.
//
// The peers run in worker processes (this program with --worker) so that their CPU is
// kept apart from the server's and can be spread; the parent only starts, steers and
// measures. Not a Google Benchmark: one run is one long steady measurement.
//
//   server_load_bench --server build-rel/cloud/tarno-server --rooms 32 --procs 2
//
// Options: --rooms N (1), --viewers V per room (10), --procs P peer processes (1),
// --peer-threads T runtime threads per peer process (1), --warmup S (5),
// --seconds S measured window (25), --idle S publisher-only window (5), --peer-nice N
// niceness of the peer processes (0), so that on a shared machine they yield to the server,
// --server-threads T the server's runtime threads (its default: one per core), --short
// a quick pass (warm-up 1 s, window 3 s, publishers alone 1 s) that checks the path
// rather than measures it (make tsan runs it).
// --compare janus runs the same peers against Janus VideoRoom instead (--janus PATH,
// /usr/bin/janus by default; Debian's package, root for the network namespace);
// --compare both runs ours and then Janus and prints the two side by side.
// --soak (make soak): 8 rooms x 10 viewers, 2 peer processes at nice 10, 30 s of
// warm-up (the rooms' packet windows and the pool settle in it), then 10 minutes checked
// every --interval S (30) seconds; the report at the end gives each goal (the server never
// ends, resident memory grows < 5 % over the 10 minutes, loss < 0.1 %, no viewer stalls in
// any interval) and the exit status is 1 when one is missed. Options after --soak change it.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "bench/server_load_janus.h"
#include "common/json.h"
#include "common/runtime.h"
#include "net/client.h"
#include "net/websocket.h"
#include "net/websocket_dial.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/track.h"
#include "server/media_api.h"
#include "server/rooms.h"
#include "server/signal.h"

using namespace tarno;
using namespace std::chrono_literals;

namespace {

// ---- the stream a publisher sends -------------------------------------------------

constexpr int videoFPS = 60;
constexpr int64_t videoBitrate = 2'500'000;
constexpr int keyFrameEvery = 2 * videoFPS;
constexpr size_t packetPayload = 1150;
constexpr size_t audioPayload = 160;  // 64 kbit/s Opus in 20 ms frames
constexpr auto audioFrame = 20ms;
// Bytes per two-second group: the key frame takes eight average frames' worth.
constexpr size_t groupBytes = size_t(videoBitrate / 8 * keyFrameEvery / videoFPS);
constexpr size_t keyFrameBytes = groupBytes / keyFrameEvery * 8;
constexpr size_t deltaFrameBytes = (groupBytes - keyFrameBytes) / (keyFrameEvery - 1);

const std::string h264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

struct options {
  std::string serverBin;
  int rooms = 1, viewers = 10, procs = 1, peerThreads = 1;
  int warmup = 5, seconds = 25, idle = 5;
  int peerNice = 0;  // lower the peers' priority so that they yield to the server first
  int serverThreads = 0;  // 0: the server's own default
  // The other server: "janus" runs against Janus VideoRoom only, "both" runs ours and
  // then Janus with the same peers and prints the two side by side.
  std::string compare;
  std::string janusBin = "/usr/bin/janus";
  // The soak run (make soak): the window in intervals, each checked (server alive, no
  // stalled viewer), and a verdict against the goals at the end.
  bool soak = false;
  int interval = 30;
  // worker only
  bool worker = false;
  int port = 0, first = 0, count = 0;
  std::string janusURL, peerIP;  // Janus mode: its API and the peers' own address
};

rtc::settingEngine loopbackUDP() {
  rtc::settingEngine s;
  s.setLoopbackOnly(true);
  s.setIncludeLoopbackCandidate(true);
  s.setNetworkTypes({rtc::transport::networkType::udp4});
  return s;
}

// What one receiving track saw: unique packets, duplicates (retransmissions) and the
// highest extended sequence number. Written by the track's read task only.
struct seqStats {
  std::atomic<uint64_t> unique{0}, duplicates{0};
  std::atomic<int64_t> highest{-1};
  std::vector<int64_t> seen = std::vector<int64_t>(4096, -1);

  void add(uint16_t seq) {
    int64_t h = highest.load(std::memory_order_relaxed);
    int64_t e = seq;
    if (h >= 0) {
      e = (h & ~int64_t(0xffff)) | seq;
      if (e > h + 32768) e -= 65536;
      else if (e < h - 32768) e += 65536;
    }
    auto& slot = seen[size_t(e) & 4095];
    if (slot == e) {
      duplicates.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    slot = e;
    unique.fetch_add(1, std::memory_order_relaxed);
    if (e > h) highest.store(e, std::memory_order_relaxed);
  }
};

struct viewerPeer {
  std::shared_ptr<rtc::peerConnection> pc;
  std::shared_ptr<net::websocket> ws;
  seqStats video, audio;
};

struct roomPeers {
  int index = 0;  // over all worker processes
  createRoomReply rm;
  uint64_t janusRoom = 0, janusFeed = 0;
  std::shared_ptr<rtc::peerConnection> pub;
  std::shared_ptr<rtc::trackLocalStaticRTP> video, audio;
  std::atomic<uint64_t> sentVideo{0}, sentAudio{0};
  std::atomic<uint16_t> videoSeq{0};  // the last video sequence number written
  std::vector<std::unique_ptr<viewerPeer>> viewers;
};

asio::awaitable<void> sleepUntil(std::chrono::steady_clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The publisher's encoder stand-in: frames at 60 fps, each cut into packets of 1,150
// bytes and a remainder, marker on the last; audio every 20 ms.
asio::awaitable<void> sendMedia(context ctx, roomPeers* r) {
  rtc::rtp::packet v, a;
  v.h.payloadType = 102;
  v.h.ssrc = 0x1000 + uint32_t(r->rm.ID.size());
  a.h.payloadType = 111;
  a.h.ssrc = 0x2000;
  a.payload.assign(audioPayload, 0xfc);
  std::vector<uint8_t> buf(1500);
  auto start = std::chrono::steady_clock::now();
  auto nextAudio = start;
  for (int64_t frame = 0; !ctx.isDone(); frame++) {
    auto at = start + std::chrono::microseconds(frame * 1'000'000 / videoFPS);
    co_await sleepUntil(at);
    if (ctx.err()) co_return;
    bool key = frame % keyFrameEvery == 0;
    size_t left = key ? keyFrameBytes : deltaFrameBytes;
    bool firstPacket = true;
    v.h.timestamp = uint32_t(frame * 90000 / videoFPS);
    while (left > 0) {
      size_t n = std::min(left, packetPayload);
      left -= n;
      v.payload.resize(n);
      // FU-A: indicator (NRI 3, type 28) and header (start/end bits, IDR or non-IDR slice).
      v.payload[0] = 0x7c;
      v.payload[1] = uint8_t((firstPacket ? 0x80 : 0) | (left == 0 ? 0x40 : 0) | (key ? 5 : 1));
      v.h.marker = left == 0;
      v.h.sequenceNumber++;
      firstPacket = false;
      if (auto len = v.marshalTo(buf)) {
        (void)r->video->write({buf.data(), *len});
        r->sentVideo.fetch_add(1, std::memory_order_relaxed);
        r->videoSeq.store(v.h.sequenceNumber, std::memory_order_relaxed);
      }
    }
    while (nextAudio <= at) {
      a.h.sequenceNumber++;
      a.h.timestamp += 960;
      if (auto len = a.marshalTo(buf)) {
        (void)r->audio->write({buf.data(), *len});
        r->sentAudio.fetch_add(1, std::memory_order_relaxed);
      }
      nextAudio += audioFrame;
    }
  }
}

asio::awaitable<void> readTrack(std::shared_ptr<rtc::trackRemote> t, seqStats* st) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto n = co_await t->read(buf);
    if (!n) co_return;
    if (*n >= 4) st->add(uint16_t(buf[2] << 8 | buf[3]));
  }
}

// ---- the peers' side (worker process) -----------------------------------------------

struct worker {
  options o;
  context ctx;
  std::string origin;
  std::shared_ptr<rtc::api> pubAPI, viewerAPI;
  std::shared_ptr<bench::janusSession> janus;
  std::vector<std::unique_ptr<roomPeers>> rooms;

  // One source address per room: the server limits room creation and connections per
  // address, and a real room's viewers come from addresses of their own.
  static std::string roomAddress(int index) {
    return "127.1." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1);
  }

  asio::awaitable<result<createRoomReply>> createRoom(int index) {
    net::clientOptions co;
    co.localAddr = roomAddress(index) + ":0";
    co.keepAlive = false;
    net::httpClient c(co);
    net::clientRequest req;
    req.method = "POST";
    req.url = origin + "/api/rooms";
    req.header.set("Content-Type", "application/json");
    req.body = R"({"mode":"whip","title":"load"})";
    auto res = co_await c.send(ctx, req);
    if (!res) co_return fail(res.error());
    if (res->status != 201) co_return fail("create room: " + std::to_string(res->status) + " " + res->body);
    auto reply = json::decode<createRoomReply>(res->body, {.allowUnknown = true});
    if (!reply) co_return fail(reply.error());
    co_return *reply;
  }

  // The publisher's connection with its two tracks, H.264 preferred.
  result<> newPublisher(roomPeers& r) {
    auto pc = pubAPI->newPeerConnection({});
    if (!pc) return fail(pc.error());
    r.pub = *pc;
    r.video = std::make_shared<rtc::trackLocalStaticRTP>(rtc::codecCapability{rtc::mimeH264, 90000, 0, h264Fmtp, {}},
                                                         "video", "load");
    r.audio = std::make_shared<rtc::trackLocalStaticRTP>(
        rtc::codecCapability{rtc::mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "load");
    if (auto s = r.pub->addTrack(r.video); !s) return fail(s.error());
    if (auto s = r.pub->addTrack(r.audio); !s) return fail(s.error());
    for (auto& t : r.pub->transceivers()) {
      if (t->kind() != rtc::mediaKind::video) continue;
      for (auto& c : pubAPI->media()->codecs(rtc::mediaKind::video))
        if (c.capability.sdpFmtpLine == h264Fmtp) (void)t->setCodecPreferences({c});
    }
    return {};
  }

  asio::awaitable<result<>> waitConnectedAndSend(roomPeers& r) {
    for (int i = 0; i < 1000 && r.pub->connectionState() != rtc::peerConnectionState::connected; i++)
      co_await sleepUntil(std::chrono::steady_clock::now() + 20ms);
    if (r.pub->connectionState() != rtc::peerConnectionState::connected) co_return fail("publisher did not connect");
    spawn(ctx, sendMedia(ctx, &r));
    co_return result<>{};
  }

  // ---- Janus VideoRoom: the same peers, signalled through its HTTP API ----

  static boost::json::object jsepOf(const rtc::sessionDescriptionInit& d) {
    boost::json::object o;
    o["type"] = d.type == rtc::sdpType::offer ? "offer" : "answer";
    o["sdp"] = d.sdp;
    o["trickle"] = false;
    return o;
  }
  static boost::json::object janusRequest(const char* what) {
    boost::json::object o;
    o["request"] = what;
    return o;
  }

  asio::awaitable<result<>> startJanusPublisher(roomPeers& r, int index) {
    if (!janus) {
      auto s = co_await bench::janusSession::create(ctx, o.janusURL);
      if (!s) co_return fail(s.error());
      janus = *s;
    }
    auto h = co_await janus->attach("janus.plugin.videoroom");
    if (!h) co_return fail(h.error());
    r.janusRoom = 1000 + uint64_t(index);
    // The room as an operator would make it for this stream: one publisher, H.264
    // constrained baseline and Opus, no bitrate cap below the stream's rate.
    // (Named requests: g++ 12 mishandles braced temporaries inside co_await.)
    boost::json::object create = janusRequest("create");
    create["room"] = r.janusRoom;
    create["publishers"] = 1;
    create["videocodec"] = "h264";
    create["h264_profile"] = "42e01f";
    create["audiocodec"] = "opus";
    create["bitrate"] = 0;
    auto created = co_await janus->message(*h, std::move(create));
    if (!created) co_return fail(created.error());
    boost::json::object join = janusRequest("join");
    join["ptype"] = "publisher";
    join["room"] = r.janusRoom;
    auto joined = co_await janus->message(*h, std::move(join));
    if (!joined) co_return fail(joined.error());
    if (auto* id = joined->data.if_contains("id"); id && id->is_number()) r.janusFeed = id->to_number<uint64_t>();
    if (!r.janusFeed) co_return fail("janus: no publisher id");
    if (auto s = newPublisher(r); !s) co_return fail(s.error());
    auto offer = r.pub->createOffer();
    if (!offer) co_return fail(offer.error());
    if (auto s = r.pub->setLocalDescription(*offer); !s) co_return fail(s.error());
    co_await r.pub->gatheringComplete().wait();
    boost::json::object configure = janusRequest("configure");
    configure["audio"] = true;
    configure["video"] = true;
    auto jsep = jsepOf(*r.pub->localDescription());
    auto conf = co_await janus->message(*h, std::move(configure), std::move(jsep));
    if (!conf) co_return fail(conf.error());
    if (!conf->jsep) co_return fail("janus: no answer to the publisher's offer");
    std::string sdp(conf->jsep->at("sdp").as_string());
    if (auto s = r.pub->setRemoteDescription({rtc::sdpType::answer, sdp}); !s) co_return fail(s.error());
    co_return co_await waitConnectedAndSend(r);
  }

  asio::awaitable<result<>> startJanusViewer(roomPeers& r, viewerPeer& v) {
    auto pc = viewerAPI->newPeerConnection({});
    if (!pc) co_return fail(pc.error());
    v.pc = *pc;
    viewerPeer* vp = &v;
    context c = ctx;
    v.pc->onTrack([vp, c](std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<rtc::rtpReceiver>) {
      spawn(c, readTrack(t, t->kind() == rtc::mediaKind::video ? &vp->video : &vp->audio));
    });
    auto h = co_await janus->attach("janus.plugin.videoroom");
    if (!h) co_return fail(h.error());
    std::weak_ptr<rtc::peerConnection> weak = v.pc;
    janus->onTrickle(*h, [weak](const boost::json::object& cand) {
      auto pc = weak.lock();
      auto* text = cand.if_contains("candidate");
      if (!pc || !text || !text->is_string()) return;
      rtc::iceCandidateInit init;
      init.candidate = std::string(text->as_string());
      if (auto* mid = cand.if_contains("sdpMid"); mid && mid->is_string()) init.sdpMid = std::string(mid->as_string());
      if (auto* idx = cand.if_contains("sdpMLineIndex"); idx && idx->is_number())
        init.sdpMLineIndex = idx->to_number<uint16_t>();
      (void)pc->addICECandidate(init);
    });
    boost::json::object feed;
    feed["feed"] = r.janusFeed;
    boost::json::array streams;
    streams.push_back(std::move(feed));
    boost::json::object join = janusRequest("join");
    join["ptype"] = "subscriber";
    join["room"] = r.janusRoom;
    join["streams"] = std::move(streams);
    auto joined = co_await janus->message(*h, std::move(join));
    if (!joined) co_return fail(joined.error());
    if (!joined->jsep) co_return fail("janus: no offer for the viewer");
    std::string sdp(joined->jsep->at("sdp").as_string());
    if (auto s = v.pc->setRemoteDescription({rtc::sdpType::offer, sdp}); !s) co_return fail(s.error());
    auto answer = v.pc->createAnswer();
    if (!answer) co_return fail(answer.error());
    if (auto s = v.pc->setLocalDescription(*answer); !s) co_return fail(s.error());
    co_await v.pc->gatheringComplete().wait();
    boost::json::object start = janusRequest("start");
    start["room"] = r.janusRoom;
    auto jsep = jsepOf(*v.pc->localDescription());
    auto started = co_await janus->message(*h, std::move(start), std::move(jsep));
    if (!started) co_return fail(started.error());
    co_return result<>{};
  }

  asio::awaitable<result<>> startPublisher(roomPeers& r) {
    auto pc = pubAPI->newPeerConnection({});
    if (!pc) co_return fail(pc.error());
    r.pub = *pc;
    r.video = std::make_shared<rtc::trackLocalStaticRTP>(rtc::codecCapability{rtc::mimeH264, 90000, 0, h264Fmtp, {}},
                                                         "video", "load");
    r.audio = std::make_shared<rtc::trackLocalStaticRTP>(
        rtc::codecCapability{rtc::mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "load");
    if (auto s = r.pub->addTrack(r.video); !s) co_return fail(s.error());
    if (auto s = r.pub->addTrack(r.audio); !s) co_return fail(s.error());
    for (auto& t : r.pub->transceivers()) {
      if (t->kind() != rtc::mediaKind::video) continue;
      for (auto& c : pubAPI->media()->codecs(rtc::mediaKind::video))
        if (c.capability.sdpFmtpLine == h264Fmtp) (void)t->setCodecPreferences({c});
    }
    auto offer = r.pub->createOffer();
    if (!offer) co_return fail(offer.error());
    if (auto s = r.pub->setLocalDescription(*offer); !s) co_return fail(s.error());
    co_await r.pub->gatheringComplete().wait();
    net::httpClient c;
    net::clientRequest req;
    req.method = "POST";
    req.url = origin + r.rm.WHIPURL;
    req.header.set("Content-Type", "application/sdp");
    req.header.set("Authorization", "Bearer " + r.rm.PublishToken);
    req.body = r.pub->localDescription()->sdp;
    auto res = co_await c.send(ctx, req);
    if (!res) co_return fail(res.error());
    if (res->status != 201) co_return fail("WHIP: " + std::to_string(res->status) + " " + res->body);
    if (auto s = r.pub->setRemoteDescription({rtc::sdpType::answer, res->body}); !s) co_return fail(s.error());
    for (int i = 0; i < 1000 && r.pub->connectionState() != rtc::peerConnectionState::connected; i++)
      co_await sleepUntil(std::chrono::steady_clock::now() + 20ms);
    if (r.pub->connectionState() != rtc::peerConnectionState::connected) co_return fail("publisher did not connect");
    spawn(ctx, sendMedia(ctx, &r));
    co_return result<>{};
  }

  // Keeps reading the viewer's signaling (answers pings, applies late candidates).
  static asio::awaitable<void> viewerSignals(std::shared_ptr<net::websocket> ws, std::shared_ptr<rtc::peerConnection> pc) {
    for (;;) {
      auto in = co_await ws->read();
      if (!in) {
        std::fprintf(stderr, "viewer: signaling ended: %s (connection %s)\n", in.error().text().c_str(),
                     std::string(rtc::toString(pc->connectionState())).c_str());
        co_return;
      }
      auto m = decodeSignal(in->data);
      if (!m) continue;
      if (m->Type == "candidate" && m->Candidate)
        (void)pc->addICECandidate({m->Candidate->Candidate, m->Candidate->SDPMid, m->Candidate->SDPMLineIndex,
                                   m->Candidate->UsernameFragment});
      if (m->Type == "error" || m->Type == "ended") {
        std::fprintf(stderr, "viewer: %s %s\n", m->Type.c_str(), m->Message.c_str());
        co_return;
      }
    }
  }

  asio::awaitable<result<>> startViewer(roomPeers& r, viewerPeer& v) {
    auto pc = viewerAPI->newPeerConnection({});
    if (!pc) co_return fail(pc.error());
    v.pc = *pc;
    (void)v.pc->addTransceiver(rtc::mediaKind::video, rtc::direction::recvonly);
    (void)v.pc->addTransceiver(rtc::mediaKind::audio, rtc::direction::recvonly);
    viewerPeer* vp = &v;
    context c = ctx;
    v.pc->onTrack([vp, c](std::shared_ptr<rtc::trackRemote> t, std::shared_ptr<rtc::rtpReceiver>) {
      spawn(c, readTrack(t, t->kind() == rtc::mediaKind::video ? &vp->video : &vp->audio));
    });
    auto ws = co_await net::dialWebSocketFrom(ctx, "ws" + origin.substr(4) + "/ws?role=viewer&room=" + r.rm.ID,
                                              roomAddress(r.index) + ":0", net::wsDialOptions());
    if (!ws) co_return fail(ws.error());
    v.ws = *ws;
    for (;;) {
      auto in = co_await v.ws->read();
      if (!in) co_return fail(in.error());
      auto m = decodeSignal(in->data);
      if (!m) continue;
      if (m->Type == "ready") break;
      if (m->Type == "error" || m->Type == "ended") co_return fail("viewer refused: " + m->Message);
    }
    auto offer = v.pc->createOffer();
    if (!offer) co_return fail(offer.error());
    if (auto s = v.pc->setLocalDescription(*offer); !s) co_return fail(s.error());
    co_await v.pc->gatheringComplete().wait();
    signalMessage om;
    om.Type = "offer";
    om.SDP = v.pc->localDescription()->sdp;
    if (auto s = co_await v.ws->write(encodeSignal(om)); !s) co_return fail(s.error());
    for (;;) {
      auto in = co_await v.ws->read();
      if (!in) co_return fail(in.error());
      auto m = decodeSignal(in->data);
      if (!m) continue;
      if (m->Type == "answer") {
        if (auto s = v.pc->setRemoteDescription({rtc::sdpType::answer, m->SDP}); !s) co_return fail(s.error());
        break;
      }
      if (m->Type == "error" || m->Type == "ended") co_return fail("viewer refused: " + m->Message);
    }
    spawn(ctx, viewerSignals(v.ws, v.pc));
    co_return result<>{};
  }

  asio::awaitable<result<>> startPublishers() {
    for (int i = 0; i < o.count; i++) {
      auto r = std::make_unique<roomPeers>();
      r->index = o.first + i;
      if (!o.janusURL.empty()) {
        if (auto s = co_await startJanusPublisher(*r, o.first + i); !s) co_return fail(s.error());
        rooms.push_back(std::move(r));
        continue;
      }
      auto rm = co_await createRoom(o.first + i);
      if (!rm) co_return fail(rm.error());
      r->rm = *rm;
      if (auto s = co_await startPublisher(*r); !s) co_return fail(s.error());
      rooms.push_back(std::move(r));
    }
    co_return result<>{};
  }

  // A room's viewers join together; rooms one after the other, so that no viewer
  // waits long enough for the server's negotiation watchdog.
  asio::awaitable<result<>> startViewers() {
    for (auto& r : rooms) {
      for (int i = 0; i < o.viewers; i++) r->viewers.push_back(std::make_unique<viewerPeer>());
      std::vector<std::shared_ptr<std::optional<result<>>>> done;
      for (auto& v : r->viewers) {
        auto slot = std::make_shared<std::optional<result<>>>();
        done.push_back(slot);
        spawn(ctx, [](worker* w, roomPeers* r, viewerPeer* v, std::shared_ptr<std::optional<result<>>> slot) -> asio::awaitable<void> {
          if (w->o.janusURL.empty()) *slot = co_await w->startViewer(*r, *v);
          else *slot = co_await w->startJanusViewer(*r, *v);
        }(this, r.get(), v.get(), slot));
      }
      auto until = std::chrono::steady_clock::now() + 30s;
      for (auto& d : done) {
        while (!d->has_value() && std::chrono::steady_clock::now() < until)
          co_await sleepUntil(std::chrono::steady_clock::now() + 10ms);
        if (!d->has_value()) co_return fail("viewer setup timed out");
        if (!**d) co_return fail((**d).error());
      }
      // Every viewer should receive video before the next room starts; one that does
      // not within the limit is counted (and reported) rather than ending the run.
      for (auto& v : r->viewers) {
        while (v->video.unique.load() < 10 && std::chrono::steady_clock::now() < until)
          co_await sleepUntil(std::chrono::steady_clock::now() + 10ms);
        if (v->video.unique.load() < 10) {
          noMedia++;
          std::fprintf(stderr, "viewer of room %d: no video 30 s after joining (connection %s, video %" PRIu64
                               ", audio %" PRIu64 " packets)\n",
                       int(&r - &rooms[0]) + o.first, std::string(rtc::toString(v->pc->connectionState())).c_str(),
                       v->video.unique.load(), v->audio.unique.load());
        }
      }
    }
    co_return result<>{};
  }

  int noMedia = 0;  // viewers that never received video

  struct snapshot {
    uint64_t sent = 0, unique = 0, duplicates = 0;
    uint64_t owed = 0;     // packets the viewers should receive: each room's sent × its viewers
    int64_t expected = 0;  // sum over streams of the highest sequence reached
    std::vector<uint64_t> perViewer;  // video packets of each viewer
    uint64_t lagSum = 0, lagMax = 0;  // video packets written but not yet received, per viewer
    double cpu = 0;
  };
  snapshot take() {
    snapshot s;
    for (auto& r : rooms) {
      uint64_t sent = r->sentVideo.load() + r->sentAudio.load();
      s.sent += sent;
      s.owed += sent * r->viewers.size();
      uint16_t written = r->videoSeq.load();
      for (auto& v : r->viewers) {
        s.perViewer.push_back(v->video.unique.load());
        uint64_t lag = uint16_t(written - uint16_t(v->video.highest.load()));
        s.lagSum += lag;
        s.lagMax = std::max(s.lagMax, lag);
        for (auto* st : {&v->video, &v->audio}) {
          s.unique += st->unique.load();
          s.duplicates += st->duplicates.load();
          s.expected += st->highest.load();
        }
      }
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    s.cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    return s;
  }
};

std::string readLine(FILE* f) {
  char line[512];
  if (!std::fgets(line, sizeof line, f)) return {};
  std::string s(line);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Commands on stdin, one per line: "viewers", "start", "stop", "quit". Replies on stdout.
int workerMain(const options& o) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setRuntimeThreads(unsigned(std::max(1, o.peerThreads)));
  worker w;
  w.o = o;
  w.origin = "http://127.0.0.1:" + std::to_string(o.port);
  auto settings = loopbackUDP();
  if (!o.peerIP.empty()) {
    // Janus in its namespace: the peers use their end of the veth pair only.
    settings = rtc::settingEngine{};
    settings.setNetworkTypes({rtc::transport::networkType::udp4});
    if (auto a = rtc::address::parse(o.peerIP)) settings.ice.interfaceAddrs = {*a};
  }
  auto pubAPI = mediaAPIWithPolicy(true, {}, settings);
  auto viewerAPI = mediaAPIWithPolicy(false, {}, settings);
  if (!pubAPI || !viewerAPI) {
    std::printf("fail media API\n");
    return 1;
  }
  w.pubAPI = *pubAPI;
  w.viewerAPI = *viewerAPI;
  if (auto s = runBlocking(w.startPublishers()); !s) {
    std::printf("fail %s\n", s.error().text().c_str());
    return 1;
  }
  std::printf("publishers %d\n", o.count);
  worker::snapshot a;
  for (;;) {
    auto cmd = readLine(stdin);
    if (cmd == "viewers") {
      if (auto s = runBlocking(w.startViewers()); !s) {
        std::printf("fail %s\n", s.error().text().c_str());
        return 1;
      }
      std::printf("viewers %d\n", o.count * o.viewers);
    } else if (cmd == "start") {
      a = w.take();
      std::printf("started\n");
    } else if (cmd == "stop") {
      auto b = w.take();
      int stalled = 0;
      for (size_t i = 0; i < b.perViewer.size(); i++) stalled += b.perViewer[i] == a.perViewer[i];
      std::printf("result sent=%" PRIu64 " unique=%" PRIu64 " duplicates=%" PRIu64 " expected=%" PRId64
                  " owed=%" PRIu64 " stalled=%d nomedia=%d lagsum=%" PRIu64 " lagmax=%" PRIu64 " viewers=%zu cpu=%.3f\n",
                  b.sent - a.sent, b.unique - a.unique, b.duplicates - a.duplicates, b.expected - a.expected,
                  b.owed - a.owed, stalled, w.noMedia, b.lagSum, b.lagMax, b.perViewer.size(), b.cpu - a.cpu);
    } else {
      // "quit" or the parent went away: leave without unwinding the running peers.
      std::fflush(stdout);
      _exit(0);
    }
  }
}

// ---- the parent: server process, workers, measurements ------------------------------

struct child {
  pid_t pid = -1;
  FILE* in = nullptr;   // its stdin
  FILE* out = nullptr;  // its stdout
};

child startChild(const std::vector<std::string>& args, const std::string& logFile, bool pipes, int niceness = 0,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  if (pipes && (pipe(toChild) != 0 || pipe(fromChild) != 0)) {
    std::perror("pipe");
    std::exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    if (niceness > 0 && nice(niceness) == -1) std::perror("nice");
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) dup2(log, 2);
    if (pipes) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
    } else if (log >= 0) {
      dup2(log, 1);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::perror("execv");
    _exit(127);
  }
  child c;
  c.pid = pid;
  if (pipes) {
    close(toChild[0]);
    close(fromChild[1]);
    c.in = fdopen(toChild[1], "w");
    c.out = fdopen(fromChild[0], "r");
    setvbuf(c.in, nullptr, _IOLBF, 0);
  }
  return c;
}

// utime + stime of a process in seconds.
double processCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; in >> w;) fields.push_back(w);
  // After the name: state is field 3, utime 14, stime 15 (1-based over the whole line).
  if (fields.size() < 13) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Resident set in KiB.
long processRSS(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

int processThreads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// Seconds the process's threads spent running and waiting on a run queue (runnable
// but not given a CPU), from /proc/<pid>/task/*/schedstat.
std::pair<double, double> schedTimes(pid_t pid) {
  double run = 0, wait = 0;
  std::error_code ec;
  for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "schedstat");
    double r = 0, w = 0;
    if (f >> r >> w) run += r / 1e9, wait += w / 1e9;
  }
  return {run, wait};
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Busy and total jiffies of the whole machine.
std::pair<double, double> machineCPU() {
  std::ifstream f("/proc/stat");
  std::string cpu;
  f >> cpu;
  // user nice system idle iowait irq softirq steal (guest time is inside user)
  double v[8] = {}, total = 0;
  for (auto& x : v) f >> x, total += x;
  double idle = v[3] + v[4];
  return {total - idle, total};
}

// Datagrams the kernel dropped because a socket's receive buffer was full, summed over
// the UDP sockets the given processes hold (from the "drops" column of /proc/net/udp).
uint64_t udpDrops(const std::vector<pid_t>& pids) {
  std::set<std::string> inodes;
  for (auto pid : pids) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto target = std::filesystem::read_symlink(e.path(), ec);
      auto t = target.string();
      if (!ec && t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
    }
  }
  uint64_t drops = 0;
  for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(file);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::vector<std::string> fields;
      for (std::string w; in >> w;) fields.push_back(w);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (fields.size() >= 13 && inodes.contains(fields[9])) drops += std::stoull(fields[12]);
    }
  }
  return drops;
}

int freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

bool waitHealthy(const std::string& host, int port) {
  for (int i = 0; i < 200; i++) {
    try {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address(host), uint16_t(port)});
      return true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  return false;
}

std::map<std::string, double> parseResult(const std::string& line) {
  std::map<std::string, double> m;
  std::istringstream in(line.substr(7));
  for (std::string kv; in >> kv;) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) m[kv.substr(0, eq)] = std::stod(kv.substr(eq + 1));
  }
  return m;
}

// The server's allocation count, kept by libtarno_alloc_count.so (built beside this
// program) in a shared file while the server runs with it preloaded.
struct allocCounter {
  std::string file;
  volatile uint64_t* count = nullptr;

  std::vector<std::pair<std::string, std::string>> env(const std::string& self) {
    auto lib = std::filesystem::path(self).parent_path() / "libtarno_alloc_count.so";
    if (!std::filesystem::exists(lib)) return {};
    file = "/tmp/tarno-load-allocs-" + std::to_string(getpid());
    return {{"LD_PRELOAD", lib.string()}, {"TARNO_ALLOC_COUNT", file}};
  }
  // Also switches the preloaded library's stack sampling (TARNO_ALLOC_SAMPLE) on or off.
  std::optional<uint64_t> read(bool sampling) {
    if (!count && !file.empty()) {
      int fd = open(file.c_str(), O_RDWR);
      if (fd >= 0) {
        void* p = mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) count = static_cast<volatile uint64_t*>(p);
        close(fd);
      }
    }
    if (!count) return std::nullopt;
    __atomic_store_n(&count[1], uint64_t(sampling), __ATOMIC_RELAXED);
    return __atomic_load_n(count, __ATOMIC_RELAXED);
  }
  ~allocCounter() {
    if (!file.empty()) std::filesystem::remove(file);
  }
};

// The headline figures of one run, for the side-by-side table.
struct figures {
  std::string server;
  double forwardedPerSecond = 0, loss = 0, cpuPerPacket = 0, cpuPerViewer = 0, cpuPerViewerMarginal = 0;
  double rssPerViewer = 0, serverCPU = 0;
  std::optional<double> allocsPerPacket;
};

int parentMain(const options& o, const std::string& self, bool janusSide, figures* out) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  int port = freePort();
  std::string host = "127.0.0.1";
  const std::string log = "/tmp/tarno-load-" + std::to_string(getpid()) + (janusSide ? "-janus" : "") + ".log";
  allocCounter allocs;
  child srv;
  std::optional<bench::janusServer> janus;
  std::vector<std::string> workerExtra;
  if (janusSide) {
    auto j = bench::janusServer::start(o.janusBin, int(std::thread::hardware_concurrency()), log);
    if (!j) {
      std::printf("FAILED: %s\n", j.error().text().c_str());
      return 1;
    }
    janus = *j;
    srv.pid = janus->pid;
    host = janus->gatewayIP;
    port = 8088;
    workerExtra = {"--janus-url", janus->url, "--peer-ip", janus->hostIP};
  } else {
    std::vector<std::string> srvArgs = {o.serverBin, "--listen", "127.0.0.1:" + std::to_string(port), "--media-loopback",
                                       "--max-rooms", std::to_string(std::max(o.rooms, 1)), "--web-root",
                                       std::filesystem::temp_directory_path().string()};
    if (o.serverThreads > 0) srvArgs.insert(srvArgs.end(), {"--threads", std::to_string(o.serverThreads)});
    srv = startChild(srvArgs, log, false, 0, allocs.env(self));
  }
  std::vector<child> workers;
  auto cleanup = [&] {
    for (auto& w : workers) {
      if (w.in) std::fprintf(w.in, "quit\n"), std::fclose(w.in), w.in = nullptr;
    }
    for (auto& w : workers) waitpid(w.pid, nullptr, 0);
    if (janus) {
      janus->stop();
    } else if (srv.pid > 0) {
      kill(srv.pid, SIGTERM);
      waitpid(srv.pid, nullptr, 0);
    }
  };
  auto failWith = [&](const std::string& why) {
    std::printf("FAILED: %s (server and peer log: %s)\n", why.c_str(), log.c_str());
    cleanup();
    return 1;
  };
  if (!waitHealthy(host, port)) return failWith("the server did not start");
  std::this_thread::sleep_for(500ms);
  long rssIdle = processRSS(srv.pid);

  // Rooms spread evenly over the worker processes.
  int procs = std::clamp(o.procs, 1, std::max(o.rooms, 1));
  for (int p = 0, first = 0; p < procs; p++) {
    int count = o.rooms / procs + (p < o.rooms % procs ? 1 : 0);
    std::vector<std::string> args = {self, "--worker", "--port", std::to_string(port), "--first", std::to_string(first),
                                     "--count", std::to_string(count), "--viewers", std::to_string(o.viewers),
                                     "--peer-threads", std::to_string(o.peerThreads)};
    args.insert(args.end(), workerExtra.begin(), workerExtra.end());
    workers.push_back(startChild(args, log, true, o.peerNice));
    first += count;
  }
  auto expectAll = [&](const std::string& prefix) -> std::vector<std::string> {
    std::vector<std::string> lines;
    for (auto& w : workers) {
      auto line = readLine(w.out);
      if (!line.starts_with(prefix)) return {"fail " + line};
      lines.push_back(line);
    }
    return lines;
  };
  auto send = [&](const char* cmd) {
    for (auto& w : workers) std::fprintf(w.in, "%s\n", cmd);
  };

  auto pubs = expectAll("publishers");
  if (pubs.empty() || pubs[0].starts_with("fail")) return failWith("publishers: " + (pubs.empty() ? "" : pubs[0]));
  std::this_thread::sleep_for(2s);
  // Publishers only: the server's baseline for the marginal cost of viewers.
  double cpuPub0 = processCPU(srv.pid);
  auto wallPub0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle));
  double pubCPU = (processCPU(srv.pid) - cpuPub0) /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - wallPub0).count();
  long rssPublishers = processRSS(srv.pid);

  send("viewers");
  auto vs = expectAll("viewers");
  if (vs.empty() || vs[0].starts_with("fail")) return failWith("viewers: " + (vs.empty() ? "" : vs[0]));
  std::this_thread::sleep_for(std::chrono::seconds(o.warmup));

  // The measured window.
  std::string loadBefore = loadAverage();
  auto [busy0, total0] = machineCPU();
  std::vector<pid_t> peerPIDs;
  for (auto& w : workers) peerPIDs.push_back(w.pid);
  uint64_t srvDrops0 = udpDrops({srv.pid}), peerDrops0 = udpDrops(peerPIDs);
  long rssWindowStart = processRSS(srv.pid);
  auto allocs0 = allocs.read(true);
  double srv0 = processCPU(srv.pid);
  auto sched0 = schedTimes(srv.pid);
  auto wall0 = std::chrono::steady_clock::now();
  send("start");
  if (expectAll("started").empty()) return failWith("start");
  // A soak run ends an interval every o.interval seconds: the viewers report what they
  // received in it (a viewer with no video in an interval is stalled), the server's
  // resident memory is sampled and its process checked.
  std::vector<std::string> results;
  std::vector<long> rssSamples = {rssWindowStart};
  bool serverDied = false;
  int intervals = o.soak ? std::max(1, o.seconds / std::max(1, o.interval)) : 1;
  for (int i = 0; i < intervals; i++) {
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds / intervals));
    if (!serverDied && !janusSide) {
      int st = 0;
      if (waitpid(srv.pid, &st, WNOHANG) == srv.pid) {
        serverDied = true;
        std::printf("soak: the server ended at %d s (%s %d)\n", (i + 1) * o.seconds / intervals,
                    WIFSIGNALED(st) ? "signal" : "exit status", WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
      }
    }
    if (i + 1 == intervals) break;
    send("stop");
    auto part = expectAll("result");
    if (part.empty() || part[0].starts_with("fail")) return failWith("results");
    double pu = 0, po = 0, ps = 0;
    for (auto& line : part) {
      auto m = parseResult(line);
      pu += m["unique"], po += m["owed"], ps += m["stalled"];
    }
    results.insert(results.end(), part.begin(), part.end());
    rssSamples.push_back(serverDied ? 0 : processRSS(srv.pid));
    std::printf("soak %4d s: forwarded %8.0f/s, loss %7.3f %%, stalled viewers %.0f, server RSS %ld KiB, load %s\n",
                (i + 1) * o.seconds / intervals, pu / (o.seconds / intervals),
                po > 0 ? 100.0 * std::max(0.0, po - pu) / po : 0.0, ps, rssSamples.back(), loadAverage().c_str());
    send("start");
    if (expectAll("started").empty()) return failWith("start");
  }
  send("stop");
  double srv1 = processCPU(srv.pid);
  auto allocs1 = allocs.read(false);
  auto sched1 = schedTimes(srv.pid);
  uint64_t srvDrops = udpDrops({srv.pid}) - srvDrops0, peerDrops = udpDrops(peerPIDs) - peerDrops0;
  auto wall1 = std::chrono::steady_clock::now();
  auto [busy1, total1] = machineCPU();
  auto last = expectAll("result");
  if (last.empty() || last[0].starts_with("fail")) return failWith("results");
  results.insert(results.end(), last.begin(), last.end());
  std::string loadAfter = loadAverage();
  long rssViewers = processRSS(srv.pid);
  rssSamples.push_back(rssViewers);
  int threads = processThreads(srv.pid);

  double wall = std::chrono::duration<double>(wall1 - wall0).count();
  double sent = 0, unique = 0, dups = 0, expected = 0, owed = 0, stalled = 0, noMedia = 0, peerCPU = 0;
  double lagSum = 0, lagMax = 0;
  for (auto& line : results) {
    auto m = parseResult(line);
    sent += m["sent"], unique += m["unique"], dups += m["duplicates"], expected += m["expected"], peerCPU += m["cpu"];
    owed += m["owed"], stalled += m["stalled"];
  }
  // Counts since the start and the lag at the end: from the last interval alone.
  for (auto& line : last) {
    auto m = parseResult(line);
    noMedia += m["nomedia"];
    lagSum += m["lagsum"], lagMax = std::max(lagMax, m["lagmax"]);
  }
  // Video packets per second of one publisher, to turn a lag in packets into time.
  const double videoPPS = double(keyFrameBytes / packetPayload + 1 +
                                 (keyFrameEvery - 1) * (deltaFrameBytes / packetPayload + 1)) /
                          (double(keyFrameEvery) / videoFPS);
  const int viewers = o.rooms * o.viewers;
  double serverCores = (srv1 - srv0) / wall;
  double peerCores = peerCPU / wall;
  double machineBusy = (busy1 - busy0) / (total1 - total0) * double(std::thread::hardware_concurrency());
  double lost = std::max(0.0, expected - unique);

  std::printf("server: %s\n", janusSide ? ("Janus VideoRoom (" + o.janusBin + ", event_loops " +
                                            std::to_string(std::thread::hardware_concurrency()) + ")").c_str()
                                         : o.serverBin.c_str());
  std::printf("rooms %d, viewers %d (%d per room), peer processes %d x %d threads (nice %d), window %.1f s\n", o.rooms,
              viewers, o.viewers, procs, std::max(1, o.peerThreads), o.peerNice, wall);
  std::printf("publisher stream: video %zu-byte key frames every %d frames, %zu-byte delta frames, %zu-byte packets; "
              "audio %zu bytes / 20 ms\n",
              keyFrameBytes, keyFrameEvery, deltaFrameBytes, packetPayload, audioPayload);
  std::printf("published packets/s           %10.0f  (all rooms)\n", sent / wall);
  std::printf("forwarded packets/s           %10.0f  (received by viewers, unique; published x viewers: %.0f)\n",
              unique / wall, owed / wall);
  std::printf("retransmitted duplicates/s    %10.0f\n", dups / wall);
  if (janusSide)
    std::printf("viewer lag at the end         not measured (Janus numbers each viewer's packets anew)\n");
  else
    std::printf("viewer lag at the end         %10.0f  video packets on average (%.2f s), at most %.0f (%.2f s)\n",
                lagSum / viewers, lagSum / viewers / videoPPS, lagMax, lagMax / videoPPS);
  std::printf("loss seen by viewers          %9.3f %%  (received against published x viewers)\n",
              owed > 0 ? 100.0 * std::max(0.0, owed - unique) / owed : 0.0);
  std::printf("  of it sequence gaps         %9.3f %%  (%.0f of %.0f packets missing inside received ranges)\n",
              expected > 0 ? 100.0 * lost / expected : 0.0, lost, expected);
  std::printf("  UDP receive-buffer drops    %10" PRIu64 " at the server's sockets, %" PRIu64 " at the peers' sockets\n",
              srvDrops, peerDrops);
  std::printf("  viewers stalled in window   %10.0f  (no video packet in the window%s; %.0f never got video)\n", stalled,
              intervals > 1 ? ", counted per interval" : "", noMedia);
  std::printf("server CPU                    %9.1f %%  of one core (%d threads)\n", serverCores * 100, threads);
  std::printf("server waiting for a CPU      %9.1f %%  of the window (runnable but not running: run-queue time)\n",
              (sched1.second - sched0.second) / wall * 100);
  std::printf("server CPU per forwarded pkt  %9.2f us\n", unique > 0 ? (srv1 - srv0) / unique * 1e6 : 0.0);
  if (allocs0 && allocs1)
    std::printf("server allocations per fwd pkt %9.4f  (%" PRIu64 " heap allocations in the window, whole process)\n",
                unique > 0 ? double(*allocs1 - *allocs0) / unique : 0.0, *allocs1 - *allocs0);
  if (allocs0 && std::getenv("TARNO_ALLOC_SAMPLE"))
    std::printf("  sampled call stacks in      %s.stacks\n", allocs.file.c_str());
  std::printf("server CPU per viewer         %9.2f %%  of one core (total / viewers)\n", serverCores * 100 / viewers);
  std::printf("server CPU per viewer, marg.  %9.2f %%  of one core ((total - publishers only %.1f %%) / viewers)\n",
              (serverCores - pubCPU) * 100 / viewers, pubCPU * 100);
  std::printf("server RSS idle / publishers / with viewers  %ld / %ld / %ld KiB\n", rssIdle, rssPublishers, rssViewers);
  std::printf("server RSS per viewer         %10.1f KiB ((with viewers - publishers only) / viewers); "
              "%.1f KiB at the window's start\n",
              double(rssViewers - rssPublishers) / viewers, double(rssWindowStart - rssPublishers) / viewers);
  std::printf("peer processes CPU            %9.1f %%  of one core\n", peerCores * 100);
  std::printf("machine busy                  %9.1f %%  of one core, all processes (%u cores)\n", machineBusy * 100,
              std::thread::hardware_concurrency());
  std::printf("load average before / after   %s / %s\n", loadBefore.c_str(), loadAfter.c_str());
  std::printf("log (server stderr, peers' stderr): %s\n", log.c_str());
  int rc = 0;
  if (o.soak) {
    // Growth from the window's start, after the warm-up, to its end.
    long first = rssSamples.front(), lastRSS = rssSamples.back();
    double growth = first > 0 ? 100.0 * double(lastRSS - first) / double(first) : 0.0;
    double lossPct = owed > 0 ? 100.0 * std::max(0.0, owed - unique) / owed : 0.0;
    bool crashOK = !serverDied, rssOK = !serverDied && growth < 5.0, lossOK = lossPct < 0.1,
         stallOK = stalled == 0 && noMedia == 0;
    std::printf("\nsoak report: %d rooms x %d viewers, %.0f s in %d intervals of %d s, load %s / %s\n", o.rooms,
                o.viewers, wall, intervals, o.seconds / intervals, loadBefore.c_str(), loadAfter.c_str());
    std::printf("  %-34s %-38s %s\n", "server process", serverDied ? "ended during the run" : "ran throughout",
                crashOK ? "PASS" : "FAIL");
    char text[128];
    std::snprintf(text, sizeof text, "%+.2f %% (%ld -> %ld KiB)", growth, first, lastRSS);
    std::printf("  %-34s %-38s %s\n", "resident memory growth (< 5 %)", text, rssOK ? "PASS" : "FAIL");
    std::snprintf(text, sizeof text, "%.4f %% (%.0f of %.0f packets)", lossPct, std::max(0.0, owed - unique), owed);
    std::printf("  %-34s %-38s %s\n", "loss seen by viewers (< 0.1 %)", text, lossOK ? "PASS" : "FAIL");
    std::snprintf(text, sizeof text, "%.0f viewer-intervals, %.0f never got video", stalled, noMedia);
    std::printf("  %-34s %-38s %s\n", "stalled viewers (none)", text, stallOK ? "PASS" : "FAIL");
    std::printf("soak: %s\n", crashOK && rssOK && lossOK && stallOK ? "PASS" : "FAIL");
    if (!(crashOK && rssOK && lossOK && stallOK)) rc = 1;
  }
  if (out) {
    out->server = janusSide ? "Janus" : "tarno";
    out->forwardedPerSecond = unique / wall;
    out->loss = owed > 0 ? 100.0 * std::max(0.0, owed - unique) / owed : 0.0;
    out->cpuPerPacket = unique > 0 ? (srv1 - srv0) / unique * 1e6 : 0.0;
    out->cpuPerViewer = serverCores * 100 / viewers;
    out->cpuPerViewerMarginal = (serverCores - pubCPU) * 100 / viewers;
    out->rssPerViewer = double(rssViewers - rssPublishers) / viewers;
    out->serverCPU = serverCores * 100;
    if (allocs0 && allocs1 && unique > 0) out->allocsPerPacket = double(*allocs1 - *allocs0) / unique;
  }
  if (serverDied) srv.pid = -1;  // already reaped
  cleanup();
  return rc;
}

// Ours, then Janus, with the same peers; the figures side by side.
int sideBySide(const options& o, const std::string& self) {
  std::vector<figures> runs(2);
  for (int i = 0; i < 2; i++) {
    if (int rc = parentMain(o, self, i == 1, &runs[size_t(i)]); rc != 0) return rc;
    std::printf("\n");
  }
  std::printf("side by side, %d x %d rooms x viewers          %12s %12s %8s\n", o.rooms, o.viewers, "tarno", "Janus",
              "ratio");
  auto row = [](const char* what, double a, double b) {
    std::printf("  %-44s %12.2f %12.2f %8.2f\n", what, a, b, b != 0 ? a / b : 0.0);
  };
  row("forwarded packets/s", runs[0].forwardedPerSecond, runs[1].forwardedPerSecond);
  row("loss seen by viewers, %", runs[0].loss, runs[1].loss);
  row("server CPU, % of one core", runs[0].serverCPU, runs[1].serverCPU);
  row("server CPU per forwarded packet, us", runs[0].cpuPerPacket, runs[1].cpuPerPacket);
  row("server CPU per viewer, % of one core", runs[0].cpuPerViewer, runs[1].cpuPerViewer);
  row("server CPU per viewer (marginal), %", runs[0].cpuPerViewerMarginal, runs[1].cpuPerViewerMarginal);
  row("server RSS per viewer, KiB", runs[0].rssPerViewer, runs[1].rssPerViewer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--server") o.serverBin = next();
    else if (a == "--rooms") o.rooms = std::stoi(next());
    else if (a == "--viewers") o.viewers = std::stoi(next());
    else if (a == "--procs") o.procs = std::stoi(next());
    else if (a == "--peer-threads") o.peerThreads = std::stoi(next());
    else if (a == "--warmup") o.warmup = std::stoi(next());
    else if (a == "--seconds") o.seconds = std::stoi(next());
    else if (a == "--idle") o.idle = std::stoi(next());
    else if (a == "--peer-nice") o.peerNice = std::stoi(next());
    else if (a == "--server-threads") o.serverThreads = std::stoi(next());
    else if (a == "--short") o.warmup = 1, o.seconds = 3, o.idle = 1;
    else if (a == "--soak") {
      // 8 rooms x 10 viewers for 10 minutes after 30 s to settle; options after --soak change it.
      o.soak = true;
      o.rooms = 8, o.viewers = 10, o.procs = 2, o.seconds = 600, o.warmup = 30, o.peerNice = 10;
    }
    else if (a == "--interval") o.interval = std::stoi(next());
    else if (a == "--compare") o.compare = next();
    else if (a == "--janus") o.janusBin = next();
    else if (a == "--janus-url") o.janusURL = next();
    else if (a == "--peer-ip") o.peerIP = next();
    else if (a == "--worker") o.worker = true;
    else if (a == "--port") o.port = std::stoi(next());
    else if (a == "--first") o.first = std::stoi(next());
    else if (a == "--count") o.count = std::stoi(next());
    else if (a.starts_with("--benchmark_")) continue;  // scripts/bench passes these to every benchmark
    else {
      std::fprintf(stderr,
                   "usage: %s --server PATH/tarno-server [--rooms N] [--viewers V] [--procs P] [--peer-threads T] "
                   "[--warmup S] [--seconds S] [--idle S] [--peer-nice N] [--server-threads T] [--short] "
                   "[--compare janus|both] [--janus PATH] [--soak [--interval S]]\n",
                   argv[0]);
      return 2;
    }
  }
  if (o.worker) return workerMain(o);
  auto self = std::filesystem::canonical("/proc/self/exe").string();
  if (o.serverBin.empty()) {
    // Beside the build tree's benchmarks: <build>/bench/x → <build>/cloud/tarno-server.
    o.serverBin = (std::filesystem::path(self).parent_path().parent_path() / "cloud" / "tarno-server").string();
  }
  if (!std::filesystem::exists(o.serverBin)) {
    std::fprintf(stderr, "no server program at %s (use --server)\n", o.serverBin.c_str());
    return 2;
  }
  if (o.rooms < 1 || o.viewers < 1 || o.seconds < 1) return 2;
  if (o.compare == "both") return sideBySide(o, self);
  if (!o.compare.empty() && o.compare != "janus") {
    std::fprintf(stderr, "--compare takes janus or both\n");
    return 2;
  }
  return parentMain(o, self, o.compare == "janus", nullptr);
}
