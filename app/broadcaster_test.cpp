// The broadcaster with a real desktop helper: starts refused, cancelled and failed,
// the sender statistics, and a start that goes live against a cloud server of ours
// on loopback (the capture is scripted: no worker process).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/broadcast.h"
#include "common/runtime.h"
#include "net/server.h"
#include "publisher/preflight_test_support.h"
#include "server/server.h"
#include "server/test_support.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A capture that never produces a key frame: the start waits until it is cancelled.
broadcaster::captureStarter waitingCapture(std::shared_ptr<std::atomic<int>> calls) {
  return [calls](const context& ctx, const captureOptions&) -> asio::awaitable<result<std::shared_ptr<nativeCapture>>> {
    (*calls)++;
    co_await ctx.done();
    co_return fail(canceledError());
  };
}

// A capture that is "running" at once (no worker behind it).
broadcaster::captureStarter readyCapture(std::shared_ptr<nativeCapture>* made) {
  return [made](const context& ctx, const captureOptions& o) -> asio::awaitable<result<std::shared_ptr<nativeCapture>>> {
    auto c = newNativeCapture(ctx, o.SystemAudio || o.Mic);
    if (!c) co_return fail(c.error());
    (*c)->active = true;
    *made = *c;
    co_return *c;
  };
}

std::shared_ptr<broadcaster> make(const context& ctx, std::string origin = "http://127.0.0.1:9") {
  auto b = newBroadcaster(ctx, origin);
  EXPECT_TRUE(b) << b.error().text();
  (*b)->h->preflightOptions = testing::offlineTCPPreflight();
  return *b;
}

TEST(Broadcaster, InvalidNodeFailsBeforeAnythingHappens) {
  context ctx;
  auto b = make(ctx);
  auto calls = std::make_shared<std::atomic<int>>(0);
  b->startCapture = waitingCapture(calls);
  broadcastParams p;
  p.Node = "Tokyo";
  auto r = runBlocking(b->start(p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "中转节点无效");
  EXPECT_EQ(b->snapshot().Status, desktopStatus::idle());
  EXPECT_EQ(*calls, 0);
  b->h->close();
}

TEST(Broadcaster, SecondStartIsRefusedAndStopEndsTheFirst) {
  context ctx;
  auto b = make(ctx);
  auto calls = std::make_shared<std::atomic<int>>(0);
  b->startCapture = waitingCapture(calls);
  std::atomic<bool> firstDone{false};
  std::optional<result<>> first;
  std::thread t([&] {
    first = runBlocking(b->start({}));
    firstDone = true;
  });
  ASSERT_TRUE(eventually([&] { return *calls == 1; }));
  EXPECT_EQ(b->snapshot().Status, desktopStatus::waiting());

  auto second = runBlocking(b->start({}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "请先停止当前直播");
  EXPECT_EQ(*calls, 1);

  b->h->stop();
  ASSERT_TRUE(eventually([&] { return firstDone.load(); }));
  t.join();
  ASSERT_FALSE(*first);
  EXPECT_EQ(b->snapshot().Status, desktopStatus::ended());
  // A cancelled start is not a failure worth a diagnostic event.
  for (auto& e : b->h->diagEvents.all()) EXPECT_NE(e.Code, "capture-error");
  b->h->close();
}

TEST(Broadcaster, FailedCaptureBecomesTheStatusAndAnEvent) {
  context ctx;
  auto b = make(ctx);
  b->startCapture = [](const context&, const captureOptions&) -> asio::awaitable<result<std::shared_ptr<nativeCapture>>> {
    co_return fail(captureTimeoutText);
  };
  auto r = runBlocking(b->start({}));
  ASSERT_FALSE(r);
  auto st = b->snapshot().Status;
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Message, captureTimeoutText);
  bool recorded = false;
  for (auto& e : b->h->diagEvents.all())
    recorded |= e.Stage == "capture" && e.Code == "capture-error" && e.Reason == "start-failed";
  EXPECT_TRUE(recorded);
  // Nothing is left half-started: the next start is not refused.
  auto again = runBlocking(b->start({}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), captureTimeoutText);
  b->h->close();
}

TEST(Broadcaster, SenderDiagnosticsWithoutASession) {
  context ctx;
  auto b = make(ctx);
  auto now = captureClock::now();
  b->control->viewerBudget("viewer", 900'000);
  auto d = b->senderDiagnostics(now + 1s);
  EXPECT_EQ(d.TargetBitrate, 2'000'000);
  EXPECT_EQ(d.CeilingBitrate, 4'000'000);
  EXPECT_EQ(d.ViewerBudgetBitrate, 900'000);
  EXPECT_EQ(d.LastViewerBudgetBitrate, 900'000);
  EXPECT_EQ(d.ViewerBudgetReceived, 1u);
  EXPECT_TRUE(d.Peers.empty());
  // A budget older than a week is no longer reported.
  d = b->senderDiagnostics(now + std::chrono::hours(24 * 8));
  EXPECT_EQ(d.LastViewerBudgetBitrate, 0);
  EXPECT_FALSE(d.LastViewerBudgetAgeMS);
  b->h->close();
}

// A cloud server of ours on loopback.
struct cloud {
  std::shared_ptr<server> srv;
  std::unique_ptr<net::httpServer> http;
  std::string origin;
  cloud() {
    config cfg;
    cfg.listenAddr = "127.0.0.1:0";
    cfg.tcpOnly = true;
    cfg.mediaLoopback = true;
    cfg.maxRooms = 4;
    auto s = newServer(cfg);
    EXPECT_TRUE(s) << s.error().text();
    srv = *s;
    auto h = net::httpServer::listen("127.0.0.1:0", srv->handler());
    EXPECT_TRUE(h) << h.error().text();
    http = std::move(*h);
    origin = "http://" + http->address();
  }
  ~cloud() {
    http->close();
    srv->close();
  }
};

TEST(Broadcaster, GoesLiveAndStops) {
  cloud c;
  context ctx;
  auto b = make(ctx, c.origin);
  std::shared_ptr<nativeCapture> capture;
  b->startCapture = readyCapture(&capture);
  broadcastParams p;
  p.Bitrate = 1'000'000;
  auto r = runBlocking(b->start(p));
  ASSERT_TRUE(r) << r.error().text() << " / " << b->snapshot().Status.Message;
  auto snap = b->snapshot();
  EXPECT_EQ(snap.Status.State, "live");
  EXPECT_EQ(snap.Status.Message, "NVENC / LIVE");
  EXPECT_EQ(snap.Status.Title, "桌面");
  EXPECT_TRUE(snap.Status.WatchURL.starts_with(c.origin + "/?room=")) << snap.Status.WatchURL;
  EXPECT_EQ(snap.TargetBitrate, 1'000'000);
  auto s = b->h->currentSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sourceName, "NVENC");
  EXPECT_TRUE(s->rateControlled);
  EXPECT_EQ(s->source.Video, capture->video);
  // The rate control was reset for this broadcast: no viewer, so the idle rule holds.
  EXPECT_EQ(b->control->rateSnapshot(captureClock::now()).Ceiling, 2'000'000);

  // Start-up figures: the link is out, but nothing is live for a viewer before the
  // first media packet; then live is the later of the two.
  EXPECT_GE(snap.Startup.LinkMS, 0);
  EXPECT_EQ(snap.Startup.KeyFrameMS, -1);
  EXPECT_EQ(snap.Startup.FirstPacketMS, -1);
  EXPECT_EQ(snap.Startup.LiveMS, -1);
  capture->readyAtNS = steadyNanos();
  std::this_thread::sleep_for(30ms);  // a packet well after the link
  capture->firstPacketAtNS = steadyNanos();
  auto up = b->snapshot().Startup;
  EXPECT_GE(up.KeyFrameMS, snap.Startup.LinkMS);
  EXPECT_GE(up.FirstPacketMS, up.LinkMS + 30);
  EXPECT_EQ(up.LiveMS, up.FirstPacketMS);

  // A capture that dies ends the session with its error.
  capture->setError(error(captureExitedText));
  capture->done.fire();
  ASSERT_TRUE(eventually([&] { return b->snapshot().Status.State == "error"; }, 5s)) << b->snapshot().Status.State;
  EXPECT_EQ(b->snapshot().Status.Message, captureExitedText);
  EXPECT_FALSE(b->h->currentSession());
  // The capture's figures stay readable after the end.
  EXPECT_EQ(b->snapshot().Capture.Dropped, 0u);
  b->h->close();
}

}  // namespace
}  // namespace tarno
