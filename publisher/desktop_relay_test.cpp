// Relay publishing against a real live server on loopback: the session publishes the
// test pattern over WHIP into its cloud room, re-publishes with back-off, and refuses
// replies that do not belong to the room's endpoint. A thin front in the cloud's HTTP
// port records every request and can bend the WHIP replies.

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/server.h"
#include "publisher/peer_test_support.h"
#include "server/rooms.h"
#include "server/server.h"

namespace tarno {
namespace {

using testing::eventually;
using testing::sentMessages;
using testing::testSession;
using namespace std::chrono_literals;

// An SDP with attribute lines appended until it is exactly n bytes long.
std::string padTo(std::string sdp, size_t n) {
  while (sdp.size() < n) {
    size_t room = n - sdp.size();
    size_t line = std::min<size_t>(room, 1000);
    if (room > line && room - line < 11) line = room - 11;
    sdp += "a=x-pad:" + std::string(line - 10, 'x') + "\r\n";
  }
  return sdp;
}

class cloudFront {
 public:
  explicit cloudFront(std::shared_ptr<server> cloud) : cloud_(std::move(cloud)), inner_(cloud_->handler()) {}

  result<> listen() {
    auto l = net::httpServer::listen("127.0.0.1:0", [this](net::responseWriter& w, net::request& r) { return serve(w, r); });
    if (!l) return fail(l.error());
    http_ = std::move(*l);
    return {};
  }
  void close() {
    if (http_) http_->close();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(http_->port()); }

  std::vector<std::string> requests() {
    std::lock_guard g(mu);
    return seen;
  }
  size_t count(const std::string& methodPath) {
    auto all = requests();
    return static_cast<size_t>(std::count(all.begin(), all.end(), methodPath));
  }
  size_t countMethod(const std::string& method) {
    size_t n = 0;
    for (auto& r : requests()) n += r.starts_with(method + " ");
    return n;
  }

  std::mutex mu;
  std::vector<std::string> seen;                             // "METHOD path"
  std::atomic<int> failPosts{0};                             // WHIP POSTs answered 500 without the server
  std::function<void(net::recordedResponse&)> rewritePost;  // bends accepted WHIP replies

 private:
  asio::awaitable<void> serve(net::responseWriter& w, net::request& r) {
    {
      std::lock_guard g(mu);
      seen.push_back(r.method + " " + r.path);
    }
    if (r.header.has("Upgrade")) {
      // The owner link is a WebSocket: the server takes the connection over itself.
      co_await inner_(w, r);
      co_return;
    }
    bool whipPost = r.method == "POST" && r.path.starts_with("/api/whip/");
    if (whipPost && failPosts > 0) {
      failPosts--;
      w.writeHeader(500);
      w.write("{\"error\":\"busy\"}\n");
      co_return;
    }
    auto req = net::newRequest(r.method, r.target, r.body);
    for (auto& [k, v] : r.header.items()) req.header.add(k, v);
    req.remoteAddr = "127.0.0.1:1";
    auto rec = co_await net::invoke(inner_, std::move(req));
    std::function<void(net::recordedResponse&)> bend;
    {
      std::lock_guard g(mu);
      bend = rewritePost;
    }
    if (whipPost && rec.status == 201 && bend) bend(rec);
    for (auto& [k, v] : rec.header.items())
      if (!net::equalFold(k, "Content-Length")) w.header().add(k, v);
    w.writeHeader(rec.status);
    w.write(rec.body);
  }

  std::shared_ptr<server> cloud_;
  net::handlerFunc inner_;
  std::unique_ptr<net::httpServer> http_;
};

class relayPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    config cfg;
    cfg.mediaLoopback = true;
    cfg.tcpOnly = true;
    cfg.maxRooms = 4;
    auto c = newServer(cfg);
    ASSERT_TRUE(c) << c.error().text();
    cloud = *c;
    front = std::make_unique<cloudFront>(cloud);
    ASSERT_TRUE(front->listen());
    auto made = newDesktopHelper(appCtx, front->origin());
    ASSERT_TRUE(made) << made.error().text();
    h = *made;
    h->preflightOptions = testing::offlineTCPPreflight();
    auto t = testPatternSource::start(appCtx);
    ASSERT_TRUE(t);
    tp = *t;
    ASSERT_TRUE(eventually([&] { return tp->source().Ready.fired(); }));
    s = testSession(h, tp);
    sent = std::make_unique<sentMessages>(s);
    s->centralRoom = createRoom();
    // The room's owner is attached (a direct room without one ends with its publisher).
    auto link = runBlocking(s->dialOwner(s->ctx));
    ASSERT_TRUE(link) << link.error().err.text();
    s->ws = link->ws;
    s->backoff = [this](int k) {
      std::lock_guard g(backoffMu);
      attempts.push_back(k);
      return std::chrono::milliseconds(1);
    };
  }
  void TearDown() override {
    if (s) {
      s->ctx.cancel();
      std::shared_ptr<rtc::peerConnection> pc;
      {
        std::lock_guard g(s->mu);
        pc = s->relay;
      }
      if (pc) pc->close();
    }
    if (tp) tp->stop();
    if (h) h->close();
    if (front) front->close();
    if (cloud) cloud->close();
    appCtx.cancel();
  }

  desktopRoom createRoom() {
    auto res = testing::call(cloud->handler(), "POST", "/api/rooms", R"({"mode":"direct","title":"中转"})",
                             {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, 201) << res.body;
    auto room = decodeDesktopRoom(res.body);
    EXPECT_TRUE(room) << res.body;
    return room ? *room : desktopRoom{};
  }

  std::vector<int> backoffs() {
    std::lock_guard g(backoffMu);
    return attempts;
  }

  // The current upstream, once it is connected, its resource known and the loop has
  // taken the attempt as a success (it no longer shows the relay retrying).
  std::pair<std::shared_ptr<rtc::peerConnection>, std::string> connectedRelay() {
    std::lock_guard g(s->mu);
    if (!s->relay || s->relayResource.empty() || s->relayRetry ||
        s->relay->connectionState() != rtc::peerConnectionState::connected)
      return {};
    return {s->relay, s->relayResource};
  }

  bool relayLoopRunning() {
    std::lock_guard g(s->mu);
    return s->relayStarting;
  }

  context appCtx;
  std::shared_ptr<server> cloud;
  std::unique_ptr<cloudFront> front;
  std::shared_ptr<desktopHelper> h;
  std::shared_ptr<testPatternSource> tp;
  std::shared_ptr<desktopSession> s;
  std::unique_ptr<sentMessages> sent;
  std::mutex backoffMu;
  std::vector<int> attempts;
};

TEST_F(relayPublishing, UpstreamFeedsTheCloudRoomAndComesBackAfterADrop) {
  auto room = s->centralRoom;
  spawn(s->ctx, s->startRelay());
  ASSERT_TRUE(eventually([&] { return connectedRelay().first != nullptr; }, 20s));
  auto [first, resource] = connectedRelay();
  EXPECT_TRUE(resource.starts_with(room.WHIPURL + "/")) << resource;
  EXPECT_EQ(front->count("POST " + room.WHIPURL), 1u);

  // The room's forwarded video starts with our media.
  ASSERT_TRUE(eventually([&] {
    auto [src, ok] = cloud->relaySource(room.ID);
    return ok && src.Active && src.Video && src.Ready.fired();
  }, 10s));

  // A second "relay-needed" for the same room generation starts nothing.
  runBlocking(s->startRelay());
  EXPECT_TRUE(relayLoopRunning());
  EXPECT_EQ(front->count("POST " + room.WHIPURL), 1u);

  // An upstream that fails is dropped, its resource deleted, and published again 0.5 s later.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : h->diagEvents.all())
      if (e.Code == "relay-retry" && e.Reason == "connected") return true;
    return false;
  }));
  s->relayFailed(first);
  ASSERT_TRUE(eventually([&] { return front->count("DELETE " + resource) == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto [pc, res] = connectedRelay();
    return pc && pc != first;
  }, 20s));
  EXPECT_NE(connectedRelay().second, resource);
  EXPECT_EQ(first->connectionState(), rtc::peerConnectionState::closed);
  EXPECT_EQ(backoffs(), std::vector<int>{0});
  // Calling it again for the old connection does nothing.
  s->relayFailed(first);
  EXPECT_EQ(front->count("DELETE " + resource), 1u);

  // The end of the session ends the loop.
  s->ctx.cancel();
  EXPECT_TRUE(eventually([&] { return !relayLoopRunning(); }));
}

TEST_F(relayPublishing, FailedAttemptsBackOffAndResetAfterAConnectedUpstream) {
  front->failPosts = 6;
  spawn(s->ctx, s->startRelay());
  ASSERT_TRUE(eventually([&] { return connectedRelay().first != nullptr; }, 30s));
  EXPECT_EQ(backoffs(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  std::vector<std::chrono::milliseconds> spacing;
  for (int k : backoffs()) spacing.push_back(retryBackoff(k));
  EXPECT_EQ(spacing, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms, 8000ms, 8000ms}));
  // Each refusal is in the event log (older entries may have been pushed out by later ones).
  size_t relayErrors = 0;
  for (auto& e : h->diagEvents.all()) {
    if (e.Stage != "media" || e.Code != "relay-error") continue;
    relayErrors++;
    EXPECT_EQ(e.Reason, "transport-error");
  }
  EXPECT_GT(relayErrors, 0u);
  EXPECT_EQ(front->countMethod("DELETE"), 0u);  // refused offers leave nothing to delete

  // After a connected upstream fails: 0.5 s, then 0.5, 1, … again.
  front->failPosts = 2;
  auto first = connectedRelay().first;
  s->relayFailed(first);
  ASSERT_TRUE(eventually([&] {
    auto [pc, res] = connectedRelay();
    return pc && pc != first;
  }, 30s));
  EXPECT_EQ(backoffs(), (std::vector<int>{0, 1, 2, 3, 4, 5, 0, 0, 1}));
}

TEST_F(relayPublishing, LocationUnderAnotherRoomIsRefusedAndNothingDeleted) {
  auto other = createRoom();
  {
    std::lock_guard g(front->mu);
    front->rewritePost = [&](net::recordedResponse& r) { r.header.set("Location", other.WHIPURL + "/abc"); };
  }
  s->ownerResume = true;
  auto r = runBlocking(s->publishRelayEpoch(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), relayLocationInvalidText);
  EXPECT_EQ(front->countMethod("DELETE"), 0u);
  {
    std::lock_guard g(s->mu);
    EXPECT_FALSE(s->relay);
    EXPECT_TRUE(s->relayResource.empty());
  }
  // The server learns which half-made upstream was abandoned.
  auto restart = sent->ofType("relay-restarting");
  ASSERT_EQ(restart.size(), 1u);
  EXPECT_FALSE(restart[0].Mode.empty());

  // A stale generation publishes nothing.
  auto stale = runBlocking(s->publishRelayEpoch(1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), relayRoomUpdatedText);
}

TEST_F(relayPublishing, AnswerBodyIsBoundedAt65536Bytes) {
  size_t target = relayMaxAnswerBytes + 1;
  {
    std::lock_guard g(front->mu);
    front->rewritePost = [&](net::recordedResponse& r) { r.body = padTo(r.body, target); };
  }
  auto tooLong = runBlocking(s->publishRelayEpoch(0));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), relayAnswerInvalidText);
  // The server had accepted the offer: its resource is deleted again.
  auto deletes = front->countMethod("DELETE");
  EXPECT_EQ(deletes, 1u);

  target = relayMaxAnswerBytes;
  auto exact = runBlocking(s->publishRelayEpoch(0));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_TRUE(connectedRelay().first);
  EXPECT_EQ(front->countMethod("DELETE"), deletes);
}

TEST(RelayResourcePath, OnlyTheRoomsEndpointOnTheCloudOrigin) {
  const std::string central = "http://127.0.0.1:8080";
  struct row {
    std::string location, prefix;
    const char* want;  // the path, or the refusal
  } rows[] = {
      {"/api/whip/r1/abc", "", "/api/whip/r1/abc"},
      {"http://127.0.0.1:8080/api/whip/r1/abc", "", "/api/whip/r1/abc"},
      {"/relay/n1/api/whip/r1/abc", "/relay/n1", "/relay/n1/api/whip/r1/abc"},
      {"/api/whip/r1/abc", "/relay/n1", relayLocationInvalidText},
      {"/api/whip/r2/abc", "", relayLocationInvalidText},
      {"/api/whip/r1abc", "", relayLocationInvalidText},
      {"/api/whip/r1/", "", relayLocationInvalidText},
      {"/api/whip/r1/a/b", "", relayLocationInvalidText},
      {"/api/whip/r1/..", "", relayLocationInvalidText},
      {"/api/whip/r1/%2e%2E", "", relayLocationInvalidText},
      {"/api/whip/r1/a%2Fb", "", relayLocationInvalidText},
      {"/api/whip/r1/a%20b", "", "/api/whip/r1/a%20b"},
      {"/api/whip/r1/abc?x=1", "", relayLocationInvalidText},
      {"/api/whip/r1/abc#top", "", relayLocationInvalidText},
      {"", "", relayLocationInvalidText},
      {"https://127.0.0.1:8080/api/whip/r1/abc", "", relayLocationOriginText},
      {"http://127.0.0.1:9090/api/whip/r1/abc", "", relayLocationOriginText},
      {"http://evil.example/api/whip/r1/abc", "", relayLocationOriginText},
      {"//evil.example/api/whip/r1/abc", "", relayLocationOriginText},
  };
  for (auto& r : rows) {
    auto got = relayResourcePath(r.location, central, r.prefix, "/api/whip/r1");
    EXPECT_EQ(got ? *got : got.error().text(), r.want) << r.location;
  }
}

}  // namespace
}  // namespace tarno
