/*
 * Checks the origin and room-reply rules by direct calls, then drives a helper and its sessions
 * against clouds run by the test itself: a real server where the whole exchange matters, a
 * scripted one where a particular reply is needed. Coroutines are run to completion with
 * runBlocking, so rooms, status and recorded events can be read as soon as a call returns. A
 * session from createSession is not yet the helper's current one, so the helper's status stays as
 * it was until a test makes the session current. State inside the servers is read under their own
 * mutexes.
 */
#include <gtest/gtest.h>

#include "publisher/cloud_test_support.h"
#include "publisher/desktop.h"
#include "tcp/tcp_probe.h"

using namespace tarno;
using namespace tarno::testing;

// The trailing slash is dropped because request paths, which begin with a slash, are appended
// straight to the stored origin. A bare "?" already counts as a query, even with nothing after it.
TEST(DesktopOrigin, AcceptsHTTPOriginsOnly) {
  struct row {
    const char* origin;
    const char* stored;  // nullptr: refused
  } rows[] = {
      {"https://live.example", "https://live.example"},
      {"https://live.example/", "https://live.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://live.example/app", nullptr},
      {"https://user@live.example", nullptr},
      {"https://live.example/?x=1", nullptr},
      {"https://live.example/#top", nullptr},
      {"https://live.example?", nullptr},
      {"ftp://live.example", nullptr},
      {"live.example", nullptr},
      {"https://", nullptr},
      {"", nullptr},
  };
  for (auto& r : rows) {
    auto got = normalizeDesktopOrigin(r.origin);
    if (r.stored) {
      ASSERT_TRUE(got.has_value()) << r.origin;
      EXPECT_EQ(*got, r.stored);
    } else {
      ASSERT_FALSE(got.has_value()) << r.origin;
      EXPECT_EQ(got.error().text(), desktopOriginInvalidText);
    }
  }
}

// The WHIP path must equal "/api/whip/" plus the id, character for character; an absolute URL
// ending in the same path is refused too. Unknown keys such as "extra" are passed over.
TEST(DesktopRoom, DecodeRules) {
  auto ok = decodeDesktopRoom(
      R"({"expiresAt":"2026-12-14T20:00:00Z","id":"r1","publishToken":"t","title":"标题","whipURL":"/api/whip/r1","extra":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ID, "r1");
  EXPECT_EQ(ok->Title, "标题");
  EXPECT_EQ(ok->ExpiresAt, "2026-12-14T20:00:00Z");

  // In the first row the path does match "/api/whip/" plus the empty id, so only the separate
  // check for an empty id refuses it.
  for (const char* body : {R"({"id":"","publishToken":"t","whipURL":"/api/whip/"})",
                           R"({"id":"r1","publishToken":"","whipURL":"/api/whip/r1"})",
                           R"({"id":"r1","publishToken":"t","whipURL":"/api/whip/r2"})",
                           R"({"id":"r1","publishToken":"t","whipURL":"https://x/api/whip/r1"})"}) {
    auto r = decodeDesktopRoom(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().text(), desktopRoomInvalidText) << body;
  }
  // Not JSON, or cut at the bound: the decoder's own error.
  EXPECT_FALSE(decodeDesktopRoom("<html>").has_value());
  // The title comes last and runs past the size bound, so the cut falls inside its string and the
  // JSON never closes. The required fields are all valid, which leaves the decoder as the one to
  // refuse.
  std::string big = R"({"id":"r1","publishToken":"t","whipURL":"/api/whip/r1","title":")" + std::string(9000, 'a') + "\"}";
  auto cut = decodeDesktopRoom(big);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().text(), desktopRoomInvalidText);
}

// ---- helper and session against a live cloud and scripted ones ----

TEST(DesktopHelper, BuildsOnItsOwnPortBehindTheProbeToken) {
  // The origin is checked before the server and the listener are created, so this failure has
  // nothing to close.
  EXPECT_EQ(newDesktopHelper(context(), "https://live.example/app").error().text(), desktopOriginInvalidText);

  auto h = helperFor("https://live.example/");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->central, "https://live.example");
  // 24 random bytes at six bits a character make 32 characters.
  EXPECT_EQ(h->probeToken.size(), 32u);
  ASSERT_GT(h->tcpPort, 0);
  EXPECT_EQ(h->snapshotStatus(), desktopStatus::idle());
  // The direct-TCP port answers probes that carry the helper's token, and no other.
  auto addr = "127.0.0.1:" + std::to_string(h->tcpPort);
  EXPECT_TRUE(runBlocking(checkTCPProbe(context().withTimeout(5s), addr, h->probeToken)));
  // This token has the same length as the real one, so the refusal cannot come from length alone.
  EXPECT_FALSE(runBlocking(checkTCPProbe(context().withTimeout(5s), addr, std::string(32, 'A'))));

  // The embedded server is reached in-process; its refusals carry their status.
  auto missing = runBlocking(h->localRequest("DELETE", "/api/rooms/nope", "t", ""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "本地直播操作失败 (403)");  // unknown room, so the token is wrong
  h->close();
  h->close();
}

TEST(DesktopHelper, StopWithNothingRunningLeavesIdle) {
  auto h = helperFor("http://127.0.0.1:9");
  desktopStatus ended = desktopStatus::ended();
  h->setStatus(ended);
  h->stop();
  EXPECT_EQ(h->snapshotStatus(), desktopStatus::idle());

  // A start in progress is cancelled; its own clean-up sets the status, not stop.
  context start;
  {
    // The lock must be released before stop(), which takes the same mutex.
    std::lock_guard g(h->mu);
    h->starting = true;
    // The helper holds a copy of the context; cancelling that copy shows through start because
    // copies share their state.
    h->startCancel = start;
    h->status = desktopStatus::waiting();
  }
  h->stop();
  EXPECT_TRUE(start.isDone());
  EXPECT_EQ(h->snapshotStatus(), desktopStatus::waiting());
  h->close();
}

TEST(DesktopSession, CreateAgainstLiveCloudAndFinishOnce) {
  realCloud cloud;
  // The extra slash must be gone from the stored origin, or the watch URL compared below would
  // contain two.
  auto h = helperFor(cloud.origin() + "/");
  auto made = runBlocking(h->createSession(context(), "周末直播"));
  ASSERT_TRUE(made) << made.error().text();
  auto s = *made;

  {
    std::lock_guard g(h->app->mu);
    ASSERT_EQ(h->app->rooms.size(), 1u);
    auto& rm = *h->app->rooms.begin()->second;
    EXPECT_EQ(rm.id, s->local.ID);
    EXPECT_EQ(rm.mode, "whip");
    EXPECT_EQ(rm.title, "周末直播");
  }
  auto [room, epoch] = s->centralSnapshot();
  EXPECT_EQ(epoch, 0u);
  EXPECT_EQ(room.WHIPURL, "/api/whip/" + room.ID);
  EXPECT_EQ(room.Title, "周末直播");
  auto crm = cloud.srv->findRoom(room.ID);
  ASSERT_TRUE(crm);
  {
    std::lock_guard g(cloud.srv->mu);
    EXPECT_EQ(crm->mode, "direct");
    EXPECT_TRUE(crm->owner);
    EXPECT_TRUE(crm->resumable);
  }
  EXPECT_TRUE(s->ws);
  EXPECT_TRUE(s->ownerResume);
  EXPECT_TRUE(s->source.Audio);  // the local room's tracks until a capture replaces them
  EXPECT_EQ(s->watchURL(), cloud.origin() + "/?room=" + room.ID);
  // Only cloud requests are recorded as events; creating the local room leaves no line here.
  EXPECT_EQ(eventLines(*h), std::vector<std::string>{"rooms-create http-response response 201"});

  int finishes = 0;
  s->onFinish = [&finishes] { ++finishes; };
  // finish() writes the final status only if the session is still the helper's current one, so
  // without this step the status comparison below would fail.
  makeCurrent(*h, s);
  runBlocking(s->finish("ended", "直播已结束"));
  EXPECT_EQ(finishes, 1);
  EXPECT_TRUE(s->ctx.isDone());
  EXPECT_FALSE(cloud.srv->findRoom(room.ID));
  {
    std::lock_guard g(h->app->mu);
    EXPECT_TRUE(h->app->rooms.empty());
  }
  desktopStatus want;
  want.State = "ended";
  // The title in the final status is taken from the cloud room, copied before the deletions begin.
  want.Title = "周末直播";
  want.Message = "直播已结束";
  EXPECT_EQ(h->snapshotStatus(), want);
  EXPECT_FALSE(h->currentSession());
  EXPECT_EQ(eventLines(*h).back(), "rooms http-response response 204");

  // A second finish does nothing at all.
  auto events = eventLines(*h);
  desktopStatus other;
  other.Message = "别的";
  h->setStatus(other);
  // The finished flag is already set, so this returns before the hook, the deletions and the
  // status. The unchanged event list shows that no second DELETE went to the cloud.
  runBlocking(s->finish("error", "无法准备直播"));
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(h->snapshotStatus(), other);
  EXPECT_EQ(eventLines(*h), events);
  h->close();
}

TEST(DesktopSession, CreationRefusesBadCloudReplies) {
  struct row {
    const char* name;
    int status;
    std::string body;
    std::string location;   // a redirect target
    int ownerStatus;        // 101: accept; else refuse with this status
    bool ownerConfirms;     // send "ready" first
    std::string want;       // "": the decoder's own error
    // A 201 is not enough for this: the session stores the cloud room only after its reply
    // decodes, and finish() sends no cloud DELETE while the stored id is empty. That is why the
    // rows with a wrong WHIP path or no JSON expect false.
    bool roomCreated;       // the cloud room exists and must be deleted again
  } rows[] = {
      {"200 instead of 201", 200, roomJSON("r1"), "", 101, true, "服务器无法创建直播 (200)", false},
      {"redirect", 302, "", "/moved/api/rooms", 101, true, "服务器无法创建直播 (302)", false},
      {"other room's WHIP path", 201, roomJSON("r1", "tok", "桌面", "/api/whip/r2"), "", 101, true, "服务器返回的直播信息无效", false},
      {"not JSON", 201, "<html>bad gateway</html>", "", 101, true, "", false},
      {"owner refused", 201, roomJSON("r1"), "", 403, true, "直播信令暂不可用 (403)", true},
      {"owner not confirmed", 201, roomJSON("r1"), "", 101, false, "服务器未确认直播连接", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeCloud cloud;
    cloud.setRoute([&cloud, &r](net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
      if (q.method == "POST" && q.path == "/api/rooms") {
        if (!r.location.empty()) w.header().set("Location", r.location);
        replyJSON(w, r.status, r.body);
      } else if (q.path == "/api/direct/r1/signal") {
        if (r.ownerStatus != 101) {
          net::jsonError(w, r.ownerStatus, "refused");
          co_return;
        }
        // The socket is accepted here, but its first message is not "ready", so creation still
        // fails after the cloud room exists.
        signalMessage notReady;
        notReady.Type = "error";
        std::optional<signalMessage> first = r.ownerConfirms ? readyMessage() : notReady;
        co_await cloud.ownerLink(w, q, first);
      } else {
        w.writeHeader(q.method == "DELETE" ? 204 : 404);
      }
    });
    auto h = helperFor(cloud.origin());
    auto made = runBlocking(h->createSession(context(), "桌面"));
    ASSERT_FALSE(made);
    if (r.want.empty()) {
      EXPECT_NE(made.error().text(), desktopRoomInvalidText);
      EXPECT_FALSE(made.error().text().empty());
    } else {
      EXPECT_EQ(made.error().text(), r.want);
    }
    // The local room is gone again; the cloud room too, with its token.
    {
      std::lock_guard g(h->app->mu);
      // A failed creation waits for the session's finish before it returns, so both deletions are
      // over by now and no polling is needed.
      EXPECT_TRUE(h->app->rooms.empty());
    }
    EXPECT_EQ(cloud.count("GET /moved"), 0u);
    EXPECT_EQ(cloud.count("DELETE /api/rooms/r1"), r.roomCreated ? 1u : 0u);
    if (r.roomCreated) {
      // The clean-up DELETE is the last request the cloud receives, so the last recorded
      // authorization belongs to it.
      EXPECT_EQ(cloud.auths.back(), "Bearer tok");
    }
    // Nothing became current, so the status is untouched.
    EXPECT_EQ(h->snapshotStatus(), desktopStatus::idle());
    h->close();
  }
}

TEST(DesktopSession, UnreachableCloud) {
  // A port nothing listens on.
  auto probe = net::httpServer::listen("127.0.0.1:0", [](net::responseWriter&, net::request&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(probe);
  // The address is read while the server still listens; closing it then leaves a port that refuses
  // connections.
  auto origin = "http://" + (*probe)->address();
  (*probe)->close();
  auto h = helperFor(origin);
  auto made = runBlocking(h->createSession(context(), "桌面"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "无法连接直播服务器，请检查网络");
  // A refused connection is not a timeout, hence "network-error", and the status is 0 because no
  // response arrived.
  EXPECT_EQ(eventLines(*h), std::vector<std::string>{"rooms-create http-failed network-error 0"});
  // Declared after the helper, the lock is released before the helper's destructor closes the
  // embedded server.
  std::lock_guard g(h->app->mu);
  EXPECT_TRUE(h->app->rooms.empty());
}

TEST(DesktopSession, RelayNodePrefixesCloudPaths) {
  fakeCloud cloud;
  cloud.setRoute([&cloud](net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
    if (q.method == "POST" && q.path == "/relay/home/api/rooms") replyJSON(w, 201, roomJSON("r1", "t+k/"));
    else if (q.path == "/relay/home/api/direct/r1/signal") {
      std::optional<signalMessage> ready = readyMessage("");
      co_await cloud.ownerLink(w, q, ready);
    }
    else w.writeHeader(q.method == "DELETE" ? 204 : 404);
  });
  auto h = helperFor(cloud.origin());
  auto made = runBlocking(h->createSession(context(), "桌面", "home"));
  ASSERT_TRUE(made) << made.error().text();
  auto s = *made;
  EXPECT_EQ(s->prefix, "/relay/home");
  EXPECT_FALSE(s->ownerResume);
  // The watch URL carries the node as a query parameter and does not use the relay prefix.
  EXPECT_EQ(s->watchURL(), cloud.origin() + "/?room=r1&node=home");
  // Query keys in sorted order; the token escaped.
  EXPECT_EQ(cloud.count("GET /relay/home/api/direct/r1/signal?resume=1&token=t%2Bk%2F"), 1u) << ::testing::PrintToString(cloud.seen());
  // A path that already carries the prefix is left alone.
  (void)runBlocking(s->centralRequest(context(), "GET", "/relay/home/api/rooms/r1", "", "", ""));
  (void)runBlocking(s->centralRequest(context(), "GET", "/api/rooms/r1", "", "", ""));
  // Both calls arrive at one path: the first already starts with "/relay/home/" and is unchanged,
  // the second has the prefix put in front.
  EXPECT_EQ(cloud.count("GET /relay/home/api/rooms/r1"), 2u);
  runBlocking(s->finish("ended", "直播已结束"));
  // finish() asks for "/api/rooms/r1"; the session's own centralRequest adds the prefix, so the
  // deletion follows the same route as the creation.
  EXPECT_EQ(cloud.count("DELETE /relay/home/api/rooms/r1"), 1u);

  // A node that breaks the identifier rule ends creation and leaves no local room.
  auto bad = runBlocking(h->createSession(context(), "桌面", "Bad!"));
  // The local room is created before the node is checked, so this refusal still has a room to
  // delete. The cloud has not been asked for one yet.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "中转节点无效");
  std::lock_guard g(h->app->mu);
  EXPECT_TRUE(h->app->rooms.empty());
}
