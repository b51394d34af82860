#include "server/direct.h"

#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/crypto.h"
#include "common/random.h"
#include "common/runtime.h"
#include "common/scope_exit.h"
#include "net/json_reply.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "server/viewer_resume.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto messageWindowLength = std::chrono::seconds(5);
constexpr int maxOwnerMessagesPerWindow = 1342;
constexpr int maxViewerMessagesPerWindow = 132;
constexpr uint32_t maxDirectCandidates = 128;
// pendingSignal keeps appending while it holds this many or fewer, so it ends at 129.
constexpr size_t pendingSignalLimit = 128;
constexpr auto negotiationTimeout = std::chrono::seconds(20);
constexpr auto replayTimeout = std::chrono::seconds(5);
constexpr auto replayRetry = std::chrono::milliseconds(5);
constexpr auto refusalWriteTimeout = std::chrono::seconds(5);
constexpr auto refusalCloseTimeout = std::chrono::seconds(1);
constexpr int64_t minBudgetBitrate = 250'000;
constexpr int64_t maxBudgetBitrate = 12'000'000;
constexpr auto budgetInterval = std::chrono::seconds(1);
constexpr size_t maxMediaSections = 2;

constexpr const char* textConnectionsFull = "连接已满";
constexpr const char* textOwnerRefused = "直连直播不存在或密钥无效";
constexpr const char* textOwnerTaken = "直连主播已连接或直播间已过期";
constexpr const char* textFlood = "直连信令太频繁";
constexpr const char* textInvalid = "直连信令无效";
constexpr const char* textNoOwner = "主播尚未连接，请稍后再试";
constexpr const char* textRoomFull = "这个直播间已有 10 位观众";
constexpr const char* textNegotiationTimeout = "直连协商超时";
constexpr const char* textBadOffer = "直连协商无效";
constexpr const char* textTooManyCandidates = "直连候选过多";
constexpr const char* textRelayFailed = "备用线路连接失败，请重试";

bool registeredLocked(server& srv, const std::shared_ptr<room>& rm) {
  auto it = srv.rooms.find(rm->id);
  return it != srv.rooms.end() && it->second == rm;
}

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (auto p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size())) n++;
  return n;
}

// An offer a direct viewer may make: audio and video at most, no data channel.
bool acceptableOffer(const std::string& sdp) {
  return !sdp.empty() && sdp.find("m=application") == std::string::npos && countOf(sdp, "\nm=") <= maxMediaSections;
}

// The owner's read loop after it attached. Returns when the handler should end.
asio::awaitable<void> readOwner(std::shared_ptr<server> srv, std::shared_ptr<session> owner);

void relayOwnerMessage(server& srv, const std::shared_ptr<session>& owner, signalMessage m, bool& stop);

}  // namespace

// ---- owner ----

asio::awaitable<void> directOwner(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r) {
  if (!srv->permits->tryAcquire()) {
    net::jsonError(w, 503, textConnectionsFull);
    co_return;
  }
  permitHold permit(srv->permits.get());

  std::string id = r.pathValue("id");
  std::string token = r.queryValue("token");
  bool wantResume = r.queryValue("resume") == "1";
  std::shared_ptr<room> rm;
  {
    std::lock_guard g(srv->mu);
    if (auto it = srv->rooms.find(id); it != srv->rooms.end() && !srv->closed && it->second->mode == "direct" &&
                                      constantTimeEqual(token, it->second->token)) {
      rm = it->second;
    }
  }
  if (!rm) {
    net::jsonError(w, 404, textOwnerRefused);
    co_return;
  }

  auto ws = co_await acceptSignalSocket(*srv, w, r);
  if (!ws) co_return;
  auto owner = std::make_shared<session>(srv, rm, "owner", ownerQueueSize);
  owner->ws = *ws;
  owner->owner = true;
  spawn(context(), srv->writeLoop(owner));

  std::vector<signalMessage> replay;
  bool attached = false;
  {
    std::lock_guard g(srv->mu);
    if (registeredLocked(*srv, rm) && !srv->closed && !rm->owner) {
      attached = true;
      rm->owner = owner;
      rm->ownerEpoch++;
      if (rm->ownerTimeout) rm->ownerTimeout->cancel(), rm->ownerTimeout.reset();
      if (wantResume) rm->resumable = true;

      signalMessage ready;
      ready.Type = "ready";
      ready.ICEServers = srv->cfg.iceServers(wallClock::now());
      if (rm->resumable) {
        ready.Mode = "resume-v1";
        for (const auto& [peerID, v] : rm->directPeers) {
          ready.Peers.push_back(peerID);
          if (!v->negotiated) {
            signalMessage joined;
            joined.Type = "peer-joined";
            joined.PeerID = peerID;
            replay.push_back(joined);
            replay.insert(replay.end(), v->pendingSignal.begin(), v->pendingSignal.end());
          } else if (!v->mediaReady) {
            signalMessage needed;
            needed.Type = "candidates-needed";
            needed.PeerID = peerID;
            replay.push_back(needed);
          }
        }
      }
      srv->send(owner, ready);
    }
  }
  if (!attached) {
    co_await srv->closeFinal(owner, errorSignal(textOwnerTaken));
    co_return;
  }

  if (!replay.empty()) spawn(context(), replayOwner(srv, owner, std::move(replay)));
  srv->requestRelay(rm);
  srv->broadcastRoom(rm);
  // From here every way out of the handler ends the owner's session.
  scopeExit closeOwner([srv, owner] { srv->closeSession(owner); });
  configureRouterSocket(**ws);
  co_await readOwner(srv, owner);
}

asio::awaitable<void> replayOwner(std::shared_ptr<server> srv, std::shared_ptr<session> owner,
                                  std::vector<signalMessage> msgs) {
  for (auto& m : msgs) {
    auto deadline = std::chrono::steady_clock::now() + replayTimeout;
    for (;;) {
      if (owner->isClosed()) co_return;
      if (owner->out.tryPut(outbound{m, std::nullopt})) break;
      if (owner->out.closed()) co_return;
      if (std::chrono::steady_clock::now() >= deadline) {
        // An owner that cannot take its backlog within 5 s is not keeping up.
        srv->closeSession(owner);
        co_return;
      }
      co_await (owner->done.wait() ||
                sleepUntil(std::min(deadline, std::chrono::steady_clock::now() + replayRetry)));
    }
  }
}

namespace {

asio::awaitable<void> readOwner(std::shared_ptr<server> srv, std::shared_ptr<session> owner) {
  auto ws = owner->ws;
  auto rm = owner->rm;
  messageWindow window(maxOwnerMessagesPerWindow, messageWindowLength);
  for (;;) {
    auto in = co_await ws->read();
    if (!in) co_return;
    extendReadDeadline(*ws);
    if (!window.allow(std::chrono::steady_clock::now())) {
      co_await srv->closeFinal(owner, errorSignal(textFlood));
      co_return;
    }
    auto msg = in->binary ? result<signalMessage>(fail("binary message")) : decodeSignal(in->data);
    if (!msg) {
      co_await srv->closeFinal(owner, errorSignal(textInvalid));
      co_return;
    }
    const std::string& type = msg->Type;
    if (type == "live") {
      {
        std::lock_guard g(srv->mu);
        if (registeredLocked(*srv, rm) && rm->owner == owner) {
          if (rm->startedAt == wallClock::time_point{}) rm->startedAt = srv->now();
          rm->rateControl = msg->Mode == "native";
        }
      }
      srv->broadcastRoom(rm);
    } else if (type == "ended") {
      srv->removeRoom(rm, owner);
      co_return;
    } else if (type == "tcp-preflight") {
      {
        std::lock_guard g(srv->mu);
        if (registeredLocked(*srv, rm) && rm->owner == owner && msg->TCPPreflight) rm->preflight = *msg->TCPPreflight;
      }
      srv->broadcastRoom(rm);
    } else if (type == "relay-restarting") {
      std::shared_ptr<session> publisher;
      {
        std::lock_guard g(srv->mu);
        if (rm->owner != owner) co_return;
        publisher = rm->publisher;
      }
      // Only the WHIP session the owner names is replaced; a stale name changes nothing.
      if (publisher && !msg->Mode.empty() && msg->Mode == publisher->iceUfrag) srv->closeSessionLater(publisher);
    } else if (type == "answer" || type == "candidate" || type == "error") {
      bool stop = false;
      relayOwnerMessage(*srv, owner, std::move(*msg), stop);
      if (stop) co_return;
    } else {
      co_await srv->closeFinal(owner, errorSignal(textInvalid));
      co_return;
    }
    if (owner->isClosed()) co_return;
  }
}

// Passes an owner's answer, candidate or error on to the direct viewer it names.
void relayOwnerMessage(server& srv, const std::shared_ptr<session>& owner, signalMessage m, bool& stop) {
  auto rm = owner->rm;
  std::shared_ptr<session> v;
  {
    std::lock_guard g(srv.mu);
    if (rm->owner != owner) {
      stop = true;
      return;
    }
    if (!m.PeerID.empty()) {
      if (auto it = rm->directPeers.find(m.PeerID); it != rm->directPeers.end()) v = it->second;
    }
    if (v && m.Type == "answer" && !m.SDP.empty()) v->negotiated = true;
    if (m.Type == "error" && m.PeerID.empty()) rm->relayRequested = false;
  }
  if (!v) {
    if (m.Type == "error" && m.PeerID.empty()) failRelayWaiters(srv, rm, m.Message);
    return;
  }
  if (m.Type == "answer" && m.SDP.empty()) return;
  if (m.Type == "candidate") {
    if (!m.Candidate) return;
    {
      std::lock_guard g(v->viewerControlMu);
      if (v->viewerCandidateKeys.contains(candidateKey(*m.Candidate))) return;
    }
    if (++v->iceCandidates > maxDirectCandidates) {
      srv.closeFinalLater(v, errorSignal(textTooManyCandidates));
      return;
    }
  }
  m.PeerID.clear();
  m.Room.reset();
  m.ICEServers.clear();
  srv.send(v, m);
}

asio::awaitable<void> negotiationWatchdog(std::shared_ptr<server> srv, std::shared_ptr<session> v) {
  auto deadline = std::chrono::steady_clock::now() + negotiationTimeout;
  co_await (v->done.wait() || sleepUntil(deadline));
  if (v->isClosed() || v->negotiated) co_return;
  signalMessage m = errorSignal(textNegotiationTimeout);
  co_await srv->closeFinal(v, std::move(m));
}

// Writes a refusal as the only message of a viewer connection that was never bound.
asio::awaitable<void> refuseViewer(std::shared_ptr<net::websocket> ws, std::string text) {
  ws->setWriteTimeout(refusalWriteTimeout);
  std::string frame = encodeSignal(errorSignal(text));
  auto written = co_await ws->write(frame, false);
  if (written) {
    auto closeBy = std::chrono::steady_clock::now() + refusalCloseTimeout;
    co_await (ws->close(1000, std::string_view()) || sleepUntil(closeBy));
  }
  ws->abort();
}

}  // namespace

// ---- viewers ----

asio::awaitable<void> directViewer(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r,
                                   std::shared_ptr<room> rm) {
  auto accepted = co_await acceptSignalSocket(*srv, w, r);
  if (!accepted) co_return;
  auto ws = *accepted;
  auto peerID = randomID(12);
  auto resumeToken = peerID ? randomID(32) : result<std::string>(fail("no peer identifier"));
  if (!resumeToken) {
    ws->abort();
    co_return;
  }
  auto v = std::make_shared<session>(srv, rm, "viewer", sessionQueueSize);
  v->direct = true;
  v->peerID = *peerID;
  v->resumeToken = *resumeToken;
  v->viewerResumable = r.queryValue("resume") == "1";

  std::string refusal;
  std::shared_ptr<session> owner;
  {
    std::lock_guard g(srv->mu);
    if (!registeredLocked(*srv, rm) || srv->closed || (!rm->owner && !rm->resumable)) {
      refusal = textNoOwner;
    } else if (rm->viewers.size() >= static_cast<size_t>(maxViewersPerRoom)) {
      refusal = textRoomFull;
    } else {
      rm->viewers.insert(v);
      rm->directPeers[v->peerID] = v;
      owner = rm->owner;
    }
  }
  if (!refusal.empty()) {
    co_await refuseViewer(ws, refusal);
    srv->closeSession(v);
    co_return;
  }

  auto c = bindViewerControl(*srv, v, ws, false);
  if (!c) co_return;

  if (owner) {
    signalMessage joined;
    joined.Type = "peer-joined";
    joined.PeerID = v->peerID;
    srv->send(owner, joined);
  }
  srv->broadcastRoom(rm);

  // The watchdog ends with the session (room removal and server shutdown close it too).
  spawn(context(), negotiationWatchdog(srv, v));

  co_await readDirectViewer(srv, v, c);
}

asio::awaitable<void> readDirectViewer(std::shared_ptr<server> srv, std::shared_ptr<session> v,
                                       std::shared_ptr<viewerControl> c) {
  auto ws = c->ws;
  auto rm = v->rm;
  // Whatever ends the loop, this connection is done: a resumable viewer waits for a
  // resume, any other closes.
  scopeExit detach([srv, v, c] { detachViewerControl(*srv, v, c); });
  messageWindow window(maxViewerMessagesPerWindow, messageWindowLength);
  for (;;) {
    auto in = co_await ws->read();
    if (!in) break;
    extendReadDeadline(*ws);
    if (!window.allow(std::chrono::steady_clock::now())) {
      co_await srv->closeFinal(v, errorSignal(textFlood));
      break;
    }
    auto decoded = in->binary ? result<signalMessage>(fail("binary message")) : decodeSignal(in->data);

    std::string refusal;
    bool leave = false;
    std::optional<signalMessage> relay;
    std::optional<int64_t> budget;
    {
      std::lock_guard input(v->viewerInputMu);
      if (!activeViewerControl(*v, c)) break;  // replaced by a resume
      if (!decoded) {
        refusal = textInvalid;
      } else if (auto& m = *decoded; m.Type == "leave") {
        leave = true;
      } else if (m.Type == "offer") {
        std::lock_guard g(v->viewerControlMu);
        if (v->viewerOffered || !acceptableOffer(m.SDP)) {
          refusal = textBadOffer;
        } else {
          v->viewerOffered = true;
          relay = std::move(m);
        }
      } else if (m.Type == "bandwidth") {
        budget = m.Bitrate;
      } else if (m.Type == "candidate") {
        if (m.Candidate && v->viewerRemoteCandidates.insert(candidateKey(*m.Candidate)).second) {
          if (++v->viewerIncomingCount > static_cast<int>(maxDirectCandidates)) {
            refusal = textTooManyCandidates;
          } else {
            relay = std::move(m);
          }
        }
      } else if (m.Type == "media-ready") {
        v->mediaReady = true;
        std::lock_guard g(srv->mu);
        v->pendingSignal.clear();
      } else {
        refusal = textInvalid;
      }

      if (relay) {
        relay->PeerID = v->peerID;
        relay->Room.reset();
        relay->ICEServers.clear();
        relay->ResumeToken.clear();
        std::shared_ptr<session> owner;
        {
          std::lock_guard g(srv->mu);
          owner = rm->owner;
          // Kept for an owner that resumes: it re-runs the negotiation from these.
          if (rm->resumable && !v->mediaReady && v->pendingSignal.size() <= pendingSignalLimit) {
            v->pendingSignal.push_back(*relay);
          }
        }
        if (owner) srv->send(owner, *relay);
      }
    }
    if (budget) forwardBudget(*srv, v, *budget);
    if (!refusal.empty()) {
      co_await srv->closeFinal(v, errorSignal(refusal));
      break;
    }
    if (leave) {
      srv->closeSession(v);
      break;
    }
    if (v->isClosed()) break;
  }
}

void forwardBudget(server& srv, const std::shared_ptr<session>& v, int64_t bitrate) {
  if (bitrate < minBudgetBitrate || bitrate > maxBudgetBitrate) return;
  auto now = std::chrono::steady_clock::now();
  auto rm = v->rm;
  if (!rm) return;
  std::shared_ptr<session> owner;
  {
    std::lock_guard g(srv.mu);
    if (v->budgetAt != std::chrono::steady_clock::time_point{} && now - v->budgetAt < budgetInterval) return;
    if (!registeredLocked(srv, rm) || !rm->viewers.contains(v) || !rm->rateControl || !rm->owner) return;
    v->budgetAt = now;
    owner = rm->owner;
  }
  signalMessage m;
  m.Type = "bandwidth";
  m.PeerID = v->peerID;
  m.Bitrate = bitrate;
  srv.send(owner, m);
}

void failRelayWaiters(server& srv, const std::shared_ptr<room>& rm, const std::string& message) {
  std::vector<std::shared_ptr<session>> relayed;
  {
    std::lock_guard g(srv.mu);
    for (const auto& v : rm->viewers) {
      if (!v->direct) relayed.push_back(v);
    }
  }
  auto text = message.empty() ? std::string(textRelayFailed) : message;
  for (auto& v : relayed) srv.closeFinalLater(v, errorSignal(text));
}

}  // namespace tarno
