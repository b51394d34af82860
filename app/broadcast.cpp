/*
 * Runs a desktop broadcast from start to end: a start launches the capture, creates a publisher
 * session around it, wires the rate control into the session's hooks and then leaves a control
 * loop adjusting the encoder bitrate. The helper's lock guards the starting flag, the current
 * session and the status, while the broadcaster's own lock guards the capture and its two time
 * marks. Snapshots and sender statistics copy what they need under these locks and compute outside
 * them. The window's backend at the end turns its choices into start parameters and passes the
 * other requests on.
 */
#include "app/broadcast.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "common/json.h"
#include "common/runtime.h"
#include "common/time.h"
#include "net/client.h"
#include "publisher/desktop_diagnostics.h"
#include "server/server.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// An unset pressure age stays unset, and one above the limit is dropped: 604800000 ms is still
// reported, 604800001 ms is not. The event counters are copied either way.
diagnosticSenderPeer senderPeer(std::string role, int encoderBitrate, const capturePeerRateSnapshot& p) {
  diagnosticSenderPeer out;
  out.Role = std::move(role);
  out.EncoderBitrate = encoderBitrate;
  out.GCCBitrate = p.GCCBitrate;
  out.CapBitrate = p.CapBitrate;
  out.CapRemainingMS = p.CapRemainingMS;
  out.ZeroWrites = p.ZeroWrites;
  out.PressureEvents = p.PressureEvents;
  if (p.PressureAgeMS && *p.PressureAgeMS <= broadcastMaxReportedAgeMS) out.PressureAgeMS = p.PressureAgeMS;
  return out;
}

}  // namespace

result<std::shared_ptr<broadcaster>> newBroadcaster(context ctx, std::string_view origin) {
  auto b = std::make_shared<broadcaster>();
  b->ctx = ctx;
  b->control = captureRateControl::create();
  b->startCapture = [](const context& c, const captureOptions& o) { return startNativeCapture(c, o); };
  desktopHelperOptions opts;
  // Captures the rate control and not the broadcaster, which owns the helper and would otherwise
  // be kept alive by it. The same delay is given as both bounds.
  opts.configure = [control = b->control](rtc::mediaEngine& m, rtc::interceptor::registry& r) -> result<> {
    if (auto e = control->configure(m, r); !e) return e;
    return rtc::configurePlayoutDelay(m, r, broadcastPlayoutDelay, broadcastPlayoutDelay);
  };
  opts.tcpWriteBufferBytes = broadcastTCPWriteBuffer;
  opts.senderPolicy = true;
  auto h = newDesktopHelper(ctx, origin, opts);
  if (!h) return fail(h.error());
  b->h = *h;
  b->h->diagnosticClient = broadcastClientName;
  // Weak: the helper lives inside the broadcaster and must not keep it alive.
  b->h->diagnosticSenderSource = [weak = std::weak_ptr<broadcaster>(b)]() -> std::optional<diagnosticSender> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->senderDiagnostics();
  };
  return b;
}

// ---- start --------------------------------------------------------------------------------

boost::asio::awaitable<result<>> broadcaster::start(broadcastParams p) {
  // Keeps the broadcaster alive across the suspensions below, even if the caller drops its
  // pointer.
  auto self = shared_from_this();
  // Checked before any state changes, so an unusable node fails without touching the status or the
  // starting flag.
  if (auto prefix = relayPrefix(p.Node); !prefix) co_return fail(prefix.error());

  context startCtx;
  {
    // The test and the setting of `starting` share one critical section, so two concurrent starts
    // cannot both pass. The flag covers the time until `current` is set.
    std::lock_guard g(h->mu);
    if (h->starting || h->current) co_return fail(broadcastBusyText);
    startCtx = ctx.child();
    h->starting = true;
    h->startCancel = startCtx;
    h->diagnosticNode = p.Node;
    h->status = desktopStatus::waiting();
    std::lock_guard cg(mu);
    startedAt = std::chrono::steady_clock::now();
    // A zero `liveAt` means "not live yet"; snapshot() then leaves the startup times at -1,
    // although `capture` may still be the previous broadcast's.
    liveAt = {};
  }

  auto r = co_await begin(startCtx, p);

  // Every way out: a failed start leaves nothing running and says why.
  if (!r) {
    // Must be read before the cancel on the next line, after which the context would count as done
    // for every failure and real errors would be shown as a plain end.
    bool cancelled = r.error().is(errc::canceled) || startCtx.isDone();
    startCtx.cancel();
    {
      std::lock_guard g(h->mu);
      h->starting = false;
      h->startCancel.reset();
    }
    if (!cancelled) h->diagnosticEvent("capture", "capture-error", "start-failed", 0);
    std::lock_guard g(h->mu);
    if (!h->current) {
      if (cancelled) {
        h->status = desktopStatus::ended();
      } else {
        desktopStatus s;
        s.State = "error";
        s.Message = r.error().text();
        h->status = s;
      }
    }
  } else {
    std::lock_guard g(h->mu);
    h->starting = false;
    h->startCancel.reset();
  }
  co_return r;
}

boost::asio::awaitable<result<>> broadcaster::begin(const context& startCtx, const broadcastParams& p) {
  const captureOptions& o = p;
  auto started = co_await startCapture(startCtx, o);
  if (!started) co_return fail(started.error());
  std::shared_ptr<nativeCapture> c = *started;

  // The rate control outlives single broadcasts, so it is reset to this start's bitrate before the
  // hooks below can add connections to it.
  control->reset(p.Bitrate, captureClock::now());

  auto created = co_await h->createSession(startCtx, broadcastTitle, p.Node);
  if (!created) {
    // No session owns the capture yet, so it has to be cancelled here; from the `onFinish` hook
    // onwards the session does that.
    c->cancel();
    co_return fail(created.error());
  }
  std::shared_ptr<desktopSession> s = *created;

  // The session's hooks: the capture is its media source, the rate control hears
  // about every sending connection, its RTCP and the viewers' budgets.
  s->source = c->source().first;
  s->sourceProvider = [c] { return c->source(); };
  s->sourceName = broadcastSourceName;
  // The hooks hold the rate control itself, so a session does not keep the whole broadcaster alive
  // through them.
  auto rate = control;
  s->onPeer = [rate](const std::shared_ptr<rtc::peerConnection>& pc) { rate->addPeer(pc); };
  s->onFeedback = [rate](const std::shared_ptr<rtc::peerConnection>& pc, const std::vector<rtc::rtcp::packet>& pkts) {
    if (pc) rate->feedback(*pc, pkts);
  };
  s->onBudget = [rate](const std::string& peerID, int64_t bitrate) { rate->viewerBudget(peerID, bitrate); };
  s->sourceError = [c]() -> std::optional<error> {
    std::optional<error> err;
    c->snapshot(&err);
    return err;
  };
  s->rateControlled = true;
  // Cancelling the start context also ends the control loop, which waits on it.
  s->onFinish = [startCtx, c] {
    startCtx.cancel();
    c->cancel();
  };

  // The local room backing the session counts as started from now.
  if (auto rm = h->app->findRoom(s->local.ID)) {
    std::lock_guard g(h->app->mu);
    rm->startedAt = wallClock::now();
  }

  bool cancelled = false;
  {
    // A cancel seen here means the session never becomes current. Otherwise session, status,
    // capture and live mark are published together, with `mu` taken inside the helper's lock as
    // the lock order demands.
    std::lock_guard g(h->mu);
    cancelled = startCtx.isDone();  // the user pressed stop meanwhile
    if (!cancelled) {
      h->current = s;
      desktopStatus live;
      live.State = "live";
      live.Title = s->centralSnapshot().first.Title;
      live.WatchURL = s->watchURL();
      live.Message = broadcastLiveMessage;
      h->status = live;
      std::lock_guard cg(mu);
      capture = c;
      liveAt = std::chrono::steady_clock::now();
    }
  }
  if (cancelled) {
    // Done after the lock is released, because a coroutine must not suspend while holding a
    // std::mutex.
    co_await s->finish("ended", desktopStoppedText);
    co_return fail(canceledError());
  }

  s->start();
  // The loop receives shared pointers by value, so broadcaster, capture and session live at least
  // until it returns.
  spawn(startCtx, controlLoop(shared_from_this(), startCtx, c, s, p.Bitrate));
  co_return result<>{};
}

// ---- control loop -------------------------------------------------------------------------

boost::asio::awaitable<void> broadcaster::controlLoop(std::shared_ptr<broadcaster> self, context startCtx,
                                                      std::shared_ptr<nativeCapture> c, std::shared_ptr<desktopSession> s,
                                                      int startBitrate) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  int previous = startBitrate;
  // Deadlines are counted from the previous deadline, not from the wake-up, so small delays do not
  // add up.
  auto next = captureClock::now();
  for (;;) {
    next += broadcastControlInterval;
    timer.expires_at(next);
    auto ended = startCtx.done();
    auto captureDone = c->done.wait();
    // The first to complete wins and the other waits are cancelled; the index follows the order
    // written here: 0 timer, 1 context, 2 capture. as_tuple hands the timer's error back as a
    // value instead of throwing.
    auto which = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || std::move(ended) ||
                           std::move(captureDone));
    if (which.index() == 1) co_return;  // the session is finishing already
    if (which.index() == 2) {
      // On its own task: finishing cancels the start context, which ends this loop.
      if (auto err = c->lastError()) s->finishLater("error", err->text());
      else s->finishLater("ended", desktopStoppedText);
      co_return;
    }
    // With a 500 ms interval, a deadline of 1000 reached at 1200 keeps 1500 as the next one;
    // reached at 9000, it moves to 9000 and the next tick is due at 9500.
    auto now = captureClock::now();
    // A tick that fell far behind (a suspended machine) does not fire a burst.
    if (now - next > broadcastControlInterval) next = now;
    // The returned target is the next tick's `previous`, so the capture is told only about
    // changes; the first comparison is with the starting bitrate.
    previous = broadcastControlTick(*c, *self->control, previous, now);
  }
}

// ---- relay nodes --------------------------------------------------------------------------

boost::asio::awaitable<result<std::vector<relayNode>>> broadcaster::nodes(context c) {
  auto res = co_await h->centralRequest(c, "GET", "/api/config", "", "", "");
  if (!res) co_return fail(res.error());
  if (res->status != 200) co_return fail(broadcastNodesFailedText);
  co_return decodeRelayConfig(res->body);
}

// ---- snapshots ----------------------------------------------------------------------------

broadcastSnapshot broadcaster::snapshot() const {
  // The locks here are taken one after another, never nested, so the parts of a snapshot may stem
  // from slightly different moments.
  broadcastSnapshot out;
  std::shared_ptr<desktopSession> s;
  {
    std::lock_guard g(h->mu);
    out.Status = h->status;
    s = h->current;
  }
  if (s) {
    // The connections are copied out so that their states are queried without holding the
    // session's lock.
    std::vector<std::shared_ptr<rtc::peerConnection>> pcs;
    {
      std::lock_guard g(s->mu);
      for (auto& [id, peer] : s->peers)
        if (peer && peer->pc) pcs.push_back(peer->pc);
    }
    int connected = 0;
    for (auto& pc : pcs)
      if (pc->connectionState() == rtc::peerConnectionState::connected) connected++;
    out.Status.DirectViewers = connected;
  }
  std::shared_ptr<nativeCapture> c;
  std::chrono::steady_clock::time_point started, live;
  {
    std::lock_guard g(mu);
    c = capture;
    started = startedAt;
    live = liveAt;
  }
  if (c) out.Capture = c->snapshot();
  out.TargetBitrate = control->current();
  // `capture` is the latest start's once that start went live; before, it is none or
  // the previous broadcast's, whose marks say nothing about this start.
  if (c && live != std::chrono::steady_clock::time_point{}) {
    // Turns a steady-clock mark in nanoseconds into milliseconds since the start. Zero means not
    // reached and gives -1; a mark earlier than the start gives 0. A start at 2 s and a mark of
    // 2350000000 give 350.
    auto sinceStart = [&](int64_t ns) -> int64_t {
      if (ns == 0) return -1;
      auto at = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(ns)));
      return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count());
    };
    out.Startup.KeyFrameMS = sinceStart(c->readyAtNS.load());
    out.Startup.FirstPacketMS = sinceStart(c->firstPacketAtNS.load());
    out.Startup.LinkMS = std::chrono::duration_cast<std::chrono::milliseconds>(live - started).count();
    // A first packet at 420 and a link at 900 give 900. Until a packet is out, LiveMS stays -1
    // even though the link exists.
    if (out.Startup.FirstPacketMS >= 0) out.Startup.LiveMS = std::max(out.Startup.FirstPacketMS, out.Startup.LinkMS);
  }
  return out;
}

diagnosticSender broadcaster::senderDiagnostics(captureTime now) const {
  auto rs = control->rateSnapshot(now);
  diagnosticSender out;
  out.TargetBitrate = rs.Target;
  out.CeilingBitrate = rs.Ceiling;
  out.ViewerBudgetBitrate = rs.ViewerBudget;
  out.LastViewerBudgetBitrate = rs.LastViewerBudgetBitrate;
  out.LastViewerBudgetAgeMS = rs.LastViewerBudgetAgeMS;
  out.ViewerBudgetReceived = rs.ViewerBudgetReceived;
  // Age and bitrate are cleared together, so an outdated budget does not appear as a figure
  // without an age.
  if (out.LastViewerBudgetAgeMS && *out.LastViewerBudgetAgeMS > broadcastMaxReportedAgeMS) {
    out.LastViewerBudgetAgeMS.reset();
    out.LastViewerBudgetBitrate = 0;
  }

  std::shared_ptr<nativeCapture> c;
  {
    std::lock_guard g(mu);
    c = capture;
  }
  if (c) {
    c->encoding.appendTo(out, now);
    out.CaptureDrops = c->snapshot().Dropped;
  }

  // Maps connection ids to roles, because the rate control knows connections only by id. Those
  // absent from the current session are skipped below.
  std::map<std::string, std::string> roles;
  if (auto s = h->currentSession()) {
    std::lock_guard g(s->mu);
    for (auto& [id, peer] : s->peers)
      if (peer && peer->pc) roles[peer->pc->id()] = "direct";
    if (s->relay) roles[s->relay->id()] = "upstream";
  }
  for (auto& [id, peer] : rs.Peers) {
    // Both loops share the limit of 24 entries and live connections come first: 20 of them leave
    // room for 4 closed ones.
    if (out.Peers.size() >= broadcastMaxSenderPeers) break;
    auto role = roles.find(id);
    if (role == roles.end()) continue;
    out.Peers.push_back(senderPeer(role->second, rs.Target, peer));
  }
  for (auto& closed : rs.RecentClosed) {
    if (out.Peers.size() >= broadcastMaxSenderPeers) break;
    if (closed.ClosedAgeMS > broadcastMaxReportedAgeMS) continue;
    // A closed connection reports the encoder bitrate stored with it, whereas live ones report the
    // current target.
    auto entry = senderPeer("recently-closed", closed.EncoderBitrate, closed);
    entry.ClosedAgeMS = closed.ClosedAgeMS;
    out.Peers.push_back(std::move(entry));
  }
  return out;
}

// ---- the window's view ---------------------------------------------------------------------

boost::asio::awaitable<result<std::vector<monitorChoice>>> broadcastBackend::listMonitors(context ctx) {
  auto list = co_await listCaptureMonitors(ctx);
  if (!list) co_return fail(list.error());
  std::vector<monitorChoice> out;
  for (auto& m : *list) out.push_back({m.Index, m.Name, m.Width, m.Height});
  co_return out;
}

boost::asio::awaitable<result<std::vector<nodeChoice>>> broadcastBackend::listNodes(context ctx) {
  auto nodes = co_await b_->nodes(ctx);
  if (!nodes) co_return fail(nodes.error());
  std::vector<nodeChoice> out;
  for (auto& n : *nodes) out.push_back({n.ID, n.Name});
  co_return out;
}

boost::asio::awaitable<result<>> broadcastBackend::start(windowStart s) {
  broadcastParams p;
  p.Screen = s.screen;
  p.Height = s.height;
  p.FPS = s.fps;
  p.Bitrate = s.bitrate;
  p.SystemAudio = s.systemAudio;
  p.Mic = s.mic;
  p.Node = s.node;
  co_return co_await b_->start(std::move(p));
}

// Returns false when no start is in progress: start() clears `startCancel` on success and failure
// alike, so a live broadcast has to be ended through stop().
bool broadcastBackend::cancelStart() {
  std::optional<context> cancel;
  {
    std::lock_guard g(b_->h->mu);
    cancel = b_->h->startCancel;
  }
  if (!cancel) return false;
  cancel->cancel();  // outside the lock: cancelling runs whatever waits on the start
  return true;
}

boost::asio::awaitable<void> broadcastBackend::stop() {
  b_->h->stop();
  co_return;
}

windowSnapshot broadcastBackend::snapshot() { return windowSnapshotOf(b_->snapshot()); }

boost::asio::awaitable<result<std::string>> broadcastBackend::uploadDiagnostics(context ctx) {
  if (upload) co_return co_await upload(std::move(ctx));
  // The report of the helper and its current session; the local copy is kept whatever
  // the upload's outcome.
  auto host = desktopDiagnosticHost(b_->h);
  // The qualification is needed because this method's own name hides the free function.
  auto up = co_await tarno::uploadDiagnostics(ctx, *host);
  if (up.err) co_return fail(*up.err);
  co_return std::move(up.id);
}

}  // namespace tarno
