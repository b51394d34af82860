/*
 * Drives the TCP check handler and the reflection service against an in-memory host instead of the
 * real server. The check tests build an HTTP request, run the handler coroutine to its end and
 * compare the status, the body and the room's counters; the address rule and the prober are
 * parameters, so most of these tests open no socket. The reflection tests start a listener on
 * loopback and exchange length-prefixed STUN messages with it over a blocking socket. Both groups
 * share the fake host, whose mutex guards the rooms and the clock. A reflection request can
 * succeed once that host has been put into the server reference, which happens after the listener
 * is created.
 */
#include "tcp/tcp_reflection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <thread>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/random.h"
#include "common/runtime.h"

namespace tarno {
namespace {

namespace stun = rtc::stun;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct fakeRoom {
  bool direct = true;
  std::string token;
  // The clock's epoch, far more than 15 s before the host's time, so a new room has no current
  // window.
  wallClock::time_point tcpProbeAt{};
  int tcpProbeCount = 0;
  bool tcpProbeActive = false;
  bool tcpReflectionActive = false;
  // removeRoom fires a copy of this event after the room is erased, so copies must refer to one
  // underlying event for a holder to hear it.
  event done;
};

// The live server as these services see it: rooms under one lock, settings, a clock.
class fakeHost : public tcpCheckHost {
 public:
  // Runs fn while mu is held, so a check that reads the counters and then changes them does so as
  // one step. fn is called exactly once on either path.
  void withRoom(std::string_view id, const std::function<void(tcpRoomRef*)>& fn) override {
    std::lock_guard g(mu);
    auto it = rooms.find(std::string(id));
    // A closed host looks the same to fn as an unknown room.
    if (closed || it == rooms.end()) return fn(nullptr);
    auto& rm = it->second;
    // The references point into the map's element, so what fn changes is changed in the room
    // itself. They must not be kept after fn returns, because removeRoom may erase the element.
    tcpRoomRef ref{rm.direct, rm.token, rm.tcpProbeAt, rm.tcpProbeCount, rm.tcpProbeActive, rm.tcpReflectionActive,
                   rm.done};
    fn(&ref);
  }
  // Read without the lock, like the two ports below; the tests set these between checks, not
  // during one.
  std::string publicIP() const override { return ip; }
  int publicTCPPort() const override { return publicPort; }
  int listeningTCPPort() const override { return listenPort; }
  // Locks the same non-recursive mutex as withRoom, so calling it from inside fn would deadlock;
  // the time has to be fetched outside.
  wallClock::time_point now() const override {
    std::lock_guard g(mu);
    return clock;
  }
  // Erases the room before firing its event, so whoever wakes up finds the room gone. Firing waits
  // until the lock is released, so that code woken by it can call withRoom. An unknown id makes
  // at() throw.
  void removeRoom(const std::string& id) {
    event done;
    {
      std::lock_guard g(mu);
      done = rooms.at(id).done;
      rooms.erase(id);
    }
    done.fire();
  }
  // A snapshot taken under the lock, for tests that look at a room while a connection may still be
  // changing it. Throws for a removed room.
  fakeRoom roomCopy(const std::string& id) {
    std::lock_guard g(mu);
    return rooms.at(id);
  }

  // Mutable because now() is const and still has to lock.
  mutable std::mutex mu;
  std::map<std::string, fakeRoom> rooms;
  bool closed = false;
  std::string ip;
  int publicPort = 0;
  int listenPort = 0;
  // Stands still unless a test moves it, so window limits are tested without sleeping.
  wallClock::time_point clock = wallClock::now();
};

class recordingWriter : public net::responseWriter {
 public:
  net::headers& header() override { return h; }
  // The first status wins and later calls are ignored, so a late error cannot replace a status
  // already recorded.
  void writeHeader(int s) override {
    if (!written) status_ = s;
    written = true;
  }
  // Implies status 200 when none was set. After writeHeader(403) the call below changes nothing
  // and the status stays 403.
  void write(std::string_view d) override {
    writeHeader(200);
    body += d;
  }
  int status() const override { return status_; }
  bool headerWritten() const override { return written; }
  asio::awaitable<result<>> flush() override { co_return result<>{}; }
  net::headers h;
  std::string body;
  int status_ = 200;
  bool written = false;
};

struct reply {
  int status;
  std::string body;
};

// Sends one request through tcpCheckUsing and blocks until the coroutine is done. An empty
// contentType or auth leaves the header out altogether instead of sending it empty.
reply runCheck(fakeHost& host, std::string id, std::string body, std::string auth, const tcpProber& probe,
               std::string contentType = "application/json", const tcpAddressRule& rule = tcpProbePublicIP) {
  net::request r;
  r.method = "POST";
  r.path = "/api/direct/" + id + "/tcp-check";
  // Filled in by hand because no router runs here to extract the id from the path.
  r.pathParams = {{"id", id}};
  r.body = std::move(body);
  if (!contentType.empty()) r.header.set("Content-Type", contentType);
  if (!auth.empty()) r.header.set("Authorization", auth);
  recordingWriter w;
  runBlocking(tcpCheckUsing(host, w, r, rule, probe));
  // Checked for each request, so refusals must be JSON as well.
  EXPECT_EQ(w.h.get("Content-Type"), "application/json; charset=utf-8");
  return {w.status(), w.body};
}

// Reports success without connecting. The optional pointers record how often and with which
// address it ran, which tells a refused check from a probed one; both must outlive the check.
tcpProber succeedingProber(std::atomic<int>* calls = nullptr, std::string* seenAddr = nullptr) {
  return [calls, seenAddr](context, std::string addr, std::string) -> asio::awaitable<result<>> {
    if (calls) ++*calls;
    if (seenAddr) *seenAddr = addr;
    co_return result<>{};
  };
}

// The two rooms share one token and differ in mode, so a refusal for "live1" cannot come from a
// wrong token.
struct TCPCheck : ::testing::Test {
  std::shared_ptr<fakeHost> host = std::make_shared<fakeHost>();
  std::string token = *randomID(32);
  std::string nonce = *randomID(24);
  void SetUp() override {
    host->rooms["room1"].token = token;
    host->rooms["live1"].token = token;
    host->rooms["live1"].direct = false;
  }
  // Writes the JSON by hand and does not validate the port, so tests can send 0 or 65536. The
  // default address passes the public-address rule.
  std::string source(std::string ip = "8.8.8.8", int port = 40000) {
    return R"({"kind":"source","ip":")" + ip + R"(","port":)" + std::to_string(port) + R"(,"token":")" + nonce + "\"}";
  }
};

// An unknown room, a room that is not direct and a wrong token all get the same 403 text, so the
// reply does not tell a caller whether a room exists. The oversized row is well-formed JSON that
// exceeds tcpCheckMaxBody. The rows share one host, but a single one, with media type parameters,
// gets a successful source probe, so their order does not matter for the rate limit.
TEST_F(TCPCheck, RepliesTable) {
  const std::string bearer = "Bearer " + token;
  struct tc {
    const char* name;
    std::string id, body, auth, contentType;
    int status;
    std::string reply;
  } cases[] = {
      {"wrong media type", "room1", source(), bearer, "text/plain", 415, R"({"error":"TCP 检查格式无效"})"},
      {"no media type", "room1", source(), bearer, "", 415, R"({"error":"TCP 检查格式无效"})"},
      {"media type with parameters", "room1", source(), bearer, "Application/JSON; charset=utf-8", 200,
       R"({"stage":{"state":"reachable"}})"},
      {"extra key", "room1", R"({"kind":"relay","extra":1})", bearer, "application/json", 400,
       R"({"error":"TCP 检查参数无效"})"},
      {"two objects", "room1", R"({"kind":"relay"}{"kind":"relay"})", bearer, "application/json", 400,
       R"({"error":"TCP 检查参数无效"})"},
      {"not JSON", "room1", "kind=relay", bearer, "application/json", 400, R"({"error":"TCP 检查参数无效"})"},
      {"wrong type", "room1", R"({"kind":"source","port":"80"})", bearer, "application/json", 400,
       R"({"error":"TCP 检查参数无效"})"},
      {"body over 2048 bytes", "room1", R"({"kind":"relay","ip":")" + std::string(2100, 'x') + "\"}", bearer,
       "application/json", 400, R"({"error":"TCP 检查参数无效"})"},
      {"no authorization", "room1", source(), "", "application/json", 403, R"({"error":"TCP 检查凭据无效"})"},
      {"bearer alone", "room1", source(), "Bearer ", "application/json", 403, R"({"error":"TCP 检查凭据无效"})"},
      {"not bearer", "room1", source(), "Basic " + token, "application/json", 403, R"({"error":"TCP 检查凭据无效"})"},
      {"token without scheme", "room1", source(), token, "application/json", 403, R"({"error":"TCP 检查凭据无效"})"},
      {"wrong token", "room1", source(), "Bearer " + *randomID(32), "application/json", 403,
       R"({"error":"TCP 检查凭据无效"})"},
      {"token prefix", "room1", source(), bearer.substr(0, bearer.size() - 1), "application/json", 403,
       R"({"error":"TCP 检查凭据无效"})"},
      {"unknown room", "nope", source(), bearer, "application/json", 403, R"({"error":"TCP 检查凭据无效"})"},
      {"room not direct", "live1", source(), bearer, "application/json", 403, R"({"error":"TCP 检查凭据无效"})"},
      {"kind direct", "room1", R"({"kind":"direct"})", bearer, "application/json", 400,
       R"({"error":"TCP 回连需要公网 IP 和有效媒体端口"})"},
      {"private ip", "room1", source("192.168.1.1"), bearer, "application/json", 400,
       R"({"error":"TCP 回连需要公网 IP 和有效媒体端口"})"},
      {"port 0", "room1", source("8.8.8.8", 0), bearer, "application/json", 400,
       R"({"error":"TCP 回连需要公网 IP 和有效媒体端口"})"},
      {"port 65536", "room1", source("8.8.8.8", 65536), bearer, "application/json", 400,
       R"({"error":"TCP 回连需要公网 IP 和有效媒体端口"})"},
      {"malformed token", "room1", R"({"kind":"source","ip":"8.8.8.8","port":4000,"token":"abc"})", bearer,
       "application/json", 400, R"({"error":"TCP 回连需要公网 IP 和有效媒体端口"})"},
      {"relay without public ip", "room1", R"({"kind":"relay"})", bearer, "application/json", 200,
       R"({"stage":{"state":"unavailable"}})"},
  };
  for (auto& c : cases) {
    auto r = runCheck(*host, c.id, c.body, c.auth, succeedingProber(), c.contentType);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Replies end with a newline that the table leaves out.
    EXPECT_EQ(r.body, c.reply + "\n") << c.name;
  }
}

TEST_F(TCPCheck, RelayKindNamesThePublicMediaAddress) {
  const std::string bearer = "Bearer " + token;
  host->ip = "203.0.113.9";
  host->listenPort = 7000;
  auto r = runCheck(*host, "room1", R"({"kind":"relay"})", bearer, succeedingProber());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"stage":{"state":"checking"},"ip":"203.0.113.9","port":7000,"reflection":true})" "\n");
  // A configured public port takes the place of the listening port: the reply moves from 7000 to
  // 443.
  host->publicPort = 443;
  r = runCheck(*host, "room1", R"({"kind":"relay"})", bearer, succeedingProber());
  EXPECT_EQ(r.body, R"({"stage":{"state":"checking"},"ip":"203.0.113.9","port":443,"reflection":true})" "\n");
  // Relay checks are neither counted nor limited.
  for (int i = 0; i < 10; ++i) runCheck(*host, "room1", R"({"kind":"relay"})", bearer, succeedingProber());
  // Twelve relay checks have run by now, twice what a window allows for source checks, and the
  // counter is still 0.
  EXPECT_EQ(host->roomCopy("room1").tcpProbeCount, 0);
}

TEST_F(TCPCheck, SourceProbesTheNamedAddress) {
  std::string seen;
  std::atomic<int> calls = 0;
  auto r = runCheck(*host, "room1", source("2400:cb00::1", 5000), "Bearer " + token, succeedingProber(&calls, &seen));
  EXPECT_EQ(r.status, 200);
  // An IPv6 address needs the brackets, otherwise the port could not be told from its last group.
  EXPECT_EQ(seen, "[2400:cb00::1]:5000");

  // Hands back the context's own error once the limit has passed. The check reports that as
  // "timeout", while the plain error of the next prober becomes "failed".
  tcpProber timingOut = [](context ctx, std::string, std::string) -> asio::awaitable<result<>> {
    // The time limit reaches the prober through its context.
    EXPECT_TRUE(ctx.deadline().has_value());
    co_await ctx.done();
    co_return fail(*ctx.err());
  };
  r = runCheck(*host, "room1", source(), "Bearer " + token, timingOut);
  EXPECT_EQ(r.body, R"({"stage":{"state":"timeout"}})" "\n");
  tcpProber failing = [](context, std::string, std::string) -> asio::awaitable<result<>> {
    co_return fail("connection refused");
  };
  r = runCheck(*host, "room1", source(), "Bearer " + token, failing);
  EXPECT_EQ(r.body, R"({"stage":{"state":"failed"}})" "\n");
  // The flag has to be cleared after a timeout or a failure too, or the room would stay locked out
  // of further checks.
  EXPECT_FALSE(host->roomCopy("room1").tcpProbeActive);
}

TEST_F(TCPCheck, RateWindow) {
  const std::string bearer = "Bearer " + token;
  std::atomic<int> calls = 0;
  // The clock does not move here, so all six checks fall into one window and use it up.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(runCheck(*host, "room1", source(), bearer, succeedingProber(&calls)).status, 200);
  auto r = runCheck(*host, "room1", source(), bearer, succeedingProber(&calls));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"TCP 检查太频繁"})" "\n");
  // The seventh check was refused before it reached the prober.
  EXPECT_EQ(calls, 6);
  {
    std::lock_guard g(host->mu);
    host->clock += 14s;
  }
  // At 14 s the window of 15 s is still open. The refusals do not extend it: one second later a
  // new window begins, although this one was refused just before.
  EXPECT_EQ(runCheck(*host, "room1", source(), bearer, succeedingProber(&calls)).status, 429);
  {
    std::lock_guard g(host->mu);
    host->clock += 1s;  // 15 s after the window began: a new window
  }
  EXPECT_EQ(runCheck(*host, "room1", source(), bearer, succeedingProber(&calls)).status, 200);
  // Six from the first window and one from the second.
  EXPECT_EQ(calls, 7);
  // Windows are per room.
  host->rooms["room2"].token = token;
  EXPECT_EQ(runCheck(*host, "room2", source(), bearer, succeedingProber(&calls)).status, 200);
}

// Holds one check inside its prober while a second arrives. The first needs its own thread, since
// runCheck blocks until the check ends.
TEST_F(TCPCheck, OneCheckAtATime) {
  const std::string bearer = "Bearer " + token;
  event started, release;
  tcpProber blocking = [&](context, std::string, std::string) -> asio::awaitable<result<>> {
    started.fire();
    co_await release.wait();
    co_return result<>{};
  };
  std::thread first([&] { EXPECT_EQ(runCheck(*host, "room1", source(), bearer, blocking).status, 200); });
  // Waits until the first check is inside its prober. Without this the second could get in first
  // and succeed.
  runBlocking(started.wait());
  auto r = runCheck(*host, "room1", source(), bearer, succeedingProber());
  // The window still has room for more checks, so this refusal comes from the running check and
  // not from the count.
  EXPECT_EQ(r.status, 429);
  // Must come before join, because the first thread cannot finish until it is released.
  release.fire();
  first.join();
  EXPECT_EQ(runCheck(*host, "room1", source(), bearer, succeedingProber()).status, 200);
}

TEST_F(TCPCheck, SourceProbesBackToARealListener) {
  std::string probeToken = *randomID(24);
  // Port 0 lets the system pick a free port, which addr() reports afterwards.
  auto inner = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(inner);
  auto l = newTCPProbeListener(*inner, probeToken);
  // Admits loopback on top of the public addresses, since the listener is reachable only there.
  auto loopbackToo = [](std::string_view ip) { return ip == "127.0.0.1" || tcpProbePublicIP(ip); };
  // source() puts this member into the request, so the probe carries the token that the listener
  // was created with.
  nonce = probeToken;
  auto r = runCheck(*host, "room1", source("127.0.0.1", l->addr().port()), "Bearer " + token, checkTCPProbe,
                    "application/json", loopbackToo);
  EXPECT_EQ(r.body, R"({"stage":{"state":"reachable"}})" "\n");
  l->close();
  // Nothing listens there any more.
  r = runCheck(*host, "room1", source("127.0.0.1", l->addr().port()), "Bearer " + token, checkTCPProbe,
               "application/json", loopbackToo);
  // The closed port refuses the connection, which counts as "failed" and not as "timeout".
  EXPECT_EQ(r.body, R"({"stage":{"state":"failed"}})" "\n");
  // Without the injected rule loopback is refused.
  r = runCheck(*host, "room1", source("127.0.0.1", l->addr().port()), "Bearer " + token, checkTCPProbe);
  EXPECT_EQ(r.status, 400);
}

TEST(TCPReflectionKey, Derivation) {
  auto k = deriveTCPReflectionKey("publish-token", "room1");
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(k.size(), 43u);
  EXPECT_EQ(k, deriveTCPReflectionKey("publish-token", "room1"));
  EXPECT_NE(k, deriveTCPReflectionKey("publish-token", "room2"));
  EXPECT_NE(k, deriveTCPReflectionKey("publish-tokem", "room1"));
  std::string data = std::string(tcpReflectionKeyLabel) + "room1";
  // Rebuilds the key from its parts, which pins the label, the order of label and room ID, and the
  // token as the HMAC key. Changing any of these would lock out clients that derive the key the
  // old way.
  EXPECT_EQ(k, base64URLEncode(hmacSHA256(bytesOf("publish-token"), bytesOf(data))));
}

// A reflection client on a blocking socket.
struct reflectClient {
  asio::io_context io;
  // Declared after io, because members are built in that order and the socket needs its context.
  tcp::socket s{io};
  reflectClient(uint16_t port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  // Puts a two-byte big-endian length before the message, so 300 bytes are announced as 0x01 0x2C.
  // A write error is dropped, since the server may already have closed; the next read shows it.
  void send(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    boost::system::error_code ec;
    asio::write(s, asio::buffer(f), ec);
  }
  // Gives nothing for a closed connection, a cut-off frame or bytes that do not parse, so the
  // tests use an empty result as "no answer". It blocks without a time limit of its own.
  std::optional<stun::message> read() {
    uint8_t hdr[2];
    boost::system::error_code ec;
    asio::read(s, asio::buffer(hdr), ec);
    if (ec) return std::nullopt;
    std::vector<uint8_t> body((size_t(hdr[0]) << 8) | hdr[1]);
    asio::read(s, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    auto m = stun::message::parse(body);
    if (!m) return std::nullopt;
    return *m;
  }
};

struct TCPReflectionFlow : ::testing::Test {
  std::shared_ptr<fakeHost> host = std::make_shared<fakeHost>();
  std::shared_ptr<tcpReflectionServerRef> ref = std::make_shared<tcpReflectionServerRef>();
  std::shared_ptr<tcpProbeListener> l;
  std::string token = *randomID(32);
  std::string key;
  void SetUp() override {
    host->rooms["room1"].token = token;
    // Derived from the room's own token, as an authorised client would do it.
    key = deriveTCPReflectionKey(token, "room1");
    auto inner = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
    ASSERT_TRUE(inner);
    l = newTCPProbeListenerWithReflection(*inner, "", tcpReflectionServerValidator(ref));
    // The validator holds the reference and not the host, so the host can be supplied after the
    // listener is running.
    ref->set(host);
  }
  void TearDown() override { l->close(); }
  bool reflectionActive() { return host->roomCopy("room1").tcpReflectionActive; }
  // The client can see the connection close before the server has cleared the flag, so this polls
  // for up to 3 s. It does not fail by itself; callers check the flag afterwards.
  void waitInactive() {
    auto until = std::chrono::steady_clock::now() + 3s;
    while (reflectionActive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
};

TEST_F(TCPReflectionFlow, KeepsOneConnectionAndStops) {
  reflectClient c(l->addr().port());
  std::string nonce = *randomID(24);
  // On loopback nothing translates addresses, so the server must see exactly the client's local
  // endpoint.
  auto mine = toStunAddress(c.s.local_endpoint());
  for (int i = 0; i < 3; ++i) {
    // The nonce stays the same for the whole connection, because a request with another USERNAME
    // would end it.
    auto req = buildTCPReflectionRequest("room1", nonce, key, false);
    c.send(req);
    auto resp = c.read();
    ASSERT_TRUE(resp) << i;
    EXPECT_EQ(resp->type(), stun::bindingSuccess);
    // The transaction ID ties the answer to its request.
    EXPECT_EQ(resp->transaction(), stun::message::parse(req)->transaction());
    EXPECT_TRUE(resp->checkIntegrity(key));
    EXPECT_EQ(resp->xorMappedAddress(), mine);
    // An ordinary answer carries no SOFTWARE attribute, so its presence can mark the answer to a
    // stop request.
    EXPECT_FALSE(resp->software());
    EXPECT_TRUE(reflectionActive());
  }
  c.send(buildTCPReflectionRequest("room1", nonce, key, true));
  auto last = c.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->software(), tcpReflectionStopSoftware);
  EXPECT_TRUE(last->checkIntegrity(key));
  EXPECT_FALSE(c.read());  // then the connection closes
  waitInactive();
  EXPECT_FALSE(reflectionActive());
  // The room can open a new one afterwards.
  reflectClient again(l->addr().port());
  again.send(buildTCPReflectionRequest("room1", *randomID(24), key, false));
  EXPECT_TRUE(again.read());
}

TEST_F(TCPReflectionFlow, OnePerRoomAndRoomRemovalEndsIt) {
  reflectClient first(l->addr().port());
  first.send(buildTCPReflectionRequest("room1", *randomID(24), key, false));
  // Waiting for this answer makes sure the first connection holds the room before the second one
  // asks.
  ASSERT_TRUE(first.read());

  reflectClient second(l->addr().port());
  second.send(buildTCPReflectionRequest("room1", *randomID(24), key, false));
  EXPECT_FALSE(second.read());  // closed without an answer

  auto start = std::chrono::steady_clock::now();
  host->removeRoom("room1");
  EXPECT_FALSE(first.read());
  // Far below the 45 s idle timeout, so it is the room's removal that ended the connection. The
  // flag cannot be read here, since roomCopy would throw.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(TCPReflectionFlow, RefusedRequestsGetNoAnswer) {
  std::string nonce = *randomID(24);
  // Signs a free-form USERNAME with a given key, so that the name's shape can be tested with a
  // valid signature. The fingerprint goes last, as STUN requires.
  auto withUser = [&](std::string user, std::string k) {
    stun::builder b(stun::bindingRequest);
    b.username(user).integrity(k).fingerprint();
    return b.take();
  };
  host->rooms["live1"].token = token;
  host->rooms["live1"].direct = false;
  struct tc {
    const char* name;
    std::vector<uint8_t> req;
  } cases[] = {
      {"wrong key", buildTCPReflectionRequest("room1", nonce, deriveTCPReflectionKey("other", "room1"), false)},
      {"unknown room", buildTCPReflectionRequest("nope", nonce, deriveTCPReflectionKey(token, "nope"), false)},
      {"room not direct", buildTCPReflectionRequest("live1", nonce, deriveTCPReflectionKey(token, "live1"), false)},
      {"short nonce", buildTCPReflectionRequest("room1", "abc", key, false)},
      {"extra part", withUser("tarnoreflect:room1:x:" + nonce, key)},
      {"empty room", withUser("tarnoreflect::" + nonce, key)},
      {"long room id", buildTCPReflectionRequest(std::string(129, 'r'), nonce,
                                                 deriveTCPReflectionKey(token, std::string(129, 'r')), false)},
  };
  // The room with the 129-character ID does exist and the key matches, which leaves the limit of
  // 128 as the reason for refusal.
  host->rooms[std::string(129, 'r')].token = token;
  for (auto& c : cases) {
    reflectClient cl(l->addr().port());
    cl.send(c.req);
    EXPECT_FALSE(cl.read()) << c.name;
  }
  // None of the refused requests may leave the room marked as in use.
  EXPECT_FALSE(reflectionActive());

  // A later request that breaks the rules ends the connection without an answer.
  reflectClient cl(l->addr().port());
  cl.send(buildTCPReflectionRequest("room1", nonce, key, false));
  ASSERT_TRUE(cl.read());
  cl.send(buildTCPReflectionRequest("room1", *randomID(24), key, false));  // another USERNAME
  EXPECT_FALSE(cl.read());
  waitInactive();
  EXPECT_FALSE(reflectionActive());
}

TEST(TCPReflection, RefusedUntilTheServerIsKnownAndOnListenersWithoutValidator) {
  auto host = std::make_shared<fakeHost>();
  std::string token = *randomID(32);
  host->rooms["room1"].token = token;
  auto key = deriveTCPReflectionKey(token, "room1");
  auto ref = std::make_shared<tcpReflectionServerRef>();
  // The host is never put into ref, so the first pass meets a validator without a server although
  // room and key are valid. The second pass hands over an empty function, a listener without
  // reflection.
  for (bool withValidator : {true, false}) {
    auto inner = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
    ASSERT_TRUE(inner);
    auto l = newTCPProbeListenerWithReflection(*inner, "", withValidator ? tcpReflectionServerValidator(ref)
                                                                         : tcpProbeReflectionValidator{});
    reflectClient c(l->addr().port());
    c.send(buildTCPReflectionRequest("room1", *randomID(24), key, false));
    EXPECT_FALSE(c.read());
    l->close();
  }
}

}  // namespace
}  // namespace tarno
