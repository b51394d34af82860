// The owner link: the one WebSocket to the cloud's direct-signaling endpoint of the
// session's cloud room. Dialling with the "ready" handshake, the bounded outgoing
// queue, the writer (messages and pings), the reader with its dispatch table, and
// reconnecting with back-off (which may re-register a lost cloud room).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "common/log.h"
#include "common/runtime.h"
#include "net/client.h"
#include "net/websocket.h"
#include "publisher/desktop.h"

namespace tarno {

namespace {

using namespace asio::experimental::awaitable_operators;
using steadyClock = std::chrono::steady_clock;

constexpr const char* ownerRefusedFormat = "直播信令暂不可用 (%d)";
constexpr const char* ownerUnreachableText = "无法建立直播信令连接";
constexpr const char* ownerUnconfirmedText = "服务器未确认直播连接";
constexpr const char* ownerDisconnectedText = "直播信令断开 / 重连中 / 采集继续";
constexpr const char* ownerRecoveredText = "节点已恢复 / 分享链接已更新 / 采集继续";
constexpr const char* bothRetryingText = "信令与中转重连中 / 采集继续";
constexpr const char* relayRetryingText = "中转重连中 / 采集与直连继续";
constexpr const char* signalRetryingText = "信令重连中 / 采集继续";
constexpr const char* liveSuffix = " / LIVE";
constexpr const char* directSignalInvalidText = "直连信令无效";
constexpr const char* offerRefusedText = "无法建立直连，正在尝试备用线路";
constexpr const char* recoveryLogPrefix = "publisher recovery: ";

constexpr auto ownerHandshakeTimeout = std::chrono::seconds(8);
// Bounds both the socket's reads and the JSON decoder, so a message of exactly 98304 bytes is
// accepted and one byte more breaks the link.
constexpr size_t ownerReadLimit = 98304;
// Every decoded message and every pong moves the read deadline this far ahead. A silent link
// therefore fails its read and is redialled, and ownerPingInterval has to stay below this window
// for an idle link to survive.
constexpr auto ownerReadWindow = std::chrono::seconds(60);
constexpr auto ownerWriteTimeout = std::chrono::seconds(5);
// Identifiers of viewers come from the cloud; longer ones are never real.
constexpr size_t maxPeerIDBytes = 128;

// The session is a by-value parameter, so the coroutine's frame keeps it alive until startRelay
// returns.
asio::awaitable<void> runRelay(std::shared_ptr<desktopSession> s) { co_await s->startRelay(); }

// A message of the cloud, up to the link's own read limit (the server's decoder stops
// at the smaller bound its sockets read).
result<signalMessage> decodeOwnerMessage(const net::wsMessage& in) {
  if (in.binary) return fail("binary message");
  json::options opts;
  opts.maxBytes = ownerReadLimit;
  // Members this program does not know are skipped, so a cloud that adds fields does not break the
  // link.
  opts.allowUnknown = true;
  return json::decode<signalMessage>(in.data, opts);
}

signalMessage liveMessage(bool rateControlled) {
  signalMessage m;
  m.Type = "live";
  if (rateControlled) m.Mode = "native";
  return m;
}

}  // namespace

// Dials and waits for "ready", but leaves installing the socket in ws to the caller. A non-zero
// status in the error is the HTTP answer that refused the handshake; 0 stands for every other
// failure. reconnectOwner uses that difference to choose between retrying, recovering the room and
// ending the session.
asio::awaitable<std::expected<desktopSession::ownerLink, ownerDialError>> desktopSession::dialOwner(context dctx) {
  auto [room, epoch] = centralSnapshot();
  auto origin = net::parseURL(h->central);
  if (!origin) co_return std::unexpected(ownerDialError{0, error(ownerUnreachableText)});
  // Keys in sorted order: resume, token.
  std::string url = (origin->scheme == "https" ? "wss" : "ws") + h->central.substr(origin->scheme.size()) + prefix +
                    "/api/direct/" + roomPathSegment(room.ID) + "/signal?resume=1&token=" + net::queryEscape(room.PublishToken);

  net::wsDialOptions o;
  o.handshakeTimeout = ownerHandshakeTimeout;
  o.proxyFromEnvironment = true;
  o.readLimit = ownerReadLimit;
  int status = 0;
  o.handshakeStatus = &status;
  auto dialed = co_await net::dialWebSocket(dctx, url, std::move(o));
  if (!dialed) {
    if (status != 0) co_return std::unexpected(ownerDialError{status, error(withStatusCode(ownerRefusedFormat, status))});
    co_return std::unexpected(ownerDialError{0, error(ownerUnreachableText)});
  }
  auto conn = *dialed;
  conn->setReadLimit(ownerReadLimit);
  conn->setWriteTimeout(ownerWriteTimeout);
  // The first message gets the short handshake deadline; the longer read window replaces it once
  // "ready" has been accepted.
  conn->setReadDeadline(steadyClock::now() + ownerHandshakeTimeout);

  result<net::wsMessage> in = fail(closedError());
  {
    // Until "ready" arrives, ending the context closes the connection.
    auto guard = dctx.onDone([conn] { conn->abort(); });
    in = co_await conn->read();
  }
  result<signalMessage> ready = fail(closedError());
  if (in) ready = decodeOwnerMessage(*in);
  if (!ready || ready->Type != "ready") {
    conn->abort();
    co_return std::unexpected(ownerDialError{0, error(ownerUnconfirmedText)});
  }
  {
    std::lock_guard g(mu);
    ice = ready->ICEServers;
    ownerResume = ready->Mode == "resume-v1";
  }
  conn->setReadDeadline(steadyClock::now() + ownerReadWindow);
  // The handler is stored in the connection, so a strong pointer here would make the connection
  // own itself and never be freed.
  std::weak_ptr<net::websocket> weak = conn;
  conn->onPong([weak] {
    if (auto c = weak.lock()) c->setReadDeadline(steadyClock::now() + ownerReadWindow);
  });
  co_return ownerLink{conn, std::move(*ready)};
}

// True means queued, not delivered: writeLoop drops a message it takes while there is no link, and
// reconnectOwner empties the queue before it installs a new one.
bool desktopSession::send(signalMessage m) {
  std::shared_ptr<net::websocket> conn;
  {
    std::lock_guard g(mu);
    conn = ws;
  }
  if (!conn || ctx.isDone()) return false;
  if (out.tryPut(std::move(m))) return true;
  // The session may have ended since the first check; a put that failed for that reason says
  // nothing about the cloud, so the link is left alone.
  if (ctx.isDone()) return false;
  // A cloud that does not take 1,342 messages is not reading: drop the link, the
  // reader reconnects and the cloud replays what the viewers still need.
  conn->abort();
  return false;
}

asio::awaitable<void> desktopSession::writeLoop() {
  auto self = shared_from_this();
  // Looked up again for each message and ping, so both loops move to a new link after a reconnect
  // without being restarted.
  auto current = [self] {
    std::lock_guard g(self->mu);
    return self->ws;
  };
  auto messages = [self, current]() -> asio::awaitable<void> {
    for (;;) {
      auto m = co_await self->out.take();
      if (!m || self->ctx.isDone()) co_return;
      auto conn = current();
      if (!conn) continue;  // reconnecting: the message is dropped
      auto text = encodeSignal(*m);
      // A failed write does not reconnect or requeue the message. Aborting makes the reader's
      // pending read fail, and the reader is the one that redials.
      if (!co_await conn->write(text)) conn->abort();
    }
  };
  auto pings = [self, current]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(self->ownerPingInterval);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || self->ctx.isDone()) co_return;
      auto conn = current();
      if (conn && !co_await conn->ping()) conn->abort();
    }
  };
  // Whichever finishes first cancels the other two, so the end of the context also wakes a writer
  // waiting on an empty queue.
  co_await (messages() || pings() || ctx.done());
}

// Reads one message at a time and handles it before reading the next, so messages take effect in
// the order they arrived. It ends when the context does, when there is no link, when dispatch
// returns false or when reconnectOwner gives up.
asio::awaitable<void> desktopSession::readLoop() {
  auto self = shared_from_this();
  for (;;) {
    if (ctx.isDone()) co_return;
    std::shared_ptr<net::websocket> conn;
    {
      std::lock_guard g(mu);
      conn = ws;
    }
    if (!conn) co_return;
    auto in = co_await (conn->read() || ctx.done());
    // Index 1 means the context ended first; that is no broken link and must not start a
    // reconnect.
    if (in.index() == 1) co_return;
    auto& got = std::get<0>(in);
    // A message that is not a signaling message counts as a broken link, like a read
    // error: the cloud is out of step with us and a fresh link puts it right.
    result<signalMessage> m = fail(closedError());
    if (got) m = decodeOwnerMessage(*got);
    if (!m) {
      if (!co_await reconnectOwner(conn)) co_return;
      continue;
    }
    conn->setReadDeadline(steadyClock::now() + ownerReadWindow);
    if (!co_await dispatch(std::move(*m))) co_return;
  }
}

// The result tells readLoop whether to go on; only "ended" returns false. Types without a branch,
// such as a second "ready", are ignored.
asio::awaitable<bool> desktopSession::dispatch(signalMessage m) {
  const std::string& type = m.Type;
  if (type == "room") {
    if (!m.Room) co_return true;
    const roomInfo r = *m.Room;
    h->updateStatusIfCurrent(this, [&r](desktopStatus& st) {
      st.Viewers = r.Viewers;
      st.DirectViewers = r.DirectViewers;
      st.RelayViewers = r.RelayViewers;
      st.RelayActive = r.RelayActive;
    });
  } else if (type == "ended") {
    finishLater("ended", desktopEndedText);
    co_return false;
  } else if (type == "error") {
    // The event records one of two fixed codes and never the cloud's own text. An error naming a
    // peer is recorded too, but leaves the status message unchanged.
    h->diagnosticEvent("owner-signal", "signal-error",
                       m.Message == directSignalInvalidText ? "direct-signal-invalid" : "signal-error", 0);
    if (m.PeerID.empty()) setMessage(m.Message);
  } else if (type == "offer") {
    auto answered = co_await offer(m.PeerID, m.SDP);
    if (!answered) {
      // The viewer is told by its peer ID that the offer failed, and its entry is removed so that
      // it no longer takes up one of the limited peer slots.
      signalMessage e;
      e.Type = "error";
      e.PeerID = m.PeerID;
      e.Message = offerRefusedText;
      send(std::move(e));
      removePeer(m.PeerID);
    }
  } else if (type == "candidate") {
    if (m.Candidate) candidate(m.PeerID, *m.Candidate);
  } else if (type == "candidates-needed") {
    sendPeerCandidates(m.PeerID);
  } else if (type == "peer-joined") {
    if (!m.PeerID.empty() && m.PeerID.size() <= maxPeerIDBytes) {
      std::lock_guard g(mu);
      // The entry is a placeholder without a connection. Code that walks peers has to allow for a
      // null pc.
      if (peers.size() < desktopMaxPeers && !peers.contains(m.PeerID))
        peers.emplace(m.PeerID, std::make_shared<desktopPeer>());
    }
  } else if (type == "peer-left") {
    removePeer(m.PeerID);
  } else if (type == "bandwidth") {
    if (onBudget) onBudget(m.PeerID, m.Bitrate);
  } else if (type == "relay-needed") {
    // Spawned rather than awaited: starting the relay here would hold up the reader and every
    // message behind this one.
    spawn(ctx, runRelay(shared_from_this()));
  }
  co_return true;
}

// Keeps dialling until a link is installed and returns true, or returns false when the context has
// ended or the room is gone for good. The caller passes the link that failed, so a different one
// already in ws is not cleared.
asio::awaitable<bool> desktopSession::reconnectOwner(std::shared_ptr<net::websocket> failed) {
  {
    std::lock_guard g(mu);
    if (ws == failed) ws.reset();
  }
  if (failed) failed->abort();
  setRetry(retryLink::signal, true);
  noteRecovery(ownerDisconnectedText);

  bool recovered = false;
  std::optional<ownerLink> link;
  // The wait comes before every dial, the first included: backoff(0), backoff(1) and so on. A
  // recovered room sets k back to 0, so the new room does not inherit the delays of the lost one.
  for (int k = 0; !link;) {
    if (!co_await waitRetry(ctx, backoff(k))) co_return false;
    ++k;
    auto d = co_await dialOwner(ctx);
    if (d) {
      link = std::move(*d);
      break;
    }
    int status = d.error().status;
    if (status == 404) {
      // There are three outcomes: true means the room was recovered and the next dialOwner picks
      // it up through centralSnapshot; an error means try again later; false falls through to the
      // end of the session.
      auto rec = co_await recoverMissingRoom(ctx);
      if (rec && *rec) {
        recovered = true;
        k = 0;
        continue;
      }
      if (!rec) {
        if (!ctx.isDone() && !rec.error().is(errc::canceled)) noteRecovery(rec.error().text());
        continue;
      }
      // The cloud still lists the room but refuses us: it is gone for good.
    }
    // Other failures, such as a 500 or an unreachable cloud with status 0, go round the loop
    // again.
    if (status == 401 || status == 403 || status == 404) {
      finishLater("error", desktopRoomGoneText);
      co_return false;
    }
  }

  std::vector<std::shared_ptr<rtc::peerConnection>> dropped;
  {
    std::lock_guard g(mu);
    // Checked under the same lock that installs the link, so a session that ended during the dial
    // closes the new socket instead of keeping it.
    if (ctx.isDone()) {
      link->ws->abort();
      co_return false;
    }
    (void)out.takeAll();  // queued for the broken link: the cloud replays what matters
    ws = link->ws;
    // Without resume every peer stays. With it, a peer stays if the cloud lists it or if
    // oldRoomPeers holds the very same object; a matching ID alone is not enough. With peers a, b
    // and c, a listed, c kept and b kept as another object, only b goes.
    if (link->ready.Mode == "resume-v1") {
      std::set<std::string> confirmed(link->ready.Peers.begin(), link->ready.Peers.end());
      for (auto it = peers.begin(); it != peers.end();) {
        auto kept = oldRoomPeers.find(it->first);
        if (confirmed.contains(it->first) || (kept != oldRoomPeers.end() && kept->second == it->second)) {
          ++it;
          continue;
        }
        if (it->second->pc) dropped.push_back(it->second->pc);
        it = peers.erase(it);
      }
    }
  }
  // Closed after mu is released, so a close handler that takes the session's lock cannot deadlock
  // here.
  for (auto& pc : dropped) pc->close();

  // The queue was emptied above, so a "live" waiting in it is lost; the new link has to be told
  // again that the source is active.
  if (auto [src, ok] = currentSource(); ok && src.Active) {
    send(liveMessage(rateControlled));
    if (src.PLI) src.PLI();
  }
  sendTCPPreflightSnapshot();
  setRetry(retryLink::signal, false);
  // Has to follow setRetry, which writes the status message itself and would overwrite this text.
  if (recovered) setMessage(ownerRecoveredText);
  co_return true;
}

// Signal and relay can be retrying at once, so the message is worked out from both flags, not just
// the one that changed. If both are on and signal recovers, the text falls back to the relay one;
// the live text returns only when both are off.
void desktopSession::setRetry(retryLink link, bool on) {
  bool signal = link == retryLink::signal;
  h->diagnosticEvent(signal ? "owner-signal" : "media", signal ? "signal-retry" : "relay-retry",
                     on ? "disconnected" : "connected", 0);
  bool sig = false, rel = false;
  {
    // Both flags are read in the same locked step as the change, so the text matches one real
    // combination even if the other link changes at that moment.
    std::lock_guard g(mu);
    (signal ? signalRetry : relayRetry) = on;
    sig = signalRetry;
    rel = relayRetry;
  }
  std::string text;
  if (sig && rel) text = bothRetryingText;
  else if (rel) text = relayRetryingText;
  else if (sig) text = signalRetryingText;
  else text = (sourceName.empty() ? std::string(desktopDefaultSourceName) : sourceName) + liveSuffix;
  setMessage(text);
}

void desktopSession::setMessage(const std::string& text) {
  h->updateStatusIfCurrent(this, [&text](desktopStatus& st) { st.Message = text; });
}

void desktopSession::noteRecovery(const std::string& text) {
  std::string previous;
  {
    std::lock_guard g(mu);
    // Only a text that differs from the previous one is logged, so repeated failures with the same
    // reason give one line. The texts A, A, B log twice; a later A would be logged again.
    previous = std::exchange(recoveryReason, text);
  }
  if (text != previous) logLine(recoveryLogPrefix + text);
  h->updateStatusIfCurrent(this, [&text](desktopStatus& st) { st.RecoveryReason = text; });
}

}  // namespace tarno
