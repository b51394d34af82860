#include "net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/runtime.h"
#include "common/sync.h"
#include "net/server.h"
#include "net/websocket_dial.h"

namespace tarno::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

asio::awaitable<void> sleepFor(duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A server whose handler upgrades every request and runs `session` on the socket.
struct wsServer {
  std::unique_ptr<httpServer> srv;
  wsServer(wsAcceptOptions opts, std::function<asio::awaitable<void>(std::shared_ptr<websocket>)> session) {
    auto h = [opts, session](responseWriter& w, request& r) -> asio::awaitable<void> {
      auto ws = co_await acceptWebSocket(w, r, opts);
      if (!ws) co_return;
      co_await session(*ws);
    };
    auto s = httpServer::listen("127.0.0.1:0", h);
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(srv->port()) + "/ws?x=1"; }
};

asio::awaitable<void> echo(std::shared_ptr<websocket> ws) {
  for (;;) {
    auto m = co_await ws->read();
    if (!m) co_return;
    if (!co_await ws->write(m->data, m->binary)) co_return;
  }
}

TEST(WebSocket, EchoSubprotocolAndOriginRefusal) {
  wsAcceptOptions o;
  o.subprotocols = {"tarno-relay-v1", "other"};
  o.readLimit = 1 << 20;
  // An odd buffer size splits payloads at every phase of the masking key.
  o.readBufferSize = 1001;
  o.checkOrigin = [](const request& r) { return r.header.get("Origin") != "http://evil.example"; };
  wsServer s(o, echo);

  runBlocking([&]() -> asio::awaitable<void> {
    wsDialOptions d;
    d.subprotocols = {"other", "tarno-relay-v1"};
    d.readLimit = 1 << 20;
    auto ws = co_await dialWebSocket(context(), s.url(), d);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().text());
    if (!ws) co_return;
    // The server's preference wins among the protocols the client offers.
    EXPECT_EQ((*ws)->subprotocol(), "tarno-relay-v1");
    std::string big(70000, 'x');  // 64-bit length form, no two neighbouring bytes alike
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 + (i >> 8));
    for (auto [data, binary] : {std::pair<std::string, bool>{"hello", false}, {std::string("\0\1\2", 3), true},
                                {std::string(300, 'y'), false}, {big, true}, {big.substr(3, 4093), true},
                                {"", false}}) {
      EXPECT_TRUE(co_await (*ws)->write(data, binary));
      auto m = co_await (*ws)->read();
      EXPECT_TRUE(m.has_value()) << m.error().text();
      if (!m) co_return;
      EXPECT_EQ(m->data, data);
      EXPECT_EQ(m->binary, binary);
    }
    co_await (*ws)->close(1000, "bye");

    // No common subprotocol: the upgrade still succeeds, without one.
    wsDialOptions none;
    none.subprotocols = {"nope"};
    auto ws2 = co_await dialWebSocket(context(), s.url(), none);
    EXPECT_TRUE(ws2.has_value());
    if (ws2) {
      EXPECT_EQ((*ws2)->subprotocol(), "");
    }

    // A refused origin gets 403 and no connection; the caller can read the status.
    wsDialOptions evil;
    evil.header.set("Origin", "http://evil.example");
    int status = -1;
    evil.handshakeStatus = &status;
    auto ws3 = co_await dialWebSocket(context(), s.url(), evil);
    EXPECT_FALSE(ws3.has_value());
    if (!ws3) {
      EXPECT_EQ(ws3.error().text(), "websocket: bad handshake (status 403)");
    }
    EXPECT_EQ(status, 403);
  }());
}

// A dialer can pick its source address (a load generator spreads its connections over
// loopback addresses so that a per-address limit does not count them as one client).
TEST(WebSocket, DialFromAFixedLocalAddress) {
  auto h = [](responseWriter& w, request& r) -> asio::awaitable<void> {
    auto ws = co_await acceptWebSocket(w, r);
    if (ws) co_await (*ws)->write(r.remoteAddr);
  };
  auto srv = httpServer::listen("127.0.0.1:0", h);
  ASSERT_TRUE(srv.has_value());
  runBlocking([&]() -> asio::awaitable<void> {
    std::string url = "ws://127.0.0.1:" + std::to_string((*srv)->port()) + "/";
    for (std::string from : {"127.0.0.7", "127.3.2.1"}) {
      auto ws = co_await dialWebSocketFrom(context(), url, from + ":0", wsDialOptions());
      EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().text());
      if (!ws) co_return;
      auto m = co_await (*ws)->read();
      EXPECT_TRUE(m.has_value());
      if (m) {
        EXPECT_TRUE(m->data.starts_with(from + ":")) << m->data;
      }
    }
    // An address this host does not have fails the dial rather than falling back to any.
    EXPECT_FALSE((co_await dialWebSocketFrom(context(), url, "192.0.2.1:0", wsDialOptions())).has_value());
  }());
}

TEST(WebSocket, ReadLimitClosesWith1009) {
  event serverDone;
  std::string serverErr;
  bool serverTooLarge = false;
  wsAcceptOptions o;
  o.readLimit = 1000;
  wsServer s(o, [&](std::shared_ptr<websocket> ws) -> asio::awaitable<void> {
    auto ok = co_await ws->read();  // exactly at the limit
    EXPECT_TRUE(ok.has_value());
    if (ok) {
      EXPECT_EQ(ok->data.size(), 1000u);
    }
    auto m = co_await ws->read();
    EXPECT_FALSE(m.has_value());
    if (!m) {
      serverTooLarge = m.error().is(errc::too_large);
      serverErr = m.error().text();
    }
    serverDone.fire();
  });
  runBlocking([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(context(), s.url());
    EXPECT_TRUE(ws.has_value());
    if (!ws) co_return;
    EXPECT_TRUE(co_await (*ws)->write(std::string(1000, 'a')));
    EXPECT_TRUE(co_await (*ws)->write(std::string(1001, 'a')));
    auto m = co_await (*ws)->read();
    EXPECT_FALSE(m.has_value());
    if (!m) {
      EXPECT_TRUE(m.error().is(errc::closed)) << m.error().text();
    }
    EXPECT_EQ((*ws)->closeCode(), 1009);
    co_await serverDone.wait();
  }());
  EXPECT_TRUE(serverTooLarge) << serverErr;
}

TEST(WebSocket, ReadDeadlineMovedByPongsExpiresWithoutThem) {
  // The server pings every 50 ms and keeps a 200 ms read deadline that each pong moves.
  struct outcome {
    duration alive{};
    bool timeout = false;
  };
  auto runServer = [](std::shared_ptr<outcome> out) {
    return [out](std::shared_ptr<websocket> ws) -> asio::awaitable<void> {
      auto start = std::chrono::steady_clock::now();
      std::weak_ptr<websocket> weak = ws;
      ws->onPong([weak] {
        if (auto w = weak.lock()) w->setReadDeadline(std::chrono::steady_clock::now() + 200ms);
      });
      ws->setReadDeadline(std::chrono::steady_clock::now() + 200ms);
      auto pinger = [](std::shared_ptr<websocket> ws) -> asio::awaitable<void> {
        for (int i = 0; i < 12; ++i) {
          if (!co_await ws->ping("p")) co_return;
          co_await sleepFor(50ms);
        }
      };
      context pctx;
      spawn(pctx, pinger(ws));
      auto m = co_await ws->read();
      pctx.cancel();
      out->alive = std::chrono::steady_clock::now() - start;
      out->timeout = !m && m.error().is(errc::timeout);
    };
  };

  // A client that reads answers the pings: the connection outlives many deadlines;
  // once the pings stop (after ~600 ms) the deadline passes.
  auto answered = std::make_shared<outcome>();
  {
    wsServer s({}, runServer(answered));
    runBlocking([&]() -> asio::awaitable<void> {
      auto ws = co_await dialWebSocket(context(), s.url());
      EXPECT_TRUE(ws.has_value());
      if (!ws) co_return;
      auto m = co_await (*ws)->read();  // ends when the server gives up
      EXPECT_FALSE(m.has_value());
    }());
  }
  EXPECT_TRUE(answered->timeout);
  EXPECT_GE(answered->alive, 600ms);

  // A client that never reads never answers: the first deadline ends the read.
  auto silent = std::make_shared<outcome>();
  {
    wsServer s({}, runServer(silent));
    runBlocking([&]() -> asio::awaitable<void> {
      auto ws = co_await dialWebSocket(context(), s.url());
      EXPECT_TRUE(ws.has_value());
      co_await sleepFor(800ms);
    }());
  }
  EXPECT_TRUE(silent->timeout);
  EXPECT_LT(silent->alive, 600ms);
}

TEST(WebSocket, ConcurrentWritersFromOtherTasksStayFramed) {
  constexpr int perWriter = 300;
  event done;
  wsServer s({}, [&](std::shared_ptr<websocket> ws) -> asio::awaitable<void> {
    // Two tasks on their own strands write at once, with pings in between.
    auto writer = [](std::shared_ptr<websocket> ws, char tag) -> asio::awaitable<void> {
      for (int i = 0; i < perWriter; ++i) {
        if (!co_await ws->write(std::string(1 + (i * 37) % 5000, tag))) co_return;
        if (i % 50 == 0) co_await ws->ping();
      }
    };
    context c;
    spawn(c, writer(ws, 'a'));
    spawn(c, writer(ws, 'b'));
    co_await done.wait();
  });
  runBlocking([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(context(), s.url());
    EXPECT_TRUE(ws.has_value());
    if (!ws) co_return;
    int counts[2] = {0, 0};
    for (int n = 0; n < 2 * perWriter; ++n) {
      auto m = co_await (*ws)->read();
      EXPECT_TRUE(m.has_value());
      if (!m) break;
      EXPECT_FALSE(m->data.empty());
      if (m->data.empty()) break;
      char tag = m->data[0];
      EXPECT_EQ(m->data, std::string(m->data.size(), tag));
      int& c = counts[tag == 'a' ? 0 : 1];
      EXPECT_EQ(m->data.size(), size_t(1 + (c * 37) % 5000));  // each writer's order is kept
      ++c;
    }
    EXPECT_EQ(counts[0], perWriter);
    EXPECT_EQ(counts[1], perWriter);
    done.fire();
  }());
}

TEST(WebSocket, ServerCloseEndsTakenOverConnections) {
  event accepted;
  wsServer s({}, [&](std::shared_ptr<websocket> ws) -> asio::awaitable<void> {
    accepted.fire();
    co_await echo(ws);
  });
  runBlocking([&]() -> asio::awaitable<void> {
    auto ws = co_await dialWebSocket(context(), s.url());
    EXPECT_TRUE(ws.has_value());
    if (!ws) co_return;
    co_await accepted.wait();
    s.srv->close();
    auto m = co_await (*ws)->read();
    EXPECT_FALSE(m.has_value());
  }());
}

TEST(WebSocket, DialFailures) {
  runBlocking([&]() -> asio::awaitable<void> {
    // Nothing listening.
    auto a = co_await dialWebSocket(context(), "ws://127.0.0.1:1/x");
    EXPECT_FALSE(a.has_value());
    // A plain HTTP server that does not upgrade.
    auto plain = httpServer::listen("127.0.0.1:0", [](responseWriter& w, request&) -> asio::awaitable<void> {
      w.write("no");
      co_return;
    });
    auto b = co_await dialWebSocket(context(), "ws://127.0.0.1:" + std::to_string((*plain)->port()) + "/");
    EXPECT_FALSE(b.has_value());
    if (!b) {
      EXPECT_EQ(b.error().text(), "websocket: bad handshake (status 200)");
    }
    // A server that never answers the handshake.
    auto silent = httpServer::listen("127.0.0.1:0", [](responseWriter&, request& r) -> asio::awaitable<void> {
      co_await r.ctx.done();
    });
    wsDialOptions o;
    o.handshakeTimeout = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    auto c = co_await dialWebSocket(context(), "ws://127.0.0.1:" + std::to_string((*silent)->port()) + "/", o);
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_TRUE(c.error().is(errc::deadline_exceeded)) << c.error().text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }());
}

// A client written byte by byte, to send what a well-behaved client library never would.
struct rawWebSocket {
  asio::io_context io;
  asio::ip::tcp::socket s{io};
  explicit rawWebSocket(uint16_t port) {
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string hs =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(s, asio::buffer(hs));
    asio::streambuf b;
    size_t n = asio::read_until(s, b, "\r\n\r\n");
    EXPECT_EQ(b.size(), n) << "frames before any were sent";
  }
  void send(uint8_t first, std::string_view payload) {
    std::string f{char(first), char(0x80 | payload.size())};  // short frames only
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f.push_back(char(payload[i] ^ key[i & 3]));
    asio::write(s, asio::buffer(f));
  }
  static std::string closePayload(int code, std::string_view reason = {}) {
    return std::string{char(code >> 8), char(code & 0xFF)} + std::string(reason);
  }
  // The server's frames up to and including its close frame: "text:..." entries and
  // then "close:<code>".
  std::vector<std::string> readUntilClose() {
    std::vector<std::string> out;
    boost::system::error_code ec;
    for (;;) {
      uint8_t h[2];
      asio::read(s, asio::buffer(h), ec);
      if (ec) break;
      size_t len = h[1] & 0x7F;
      EXPECT_LT(len, 126u);
      std::string p(len, '\0');
      asio::read(s, asio::buffer(p), ec);
      if (ec) break;
      uint8_t op = h[0] & 0x0F;
      if (op == 8) {
        int code = p.size() >= 2 ? (uint8_t(p[0]) << 8 | uint8_t(p[1])) : 1005;
        out.push_back("close:" + std::to_string(code));
        break;
      }
      if (op == 1) out.push_back("text:" + p);
    }
    return out;
  }
};

// Close codes no endpoint may send, and text that is not UTF-8, fail the connection
// with the code that names the fault; valid ones are answered in kind.
TEST(WebSocket, CloseCodesAndTextValidity) {
  wsServer srv({}, echo);
  struct tc {
    std::string name;
    std::vector<std::pair<uint8_t, std::string>> frames;
    std::vector<std::string> want;
  };
  auto closeWith = [](int code, std::string_view reason = {}) {
    return std::pair<uint8_t, std::string>{0x88, rawWebSocket::closePayload(code, reason)};
  };
  std::vector<tc> cases = {
      {"normal close", {closeWith(1000, "bye")}, {"close:1000"}},
      {"private-use code", {closeWith(4999)}, {"close:4999"}},
      {"code below the range", {closeWith(999)}, {"close:1002"}},
      {"reserved 1004", {closeWith(1004)}, {"close:1002"}},
      {"no-status code sent", {closeWith(1005)}, {"close:1002"}},
      {"abnormal code sent", {closeWith(1006)}, {"close:1002"}},
      {"TLS failure code sent", {closeWith(1015)}, {"close:1002"}},
      {"unassigned 2999", {closeWith(2999)}, {"close:1002"}},
      {"code above the range", {closeWith(5000)}, {"close:1002"}},
      {"reason not UTF-8", {closeWith(1000, "\xff")}, {"close:1007"}},
      {"overlong text", {{0x81, "\xc0\x80"}}, {"close:1007"}},
      {"surrogate in text", {{0x81, "\xed\xa0\x80"}}, {"close:1007"}},
      {"text split inside a character",
       {{0x01, "\xe5"}, {0x80, "\xad\x97"}, closeWith(1000)},
       {"text:\xe5\xad\x97", "close:1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawWebSocket ws(srv.srv->port());
    for (const auto& [first, payload] : c.frames) ws.send(first, payload);
    EXPECT_EQ(ws.readUntilClose(), c.want);
  }
}

}  // namespace
}  // namespace tarno::net
