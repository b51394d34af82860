/*
 * Delivers signaling messages to sessions and takes sessions out of their rooms when they end.
 * Sessions with a resume token are served through the viewer control functions; the others have a
 * bounded queue that a write task drains into the WebSocket. Failed writes, full queues and final
 * messages all lead to `closeSession`, which does its work once per session and hands the room
 * bookkeeping to `depart`. Room state changes under `mu`, which is released before rooms are
 * removed or parties are told.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/viewer_resume.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long a resumable room waits for an owner to attach again before it is removed.
constexpr auto ownerGrace = std::chrono::seconds(300);
// The polling step for a full queue in `closeFinal` and for the pending count in
// `finalMessagesSent`.
constexpr auto queueRetry = std::chrono::milliseconds(5);

}  // namespace

void server::send(const std::shared_ptr<session>& s, const signalMessage& m) {
  if (!s->resumeToken.empty()) {
    // Declared outside the condition so that, for an answer to a direct viewer, the input lock is
    // held across both remembering and sending. It comes before the control lock in the locking
    // order.
    std::unique_lock<std::mutex> input;
    if (m.Type == "answer" && s->direct) input = std::unique_lock(s->viewerInputMu);
    if (rememberViewerSignal(*s, m)) sendViewerControl(*this, s, m, std::nullopt);
    return;
  }
  if (!s->ws || s->isClosed()) return;
  // The close is deferred because callers may queue messages while holding `mu`, which `depart`
  // locks.
  if (!s->out.tryPut(outbound{m, std::nullopt})) closeSessionLater(s);  // a client that does not read is dropped
}

asio::awaitable<void> server::closeFinal(std::shared_ptr<session> s, signalMessage m) {
  // One deadline covers both waiting for room in the queue and waiting for the write.
  auto deadline = std::chrono::steady_clock::now() + finalMessageTimeout;
  if (!s->resumeToken.empty()) {
    event written;
    if (sendViewerControl(*this, s, m, written)) {
      co_await (written.wait() || s->done.wait() || sleepUntil(deadline));
    }
  } else if (s->ws) {
    event written;
    bool queued = false;
    while (!s->isClosed() && std::chrono::steady_clock::now() < deadline) {
      // A full queue is retried here instead of closing the session at once as `send` does, so a
      // slow client can still get its last message.
      if (s->out.tryPut(outbound{m, written})) {
        queued = true;
        break;
      }
      if (s->out.closed()) break;
      co_await (s->done.wait() || sleepUntil(std::min(deadline, std::chrono::steady_clock::now() + queueRetry)));
    }
    if (queued) co_await (written.wait() || s->done.wait() || sleepUntil(deadline));
  }
  closeSession(s);
}

void server::closeFinalLater(const std::shared_ptr<session>& s, signalMessage m) {
  // The task keeps the server alive: a closed server may lose its last owner while
  // final messages are still being written.
  finalsPending_++;
  // Everything the task needs is passed as a parameter, because the lambda object is gone once
  // this statement ends while the coroutine may still be suspended. Parameters live as long as the
  // coroutine.
  spawn(context(), [](std::shared_ptr<server> self, std::shared_ptr<session> s, signalMessage m) -> asio::awaitable<void> {
    // Lowers the count however the task ends, an exception included; otherwise `finalMessagesSent`
    // would wait out its full limit.
    struct done {
      server* self;
      ~done() { self->finalsPending_--; }
    } count{self.get()};
    co_await self->closeFinal(std::move(s), std::move(m));
  }(shared_from_this(), s, std::move(m)));
}

asio::awaitable<void> server::finalMessagesSent(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (finalsPending_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await sleepUntil(std::min(deadline, std::chrono::steady_clock::now() + queueRetry));
  }
}

void server::closeSessionLater(const std::shared_ptr<session>& s) {
  // Posted, never run inline: callers include peer-connection callbacks that fire
  // while closeSession of the same session is still running (closing the peer
  // reports Closed), and a nested closeSession would wait on its own once-flag.
  asio::post(newStrand(), [self = shared_from_this(), s] { self->closeSession(s); });
}

void server::closeSession(const std::shared_ptr<session>& s) {
  // `done` fires first so that waiting tasks wake, and the queue closes before the socket and peer
  // go, so nothing more is queued. A second caller blocks until the first has finished.
  std::call_once(s->closeOnce, [&] {
    s->done.fire();
    s->out.close();
    if (!s->resumeToken.empty()) stopViewerControl(*s);
    if (s->ws) closeWebSocket(s->ws);
    if (s->closePeer) s->closePeer();
    depart(s);
    if (s->whipPermit && s->releasePermit) s->releasePermit();
  });
}

void server::depart(const std::shared_ptr<session>& s) {
  auto rm = s->rm;
  if (!rm) return;
  std::unique_lock g(mu);
  // The id may by now belong to a newer room, which a late departure must not alter.
  if (auto it = rooms.find(rm->id); it == rooms.end() || it->second != rm) return;

  if (rm->publisher == s) {
    if (rm->mode == "direct" && (rm->owner || rm->resumable)) {
      rm->publisher = nullptr;
      std::vector<std::shared_ptr<session>> relayed;
      // Without resumption, relayed viewers lose their source and are closed with a message. A
      // resumable room keeps them and its video and codec, and the owner is asked to publish
      // again.
      if (!rm->resumable) {
        rm->video = nullptr;
        rm->videoCodec = {};
        rm->codecReady = event();
        for (const auto& v : rm->viewers) {
          if (!v->direct) relayed.push_back(v);
        }
      }
      rm->hasVideo = rm->hasAudio = false;
      rm->videoSSRC = 0;
      // Must be cleared before `requestRelay` runs, which otherwise takes the earlier request as
      // still pending and sends nothing.
      rm->relayRequested = false;
      bool resumable = rm->resumable;
      g.unlock();
      for (auto& v : relayed) closeFinalLater(v, errorSignal("备用线路已断开，请重新观看"));
      broadcastRoom(rm);
      if (resumable) requestRelay(rm);
      return;
    }
    g.unlock();
    removeRoom(rm, s);
    return;
  }

  if (rm->owner == s) {
    if (rm->resumable) {
      rm->owner = nullptr;
      // The timer carries this number, and removal is skipped if an owner attached since. That
      // also covers a timer that had already begun to run when it was cancelled.
      uint64_t epoch = ++rm->ownerEpoch;
      if (rm->ownerTimeout) rm->ownerTimeout->cancel();
      std::weak_ptr<server> weak = weak_from_this();
      rm->ownerTimeout = afterFunc(ctx, ownerGrace, [weak, rm, epoch] {
        if (auto srv = weak.lock()) srv->removeRoom(rm, nullptr, std::nullopt, epoch);
      });
      g.unlock();
      broadcastRoom(rm);
      return;
    }
    g.unlock();
    removeRoom(rm, s);
    return;
  }

  bool wasViewer = rm->viewers.erase(s) > 0;
  if (!s->peerID.empty()) {
    // A newer session may have taken over the same peer id; its entry must stay.
    if (auto it = rm->directPeers.find(s->peerID); it != rm->directPeers.end() && it->second == s) {
      rm->directPeers.erase(it);
    }
  }
  auto owner = rm->owner;
  g.unlock();
  if (wasViewer && s->direct && owner) {
    signalMessage left;
    left.Type = "peer-left";
    left.PeerID = s->peerID;
    send(owner, left);
  }
  if (wasViewer) broadcastRoom(rm);
}

void server::requestRelay(const std::shared_ptr<room>& rm) {
  std::shared_ptr<session> owner;
  {
    std::lock_guard g(mu);
    if (auto it = rooms.find(rm->id); it == rooms.end() || it->second != rm) return;
    if (!rm->owner || rm->publisher || rm->relayRequested) return;
    bool relayedViewer = std::any_of(rm->viewers.begin(), rm->viewers.end(), [](const auto& v) { return !v->direct; });
    if (!relayedViewer) return;
    // Set under the same lock as the checks, so two callers at once produce one "relay-needed"
    // message.
    rm->relayRequested = true;
    owner = rm->owner;
  }
  signalMessage m;
  m.Type = "relay-needed";
  send(owner, m);
}

namespace {

// The write task holds the server weakly: a server torn down while a write is still
// out must not be touched when that write fails.
asio::awaitable<void> sessionWriteLoop(std::weak_ptr<server> srv, std::shared_ptr<session> s) {
  auto ws = s->ws;
  if (!ws) co_return;
  auto closeIt = [&] {
    if (auto sv = srv.lock()) sv->closeSession(s);
  };
  ws->setWriteTimeout(wsWriteTimeout);
  std::chrono::milliseconds every = pingInterval;
  if (auto sv = srv.lock()) every = sv->waits.ping.load();
  auto nextPing = std::chrono::steady_clock::now() + every;
  for (;;) {
    // Whichever comes first decides the branch: index 0 is a queued message, 1 the end of the
    // session, 2 the ping time.
    auto next = co_await (s->out.take() || s->done.wait() || sleepUntil(nextPing));
    if (next.index() == 1) co_return;
    if (next.index() == 2) {
      if (s->isClosed()) co_return;
      if (!co_await ws->ping()) {
        closeIt();
        co_return;
      }
      // Ordinary writes don't move the ping time, so a busy connection is pinged as well.
      nextPing = std::chrono::steady_clock::now() + every;
      continue;
    }
    auto& item = std::get<0>(next);
    if (!item) co_return;  // the queue was closed: the session is closing
    if (!co_await ws->write(encodeSignal(item->value))) {
      closeIt();
      co_return;
    }
    // Fires after a successful write. After a failed one, closing the session fires `done`, which
    // also releases a waiting `closeFinal`.
    if (item->written) item->written->fire();
  }
}

}  // namespace

asio::awaitable<void> server::writeLoop(std::shared_ptr<session> s) {
  return sessionWriteLoop(weak_from_this(), std::move(s));
}

}  // namespace tarno
