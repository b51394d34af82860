/*
 * Keeps a viewer's session apart from the WebSocket it currently uses, so a dropped viewer can
 * come back. Binding installs a new control under the next epoch and starts its writer, which
 * sends queued messages and pings. A failed write or ping, or a full queue, detaches the control;
 * that ends the session or, for a resumable viewer, starts a timer that ends it later.
 * viewerControlMu guards this state, and once viewerExpired is set no control can be bound.
 * Controls are closed after the lock is released.
 */
#include "server/viewer_resume.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

void viewerControl::close() {
  // Several paths can close the same control, such as its writer, a sender and a newer binding;
  // only the first has an effect.
  std::call_once(once, [this] {
    done.fire();
    out.close();
    if (ws) ws->abort();
  });
}

std::shared_ptr<viewerControl> bindViewerControl(server& srv, const std::shared_ptr<session>& s,
                                                 std::shared_ptr<net::websocket> ws, bool resumed, bool holdReady) {
  // Taken before viewerControlMu and held for the whole binding; code that needs both must keep
  // this order to avoid a deadlock.
  std::lock_guard input(s->viewerInputMu);
  std::shared_ptr<viewerControl> previous, c;
  {
    std::unique_lock g(s->viewerControlMu);
    if (s->isClosed() || s->viewerExpired) {
      g.unlock();
      ws->abort();
      return nullptr;
    }
    c = std::make_shared<viewerControl>(ws, ++s->viewerEpoch);
    previous = std::exchange(s->control, c);
    if (s->viewerTimeout) s->viewerTimeout->cancel(), s->viewerTimeout.reset();

    signalMessage ready;
    ready.Type = "ready";
    ready.ResumeToken = s->resumeToken;
    if (resumed) {
      ready.Mode = "resume";
      ready.SDP = s->viewerAnswer;
      ready.OfferNeeded = !s->viewerOffered;
    } else if (s->direct) {
      ready.Mode = "direct";
    } else if (s->rm && s->rm->mode == "direct") {
      ready.Mode = "relay";
    }
    // Queued while the lock is held: sendViewerControl needs the same lock to find this control,
    // so it cannot put a message ahead of the ready.
    if (!holdReady) c->out.tryPut(outbound{ready, std::nullopt});
    if (resumed) {
      // A returning viewer gets the remembered candidates again, since some may have been lost
      // with the old connection.
      for (const auto& cand : s->viewerCandidates) {
        signalMessage m;
        m.Type = "candidate";
        m.Candidate = cand;
        c->out.tryPut(outbound{m, std::nullopt});
      }
    }
  }
  // By now s->control points to the new control, so a late detach of the old one only closes that
  // one.
  if (previous) previous->close();
  configureRouterSocket(*ws);
  spawn(context(), writeViewerControl(srv.shared_from_this(), s, c));
  return c;
}

bool activeViewerControl(session& s, const std::shared_ptr<viewerControl>& c) {
  std::lock_guard g(s.viewerControlMu);
  return s.control == c && !s.viewerExpired;
}

void detachViewerControl(server& srv, const std::shared_ptr<session>& s, const std::shared_ptr<viewerControl>& c) {
  std::unique_lock g(s->viewerControlMu);
  // A newer control or a stop has already taken over, so the session and its timer are left alone.
  if (s->control != c) {
    g.unlock();
    c->close();
    return;
  }
  s->control = nullptr;
  if (!s->viewerResumable) {
    // Set before the lock is released, so no new socket can be bound while the session is being
    // closed.
    s->viewerExpired = true;
    g.unlock();
    c->close();
    srv.closeSession(s);
    return;
  }
  uint64_t epoch = s->viewerEpoch;
  std::weak_ptr<server> weak = srv.weak_from_this();
  if (s->viewerTimeout) s->viewerTimeout->cancel();
  // The timer holds the server weakly, so a waiting viewer does not keep it alive, but it holds
  // the session itself.
  s->viewerTimeout = afterFunc(srv.ctx, srv.waits.resume.load(), [weak, s, epoch] {
    if (auto p = weak.lock()) expireViewerControl(*p, s, epoch);
  });
  g.unlock();
  c->close();
}

void expireViewerControl(server& srv, const std::shared_ptr<session>& s, uint64_t epoch) {
  {
    std::lock_guard g(s->viewerControlMu);
    // Cancelling may come too late for a callback that has already started. If epoch 3 drops, the
    // viewer returns as epoch 4 and drops again, the old callback finds no control but sees 4
    // instead of 3 and leaves the new window running.
    if (s->control || s->viewerEpoch != epoch || s->viewerExpired) return;
    s->viewerExpired = true;
  }
  srv.closeSession(s);
}

void stopViewerControl(session& s) {
  std::shared_ptr<viewerControl> c;
  {
    std::lock_guard g(s.viewerControlMu);
    s.viewerExpired = true;
    c = std::exchange(s.control, nullptr);
    if (s.viewerTimeout) s.viewerTimeout->cancel(), s.viewerTimeout.reset();
  }
  if (c) c->close();
}

// False means that the message adds nothing: the answer repeats the last one, or the candidate is
// known or exceeds the limit. Other messages return true without being stored.
bool rememberViewerSignal(session& s, const signalMessage& m) {
  std::lock_guard g(s.viewerControlMu);
  if (m.Type == "answer") {
    if (!m.SDP.empty() && m.SDP == s.viewerAnswer) return false;
    s.viewerAnswer = m.SDP;
    return true;
  }
  if (m.Type == "candidate" && m.Candidate) {
    auto key = candidateKey(*m.Candidate);
    if (s.viewerCandidateKeys.contains(key) || s.viewerCandidates.size() >= maxRememberedCandidates) return false;
    s.viewerCandidateKeys.insert(key);
    s.viewerCandidates.push_back(*m.Candidate);
    return true;
  }
  return true;
}

bool sendViewerControl(server& srv, const std::shared_ptr<session>& s, const signalMessage& m,
                       std::optional<event> written) {
  std::shared_ptr<viewerControl> c;
  {
    std::lock_guard g(s->viewerControlMu);
    c = s->control;
  }
  if (!c || s->isClosed() || c->done.fired()) return false;
  if (c->out.tryPut(outbound{m, std::move(written)})) return true;
  // tryPut fails for a full queue and for a closed one; a closed queue means that the control is
  // already being shut down.
  if (c->out.closed()) return false;
  detachViewerControl(srv, s, c);  // a full queue counts as a lost connection
  return false;
}

boost::asio::awaitable<void> writeViewerControl(std::shared_ptr<server> srv, std::shared_ptr<session> s,
                                                std::shared_ptr<viewerControl> c) {
  c->ws->setWriteTimeout(wsWriteTimeout);
  const auto every = srv->waits.ping.load();
  // The deadline moves only after a ping. With a 20 s interval, messages at 5 s and 12 s still
  // leave the next ping at 20 s.
  auto nextPing = std::chrono::steady_clock::now() + every;
  for (;;) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, nextPing);
    auto next = co_await (c->out.take() || s->done.wait() || c->done.wait() ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    // The index follows the order of the operands: 0 is a queued message, 1 the session's end, 2
    // the control's end and 3 the ping timer.
    if (next.index() == 1 || next.index() == 2) co_return;
    if (next.index() == 3) {
      if (s->isClosed() || c->done.fired()) co_return;
      if (!co_await c->ws->ping()) {
        detachViewerControl(*srv, s, c);
        co_return;
      }
      nextPing = std::chrono::steady_clock::now() + every;
      continue;
    }
    auto& item = std::get<0>(next);
    if (!item) co_return;
    if (!co_await c->ws->write(encodeSignal(item->value))) {
      detachViewerControl(*srv, s, c);
      co_return;
    }
    // Fired only after the write succeeded; if the connection is lost first, the event stays
    // unfired.
    if (item->written) item->written->fire();
  }
}

}  // namespace tarno
