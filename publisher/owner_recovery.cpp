// Recovery of a cloud room that the cloud lost (a restarted server or relay node):
// register a new room, move the share link to it, and keep the viewers that are
// connected directly playing while the old room's signaling is gone for them.

#include "common/runtime.h"
#include "net/client.h"
#include "publisher/desktop.h"

namespace tarno {

namespace {

// Each step has two texts: the plain one when no response came at all, and the one with %d when
// the status was unexpected, such as "节点房间检查暂不可用 (503)".
constexpr const char* checkUnavailableText = "节点房间检查暂不可用";
constexpr const char* checkUnavailableFormat = "节点房间检查暂不可用 (%d)";
constexpr const char* roomLostText = "节点房间丢失 / 正在重新注册 / 采集继续";
constexpr const char* registerUnavailableText = "节点房间重新注册暂不可用";
constexpr const char* registerUnavailableFormat = "节点房间重新注册暂不可用 (%d)";
constexpr const char* registerInvalidText = "节点返回的房间信息无效";
constexpr const char* roomReregisteredText = "节点房间已重新注册 / 分享链接已更新";

constexpr auto snapshotDeleteTimeout = std::chrono::seconds(4);

struct directRoomBody {
  std::string Mode = "direct";
  std::string Title;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("mode", &directRoomBody::Mode), json::field("title", &directRoomBody::Title)};
  }
};

// Takes the session by value: the coroutine frame then owns a reference, which keeps the session
// alive while its member coroutine runs.
asio::awaitable<void> runWatch(std::shared_ptr<desktopSession> s,
                               std::map<std::string, std::shared_ptr<desktopPeer>> peers) {
  co_await s->watchOldRoomPeers(std::move(peers));
}

}  // namespace

// The caller keeps one `since` per peer. With a grace of 10 s, a peer first seen disconnected at
// 1000 ms is kept at 10999 and expires at 11000.
bool keptPeerExpired(rtc::peerConnectionState state, std::optional<std::chrono::steady_clock::time_point>& since,
                     std::chrono::steady_clock::time_point now) {
  if (state == rtc::peerConnectionState::connected) {
    since.reset();
    return false;
  }
  // Set once per outage, so moving between disconnected and connecting does not restart the grace.
  if (!since) since = now;
  return state == rtc::peerConnectionState::failed || state == rtc::peerConnectionState::closed ||
         now - *since >= keptPeerGrace;
}

// Gives true when a new room has replaced the old one, false when the cloud still has the old one,
// and an error when a step failed. On an error the session's room is left as it was.
asio::awaitable<result<bool>> desktopSession::recoverMissingRoom(context rctx) {
  // Room and epoch are read together; the epoch is compared again after the requests to notice a
  // change made meanwhile.
  auto [old, epoch] = centralSnapshot();
  auto check = co_await centralRequest(rctx, "GET", "/api/rooms/" + roomPathSegment(old.ID), "", "", "");
  if (!check) co_return fail(checkUnavailableText);
  if (check->status == 200) co_return false;  // the cloud still has it
  if (check->status != 404) co_return fail(withStatusCode(checkUnavailableFormat, check->status));

  noteRecovery(roomLostText);
  directRoomBody body;
  body.Title = old.Title;
  auto created = co_await centralRequest(rctx, "POST", "/api/rooms", "", "application/json", json::encode(body));
  if (!created) co_return fail(registerUnavailableText);
  if (created->status != 201) co_return fail(withStatusCode(registerUnavailableFormat, created->status));
  auto fresh = decodeDesktopRoom(created->body);
  if (!fresh) co_return fail(registerInvalidText);

  bool stale = false;
  // Connections are collected under the lock and closed after it is released.
  std::vector<std::shared_ptr<rtc::peerConnection>> dropped;
  std::shared_ptr<rtc::peerConnection> oldRelay;
  std::map<std::string, std::shared_ptr<desktopPeer>> watch;
  {
    std::lock_guard g(mu);
    // The session may have ended or changed rooms during the awaits above; the new room must not
    // be installed then.
    if (ctx.isDone() || rctx.isDone() || centralEpoch != epoch || centralRoom.ID != old.ID) {
      stale = true;
    } else {
      centralRoom = *fresh;
      ++centralEpoch;
      tcpPreflightSupported = false;
      // Viewers connected now keep playing from us; their signaling belonged to the old
      // room, so every other viewer starts over through the new one.
      for (auto it = peers.begin(); it != peers.end();) {
        auto& p = it->second;
        if (p->pc && p->pc->connectionState() == rtc::peerConnectionState::connected) {
          auto kept = oldRoomPeers.find(it->first);
          // A peer kept by an earlier recovery already has a watch running, so only a new peer
          // object gets one.
          if (kept == oldRoomPeers.end() || kept->second != p) watch[it->first] = p;
          oldRoomPeers[it->first] = p;
          ++it;
          continue;
        }
        // Copied before the erase, because `p` refers into the map node that goes away.
        if (p->pc) dropped.push_back(p->pc);
        it = peers.erase(it);
      }
      // The upstream belonged to the old room: its loop sees the epoch change and stops.
      oldRelay = std::exchange(relay, nullptr);
      relayResource.clear();
      if (oldRelay && relayDone) relayDone->fire();
      relayDone.reset();
    }
  }
  if (stale) {
    // The cloud has created this room but the session will not use it, so it is removed again.
    co_await deleteRoomSnapshot(*fresh);
    co_return fail(canceledError());
  }
  for (auto& pc : dropped) pc->close();
  if (oldRelay) oldRelay->close();

  // Read after the swap, so the link names the new room.
  auto link = watchURL();
  h->updateStatusIfCurrent(this, [&link](desktopStatus& st) {
    st.WatchURL = link;
    st.Viewers = 0;
    st.RelayViewers = 0;
    st.RelayActive = false;
    st.Message = roomReregisteredText;
  });
  noteRecovery(roomReregisteredText);
  // Runs on the session's context, not on rctx, so the watch can outlast this recovery.
  if (!watch.empty()) spawn(ctx, runWatch(shared_from_this(), std::move(watch)));
  co_return true;
}

asio::awaitable<void> desktopSession::deleteRoomSnapshot(desktopRoom room) {
  // Its own deadline: the room must go even when the session is ending.
  auto dctx = context().withTimeout(snapshotDeleteTimeout);
  // Uses the given room's own token, since that room may not be the session's current one. A
  // failed delete is ignored.
  auto res = co_await centralRequest(dctx, "DELETE", "/api/rooms/" + roomPathSegment(room.ID), room.PublishToken, "", "");
  (void)res;
}

asio::awaitable<void> desktopSession::watchOldRoomPeers(std::map<std::string, std::shared_ptr<desktopPeer>> watched) {
  std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> since;
  while (!watched.empty()) {
    if (!co_await waitRetry(ctx, keptPeerTick)) co_return;
    auto now = std::chrono::steady_clock::now();
    for (auto it = watched.begin(); it != watched.end();) {
      // A peer without a connection counts as closed and expires at the first tick.
      auto& p = it->second;
      auto state = p->pc ? p->pc->connectionState() : rtc::peerConnectionState::closed;
      if (!keptPeerExpired(state, since[it->first], now)) {
        ++it;
        continue;
      }
      {
        std::lock_guard g(mu);
        // Compares the object as well as the ID: a viewer who came back under the same ID has a
        // new peer, which must stay.
        if (auto k = oldRoomPeers.find(it->first); k != oldRoomPeers.end() && k->second == p) oldRoomPeers.erase(k);
        if (auto k = peers.find(it->first); k != peers.end() && k->second == p) peers.erase(k);
      }
      if (p->pc) p->pc->close();
      // Must precede the erase from `watched`, which invalidates `it` and the key it holds.
      since.erase(it->first);
      it = watched.erase(it);
    }
  }
}

}  // namespace tarno
