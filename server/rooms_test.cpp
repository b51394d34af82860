#include <gtest/gtest.h>

#include "server/server.h"
#include "server/test_support.h"

using namespace tarno;
using namespace tarno::testing;
using namespace std::chrono_literals;

namespace {

const std::vector<std::pair<std::string, std::string>> jsonHeader = {{"Content-Type", "application/json"}};

struct roomsFixture : ::testing::Test {
  void SetUp() override { start(config{}); }
  void TearDown() override {
    if (s) s->close();
  }
  void start(config cfg) {
    if (s) s->close();
    auto made = newServer(cfg);
    ASSERT_TRUE(made);
    s = *made;
    clock = wallClock::now();
    s->now = [this] { return clock; };
    h = s->handler();
  }
  net::recordedResponse create(std::string body, std::string remote = "192.0.2.10:5000",
                               std::vector<std::pair<std::string, std::string>> hdr = jsonHeader) {
    return call(h, "POST", "/api/rooms", std::move(body), hdr, remote);
  }
  createRoomReply created(std::string body = "{}") {
    auto res = create(body);
    EXPECT_EQ(res.status, 201) << res.body;
    auto reply = json::decode<createRoomReply>(res.body);
    EXPECT_TRUE(reply) << res.body;
    return reply ? *reply : createRoomReply{};
  }

  std::shared_ptr<server> s;
  net::handlerFunc h;
  wallClock::time_point clock;
};

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += unit;
  return out;
}

}  // namespace

TEST_F(roomsFixture, CreateRefusals) {
  struct tc {
    std::string name, body, contentType;
    int status;
    std::string error;
  };
  std::vector<tc> cases = {
      {"not json", "{}", "text/plain", 415, "请使用 JSON 请求"},
      {"malformed", "{", "application/json", 400, "直播标题无效"},
      {"unknown member", R"({"title":"a","viewers":3})", "application/json", 400, "直播标题无效"},
      {"wrong type", R"({"title":5})", "application/json", 400, "直播标题无效"},
      {"too long", R"({"title":")" + std::string(1100, 'a') + "\"}", "application/json", 400, "直播标题无效"},
      {"null", "null", "application/json", 400, "直播标题无效"},
      {"null after space", " \n null", "application/json", 400, "直播标题无效"},
      {"array", "[]", "application/json", 400, "直播标题无效"},
      {"two objects", R"({"title":"a"}{"title":"b"})", "application/json", 400, "JSON 请求无效"},
      {"81 characters", R"({"title":")" + repeat("字", 81) + "\"}", "application/json", 400, "标题最多 80 个字"},
      {"mode upper case", R"({"mode":"WHIP"})", "application/json", 400, "推流方式无效"},
  };
  for (const auto& c : cases) {
    auto res = create(c.body, "192.0.2.10:5000", {{"Content-Type", c.contentType}});
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
  }
  std::lock_guard g(s->mu);
  EXPECT_TRUE(s->rooms.empty());
  EXPECT_TRUE(s->limits.empty());  // refused creations leave no limit behind
}

TEST_F(roomsFixture, CreateReplies) {
  auto browser = created(R"({"title":"  \t "})");
  EXPECT_EQ(browser.Title, "塔诺的直播");
  EXPECT_EQ(browser.ID.size(), 16u);
  EXPECT_EQ(browser.PublishToken.size(), 43u);
  EXPECT_EQ(browser.WHIPURL, "");
  EXPECT_EQ(browser.ExpiresAt, "");

  auto eighty = created(R"({"title":")" + repeat("字", 80) + R"(","mode":"direct"})");
  EXPECT_EQ(eighty.Title, repeat("字", 80));
  EXPECT_EQ(eighty.WHIPURL, "/api/whip/" + eighty.ID);
  EXPECT_EQ(eighty.ExpiresAt, formatRFC3339(clock + 900s));

  auto res = create(R"({"mode":"whip","title":"x"})");
  EXPECT_EQ(res.status, 201);
  // Members in ascending key order.
  EXPECT_TRUE(res.body.starts_with("{\"expiresAt\":")) << res.body;
  EXPECT_LT(res.body.find("\"id\""), res.body.find("\"publishToken\""));
  EXPECT_LT(res.body.find("\"title\""), res.body.find("\"whipURL\""));

  auto status = call(h, "GET", "/api/rooms/" + eighty.ID);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{\"id\":\"" + eighty.ID + "\",\"title\":\"" + repeat("字", 80) +
                             "\",\"viewers\":0,\"startedAt\":\"\",\"mode\":\"direct\"}\n");
  auto gone = call(h, "GET", "/api/rooms/nope");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"直播已结束或不存在\"}\n");
  EXPECT_EQ(call(h, "GET", "/api/rooms").body, "{\"rooms\":[]}\n");  // pending rooms are not listed
}

TEST_F(roomsFixture, CreationRateLimit) {
  auto start = clock;
  for (int i = 0; i < 10; i++) ASSERT_EQ(create("{}").status, 201) << i;
  clock = start + 60s;
  auto eleventh = create("{}");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body, "{\"error\":\"创建太频繁，请稍后再试\"}\n");
  EXPECT_EQ(create("{}", "192.0.2.11:1").status, 201);  // another address
  clock = start + 61s;
  EXPECT_EQ(create("{}").status, 201);  // a new window
  std::lock_guard g(s->mu);
  EXPECT_EQ(s->limits["192.0.2.10"].count, 1);
  EXPECT_EQ(s->limits["192.0.2.10"].window, start + 61s);
}

TEST_F(roomsFixture, LimitTableAndCapacity) {
  {
    std::lock_guard g(s->mu);
    for (int i = 0; i < 1024; i++) s->limits["10.0.0." + std::to_string(i)] = createLimit{1, clock};
  }
  auto full = create("{}");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "{\"error\":\"请稍后再试\"}\n");
  clock += 61s;  // stale entries are swept on the next creation
  EXPECT_EQ(create("{}").status, 201);

  config one;
  one.maxRooms = 1;
  start(one);
  auto first = created();
  auto second = create("{}", "192.0.2.99:1");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "{\"error\":\"直播间已满，请稍后再试\"}\n");
  EXPECT_EQ(call(h, "DELETE", "/api/rooms/" + first.ID, "", {{"Authorization", "Bearer " + first.PublishToken}}).status,
            204);
  EXPECT_EQ(create("{}", "192.0.2.99:1").status, 201);
  s->close();
  EXPECT_EQ(create("{}", "192.0.2.98:1").status, 503);  // closed
}

TEST_F(roomsFixture, DeleteCredentials) {
  auto r = created();
  struct tc {
    std::string auth;
    int status;
  };
  for (const auto& c : std::vector<tc>{{"", 403},
                                       {"bearer " + r.PublishToken, 403},  // the prefix is exact
                                       {"Bearer  " + r.PublishToken, 403},
                                       {r.PublishToken + "x", 403},
                                       {r.PublishToken, 204}}) {
    auto res = call(h, "DELETE", "/api/rooms/" + r.ID, "", {{"Authorization", c.auth}});
    EXPECT_EQ(res.status, c.status) << c.auth;
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"直播凭证无效\"}\n");
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
  EXPECT_EQ(call(h, "DELETE", "/api/rooms/" + r.ID, "", {{"Authorization", r.PublishToken}}).status, 403);
  EXPECT_EQ(call(h, "GET", "/api/rooms/" + r.ID).status, 404);
}

TEST_F(roomsFixture, ListingAndInfo) {
  auto a = created(R"({"title":"a"})");
  auto b = created(R"({"title":"b","mode":"direct"})");
  created(R"({"title":"pending"})");
  auto ra = s->findRoom(a.ID);
  auto rb = s->findRoom(b.ID);
  auto viewer = [&](std::shared_ptr<room> rm, bool direct) {
    auto v = std::make_shared<session>(s, rm, "viewer", sessionQueueSize);
    v->direct = direct;
    return v;
  };
  {
    std::lock_guard g(s->mu);
    ra->startedAt = wallClock::time_point(std::chrono::seconds(1767366245));  // 2026-01-02T15:04:05Z
    rb->startedAt = ra->startedAt + 1h;
    rb->resumable = true;
    rb->viewers = {viewer(rb, true), viewer(rb, true), viewer(rb, false)};
  }
  auto list = call(h, "GET", "/api/rooms");
  EXPECT_EQ(list.body, "{\"rooms\":[{\"id\":\"" + b.ID +
                           "\",\"title\":\"b\",\"viewers\":3,\"startedAt\":\"2026-01-02T16:04:05Z\",\"mode\":\"direct\","
                           "\"directViewers\":2,\"relayViewers\":1,\"ownerRecovering\":true,\"relayRecovering\":true},"
                           "{\"id\":\"" + a.ID +
                           "\",\"title\":\"a\",\"viewers\":0,\"startedAt\":\"2026-01-02T15:04:05Z\",\"mode\":\"browser\"}]}\n");
  {
    std::lock_guard g(s->mu);
    rb->publisher = viewer(rb, false);
    rb->hasVideo = true;
    rb->preflight = tcpPreflight{.IPv6 = {"checking"}};
    auto info = s->infoLocked(*rb);
    EXPECT_TRUE(info.RelayActive);
    EXPECT_FALSE(info.RelayRecovering);
    EXPECT_EQ(json::encode(*info.TCPPreflight), R"({"ipv6":{"state":"checking"},"ipv4":{"state":""},"mapping":{"state":""},"relay":{"state":""}})");
    rb->viewers.clear();
    rb->publisher = nullptr;
  }
}

TEST_F(roomsFixture, JanitorExpiresPendingRooms) {
  config cfg;
  cfg.pendingTTL = 60ms;  // tick 30 ms
  start(cfg);
  s->now = [] { return wallClock::now(); };
  auto pending = created();
  auto live = created();
  auto whip = created(R"({"mode":"whip"})");
  {
    std::lock_guard g(s->mu);
    s->rooms[live.ID]->startedAt = wallClock::now();
  }
  EXPECT_TRUE(eventually([&] { return !s->findRoom(pending.ID); }, 2s));
  EXPECT_TRUE(s->findRoom(live.ID));
  EXPECT_TRUE(s->findRoom(whip.ID));  // 900 s for whip and direct rooms

  // The removal re-checks under the lock: a room that started in between survives.
  auto rm = s->findRoom(whip.ID);
  {
    std::lock_guard g(s->mu);
    rm->startedAt = wallClock::now();
  }
  s->removeRoom(rm, nullptr, wallClock::now() + 1h);
  EXPECT_TRUE(s->findRoom(whip.ID));
}

// What creating and deleting rooms leaves in the server: each creating address keeps
// its rate-limit entry for its window (deleting the room does not give the creation
// back), and nothing else. Once the windows have passed the janitor has dropped every
// entry, and no room object outlives its deletion.
TEST_F(roomsFixture, CreatedAndDeletedRoomsLeaveNothingOnceWindowsPass) {
  config cfg;
  cfg.pendingTTL = 20ms;  // the janitor ticks every 10 ms
  start(cfg);
  auto elapsed = std::make_shared<std::atomic<int64_t>>(0);  // seconds on the server's clock
  s->now = [base = clock, elapsed] { return base + std::chrono::seconds(elapsed->load()); };
  int permits = s->permits->available();
  std::vector<std::weak_ptr<room>> made;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 20; i++) {
      std::string remote = "198.51.100." + std::to_string(round * 20 + i) + ":4000";
      auto res = create(R"({"mode":"direct"})", remote);
      ASSERT_EQ(res.status, 201) << res.body;
      auto reply = json::decode<createRoomReply>(res.body);
      ASSERT_TRUE(reply);
      made.push_back(s->findRoom(reply->ID));
      auto del = call(h, "DELETE", "/api/rooms/" + reply->ID, "", {{"Authorization", reply->PublishToken}}, remote);
      EXPECT_EQ(del.status, 204);
    }
    *elapsed += 2;
  }
  {
    std::lock_guard g(s->mu);
    EXPECT_TRUE(s->rooms.empty());
    EXPECT_EQ(s->limits.size(), 60u);  // within their windows
  }
  for (const auto& w : made) EXPECT_TRUE(w.expired()) << "a deleted room is still held";
  EXPECT_EQ(s->permits->available(), permits);

  *elapsed += janitorLimitAge.count() + 1;
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard g(s->mu);
        return s->limits.empty();
      },
      2s));
}

// The janitor forgets creation limits whose window began more than two minutes ago,
// and keeps the rest (exactly two minutes included).
TEST_F(roomsFixture, JanitorForgetsOldCreationLimits) {
  config cfg;
  cfg.pendingTTL = 60ms;  // tick 30 ms
  start(cfg);
  {
    std::lock_guard g(s->mu);
    s->limits["old"] = createLimit{3, clock - janitorLimitAge - 1s};
    s->limits["edge"] = createLimit{1, clock - janitorLimitAge};
    s->limits["fresh"] = createLimit{2, clock - 10s};
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(s->mu);
    return !s->limits.contains("old");
  }, 2s));
  std::lock_guard g(s->mu);
  EXPECT_TRUE(s->limits.contains("edge"));
  EXPECT_TRUE(s->limits.contains("fresh"));
  EXPECT_EQ(s->limits["fresh"].count, 2);
}

// A room whose audio track cannot be made is not created and costs its client nothing.
TEST_F(roomsFixture, AudioTrackFailureCreatesNothing) {
  s->newAudioTrack = [](const std::string&) -> result<std::shared_ptr<rtc::trackLocalStaticRTP>> {
    return fail("no track");
  };
  auto res = create("{}");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"无法创建音频轨道\"}\n");
  std::lock_guard g(s->mu);
  EXPECT_TRUE(s->rooms.empty());
  EXPECT_TRUE(s->limits.empty());
}
