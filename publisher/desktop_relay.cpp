// Relay publishing: one WHIP upstream of the broadcast into the cloud room, for the
// viewers that cannot reach this PC directly. The loop re-publishes with back-off
// whenever the upstream fails, for as long as the session and the cloud room
// generation (`centralEpoch`) it started for last; a replaced room never gets a
// stale upstream.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "common/retry.h"
#include "common/runtime.h"
#include "net/client.h"
#include "publisher/desktop.h"
#include "server/disconnect_guard.h"
#include "server/whip.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The diagnostic reason of a failed attempt, from its text.
std::string_view relayErrorReason(const std::string& text) {
  if (text.find("超时") != std::string::npos) return "media-timeout";
  if (text.find("响应") != std::string::npos || text.find("地址") != std::string::npos) return "whip-invalid-answer";
  return "transport-error";
}

bool ended(rtc::peerConnectionState s) {
  return s == rtc::peerConnectionState::failed || s == rtc::peerConnectionState::closed;
}

}  // namespace

// The path of the WHIP resource named by a Location header, or the refusal. It must lie
// directly under the room's endpoint (one path segment: the session) on the cloud origin.
result<std::string> relayResourcePath(std::string_view location, std::string_view central, std::string_view prefix,
                                      std::string_view whipURL) {
  auto u = net::parseURL(location);
  std::string base = std::string(prefix) + std::string(whipURL) + "/";
  if (!u || u->hasQuery || u->hasFragment || !u->rawPath.starts_with(base) || !u->path.starts_with(base))
    return fail(relayLocationInvalidText);
  // One segment as written and as the server decodes it ("%2e%2e" and "a%2Fb" climb
  // out of the endpoint just as ".." and "a/b" do).
  for (std::string_view session : {std::string_view(u->rawPath).substr(base.size()), std::string_view(u->path).substr(base.size())}) {
    if (session.empty() || session == "." || session == ".." || session.find('/') != std::string_view::npos)
      return fail(relayLocationInvalidText);
  }
  if (!u->scheme.empty() || !u->host.empty()) {
    auto origin = net::parseURL(central);
    if (!origin || u->scheme != origin->scheme || u->hostPort() != origin->hostPort())
      return fail(relayLocationOriginText);
  }
  return u->rawPath;
}

asio::awaitable<void> desktopSession::startRelay() {
  uint64_t e = 0;
  {
    std::lock_guard g(mu);
    if ((relayStarting && relayRunEpoch == centralEpoch) || ctx.isDone()) co_return;
    relayStarting = true;
    relayRunEpoch = e = centralEpoch;
  }
  // However the loop ends (cancellation included), the next "relay-needed" of this
  // generation may start a new one.
  struct runningGuard {
    std::shared_ptr<desktopSession> s;
    uint64_t e;
    ~runningGuard() {
      std::lock_guard g(s->mu);
      if (s->relayRunEpoch == e) s->relayStarting = false;
    }
  } running{shared_from_this(), e};

  auto epochIs = [this, e] {
    std::lock_guard g(mu);
    return centralEpoch == e;
  };
  for (int k = 0; !ctx.isDone();) {
    if (!epochIs()) co_return;
    auto published = co_await publishRelayEpoch(e);
    if (!published) {
      h->diagnosticEvent("media", "relay-error", relayErrorReason(published.error().text()), 0);
    } else {
      if (!epochIs()) co_return;
      std::optional<event> done;
      {
        std::lock_guard g(mu);
        done = relayDone;
      }
      if (done) {
        setRetry(retryLink::relay, false);
        co_await (done->wait() || ctx.done());
        if (ctx.isDone()) co_return;
        k = -1;
      }
    }
    if (ctx.isDone() || !epochIs()) co_return;
    setRetry(retryLink::relay, true);
    if (!co_await waitRetry(ctx, backoff(std::max(k, 0)))) co_return;
    k++;
  }
}

asio::awaitable<result<>> desktopSession::publishRelayEpoch(uint64_t epoch) {
  auto snapshot = centralSnapshot();
  desktopRoom room = snapshot.first;
  if (snapshot.second != epoch) co_return fail(relayRoomUpdatedText);

  auto made = co_await newSender();
  if (!made) co_return fail(made.error());
  auto pc = *made;
  relaySource src;
  {
    std::unique_lock g(mu);
    if (ctx.isDone() || relay || centralEpoch != epoch) {
      g.unlock();
      pc->close();
      co_return fail(relayEndedText);
    }
    relay = pc;
    relayRoom = room;
    relayDone = event();
    src = source;
  }

  // State changes reach this attempt through a small queue; the guard drops an
  // upstream that stays disconnected.
  boundedQueue<rtc::peerConnectionState> states(relayStateQueue);
  std::weak_ptr<desktopSession> weak = weak_from_this();
  std::weak_ptr<rtc::peerConnection> weakPC = pc;
  auto guard = std::make_shared<disconnectGuard>(relayDisconnectDelay, [weak, weakPC] {
    auto s = weak.lock();
    auto c = weakPC.lock();
    if (s && c && c->connectionState() == rtc::peerConnectionState::disconnected) s->relayFailed(c);
  });
  pc->onConnectionStateChange([weak, weakPC, guard, states, src](rtc::peerConnectionState st) {
    auto s = weak.lock();
    if (!s) return;
    s->h->diagnosticEvent("ice", "ice-state", rtc::toString(st), 0);
    guard->update(st);
    (void)states.tryPut(st);
    if (st == rtc::peerConnectionState::connected && src.PLI) src.PLI();
    if (ended(st)) {
      if (auto c = weakPC.lock()) s->relayFailed(c);
    }
  });

  std::string resource;
  std::string ufrag;
  bool posted = false;
  auto attempt = [&]() -> asio::awaitable<result<>> {
    auto offer = pc->createOffer();
    if (!offer) co_return fail(offer.error());
    if (auto e = pc->setLocalDescription(*offer); !e) co_return e;
    co_await (pc->gatheringComplete().wait() || ctx.done() || waitRetry(context(), relayGatherTimeout));
    if (ctx.isDone()) co_return fail(ctx.err().value_or(canceledError()));
    auto local = pc->localDescription();
    std::string sdp = local ? local->sdp : offer->sdp;
    if (auto parsed = parseWHIPOffer(sdp)) ufrag = parsed->ufrag;
    posted = true;

    auto res = co_await centralRequest(ctx, "POST", room.WHIPURL, room.PublishToken, "application/sdp", sdp);
    if (!res) co_return fail(res.error());
    if (res->status != 201) co_return fail(withStatusCode(relayPublishFailedFormat, res->status));
    auto path = relayResourcePath(res->header.get("Location"), h->central, prefix, room.WHIPURL);
    if (!path) co_return fail(path.error());

    auto stillOurs = [&] {
      return relay == pc && !ctx.isDone() && !ended(pc->connectionState());
    };
    {
      std::lock_guard g(mu);
      if (!stillOurs()) co_return fail(relayEndedText);
      relayResource = *path;
    }
    resource = *path;

    if (res->body.size() > relayMaxAnswerBytes) co_return fail(relayAnswerInvalidText);
    if (auto e = pc->setRemoteDescription({rtc::sdpType::answer, res->body}); !e) co_return e;
    {
      std::lock_guard g(mu);
      if (!stillOurs()) co_return fail(relayEndedText);
    }

    auto deadline = std::chrono::steady_clock::now() + relayConnectTimeout;
    for (;;) {
      auto st = pc->connectionState();
      if (st == rtc::peerConnectionState::connected) {
        if (src.PLI) src.PLI();
        co_return result<>{};
      }
      if (ended(st)) co_return fail(relayMediaBrokenText);
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return fail(relayMediaTimeoutText);
      auto next = co_await (states.take() || ctx.done() || waitRetry(context(), left));
      if (ctx.isDone()) co_return fail(ctx.err().value_or(canceledError()));
      if (next.index() == 0) {
        auto got = std::get<0>(next);
        if (got && ended(*got)) co_return fail(relayMediaBrokenText);
      }
    }
  };
  auto r = co_await attempt();
  if (r) co_return r;

  // Not connected: give the attempt up.
  {
    std::lock_guard g(mu);
    if (relay == pc) {
      relay.reset();
      relayResource.clear();
    }
  }
  pc->close();
  if (!resource.empty()) {
    (void)co_await centralRequest(ctx.withTimeout(relayDeleteTimeout), "DELETE", resource, room.PublishToken, "", "");
  } else if (posted && !ufrag.empty()) {
    // The server may still hold our half-made publisher: with resume support it
    // drops it when told which offer was abandoned.
    bool tell = false;
    {
      std::lock_guard g(mu);
      tell = ownerResume && centralEpoch == epoch;
    }
    if (tell) {
      signalMessage m;
      m.Type = "relay-restarting";
      m.Mode = ufrag;
      send(std::move(m));
    }
  }
  co_return r;
}

void desktopSession::relayFailed(const std::shared_ptr<rtc::peerConnection>& pc) {
  std::string resource;
  desktopRoom room;
  {
    std::lock_guard g(mu);
    if (!pc || relay != pc || ctx.isDone()) return;
    resource = std::move(relayResource);
    relayResource.clear();
    room = relayRoom;
    relay.reset();
    if (relayDone) relayDone->fire();
  }
  setRetry(retryLink::relay, true);
  auto self = shared_from_this();
  spawn(context(), [](std::shared_ptr<desktopSession> s, std::shared_ptr<rtc::peerConnection> pc, std::string resource,
                      desktopRoom room) -> asio::awaitable<void> {
    pc->close();
    if (resource.empty()) co_return;
    (void)co_await s->centralRequest(s->ctx.withTimeout(relayDeleteTimeout), "DELETE", resource, room.PublishToken, "",
                                     "");
  }(self, pc, std::move(resource), std::move(room)));
}

}  // namespace tarno
