// The rooms API: creation with its per-address limit, listing, status and deletion,
// and the janitor that ends rooms nobody started and forgets old creation limits.

#include <algorithm>

#include "common/ascii.h"
#include "common/crypto.h"
#include "common/random.h"
#include "common/retry.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "net/json_reply.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace tarno {

namespace {

struct roomList {
  std::vector<roomInfo> Rooms;
  static constexpr auto jsonFields() { return std::tuple{json::field("rooms", &roomList::Rooms)}; }
};

}  // namespace

asio::awaitable<void> createRoom(std::shared_ptr<server> s, net::responseWriter& w, net::request& r) {
  if (!asciiLower(r.header.get("Content-Type")).starts_with("application/json")) {
    net::jsonError(w, 415, "请使用 JSON 请求");
    co_return;
  }
  if (net::bodyExceeds(r, maxCreateRoomBody)) {
    net::jsonError(w, 400, "直播标题无效");
    co_return;
  }
  auto req = json::decode<createRoomRequest>(r.body, json::options{.maxBytes = maxCreateRoomBody});
  // The decoder reads null as "no members"; a request must be an object.
  auto first = r.body.find_first_not_of(" \t\r\n");
  if (req && (first == std::string::npos || r.body[first] != '{')) {
    net::jsonError(w, 400, "直播标题无效");
    co_return;
  }
  if (!req) {
    net::jsonError(w, 400, req.error().code() == errc::trailing_data ? "JSON 请求无效" : "直播标题无效");
    co_return;
  }
  std::string title(trimUnicodeSpace(req->Title));
  if (title.empty()) title = defaultTitle;
  if (utf8Length(title) > maxTitleChars) {
    net::jsonError(w, 400, "标题最多 80 个字");
    co_return;
  }
  std::string mode = req->Mode.empty() ? "browser" : req->Mode;
  if (mode != "browser" && mode != "whip" && mode != "direct") {
    net::jsonError(w, 400, "推流方式无效");
    co_return;
  }
  auto id = randomID(12);
  auto token = randomID(32);
  if (!id || !token) {
    net::jsonError(w, 500, "无法创建直播");
    co_return;
  }
  auto rm = std::make_shared<room>();
  rm->id = *id;
  rm->title = title;
  rm->token = *token;
  rm->mode = mode;
  if (s->newAudioTrack) {
    auto audio = s->newAudioTrack(rm->id);
    if (!audio) {
      net::jsonError(w, 500, "无法创建音频轨道");
      co_return;
    }
    rm->audio = *audio;
  }
  rm->pendingTTL = mode == "browser" ? s->cfg.pendingTTL : std::chrono::milliseconds(directPendingTTL);
  std::string client = remoteHost(r.remoteAddr);

  {
    std::lock_guard g(s->mu);
    auto now = s->now();
    rm->createdAt = now;
    if (s->closed || static_cast<int>(s->rooms.size()) >= s->cfg.maxRooms) {
      net::jsonError(w, 503, "直播间已满，请稍后再试");
      co_return;
    }
    createLimit lim;
    if (auto it = s->limits.find(client); it != s->limits.end()) lim = it->second;
    if (now - lim.window > createLimitWindow) lim = createLimit{0, now};
    if (lim.count >= createLimitPerWindow) {
      net::jsonError(w, 429, "创建太频繁，请稍后再试");
      co_return;
    }
    if (s->limits.size() >= createLimitTableSize) {
      std::erase_if(s->limits, [&](const auto& kv) { return now - kv.second.window > createLimitWindow; });
      if (s->limits.size() >= createLimitTableSize) {
        net::jsonError(w, 503, "请稍后再试");
        co_return;
      }
    }
    s->limits[client] = createLimit{lim.count + 1, lim.window};
    s->rooms[rm->id] = rm;
  }

  createRoomReply reply;
  reply.ID = rm->id;
  reply.PublishToken = rm->token;
  reply.Title = rm->title;
  if (mode != "browser") {
    reply.ExpiresAt = formatRFC3339(rm->createdAt + rm->pendingTTL);
    reply.WHIPURL = "/api/whip/" + rm->id;
  }
  net::jsonReply(w, 201, reply);
}

asio::awaitable<void> listRooms(std::shared_ptr<server> s, net::responseWriter& w, net::request&) {
  roomList list;
  {
    std::lock_guard g(s->mu);
    for (const auto& [id, rm] : s->rooms) {
      if (rm->startedAt != wallClock::time_point{}) list.Rooms.push_back(s->infoLocked(*rm));
    }
  }
  std::stable_sort(list.Rooms.begin(), list.Rooms.end(),
                   [](const roomInfo& a, const roomInfo& b) { return a.StartedAt > b.StartedAt; });
  net::jsonReply(w, 200, list);
  co_return;
}

asio::awaitable<void> roomStatus(std::shared_ptr<server> s, net::responseWriter& w, net::request& r) {
  std::optional<roomInfo> info;
  {
    std::lock_guard g(s->mu);
    if (auto it = s->rooms.find(r.pathValue("id")); it != s->rooms.end()) info = s->infoLocked(*it->second);
  }
  if (!info) {
    net::jsonError(w, 404, "直播已结束或不存在");
    co_return;
  }
  net::jsonReply(w, 200, *info);
}

asio::awaitable<void> deleteRoom(std::shared_ptr<server> s, net::responseWriter& w, net::request& r) {
  std::shared_ptr<room> rm;
  {
    std::lock_guard g(s->mu);
    if (auto it = s->rooms.find(r.pathValue("id")); it != s->rooms.end()) rm = it->second;
  }
  // Unknown rooms get the same answer as wrong tokens.
  if (!rm || !constantTimeEqual(bearerToken(r), rm->token)) {
    net::jsonError(w, 403, "直播凭证无效");
    co_return;
  }
  s->removeRoom(rm);
  w.writeHeader(204);
}

asio::awaitable<void> janitor(std::weak_ptr<server> weak) {
  std::chrono::milliseconds tick;
  context ctx;
  {
    auto s = weak.lock();
    if (!s) co_return;
    tick = janitorInterval(s->cfg.pendingTTL);
    ctx = s->ctx;
  }
  while (co_await waitRetry(ctx, tick)) {
    auto s = weak.lock();
    if (!s) co_return;
    auto t = s->now();
    std::vector<std::shared_ptr<room>> expired;
    {
      std::lock_guard g(s->mu);
      for (const auto& [id, rm] : s->rooms) {
        if (rm->startedAt == wallClock::time_point{} && t - rm->createdAt > rm->pendingTTL) expired.push_back(rm);
      }
      std::erase_if(s->limits, [&](const auto& kv) { return t - kv.second.window > janitorLimitAge; });
    }
    for (auto& rm : expired) s->removeRoom(rm, nullptr, t - rm->pendingTTL);
  }
}

}  // namespace tarno
