#include <algorithm>

#include "common/crypto.h"
#include "common/random.h"
#include "common/retry.h"
#include "common/runtime.h"
#include "net/json_reply.h"
#include "server/server.h"
#include "server/server_internal.h"

namespace tarno {

namespace {

struct roomList {
  std::vector<roomInfo> Rooms;
  static constexpr auto jsonFields() { return std::tuple{json::field("rooms", &roomList::Rooms)}; }
};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i] (the text is known to be valid).
size_t runeAt(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  if (i + n > s.size()) n = 1;
  cp = n == 1 ? c : c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool unicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += runeAt(s, i, cp);
    n++;
  }
  return n;
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t n = runeAt(s, b, cp);
    if (!unicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    char32_t cp;
    runeAt(s, start, cp);
    if (!unicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::shared_ptr<room> server::findRoom(const std::string& id) {
  std::lock_guard g(mu);
  auto it = rooms.find(id);
  return it == rooms.end() ? nullptr : it->second;
}

roomInfo server::infoLocked(const room& rm) const {
  roomInfo info;
  info.ID = rm.id;
  info.Title = rm.title;
  info.Viewers = static_cast<int>(rm.viewers.size());
  if (rm.startedAt != wallClock::time_point{}) info.StartedAt = formatRFC3339(rm.startedAt);
  info.Mode = rm.mode;
  info.RateControl = rm.rateControl;
  info.TCPPreflight = rm.preflight;
  if (rm.mode == "direct") {
    for (const auto& v : rm.viewers) {
      if (v->direct) info.DirectViewers++;
      else info.RelayViewers++;
    }
    info.RelayActive = rm.publisher && rm.hasVideo;
    info.OwnerRecovering = rm.resumable && !rm.owner;
    info.RelayRecovering = rm.resumable && info.RelayViewers > 0 && !info.RelayActive;
  }
  return info;
}

void server::removeRoom(const std::shared_ptr<room>& rm, const std::shared_ptr<session>& spare,
                        std::optional<wallClock::time_point> cutoff, std::optional<uint64_t> ownerEpoch) {
  std::vector<std::shared_ptr<session>> sessions;
  {
    std::lock_guard g(mu);
    auto it = rooms.find(rm->id);
    if (it == rooms.end() || it->second != rm) return;
    if (ownerEpoch && (rm->owner || rm->ownerEpoch != *ownerEpoch)) return;
    if (cutoff && (rm->startedAt != wallClock::time_point{} || rm->createdAt >= *cutoff)) return;
    rooms.erase(it);
    if (rm->ownerTimeout) rm->ownerTimeout->cancel(), rm->ownerTimeout.reset();
    if (rm->pendingPLI) rm->pendingPLI->cancel(), rm->pendingPLI.reset();
    rm->done.fire();
    auto add = [&](const std::shared_ptr<session>& s) {
      if (s && s != spare && std::find(sessions.begin(), sessions.end(), s) == sessions.end()) sessions.push_back(s);
    };
    add(rm->publisher);
    add(rm->owner);
    for (const auto& v : rm->viewers) add(v);
    // A removed room keeps no sessions: they refer to it, and it must not keep them alive.
    rm->publisher = nullptr;
    rm->owner = nullptr;
    rm->viewers.clear();
    rm->directPeers.clear();
  }
  for (auto& s : sessions) closeFinalLater(s, endedSignal());
}

void server::broadcastRoom(const std::shared_ptr<room>& rm) {
  signalMessage m;
  std::vector<std::shared_ptr<session>> to;
  {
    std::lock_guard g(mu);
    auto it = rooms.find(rm->id);
    if (it == rooms.end() || it->second != rm) return;
    m.Type = "room";
    m.Room = infoLocked(*rm);
    if (rm->publisher) to.push_back(rm->publisher);
    if (rm->owner) to.push_back(rm->owner);
    to.insert(to.end(), rm->viewers.begin(), rm->viewers.end());
  }
  for (auto& s : to) send(s, m);
}

asio::awaitable<void> createRoom(std::shared_ptr<server> s, net::responseWriter& w, net::request& r) {
  if (!lowerASCII(r.header.get("Content-Type")).starts_with("application/json")) {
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
  std::string title(trimSpace(req->Title));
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
