// The TCP check route and the reflection service on the server's real ICE-TCP port.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/json.h"
#include "common/random.h"
#include "common/scope_exit.h"
#include "rtc/stun/stun.h"
#include "rtc/transport/mux.h"
#include "server/server.h"
#include "server/test_support.h"
#include "tcp/tcp_probe.h"
#include "tcp/tcp_reflection.h"

using namespace tarno;
using namespace tarno::testing;
using namespace std::chrono_literals;
namespace stun = tarno::rtc::stun;

namespace {

// A reflection client on a blocking socket.
struct reflectClient {
  // Declared before s, which is constructed from it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit reflectClient(int port) {
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  }
  void send(const std::vector<uint8_t>& payload) {
    // Each frame starts with its length as two big-endian bytes: a payload of 300 bytes is
    // preceded by 1 and 44.
    std::vector<uint8_t> f{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    // A write error is ignored because the server may already have closed the connection; the test
    // learns of that from the next read.
    boost::system::error_code ec;
    asio::write(s, asio::buffer(f), ec);
  }
  // Blocks without a time limit. The result is empty when the connection ends early or the frame
  // does not parse, so a test that expects no answer relies on the server closing the connection.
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

// Starts a loopback server and creates one direct room through its HTTP handler; the tests use
// that room's id and publish token.
struct ServerTCPCheck : ::testing::Test {
  std::shared_ptr<server> srv;
  net::handlerFunc h;
  std::string id, token;

  void SetUp() override {
    config cfg;
    cfg.tcpOnly = true;
    cfg.mediaLoopback = true;
    cfg.publicIP = "127.0.0.1";
    auto s = newServer(cfg);
    ASSERT_TRUE(s) << s.error().text();
    srv = *s;
    h = srv->handler();
    auto res = call(h, "POST", "/api/rooms", R"({"mode":"direct"})", {{"Content-Type", "application/json"}});
    ASSERT_EQ(res.status, 201) << res.body;
    // Fields that createRoomReply does not declare are ignored, so additions to the reply do not
    // break the fixture.
    auto reply = json::decode<createRoomReply>(res.body, json::options{.allowUnknown = true});
    ASSERT_TRUE(reply);
    id = reply->ID;
    token = reply->PublishToken;
  }
  void TearDown() override {
    // srv is still null when newServer failed, because the assertion leaves SetUp early and
    // TearDown runs all the same.
    if (srv) srv->close();
  }
  net::recordedResponse check(const std::string& body) {
    return call(h, "POST", "/api/direct/" + id + "/tcp-check", body,
                {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
  }
  bool reflectionActive() {
    // The server's lock guards the lookup against handlers on other threads. The lookup throws
    // once the room is gone, so call this only while the room exists.
    std::lock_guard g(srv->mu);
    auto rm = srv->rooms.at(id);
    return rm->tcpReflectionActive;
  }
};

TEST_F(ServerTCPCheck, RouteNamesTheMediaPortAndRefusesPrivateSources) {
  auto res = check(R"({"kind":"relay"})");
  EXPECT_EQ(res.status, 200);
  // The body is compared as exact text, so the field order and the final newline matter too.
  EXPECT_EQ(res.body, R"({"stage":{"state":"checking"},"ip":"127.0.0.1","port":)" + std::to_string(srv->cfg.tcpPort) +
                          R"(,"reflection":true})" "\n");
  res = check(R"({"kind":"source","ip":"127.0.0.1","port":4000,"token":")" + *randomID(24) + R"("})");
  EXPECT_EQ(res.status, 400) << "loopback is not a public address";
  res = call(h, "POST", "/api/direct/" + id + "/tcp-check", R"({"kind":"relay"})",
             {{"Content-Type", "application/json"}, {"Authorization", "Bearer wrong"}});
  EXPECT_EQ(res.status, 403);
}

TEST_F(ServerTCPCheck, SourceCheckProbesTheServersOwnMediaPort) {
  // With loopback allowed, the check probes back to the ICE-TCP port, whose front door
  // answers any well-formed probe.
  net::handlerFunc loopbackCheck = [host = srv->tcpHost](net::responseWriter& w,
                                                         net::request& r) -> asio::awaitable<void> {
    // Only the address rule is replaced, by one that accepts every address; the probe itself is a
    // real connection made by checkTCPProbe.
    co_await tcpCheckUsing(*host, w, r, tcpAddressRule([](std::string_view) { return true; }), tcpProber(checkTCPProbe));
  };
  auto req = net::newRequest("POST", "/api/direct/" + id + "/tcp-check",
                             R"({"kind":"source","ip":"127.0.0.1","port":)" + std::to_string(srv->cfg.tcpPort) +
                                 R"(,"token":")" + *randomID(24) + R"("})");
  // The handler is invoked directly, without the router, so the path parameter has to be filled in
  // by hand.
  req.pathParams = {{"id", id}};
  req.header.set("Content-Type", "application/json");
  req.header.set("Authorization", "Bearer " + token);
  auto res = runBlocking(net::invoke(loopbackCheck, std::move(req)));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"stage":{"state":"reachable"}})" "\n");
}

TEST_F(ServerTCPCheck, ReflectionOnTheMediaPortEndsWithTheRoom) {
  // The key is derived from the publish token and the room id, so the client can compute it
  // without asking the server.
  auto key = deriveTCPReflectionKey(token, id);
  auto nonce = *randomID(24);
  {
    reflectClient c(srv->cfg.tcpPort);
    auto req = buildTCPReflectionRequest(id, nonce, key, false);
    c.send(req);
    auto resp = c.read();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->type(), stun::bindingSuccess);
    EXPECT_TRUE(resp->checkIntegrity(key));
    // Nothing translates addresses on loopback, so the address the server saw must equal the
    // client's own local endpoint.
    EXPECT_EQ(resp->xorMappedAddress(), toStunAddress(c.s.local_endpoint()));
    EXPECT_TRUE(reflectionActive());

    // The first client is still connected here, so the refusal comes from the room's running
    // reflection.
    reflectClient second(srv->cfg.tcpPort);
    second.send(buildTCPReflectionRequest(id, *randomID(24), key, false));
    EXPECT_FALSE(second.read()) << "one reflection per room";

    // The last argument turns the request into a stop; its reply is recognised by the software
    // attribute.
    c.send(buildTCPReflectionRequest(id, nonce, key, true));
    auto last = c.read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->software(), tcpReflectionStopSoftware);
  }
  // The flag may clear a little after the stop reply arrives, hence the polling. The next client
  // would be refused while it is still set.
  ASSERT_TRUE(eventually([&] { return !reflectionActive(); }));

  reflectClient open(srv->cfg.tcpPort);
  open.send(buildTCPReflectionRequest(id, nonce, key, false));
  // The reply has to be consumed here; otherwise the read after the deletion would return it
  // instead of seeing the connection close.
  ASSERT_TRUE(open.read());
  auto del = call(h, "DELETE", "/api/rooms/" + id, "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_FALSE(open.read()) << "deleting the room closes its reflection";
}

}  // namespace

namespace {

// One client connection on its own blocking socket; reads give up after `wait`.
struct heldConn {
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit heldConn(int port) {
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  }
  // Unlike reflectClient, this throws when the write fails, because these connections are expected
  // to stay open.
  void send(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    asio::write(s, asio::buffer(f));
  }
  // The first frame the server writes within `wait`, or nullopt.
  std::optional<stun::message> read(std::chrono::milliseconds wait) {
    // The handlers below hold references to these locals, so no read may still be pending when
    // this function returns.
    std::vector<uint8_t> hdr(2), body;
    std::optional<stun::message> out;
    asio::async_read(s, asio::buffer(hdr), [&](boost::system::error_code ec, size_t) {
      if (ec) return;
      body.resize((size_t(hdr[0]) << 8) | hdr[1]);
      asio::async_read(s, asio::buffer(body), [&](boost::system::error_code ec2, size_t) {
        if (ec2) return;
        if (auto m = stun::message::parse(body)) out = *m;
        io.stop();
      });
    });
    // An earlier read leaves the context stopped, and run_for would then return at once without
    // waiting.
    io.restart();
    io.run_for(wait);
    if (!out) {
      // After a timeout the read is still pending. Cancelling it and polling runs its handler now,
      // while hdr, body and out still exist.
      s.cancel();
      io.restart();
      io.poll();
    }
    return out;
  }
};

// The ICE-TCP port of a one-room server holds the room's share of connections and
// no more; the next connection waits in the backlog until one of them closes.
TEST(ServerICETCPCap, HoldsTheRoomsShareAndFreesASlotOnClose) {
  config cfg;
  cfg.tcpOnly = true;
  cfg.mediaLoopback = true;
  cfg.publicIP = "127.0.0.1";
  // With a single room, the port's cap equals iceTCPConnectionsPerRoom, which the loop below fills
  // exactly.
  cfg.maxRooms = 1;
  auto s = newServer(cfg);
  ASSERT_TRUE(s) << s.error().text();
  auto srv = *s;
  // Also closes the server when an assertion leaves the test early.
  scopeExit closeServer([&] { srv->close(); });
  const int port = srv->cfg.tcpPort;
  const auto probe = [] {
    return buildTCPProbeRequest(*randomID(24), stun::newTransactionID());
  };

  // Each held connection opens with a Binding Request for a ufrag nobody claims yet,
  // which the multiplexer keeps for an agent to appear.
  std::vector<std::unique_ptr<heldConn>> held;
  for (int i = 0; i < iceTCPConnectionsPerRoom; ++i) {
    held.push_back(std::make_unique<heldConn>(port));
    // The usernames differ, held0:peer, held1:peer and so on, so each connection asks for a ufrag
    // of its own.
    held.back()->send(stun::builder(stun::bindingRequest).username("held" + std::to_string(i) + ":peer").take());
  }
  // The test must not go on until all of them are counted, or the extra connection could take a
  // slot meant for a held one.
  ASSERT_TRUE(eventually([&] { return srv->tcpMux->connections() == size_t(iceTCPConnectionsPerRoom); }))
      << srv->tcpMux->connections() << " connections reached the multiplexer, " << srv->tcpProbe->pendingCount()
      << " still at the front door";

  // Connecting succeeds even over the cap, because the system completes the handshake for
  // connections in the backlog. Only the missing answer shows that the server has not taken it.
  heldConn next(port);
  next.send(probe());
  EXPECT_FALSE(next.read(300ms)) << "a connection over the cap was served";
  EXPECT_EQ(srv->tcpMux->connections(), size_t(iceTCPConnectionsPerRoom));

  held.front()->s.close();
  // The probe is not sent again: the bytes sent earlier waited in the socket, and the server reads
  // them once it accepts the connection.
  auto answer = next.read(5s);
  ASSERT_TRUE(answer) << "the slot of a closed connection was not given to the waiting one";
  EXPECT_EQ(answer->type(), stun::bindingSuccess);
  // The count settles one below the cap because the closed connection has left and the answered
  // probe does not count as a multiplexer connection.
  EXPECT_TRUE(eventually([&] { return srv->tcpMux->connections() == size_t(iceTCPConnectionsPerRoom - 1); }));
}

}  // namespace
