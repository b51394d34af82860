/*
 * Drives the recovery of a lost room against a scripted cloud. The fixture registers r1, accepts
 * its first owner link and refuses the second dial, which leads the session to check the room and
 * register again. Tests prepare the session between start() and startOwnerLink(), then abort the
 * link to set this off. One test checks the expiry clock by itself, and the last calls the
 * recovery directly to replace the room in the middle of it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "publisher/cloud_test_support.h"
#include "publisher/desktop.h"

using namespace tarno;
using namespace tarno::testing;

namespace {

using steadyClock = std::chrono::steady_clock;
using state = rtc::peerConnectionState;

// Room r1 whose first owner link is accepted; later dials of r1 get `r1Dial(n)`.
// Registering gives r2; its owner link is accepted after `atR2` saw the status.
struct lostRoomCloud {
  // Answer to the room check; 404 means the room is lost. These settings are read without a lock,
  // so tests set them before recovery begins.
  int getStatus = 404;
  int postStatus = 201;
  // Used from the second registration on; the first one always gets r1.
  std::string postBody = roomJSON("r2", "t2", "桌面");
  std::atomic<int> r1Dials{0};
  std::mutex mu;
  std::vector<std::string> posted;
  std::optional<desktopStatus> atR2;
  // Declared before `cloud`, so it is destroyed after the cloud whose route reads it.
  std::shared_ptr<desktopHelper> h;
  fakeCloud cloud;

  lostRoomCloud() {
    cloud.setRoute([this](net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
      if (q.method == "POST" && q.path == "/api/rooms") {
        bool first;
        {
          std::lock_guard g(mu);
          posted.push_back(q.body);
          // Decided under the same lock as the push, so exactly one request can be the first.
          first = posted.size() == 1;
        }
        if (first) replyJSON(w, 201, roomJSON("r1", "t1", "桌面"));
        else replyJSON(w, postStatus, postBody);
      } else if (q.path == "/api/direct/r1/signal") {
        int n = ++r1Dials;
        std::optional<signalMessage> ready = readyMessage();
        // Dial 1 goes live, dial 2 gets 404 and triggers the room check, and dial 3 succeeds, so a
        // session whose recovery failed can return to r1.
        if (n == 1 || n >= 3) co_await cloud.ownerLink(w, q, ready);
        else net::jsonError(w, 404, "直连直播不存在或密钥无效");
      } else if (q.path == "/api/direct/r2/signal") {
        {
          std::lock_guard g(mu);
          // Taken before the link is accepted, which shows what the status said while the session
          // was still dialing r2.
          atR2 = h->snapshotStatus();
        }
        std::optional<signalMessage> ready = readyMessage();
        co_await cloud.ownerLink(w, q, ready);
      } else if (q.method == "GET" && q.path == "/api/rooms/r1") {
        replyJSON(w, getStatus, "{}");
      } else {
        // Deletes succeed; other paths, including the TCP checks, get 404.
        w.writeHeader(q.method == "DELETE" ? 204 : 404);
      }
    });
  }

  // Creates the session and makes it current but does not open the owner link, leaving room to
  // change peers or backoff first. Returns null on failure, so callers assert the result.
  std::shared_ptr<desktopSession> start() {
    h = helperFor(cloud.origin());
    auto made = runBlocking(h->createSession(context(), "桌面"));
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return nullptr;
    auto s = *made;
    makeCurrent(*h, s);
    // Short waits keep the retries well inside the limits of eventually().
    s->backoff = [](int) { return std::chrono::milliseconds(10); };
    return s;
  }
};

}  // namespace

TEST(OwnerRecovery, KeptPeerClock) {
  // The base is arbitrary, since the clock looks at differences only. Passing `now` in lets the
  // test cover a minute without sleeping.
  auto t0 = steadyClock::time_point{} + std::chrono::hours(1);
  auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct tick {
    state st;
    int ms;
    bool expired;
  };
  struct row {
    const char* name;
    // In the reconnect row the clock is cleared at 9000 and starts anew at 10000: at 19999 it has
    // run 9999 ms and the peer stays, at 20000 it has run 10 s and the peer expires.
    std::vector<tick> ticks;
  } rows[] = {
      {"connected forever", {{state::connected, 0, false}, {state::connected, 60000, false}}},
      {"disconnected: 10 s from the first tick that saw it",
       {{state::connected, 0, false}, {state::disconnected, 1000, false}, {state::disconnected, 10999, false},
        {state::disconnected, 11000, true}}},
      {"reconnecting resets the clock",
       {{state::disconnected, 0, false}, {state::connected, 9000, false}, {state::connecting, 10000, false},
        {state::disconnected, 19999, false}, {state::disconnected, 20000, true}}},
      {"failed at once", {{state::connected, 0, false}, {state::failed, 1000, true}}},
      {"closed at once", {{state::closed, 0, true}}},
      {"never connected: 10 s", {{state::new_, 0, false}, {state::connecting, 9999, false}, {state::new_, 10000, true}}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Carried through the ticks of one row and fresh for the next, as it would be for separate
    // peers.
    std::optional<steadyClock::time_point> since;
    for (auto& t : r.ticks) EXPECT_EQ(keptPeerExpired(t.st, since, at(t.ms)), t.expired) << t.ms;
  }
}

TEST(OwnerRecovery, LostRoomIsRegisteredAgain) {
  lostRoomCloud c;
  auto s = c.start();
  ASSERT_TRUE(s);
  auto h = c.h;
  {
    std::lock_guard g(h->mu);
    // Nonzero values, so that the reset by the recovery can be seen.
    h->status.Viewers = 4;
    h->status.RelayActive = true;
  }
  {
    std::lock_guard g(s->mu);
    s->peers["waiting"] = std::make_shared<desktopPeer>();  // not connected: starts over
  }
  startOwnerLink(s);
  ::testing::internal::CaptureStderr();
  c.cloud.lastOwner()->abort();

  // This message comes after r2 has accepted the link, so the checks below see a finished
  // recovery.
  ASSERT_TRUE(eventually([&] { return h->snapshotStatus().Message == "节点已恢复 / 分享链接已更新 / 采集继续"; }));
  auto log = ::testing::internal::GetCapturedStderr();
  auto [room, epoch] = s->centralSnapshot();
  EXPECT_EQ(room.ID, "r2");
  EXPECT_EQ(room.PublishToken, "t2");
  // The epoch started at 0; one swap of the room raises it by one.
  EXPECT_EQ(epoch, 1u);
  EXPECT_EQ(s->watchURL(), c.cloud.origin() + "/?room=r2");
  auto st = h->snapshotStatus();
  EXPECT_EQ(st.WatchURL, c.cloud.origin() + "/?room=r2");
  EXPECT_EQ(st.Viewers, 0);
  EXPECT_FALSE(st.RelayActive);
  EXPECT_EQ(st.RecoveryReason, "节点房间已重新注册 / 分享链接已更新");
  {
    std::lock_guard g(c.mu);
    ASSERT_TRUE(c.atR2);
    // The new link was already in the status when r2 was dialed, not just after the connection
    // succeeded.
    EXPECT_EQ(c.atR2->Message, "节点房间已重新注册 / 分享链接已更新");
    ASSERT_EQ(c.posted.size(), 2u);
    // The title is carried over from the lost room.
    EXPECT_EQ(c.posted[1], R"({"mode":"direct","title":"桌面"})");
  }
  for (auto text : {"直播信令断开 / 重连中 / 采集继续", "节点房间丢失 / 正在重新注册 / 采集继续",
                    "节点房间已重新注册 / 分享链接已更新"})
    EXPECT_NE(log.find(std::string("publisher recovery: ") + text + "\n"), std::string::npos) << log;
  {
    std::lock_guard g(s->mu);
    EXPECT_TRUE(s->peers.empty());
    EXPECT_FALSE(s->tcpPreflightSupported);
  }
  EXPECT_EQ(c.cloud.count("GET /api/rooms/r1"), 1u);
  h->close();
  // Closing the helper deletes the room now in use. r1 gets no delete, as the cloud no longer had
  // it.
  EXPECT_EQ(c.cloud.count("DELETE /api/rooms/r2"), 1u);
  EXPECT_EQ(c.cloud.count("DELETE /api/rooms/r1"), 0u);
}

TEST(OwnerRecovery, FailedChecksAreNotedAndTheLinkRetries) {
  struct row {
    const char* name;
    int getStatus;
    int postStatus;
    std::string postBody;
    // Besides bad statuses, the rows cover replies that come with 201 but cannot be used: a
    // missing field, an ID of r2 beside a path for r3, and a body that is not JSON.
    std::string noted;  // "": the session ends instead
  } rows[] = {
      {"check unavailable", 503, 201, "", "节点房间检查暂不可用 (503)"},
      {"register refused", 404, 500, "{}", "节点房间重新注册暂不可用 (500)"},
      {"register reply invalid", 404, 201, R"({"id":"r2"})", "节点返回的房间信息无效"},
      {"register reply names another room", 404, 201, roomJSON("r2", "t2", "桌面", "/api/whip/r3"), "节点返回的房间信息无效"},
      {"register reply not JSON", 404, 201, "<html>502 Bad Gateway</html>", "节点返回的房间信息无效"},
      {"room still listed", 200, 201, "", ""},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row needs its own cloud, because the dial and registration counters decide the answers.
    lostRoomCloud c;
    c.getStatus = r.getStatus;
    c.postStatus = r.postStatus;
    c.postBody = r.postBody;
    auto s = c.start();
    ASSERT_TRUE(s);
    auto h = c.h;
    std::mutex mu;
    std::vector<std::string> reasons;
    s->backoff = [&mu, &reasons, h](int) {
      std::lock_guard g(mu);
      // Sampled at each retry, since the reason in the status can be replaced by a later one
      // before the test looks.
      reasons.push_back(h->snapshotStatus().RecoveryReason);
      return std::chrono::milliseconds(10);
    };
    startOwnerLink(s);
    c.cloud.lastOwner()->abort();
    if (r.noted.empty()) {
      // A check that answers 200 means the room exists although its link was refused; registering
      // again would not help, so the session ends.
      ASSERT_TRUE(eventually([&] { return s->finishDone.fired(); }));
      EXPECT_EQ(h->snapshotStatus().State, "error");
      EXPECT_EQ(h->snapshotStatus().Message, "直播间已失效 / 请重新开播");
    } else {
      // Three dials: the first link, the refused one, and the retry that goes live on r1 again.
      ASSERT_TRUE(eventually([&] { return c.r1Dials.load() == 3 && h->snapshotStatus().Message == "OBS / LIVE"; }));
      std::lock_guard g(mu);
      EXPECT_NE(std::find(reasons.begin(), reasons.end(), r.noted), reasons.end())
          << ::testing::PrintToString(reasons);
      // A failed recovery must leave both room and epoch untouched.
      EXPECT_EQ(s->centralSnapshot().first.ID, "r1");
      EXPECT_EQ(s->centralSnapshot().second, 0u);
    }
    h->close();
  }
}

TEST(OwnerRecovery, RoomReplacedMeanwhileDeletesTheNewOne) {
  lostRoomCloud c;
  auto s = c.start();
  ASSERT_TRUE(s);
  // Someone else replaces the room while the registration is on its way.
  c.postBody = roomJSON("r2", "t2", "桌面");
  // The current route is copied into `inner` before setRoute replaces it, so the wrapper can pass
  // requests on.
  c.cloud.setRoute([&c, s, inner = c.cloud.route](net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
    if (q.method == "POST" && q.path == "/api/rooms") {
      std::lock_guard g(s->mu);
      // Raises the epoch after the recovery took its snapshot but before the reply arrives. The
      // room ID stays r1, so the epoch alone marks the result as stale. The lock is released
      // before the await below.
      ++s->centralEpoch;
    }
    co_await inner(w, q);
  });
  auto got = runBlocking(s->recoverMissingRoom(s->ctx));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errc::canceled));
  EXPECT_EQ(s->centralSnapshot().first.ID, "r1");
  EXPECT_EQ(c.cloud.count("DELETE /api/rooms/r2"), 1u);
  // The unused room is deleted with its own token t2, not with the token of r1.
  EXPECT_EQ(c.cloud.auths.back(), "Bearer t2");
  c.h->close();
}
