/*
 * Drives the owner link against three kinds of cloud: a real server, a scripted one that decides
 * each dial by its number, and an offline one with a fake socket for calling session methods
 * directly. In the link tests createSession makes the first dial and startOwnerLink starts the
 * loops; the test then breaks the link from the cloud's side and waits for the result. Back-off is
 * cut to 10 ms in the tests that reconnect. Closing the helper ends each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "publisher/cloud_test_support.h"
#include "publisher/desktop.h"

using namespace tarno;
using namespace tarno::testing;

namespace {

// Counts without overlap, since each search resumes behind the previous match. The text searched
// for must not be empty, or the search would never advance.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Copied under the session's lock, so a test can compare the IDs while the reader is running.
std::vector<std::string> peerIDs(desktopSession& s) {
  std::lock_guard g(s.mu);
  std::vector<std::string> out;
  for (auto& [id, p] : s.peers) out.push_back(id);
  return out;
}

// A cloud with room "r1" whose owner dials are answered by `dial(n)` (n counts from 1).
struct scriptedOwnerCloud {
  // Has to be set before createSession, which already makes dial 1.
  std::function<asio::awaitable<void>(int n, net::responseWriter&, net::request&)> dial;
  std::atomic<int> dials{0};
  fakeCloud cloud;

  scriptedOwnerCloud() {
    // The route captures this, so the object has to stay where it was constructed.
    cloud.setRoute([this](net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
      if (q.method == "POST" && q.path == "/api/rooms") {
        replyJSON(w, 201, roomJSON("r1"));
      } else if (q.path == "/api/direct/r1/signal") {
        int n = ++dials;
        co_await dial(n, w, q);
      } else {
        w.writeHeader(q.method == "DELETE" ? 204 : 404);
      }
    });
  }
};

// A session on a cloud that is never asked anything but deletions.
struct offlineSession {
  // Puts together by hand a session that createSession would otherwise make by dialling. No reader
  // or writer is started, so a test sees only the effects of its own calls.
  offlineSession() {
    cloud.setRoute([](net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
      w.writeHeader(q.method == "DELETE" ? 204 : 404);
      co_return;
    });
    h = helperFor(cloud.origin());
    s = std::make_shared<desktopSession>();
    s->h = h;
    s->ctx = h->ctx.child();
    s->centralRoom = *decodeDesktopRoom(roomJSON("r1", "tok", "桌面"));
    s->ws = link;
    makeCurrent(*h, s);
  }
  ~offlineSession() { h->close(); }

  fakeCloud cloud;
  std::shared_ptr<desktopHelper> h;
  std::shared_ptr<desktopSession> s;
  std::shared_ptr<fakeWebSocket> link = std::make_shared<fakeWebSocket>();
};

}  // namespace

TEST(DesktopOwnerLink, CloudCutsTheLinkAndItResumes) {
  realCloud cloud;
  auto h = helperFor(cloud.origin());
  auto made = runBlocking(h->createSession(context(), "桌面"));
  ASSERT_TRUE(made) << made.error().text();
  auto s = *made;
  makeCurrent(*h, s);
  std::mutex mu;
  std::vector<desktopStatus> atRetry;  // the status when each attempt starts waiting
  // Called just before each wait, when reconnectOwner has already set the retry message and the
  // recovery reason, so the first snapshot shows both.
  s->backoff = [&mu, &atRetry, h](int) {
    std::lock_guard g(mu);
    atRetry.push_back(h->snapshotStatus());
    return std::chrono::milliseconds(10);
  };
  startOwnerLink(s);

  auto id = s->centralSnapshot().first.ID;
  auto first = cloud.ownerOf(id);
  ASSERT_TRUE(first);
  auto firstLink = s->ws;
  ::testing::internal::CaptureStderr();
  cloud.srv->closeSession(first);

  // A new owner on the cloud's side is not enough: the live text comes back only from the setRetry
  // call near the end of reconnectOwner, so waiting for it means the new link is in place.
  ASSERT_TRUE(eventually([&] {
    auto o = cloud.ownerOf(id);
    return o && o != first && h->snapshotStatus().Message == "OBS / LIVE";
  }));
  auto log = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(atRetry.empty());
    EXPECT_EQ(atRetry[0].Message, "信令重连中 / 采集继续");
    EXPECT_EQ(atRetry[0].RecoveryReason, "直播信令断开 / 重连中 / 采集继续");
  }
  EXPECT_EQ(occurrences(log, "publisher recovery: 直播信令断开 / 重连中 / 采集继续\n"), 1u) << log;
  // The reason stays after the link is back; setRetry replaces only the message.
  EXPECT_EQ(h->snapshotStatus().RecoveryReason, "直播信令断开 / 重连中 / 采集继续");
  EXPECT_TRUE(s->ownerResume);
  {
    std::lock_guard g(s->mu);
    EXPECT_NE(s->ws, firstLink);
    EXPECT_FALSE(s->signalRetry);
  }
  auto events = eventLines(*h);
  auto down = std::find(events.begin(), events.end(), "owner-signal signal-retry disconnected 0");
  ASSERT_NE(down, events.end());
  // Searching from the disconnect onward proves the order of the two events, not just that both
  // exist.
  EXPECT_NE(std::find(down, events.end(), "owner-signal signal-retry connected 0"), events.end());

  // The writer uses the new link: "live" reaches the cloud and starts the room.
  signalMessage live;
  live.Type = "live";
  EXPECT_TRUE(s->send(live));
  auto rm = cloud.srv->findRoom(id);
  ASSERT_TRUE(rm);
  // startedAt is set by the cloud's own handling, which runs on its side after send has merely
  // queued the message, so the test has to wait for it.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(cloud.srv->mu);
    return rm->startedAt != wallClock::time_point{};
  }));
  h->close();
  // Closing the helper also removes the room from the cloud.
  EXPECT_FALSE(cloud.srv->findRoom(id));
}

TEST(DesktopOwnerLink, RefusedHandshakeEndsTheSession) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    scriptedOwnerCloud c;
    c.dial = [&c, status](int n, net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
      std::optional<signalMessage> ready = readyMessage();
      // Dial 1 belongs to createSession and must succeed; the refusal is for the redial after the
      // link is cut.
      if (n == 1) co_await c.cloud.ownerLink(w, q, ready);
      else net::jsonError(w, status, "直连直播不存在或密钥无效");
    };
    auto h = helperFor(c.cloud.origin());
    auto made = runBlocking(h->createSession(context(), "桌面"));
    ASSERT_TRUE(made) << made.error().text();
    auto s = *made;
    makeCurrent(*h, s);
    s->backoff = [](int) { return std::chrono::milliseconds(10); };
    startOwnerLink(s);
    // Cutting the link from the cloud's side makes the reader's read fail, which leads to the
    // refused dial.
    c.cloud.lastOwner()->abort();

    ASSERT_TRUE(eventually([&] { return s->finishDone.fired(); }));
    desktopStatus want;
    want.State = "error";
    want.Title = "桌面";
    want.Message = "直播间已失效 / 请重新开播";
    // Compares the whole status, so a field left over from the running session would fail the test
    // as well.
    EXPECT_EQ(h->snapshotStatus(), want);
    // One accepted dial and one refused dial make 2; a third would mean that the refusal had been
    // retried.
    EXPECT_EQ(c.dials.load(), 2);  // the first refusal ends it
    EXPECT_EQ(c.cloud.count("DELETE /api/rooms/r1"), 1u);
    h->close();
  }
}

// Each row gives the second "ready" and the peers that must be left. All rows start with a, b and
// c, where oldRoomPeers holds the same object for c but a different one for b.
TEST(DesktopOwnerLink, ReadyDecidesWhichPeersSurviveAReconnect) {
  struct row {
    const char* name;
    signalMessage ready;
    std::vector<std::string> left;
  } rows[] = {
      {"no resume keeps every peer", readyMessage(""), {"a", "b", "c"}},
      {"resume keeps the listed and the kept", readyMessage("resume-v1", {"a"}), {"a", "c"}},
      {"resume with no peers keeps only the kept", readyMessage("resume-v1"), {"c"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedOwnerCloud c;
    c.dial = [&c, &r](int n, net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
      // The first link always gets the plain "ready"; the row's own answer applies from the
      // reconnect on.
      std::optional<signalMessage> ready = n == 1 ? readyMessage() : r.ready;
      co_await c.cloud.ownerLink(w, q, ready);
    };
    auto h = helperFor(c.cloud.origin());
    auto s = *runBlocking(h->createSession(context(), "桌面"));
    s->backoff = [](int) { return std::chrono::milliseconds(10); };
    {
      std::lock_guard g(s->mu);
      for (auto id : {"a", "b", "c"}) s->peers[id] = std::make_shared<desktopPeer>();
      s->oldRoomPeers["c"] = s->peers["c"];
      s->oldRoomPeers["b"] = std::make_shared<desktopPeer>();  // another peer under b's name
    }
    startOwnerLink(s);
    auto firstLink = s->ws;
    c.cloud.lastOwner()->abort();
    // reconnectOwner prunes the peers and installs ws in one locked step, so once the new link is
    // visible under this lock the peer list is final.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(s->mu);
      return s->ws && s->ws != firstLink;
    }));
    EXPECT_EQ(peerIDs(*s), r.left);
    h->close();
  }
}

TEST(DesktopOwnerLink, BrokenOrOversizedMessagesRenewTheLink) {
  std::string padded = R"({"type":"error","peerID":"p","message":")";
  // The opening part is 40 bytes and the closing quote and brace are 2, so 98262 times 'x' brings
  // the message to exactly the read limit.
  padded += std::string(98304 - padded.size() - 2, 'x') + "\"}";
  ASSERT_EQ(padded.size(), 98304u);
  // The oversized row inserts one more 'x' at offset 40, just inside the message text. It stays
  // valid JSON, so only its size can break the link.
  struct row {
    const char* name;
    std::string data;
    bool binary;
    bool renews;
  } rows[] = {
      {"largest message", padded, false, false},
      {"one byte over", padded.substr(0, 40) + "x" + padded.substr(40), false, true},
      {"not JSON", "{\"type\":", false, true},
      {"binary", "\x01\x02", true, true},
      {"wrong member type", R"({"type":"room","room":7})", false, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    scriptedOwnerCloud c;
    c.dial = [&c](int, net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
      std::optional<signalMessage> ready = readyMessage();
      co_await c.cloud.ownerLink(w, q, ready);
    };
    auto h = helperFor(c.cloud.origin());
    auto s = *runBlocking(h->createSession(context(), "桌面"));
    makeCurrent(*h, s);
    s->backoff = [](int) { return std::chrono::milliseconds(10); };
    startOwnerLink(s);
    auto cloudSide = c.cloud.lastOwner();
    ASSERT_TRUE(runBlocking(cloudSide->write(r.data, r.binary)));
    signalMessage room;
    // Sent behind the message under test as a marker. If the link survived, the count of 7 shows
    // that the reader got past that message; if it broke, this write may fail, so its result is
    // ignored.
    room.Type = "room";
    room.Room = roomInfo{};
    room.Room->Viewers = 7;
    (void)runBlocking(cloudSide->write(encodeSignal(room)));
    if (r.renews) {
      // Dial 2 alone could be seen before the reconnect has finished; the live text shows that it
      // ran through.
      ASSERT_TRUE(eventually([&] { return c.dials.load() == 2 && h->snapshotStatus().Message == "OBS / LIVE"; }));
    } else {
      ASSERT_TRUE(eventually([&] { return h->snapshotStatus().Viewers == 7; }));
      // The marker arrived over the first link, with no redial in between.
      EXPECT_EQ(c.dials.load(), 1);
      EXPECT_EQ(h->snapshotStatus().Message, "OBS / LIVE");  // an error for a peer changes no status
    }
    h->close();
  }
}

// startOwnerLink is not called, so no writer drains the queue: exactly desktopOutQueue messages
// fit, and the next send fails and aborts the link.
TEST(DesktopOwnerLink, FullQueueClosesTheLink) {
  scriptedOwnerCloud c;
  c.dial = [&c](int, net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
    std::optional<signalMessage> ready = readyMessage();
    co_await c.cloud.ownerLink(w, q, ready);
  };
  auto h = helperFor(c.cloud.origin());
  auto s = *runBlocking(h->createSession(context(), "桌面"));
  signalMessage m;
  m.Type = "candidate";
  for (size_t i = 0; i < desktopOutQueue; ++i) ASSERT_TRUE(s->send(m)) << i;
  EXPECT_FALSE(s->send(m));
  // The link is closed; the reader would now reconnect.
  EXPECT_FALSE(runBlocking(s->ws->write("{}")));
  h->close();
  // Nothing is queued without a link or after the end.
  EXPECT_FALSE(s->send(m));
}

TEST(DesktopOwnerLink, WriterSendsQueuedMessagesInOrder) {
  scriptedOwnerCloud c;
  c.dial = [&c](int, net::responseWriter& w, net::request& q) -> asio::awaitable<void> {
    std::optional<signalMessage> ready = readyMessage();
    co_await c.cloud.ownerLink(w, q, ready);
  };
  auto h = helperFor(c.cloud.origin());
  auto s = *runBlocking(h->createSession(context(), "桌面"));
  // Short enough for pings to fall between the messages; they must neither disturb the order nor
  // show up among them.
  s->ownerPingInterval = std::chrono::milliseconds(20);
  startOwnerLink(s);
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    signalMessage m;
    m.Type = "answer";
    m.PeerID = "p" + std::to_string(i);
    ASSERT_TRUE(s->send(m));
    want.push_back(encodeSignal(m));
  }
  ASSERT_TRUE(eventually([&] { return c.cloud.messages().size() == want.size(); }));
  // One coroutine takes from the queue and finishes each write before the next take, so the cloud
  // sees the order of the send calls.
  EXPECT_EQ(c.cloud.messages(), want);
  h->close();
}

// Calls dispatch directly, without a reader, so each message's effect on status, peers, budgets
// and events can be checked as soon as the call returns.
TEST(DesktopOwnerLink, DispatchTable) {
  offlineSession o;
  auto& s = *o.s;
  auto& h = *o.h;
  std::vector<std::pair<std::string, int64_t>> budgets;
  s.onBudget = [&budgets](const std::string& id, int64_t b) { budgets.emplace_back(id, b); };
  auto dispatch = [&s](signalMessage m) { return runBlocking(s.dispatch(std::move(m))); };
  auto msg = [](std::string type, std::string peer = {}, std::string text = {}) {
    signalMessage m;
    m.Type = std::move(type);
    m.PeerID = std::move(peer);
    m.Message = std::move(text);
    return m;
  };

  // Room counts while current; a "room" without a room changes nothing.
  auto room = msg("room");
  room.Room = roomInfo{.Viewers = 5, .DirectViewers = 3, .RelayViewers = 2, .RelayActive = true};
  EXPECT_TRUE(dispatch(room));
  auto st = h.snapshotStatus();
  EXPECT_EQ(std::tuple(st.Viewers, st.DirectViewers, st.RelayViewers, st.RelayActive), std::tuple(5, 3, 2, true));
  // A missing room returns early and still keeps the reader going.
  EXPECT_TRUE(dispatch(msg("room")));
  EXPECT_EQ(h.snapshotStatus(), st);

  // Errors: logged; shown only when they concern no peer.
  EXPECT_TRUE(dispatch(msg("error", "p1", "直连信令无效")));
  EXPECT_EQ(h.snapshotStatus().Message, "OBS / LIVE");
  EXPECT_TRUE(dispatch(msg("error", "", "直连信令无效")));
  EXPECT_EQ(h.snapshotStatus().Message, "直连信令无效");
  EXPECT_TRUE(dispatch(msg("error", "", "别的错误")));
  EXPECT_EQ(h.snapshotStatus().Message, "别的错误");
  EXPECT_EQ(eventLines(h), (std::vector<std::string>{"owner-signal signal-error direct-signal-invalid 0",
                                                      "owner-signal signal-error direct-signal-invalid 0",
                                                      "owner-signal signal-error signal-error 0"}));

  // Joined viewers: at most ten placeholders, no duplicates, no empty or huge names.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(dispatch(msg("peer-joined", "v" + std::to_string(i))));
  // v0 to v9 fill the ten places, and v10 and v11 are turned away. v0 is already there, so joining
  // again adds nothing.
  EXPECT_TRUE(dispatch(msg("peer-joined", "v0")));
  EXPECT_EQ(peerIDs(s).size(), 10u);
  // Frees a place first, so the empty name and the 129-byte name are refused for what they are and
  // not because the list is full. Ten less one leaves 9.
  EXPECT_TRUE(dispatch(msg("peer-left", "v0")));
  EXPECT_TRUE(dispatch(msg("peer-joined", "")));
  EXPECT_TRUE(dispatch(msg("peer-joined", std::string(129, 'x'))));
  EXPECT_EQ(peerIDs(s).size(), 9u);

  auto bw = msg("bandwidth", "v1");
  bw.Bitrate = 1500000;
  EXPECT_TRUE(dispatch(bw));
  EXPECT_EQ(budgets, (std::vector<std::pair<std::string, int64_t>>{{"v1", 1500000}}));
  EXPECT_TRUE(dispatch(msg("ready")));  // only meaningful as a link's first message
  EXPECT_TRUE(dispatch(msg("no-such-type")));

  // Not current: counts are not applied.
  {
    // updateStatusIfCurrent compares the session with the helper's current one; with none set, the
    // new count of 9 must not reach the status.
    std::lock_guard g(h.mu);
    h.current.reset();
  }
  auto before = h.snapshotStatus();
  room.Room->Viewers = 9;
  EXPECT_TRUE(dispatch(room));
  EXPECT_EQ(h.snapshotStatus(), before);

  // "ended" stops the reader and ends the session.
  makeCurrent(h, o.s);
  EXPECT_FALSE(dispatch(msg("ended")));
  // dispatch returns before the session has finished, so the end has to be waited for.
  ASSERT_TRUE(eventually([&] { return s.finishDone.fired(); }));
  EXPECT_EQ(h.snapshotStatus().State, "ended");
  EXPECT_EQ(h.snapshotStatus().Message, "直播已结束");
  EXPECT_EQ(o.cloud.count("DELETE /api/rooms/r1"), 1u);
}

TEST(DesktopOwnerLink, RetryTexts) {
  offlineSession o;
  auto& s = *o.s;
  // A name other than the default shows that the live text is built from the session's own source
  // name.
  s.sourceName = "NVENC";
  // Walks the two flags through signal only, both, relay only and none. The last step clears a
  // flag that is already off: the text stays the same, but one more event is recorded.
  struct step {
    retryLink link;
    bool on;
    const char* message;
  } steps[] = {
      {retryLink::signal, true, "信令重连中 / 采集继续"},
      {retryLink::relay, true, "信令与中转重连中 / 采集继续"},
      {retryLink::signal, false, "中转重连中 / 采集与直连继续"},
      {retryLink::relay, false, "NVENC / LIVE"},
      {retryLink::relay, false, "NVENC / LIVE"},
  };
  for (auto& st : steps) {
    s.setRetry(st.link, st.on);
    EXPECT_EQ(o.h->snapshotStatus().Message, st.message);
  }
  EXPECT_EQ(eventLines(*o.h), (std::vector<std::string>{
                                  "owner-signal signal-retry disconnected 0", "media relay-retry disconnected 0",
                                  "owner-signal signal-retry connected 0", "media relay-retry connected 0",
                                  "media relay-retry connected 0"}));
  // Not current: no status change.
  {
    std::lock_guard g(o.h->mu);
    o.h->current.reset();
  }
  // The flag still changes; only the status of a helper that has moved on is left alone.
  s.setRetry(retryLink::signal, true);
  EXPECT_EQ(o.h->snapshotStatus().Message, "NVENC / LIVE");
}

// Three calls with two different texts give two log lines, while the status and the session both
// end with the last text.
TEST(DesktopOwnerLink, RecoveryNotesAreLoggedOncePerText) {
  offlineSession o;
  ::testing::internal::CaptureStderr();
  o.s->noteRecovery("甲");
  o.s->noteRecovery("甲");
  o.s->noteRecovery("乙");
  auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, "publisher recovery: 甲\n"), 1u) << log;
  EXPECT_EQ(occurrences(log, "publisher recovery: 乙\n"), 1u) << log;
  EXPECT_EQ(o.h->snapshotStatus().RecoveryReason, "乙");
  EXPECT_EQ(o.s->recoveryReason, "乙");
}
