/*
 * Takes a signaling connection from admission to its end. websocket() checks permit, role, room
 * and token while it can still answer over plain HTTP, hands resuming and direct viewers on, then
 * upgrades, builds a session around a peer connection, enters it in the room and sends "ready".
 * From there publisherLoop or readMediaViewer turns client messages into calls on the peer
 * connection, while the callbacks set by watchPeer send candidates back. Refusals travel up as
 * text, with "" meaning carry on, and the read loops close the session with them. Room membership
 * and tracks belong to srv->mu; a relayed viewer's messages are handled under viewerInputMu,
 * because a resume can swap its connection.
 */
#include "server/ws.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.h"
#include "common/random.h"
#include "common/runtime.h"
#include "common/scope_exit.h"
#include "net/json_reply.h"
#include "rtc/pc/peer_connection.h"
#include "server/direct.h"
#include "server/forward.h"
#include "server/media_api.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/viewer_resume.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

const char* const textResumeUnavailable = "resume-unavailable";

// The caller holds srv.mu. Comparing the pointer as well as the id rejects a removed room even if
// another one now stands under that id, so a caller that kept rm across a co_await can tell
// whether it still counts.
bool registeredLocked(server& srv, const std::shared_ptr<room>& rm) {
  auto it = srv.rooms.find(rm->id);
  return !srv.closed && it != srv.rooms.end() && it->second == rm;
}

// An offer we never apply: empty, with a data channel, or with more sections than
// one video and one audio.
bool unacceptableOffer(std::string_view sdp) {
  if (sdp.empty() || sdp.find("m=application") != std::string_view::npos) return true;
  int sections = 0;
  // Counts sections by the line break before "m=". An offer with one "\nm=audio" and two
  // "\nm=video" gives 3 and is refused.
  for (size_t at = sdp.find("\nm="); at != std::string_view::npos; at = sdp.find("\nm=", at + 1)) sections++;
  return sections > 2;
}

rtc::iceCandidateInit toRTC(const iceCandidateInit& c) {
  return rtc::iceCandidateInit{c.Candidate, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment};
}

// Applies a client's offer, adds the candidates that came before it and answers.
// Returns the refusal text, or "" once the answer is on its way.
std::string negotiate(server& srv, const std::shared_ptr<session>& s, const std::string& offer,
                      const std::vector<iceCandidateInit>& early, const rtc::codecCapability* pin) {
  auto& pc = *s->pc;
  // The offer goes first: the early candidates need a remote description to belong to, and the
  // answer is derived from it.
  if (!pc.setRemoteDescription({rtc::sdpType::offer, offer})) return "浏览器无法协商直播编码";
  // pin is null for a publisher. For a viewer it is the room's video codec, and the preference has
  // to be set before createAnswer to shape the answer.
  if (pin && !preferVideoCodec(pc, *pin)) return "浏览器不支持这个直播的视频编码";
  for (const auto& c : early) {
    if (!pc.addICECandidate(toRTC(c))) return "网络候选无效";
  }
  auto answer = pc.createAnswer();
  if (!answer || !pc.setLocalDescription(*answer)) return "无法建立直播连接";
  // The local description carries the candidates gathered so far, for clients that
  // do not wait for trickled ones.
  auto local = pc.localDescription();
  // From here negotiationWatchdog leaves the session alone.
  s->negotiated = true;
  signalMessage m;
  m.Type = "answer";
  m.SDP = srv.cfg.advertisedSDP(local ? local->sdp : answer->sdp);
  srv.send(s, m);
  return "";
}

// A candidate from the client: before the offer it waits (at most 32), afterwards it
// goes to the peer connection. Returns the refusal text or "".
std::string remoteCandidate(session& s, const iceCandidateInit& c, bool offered, std::vector<iceCandidateInit>& early) {
  // Counts candidates before and after the offer together. fetch_add returns the old value, so the
  // 128th sees 127 + 1 = 128 and passes, and the 129th is refused.
  if (s.iceCandidates.fetch_add(1) + 1 > wsMaxCandidates) return "网络候选过多";
  if (!offered) {
    if (early.size() >= wsMaxEarlyCandidates) return "网络候选过多";
    early.push_back(c);
    return "";
  }
  if (!s.pc->addICECandidate(toRTC(c))) return "网络候选无效";
  return "";
}

asio::awaitable<void> publisherLoop(std::shared_ptr<server> srv, std::shared_ptr<session> s) {
  auto ws = s->ws;
  // Only pongs keep a publisher's connection alive; its messages do not.
  configureRouterSocket(*ws);
  messageWindow rate(wsPublisherMessagesPerWindow, wsMessageWindow);
  bool offered = false;
  std::vector<iceCandidateInit> early;
  for (;;) {
    auto in = co_await ws->read();
    if (!in) co_return;
    std::string refusal;
    auto m = decodeSignal(in->data);
    // Tested before the decoding result, so malformed and ignored messages use up the window as
    // well.
    if (!rate.allow(std::chrono::steady_clock::now())) {
      refusal = "信令太频繁";
    } else if (!m) {
      refusal = "信令消息无效";
    } else if (m->Type == "offer") {
      // One offer per connection; there is no renegotiation, so a second offer ends the session.
      if (offered || unacceptableOffer(m->SDP)) {
        refusal = "直播协商无效";
      } else {
        offered = true;
        refusal = negotiate(*srv, s, m->SDP, early, nullptr);
        early.clear();
      }
    } else if (m->Type == "candidate") {
      if (m->Candidate) refusal = remoteCandidate(*s, *m->Candidate, offered, early);
    } else if (m->Type != "bandwidth") {
      // A publisher's "bandwidth" message is tolerated without effect. Types other than that,
      // "offer" and "candidate" end the session.
      refusal = "信令消息无效";
    }
    if (!refusal.empty()) {
      co_await srv->closeFinal(s, errorSignal(refusal));
      co_return;
    }
    if (s->isClosed()) co_return;
  }
}

// One message of a relayed viewer, under its input lock. Returns the refusal text or "".
std::string viewerMessage(server& srv, const std::shared_ptr<session>& v, std::string_view data) {
  auto m = decodeSignal(data);
  if (!m) return "信令消息无效";
  if (m->Type == "leave") {
    // Ends the session outright, even one marked resumable. readMediaViewer then sees isClosed()
    // and stops.
    srv.closeSession(v);
    return "";
  }
  if (m->Type == "offer") {
    {
      // Testing and setting the flag in one hold of the lock lets a single offer through. The flag
      // lives in the session, not in the reader, so it outlasts one WebSocket.
      std::lock_guard g(v->viewerControlMu);
      if (v->viewerOffered || unacceptableOffer(m->SDP)) return "直播协商无效";
      v->viewerOffered = true;
    }
    // Leaves viewerPending empty: the waiting candidates are handed over once, and later ones go
    // straight to the peer connection because viewerOffered is now set.
    auto early = std::exchange(v->viewerPending, {});
    return negotiate(srv, v, m->SDP, early, &v->viewerVideoCodec);
  }
  if (m->Type == "bandwidth") {
    forwardBudget(srv, v, m->Bitrate);
    return "";
  }
  if (m->Type == "candidate") {
    if (!m->Candidate) return "";
    // A repeated candidate costs nothing.
    if (!v->viewerRemoteCandidates.insert(candidateKey(*m->Candidate)).second) return "";
    bool offered;
    {
      std::lock_guard g(v->viewerControlMu);
      offered = v->viewerOffered;
    }
    return remoteCandidate(*v, *m->Candidate, offered, v->viewerPending);
  }
  if (m->Type == "media-ready") {
    v->mediaReady = true;
    return "";
  }
  return "信令消息无效";
}

// Ends a session that has no answer within limit. The wait finishes on whichever comes first, the
// session's end or the timer, and the state is then read again to see whether there is still
// something to close.
asio::awaitable<void> negotiationWatchdog(std::shared_ptr<server> srv, std::shared_ptr<session> s,
                                          std::chrono::milliseconds limit) {
  co_await (s->done.wait() || sleepFor(limit));
  if (s->isClosed() || s->negotiated) co_return;
  co_await srv->closeFinal(s, errorSignal("连接超时，请重试"));
}

// The callbacks are stored in the peer connection, which the session owns. They hold weak pointers
// because strong ones would form a cycle from session to peer connection to callback and back, and
// none of them would be freed.
void watchPeer(const std::shared_ptr<server>& srv, const std::shared_ptr<session>& s, bool viewer) {
  std::weak_ptr<server> weakSrv = srv;
  std::weak_ptr<session> weakS = s;
  s->pc->onICECandidate([weakSrv, weakS](std::optional<rtc::iceCandidateInit> c) {
    auto srv = weakSrv.lock();
    auto s = weakS.lock();
    if (!c || !srv || !s) return;
    auto text = srv->cfg.advertisedCandidate(c->candidate);
    // An empty text means this candidate is not to be advertised, so the client is told nothing.
    if (text.empty()) return;
    signalMessage m;
    m.Type = "candidate";
    m.Candidate = iceCandidateInit{text, c->sdpMid, c->sdpMLineIndex, c->usernameFragment};
    srv->send(s, m);
  });
  s->pc->onConnectionStateChange([weakSrv, weakS, viewer](rtc::peerConnectionState st) {
    auto srv = weakSrv.lock();
    auto s = weakS.lock();
    if (!srv || !s || s->isClosed()) return;
    if (st == rtc::peerConnectionState::failed || st == rtc::peerConnectionState::closed) {
      srv->closeSessionLater(s);
    } else if (st == rtc::peerConnectionState::connected && viewer) {
      // The picture of a new viewer starts with a key frame.
      requestPLI(*srv, s->rm);
    }
  });
  s->pc->onTrack([weakSrv, weakS, viewer](std::shared_ptr<rtc::trackRemote> track, std::shared_ptr<rtc::rtpReceiver>) {
    auto srv = weakSrv.lock();
    auto s = weakS.lock();
    if (!srv || !s) return;
    if (viewer) {
      srv->closeFinalLater(s, errorSignal("观看连接不能推流"));
      return;
    }
    spawn(context(), forwardTrack(srv, s, std::move(track)));
  });
}

}  // namespace

asio::awaitable<void> websocket(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r) {
  if (!srv->permits->tryAcquire()) {
    net::jsonError(w, 503, "连接已满");
    co_return;
  }
  // Held until this coroutine ends, so a connection counts against the limit for its whole life,
  // also while resumeViewer or directViewer serves it.
  permitHold permit(srv->permits.get());

  std::string role = r.queryValue("role");
  if (role != "publisher" && role != "viewer") {
    net::jsonError(w, 400, "连接类型无效");
    co_return;
  }
  const bool viewer = role == "viewer";
  const std::string resume = r.queryValue("resume");
  // "resume" has two meanings: "1" asks for a new session that can be resumed later, and another
  // non-empty value is the token of an earlier session. For a publisher it is ignored.
  const bool resuming = viewer && !resume.empty() && resume != "1";

  std::shared_ptr<room> rm;
  {
    std::lock_guard g(srv->mu);
    auto it = srv->rooms.find(r.queryValue("room"));
    // A viewer needs only the room id, a publisher also the token. An unknown room and a wrong
    // token end in the same 404, so the reply does not tell which it was.
    if (!srv->closed && it != srv->rooms.end() &&
        (viewer || constantTimeEqual(r.queryValue("token"), it->second->token))) {
      rm = it->second;
    }
  }
  if (!rm) {
    if (resuming) net::jsonError(w, 410, textResumeUnavailable);
    else net::jsonError(w, 404, "直播不存在或凭证无效");
    co_return;
  }
  // Comes before the check for direct rooms, because resumeViewer serves relayed and direct
  // sessions alike.
  if (resuming) {
    co_await resumeViewer(srv, w, r, rm, resume);
    co_return;
  }
  if (viewer && rm->mode == "direct" && r.queryValue("transport") != "relay") {
    co_await directViewer(srv, w, r, rm);
    co_return;
  }

  auto upgraded = co_await acceptSignalSocket(*srv, w, r);
  if (!upgraded) co_return;
  auto ws = *upgraded;

  std::shared_ptr<rtc::peerConnection> pc;
  if (srv->api) {
    if (auto made = srv->api->newPeerConnection({})) pc = *made;
  }
  if (!pc) {
    co_await dropWebSocket(ws);
    co_return;
  }

  auto s = std::make_shared<session>(srv, rm, role, sessionQueueSize);
  s->pc = pc;
  s->closePeer = [pc] { pc->close(); };
  std::shared_ptr<viewerControl> control;
  // The session is not in the room yet and no scope exit guards it, so failing paths in this block
  // close the peer connection themselves.
  if (viewer) {
    s->peerID = pc->id();
    auto token = randomID(32);
    if (!token) {
      pc->close();
      co_await dropWebSocket(ws);
      co_return;
    }
    s->resumeToken = *token;
    s->viewerResumable = resume == "1";
    // "ready" waits until the room's tracks are attached, so the viewer's offer finds them.
    control = bindViewerControl(*srv, s, ws, false, true);
    if (!control) {
      pc->close();
      co_return;
    }
  } else {
    s->ws = ws;
    spawn(context(), srv->writeLoop(s));
  }

  // The refusal is only chosen under the lock and sent after it is released, since closeFinal is
  // awaited and a mutex must not be held across a co_await.
  std::optional<signalMessage> refusal;
  {
    std::lock_guard g(srv->mu);
    // The upgrade was awaited without srv->mu, so the room may be gone by now. Checking and
    // entering in one hold of the lock keeps two publishers, or an eleventh viewer, from both
    // getting in.
    if (!registeredLocked(*srv, rm)) {
      refusal = endedSignal();
    } else if (!viewer && rm->publisher) {
      refusal = errorSignal("这个直播间已有主播");
    } else if (viewer && static_cast<int>(rm->viewers.size()) >= maxViewersPerRoom) {
      refusal = errorSignal("这个直播间已有 10 位观众");
    } else if (viewer) {
      rm->viewers.insert(s);
    } else {
      rm->publisher = s;
    }
  }
  if (refusal) {
    co_await srv->closeFinal(s, *refusal);
    co_return;
  }

  // From here every way out ends the session; a viewer that may resume only loses
  // this connection.
  scopeExit exit;
  if (viewer) {
    exit.set([srv, s, control] { detachViewerControl(*srv, s, control); });
  } else {
    exit.set([srv, s] { srv->closeSession(s); });
  }

  watchPeer(srv, s, viewer);

  rtc::codecCapability videoCodec;
  if (viewer) {
    srv->broadcastRoom(rm);
    if (rm->mode == "direct") srv->requestRelay(rm);
    event mediaReady;
    {
      std::lock_guard g(srv->mu);
      // The copy lets the wait below run without srv->mu and still notice when the room's event
      // fires.
      mediaReady = rm->codecReady;
    }
    co_await (mediaReady.wait() || s->done.wait() || rm->done.wait() || sleepFor(srv->waits.relayMedia.load()));
    if (s->isClosed()) co_return;
    if (!mediaReady.fired()) {
      if (rm->done.fired()) {
        // The removal closes every session with "ended"; say it only if that has not happened.
        co_await (s->done.wait() || sleepFor(2 * finalMessageTimeout));
        if (!s->isClosed()) co_await srv->closeFinal(s, endedSignal());
        co_return;
      }
      co_await srv->closeFinal(s, errorSignal("主播还未开始推流，稍后再试"));
      co_return;
    }
    std::shared_ptr<rtc::trackLocalStaticRTP> video, audio;
    {
      std::lock_guard g(srv->mu);
      video = rm->video;
      audio = rm->audio;
      videoCodec = rm->videoCodec;
    }
    // codecReady can have fired although the room holds no video track now, so the wait alone does
    // not prove there is something to attach.
    if (!video) {
      co_await srv->closeFinal(s, errorSignal("备用线路尚未连接，请重试"));
      co_return;
    }
    std::vector<std::shared_ptr<rtc::trackLocalStaticRTP>> tracks{video};
    if (audio) tracks.push_back(audio);
    for (const auto& track : tracks) {
      auto sender = pc->addTrack(track);
      if (!sender) {
        co_await srv->closeFinal(s, errorSignal("无法连接直播"));
        co_return;
      }
      spawn(context(), readFeedback(srv, s, *sender));
    }
  }

  signalMessage ready;
  ready.Type = "ready";
  if (viewer) {
    {
      std::lock_guard input(s->viewerInputMu);
      // viewerMessage reads this under the same lock to pin the codec, so it has to be in place
      // before "ready" invites the offer.
      s->viewerVideoCodec = videoCodec;
    }
    ready.ResumeToken = s->resumeToken;
    if (rm->mode == "direct") ready.Mode = "relay";
  }
  srv->send(s, ready);
  srv->broadcastRoom(rm);

  // Started only after "ready", so the time a viewer spent waiting for media is not charged to its
  // negotiation.
  spawn(context(), negotiationWatchdog(srv, s, srv->waits.negotiation.load()));

  if (viewer) {
    co_await readMediaViewer(srv, s, control);
  } else {
    co_await publisherLoop(srv, s);
  }
}

asio::awaitable<void> readPublisher(std::shared_ptr<server> srv, std::shared_ptr<session> s) {
  return publisherLoop(std::move(srv), std::move(s));
}

asio::awaitable<void> readMediaViewer(std::shared_ptr<server> srv, std::shared_ptr<session> v,
                                      std::shared_ptr<viewerControl> c) {
  messageWindow rate(wsViewerMessagesPerWindow, wsMessageWindow);
  for (;;) {
    auto in = co_await c->ws->read();
    if (!in) break;
    // Unlike a publisher's, a viewer's messages push the read deadline back.
    extendReadDeadline(*c->ws);
    if (!rate.allow(std::chrono::steady_clock::now())) {
      co_await srv->closeFinal(v, errorSignal("信令太频繁"));
      break;
    }
    std::string refusal;
    {
      // Covers only the handling of the message. The refusal is sent after the lock is released,
      // because closeFinal is awaited.
      std::lock_guard input(v->viewerInputMu);
      // A resume replaced this connection: the new one has its own reader.
      if (!activeViewerControl(*v, c)) break;
      refusal = viewerMessage(*srv, v, in->data);
    }
    if (!refusal.empty()) {
      co_await srv->closeFinal(v, errorSignal(refusal));
      break;
    }
    if (v->isClosed()) break;
  }
  // Reached by each way out of the loop. When websocket() is the caller, its scope exit detaches
  // the same control again, so detachViewerControl must stay callable twice.
  detachViewerControl(*srv, v, c);
}

asio::awaitable<void> resumeViewer(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r,
                                   std::shared_ptr<room> rm, std::string token) {
  std::shared_ptr<session> v;
  {
    std::lock_guard g(srv->mu);
    if (registeredLocked(*srv, rm)) {
      for (const auto& s : rm->viewers) {
        // Only sessions opened with resume=1 qualify; a viewer that did not ask for it holds a
        // token too, but cannot come back with it.
        if (s->viewerResumable && !s->resumeToken.empty() && constantTimeEqual(s->resumeToken, token)) {
          v = s;
          break;
        }
      }
    }
  }
  if (!v) {
    net::jsonError(w, 410, textResumeUnavailable);
    co_return;
  }
  auto upgraded = co_await acceptSignalSocket(*srv, w, r);
  if (!upgraded) co_return;
  // The session may have ended while the upgrade was awaited. Without a control there is nothing
  // to read for, and the coroutine leaves.
  auto c = bindViewerControl(*srv, v, *upgraded, true);
  if (!c) co_return;
  srv->broadcastRoom(rm);
  if (v->direct) {
    co_await readDirectViewer(srv, v, c);
  } else {
    co_await readMediaViewer(srv, v, c);
  }
}

}  // namespace tarno
