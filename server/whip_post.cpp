/*
 * Turns a POSTed SDP offer into a publisher session, answers with SDP, and registers the WHIP
 * routes. whipPost runs the plain request checks first, then takes a permit, builds the peer
 * connection and claims the room through claimWHIPSeat. That claim is the turning point: before
 * it, a failure closes the peer connection directly; after it, the session owns the connection and
 * the permit, so failures go through abandonPublisher. srv.mu guards the room table and the
 * publisher slot, and no coroutine here holds it across a co_await.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.h"
#include "common/random.h"
#include "common/runtime.h"
#include "net/json_reply.h"
#include "net/router.h"
#include "server/disconnect_guard.h"
#include "server/forward.h"
#include "server/server.h"
#include "server/whip.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Gives the session's room up again when the answer cannot be delivered: the
// publisher slot is cleared without removing the room, then the session closes.
void abandonPublisher(server& srv, const std::shared_ptr<session>& s) {
  {
    std::lock_guard g(srv.mu);
    // Cleared only while the slot still points to this session, so a publisher that has taken the
    // room since keeps it.
    if (s->rm && s->rm->publisher == s) s->rm->publisher = nullptr;
  }
  srv.closeSession(s);
}

// Closes the session unless its connection is Connected by then.
asio::awaitable<void> connectWatchdog(std::weak_ptr<server> weakSrv, std::weak_ptr<session> weakSession, event done,
                                      std::chrono::milliseconds limit) {
  // Resumes when the first of the two finishes and cancels the other; done.fired() then tells
  // which case it was.
  co_await (done.wait() || sleepFor(limit));
  if (done.fired()) co_return;
  // Locked only after the wait, so a pending watchdog does not keep the server or the session
  // alive for the whole limit.
  auto srv = weakSrv.lock();
  auto s = weakSession.lock();
  if (!srv || !s || s->isClosed()) co_return;
  if (!s->pc || s->pc->connectionState() != rtc::peerConnectionState::connected) srv->closeSession(s);
}

// The answer as the client must see it: advertised candidates, and "rtcp-mux-only"
// on every section (the server never accepts separate RTCP).
result<std::string> finalAnswer(const server& srv, const std::string& local) {
  // The candidates are rewritten in the text before parsing, so the sections below are those of
  // the advertised SDP.
  auto parsed = rtc::sdp::parse(srv.cfg.advertisedSDP(local));
  if (!parsed) return fail(parsed.error());
  for (auto& m : parsed->media) {
    if (!m.has("rtcp-mux-only")) m.add("rtcp-mux-only");
  }
  return parsed->marshal();
}

void installCallbacks(const std::shared_ptr<server>& srv, const std::shared_ptr<session>& s) {
  std::weak_ptr<server> weakSrv = srv;
  std::weak_ptr<session> weakSession = s;
  // The session owns the peer connection and the connection stores these callbacks. A shared_ptr
  // to the session in a capture would close that circle and neither would ever be freed.
  s->pc->onTrack([weakSrv, weakSession](std::shared_ptr<rtc::trackRemote> track, std::shared_ptr<rtc::rtpReceiver>) {
    auto srv = weakSrv.lock();
    auto s = weakSession.lock();
    if (!srv || !s) return;
    spawn(srv->ctx, forwardTrack(srv, s, std::move(track)));
  });
  // The callback reads the state again when it runs, so a connection that has left disconnected by
  // then is kept. The delay is read once here; later changes to the setting do not reach this
  // session.
  auto guard = std::make_shared<disconnectGuard>(srv->waits.whipDisconnect.load(), [weakSrv, weakSession] {
    auto srv = weakSrv.lock();
    auto s = weakSession.lock();
    if (!srv || !s || !s->pc) return;
    if (s->pc->connectionState() == rtc::peerConnectionState::disconnected) srv->closeSession(s);
  });
  s->pc->onConnectionStateChange([weakSrv, weakSession, guard](rtc::peerConnectionState st) {
    guard->update(st);
    // A disconnected state goes to the guard alone, since ICE can recover from it. Failed and
    // closed end the session without that delay.
    if (st != rtc::peerConnectionState::failed && st != rtc::peerConnectionState::closed) return;
    auto srv = weakSrv.lock();
    auto s = weakSession.lock();
    if (srv && s) srv->closeSessionLater(s);
  });
}

}  // namespace

bool claimWHIPSeat(server& srv, const std::shared_ptr<room>& rm, const std::shared_ptr<session>& s,
                   permitHold& permit) {
  std::lock_guard g(srv.mu);
  auto it = srv.rooms.find(rm->id);
  // whipPost looked the room up under an earlier lock, so everything is checked again. Comparing
  // the pointer also catches a room that was removed and created anew under the same id. If two
  // requests both saw a free room, the first to lock here wins and the second gets false, which
  // becomes a 409.
  if (srv.closed || it == srv.rooms.end() || it->second != rm || rm->publisher) return false;
  rm->publisher = s;
  // From here the session owns the permit; closing it gives the permit back.
  s->whipPermit = true;
  std::weak_ptr<server> weak = srv.weak_from_this();
  s->releasePermit = [weak] {
    if (auto srv = weak.lock()) srv->permits->release();
  };
  // Comes after releasePermit is set, so the permit has an owner at each moment. When the claim
  // fails, the permit stays with the caller's permitHold.
  permit.handOver();
  return true;
}

// True means the local description can be read. On false the seat is already given up, and a reply
// is written unless the client has gone, so the caller must just return.
asio::awaitable<bool> awaitWHIPCandidates(std::shared_ptr<server> srv, std::shared_ptr<session> s, event gathered,
                                          net::responseWriter& w, context client) {
  co_await (gathered.wait() || s->done.wait() || sleepFor(srv->waits.whipGather.load()) || client.done());
  // What ended the wait, before giving the seat up closes the session.
  const bool closed = s->isClosed();
  // Several events may have fired by the time this resumes: a closed session outranks finished
  // gathering.
  if (gathered.fired() && !closed) co_return true;
  abandonPublisher(*srv, s);
  if (client.isDone()) co_return false;  // nobody reads a reply any more
  if (closed) {
    net::jsonError(w, 409, "推流连接已关闭");
  } else {
    net::jsonError(w, 504, "网络候选收集超时");
  }
  co_return false;
}

// w and r are references used after suspension points, so the caller must keep both alive until
// the coroutine ends.
asio::awaitable<void> whipPost(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r) {
  whipHeaders(*srv, w, r);
  if (!contentTypeIs(r, "application/sdp")) {
    net::jsonError(w, 415, "WHIP 请求需要 application/sdp");
    co_return;
  }
  if (net::bodyExceeds(r, maxWHIPOfferBytes)) {
    net::jsonError(w, 400, "SDP 请求过大或无效");
    co_return;
  }

  auto roomID = r.pathValue("id");
  auto token = bearerToken(r);
  std::shared_ptr<room> rm;
  bool hasPublisher = false;
  {
    std::lock_guard g(srv->mu);
    auto it = srv->rooms.find(roomID);
    // An unknown room, a closed server, another mode and a wrong token all leave rm empty and give
    // the same 401, so the reply does not reveal which rooms exist.
    if (it != srv->rooms.end() && !srv->closed && (it->second->mode == "whip" || it->second->mode == "direct") &&
        constantTimeEqual(token, it->second->token)) {
      rm = it->second;
      hasPublisher = rm->publisher != nullptr;
    }
  }
  if (!rm) {
    net::jsonError(w, 401, "推流地址已过期或推流密钥无效");
    co_return;
  }
  // An early answer from a snapshot; claimWHIPSeat makes the binding decision.
  if (hasPublisher) {
    net::jsonError(w, 409, "这个直播间已有主播");
    co_return;
  }

  auto offer = parseWHIPOffer(r.body);
  if (!offer) {
    net::jsonError(w, 400, offer.error().text());
    co_return;
  }

  // Taken after the offer has passed its rules, so malformed requests do not use up connection
  // slots.
  if (!srv->permits->tryAcquire()) {
    net::jsonError(w, 503, "连接已满");
    co_return;
  }
  permitHold permit(srv->permits.get());

  if (!srv->api) {
    net::jsonError(w, 500, "无法建立推流连接");
    co_return;
  }
  // Our peer connections always bundle every section on one transport (max-bundle).
  auto created = srv->api->newPeerConnection({});
  if (!created) {
    net::jsonError(w, 500, "无法建立推流连接");
    co_return;
  }
  auto pc = *created;
  if (!pc->setRemoteDescription({rtc::sdpType::offer, r.body})) {
    pc->close();
    net::jsonError(w, 400, "推流 SDP 无效");
    co_return;
  }
  auto whipID = randomID(whipIDBytes);
  if (!whipID) {
    pc->close();
    net::jsonError(w, 500, "无法建立推流连接");
    co_return;
  }

  auto s = std::make_shared<session>(srv, rm, "publisher", sessionQueueSize);
  s->pc = pc;
  // Captures pc and not the session; the session stores this function and would otherwise hold
  // itself alive.
  s->closePeer = [pc] { pc->close(); };
  s->whipID = *whipID;
  // The quotes are part of the value, as HTTP entity tags require them.
  s->etag = "\"" + *whipID + "\"";
  s->iceUfrag = offer->ufrag;
  s->icePwd = offer->pwd;
  s->iceMids = offer->mids;

  // All session fields above are filled in first, because the claim makes the session visible to
  // other threads through rm->publisher.
  if (!claimWHIPSeat(*srv, rm, s, permit)) {
    pc->close();
    net::jsonError(w, 409, "直播间已被占用或已过期");
    co_return;
  }

  // Must precede setLocalDescription, which starts ICE; callbacks installed later could miss a
  // track or a state change.
  installCallbacks(srv, s);

  auto answer = pc->createAnswer();
  if (!answer) {
    abandonPublisher(*srv, s);
    net::jsonError(w, 400, "无法协商推流编码");
    co_return;
  }
  if (!pc->setLocalDescription(*answer)) {
    abandonPublisher(*srv, s);
    net::jsonError(w, 400, "无法协商推流连接");
    co_return;
  }

  if (!co_await awaitWHIPCandidates(srv, s, pc->gatheringComplete(), w, r.ctx)) co_return;

  // Read again after gathering, because the answer created above does not contain the candidates
  // found since.
  auto local = pc->localDescription();
  auto body = local ? finalAnswer(*srv, local->sdp) : result<std::string>(fail("no local description"));
  if (!body) {
    abandonPublisher(*srv, s);
    net::jsonError(w, 500, "无法生成推流响应");
    co_return;
  }

  s->negotiated = true;
  auto& h = w.header();
  h.set("Content-Type", "application/sdp");
  h.set("Location", whipResourcePath(roomID, s->whipID));
  h.set("ETag", s->etag);
  h.set("Accept-Patch", "application/trickle-ice-sdpfrag");
  w.writeHeader(201);
  w.write(*body);
  if (!co_await w.flush()) {
    abandonPublisher(*srv, s);
    co_return;
  }
  srv->broadcastRoom(rm);
  // Started after the answer went out, so time spent gathering candidates does not count against
  // the connect limit.
  spawn(srv->ctx, connectWatchdog(srv, s, s->done, srv->waits.whipConnect.load()));
}

void registerWHIP(net::router& rt, const std::shared_ptr<server>& srv) {
  // Captures nothing, so its coroutine does not depend on the lambda object staying alive.
  auto emptyReply = [](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    w.writeHeader(204);
    co_return;
  };
  // The lambda is no coroutine itself: it returns the one made by whipPost, which holds its own
  // copy of srv.
  rt.handle("POST /api/whip/{id}", [srv](net::responseWriter& w, net::request& r) { return whipPost(srv, w, r); });
  rt.handle("OPTIONS /api/whip/{id}", [srv](net::responseWriter& w, net::request& r) { return whipOptions(srv, w, r); });
  rt.handle("OPTIONS /api/whip/{id}/{session}",
            [srv](net::responseWriter& w, net::request& r) { return whipOptions(srv, w, r); });
  rt.handle("GET /api/whip/{id}", emptyReply);
  rt.handle("GET /api/whip/{id}/{session}", emptyReply);
  rt.handle("PATCH /api/whip/{id}/{session}", [srv](net::responseWriter& w, net::request& r) { return whipPatch(srv, w, r); });
  rt.handle("DELETE /api/whip/{id}/{session}",
            [srv](net::responseWriter& w, net::request& r) { return whipDelete(srv, w, r); });
}

}  // namespace tarno
