#include "net/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <functional>
#include <future>
#include <thread>

#include "common/runtime.h"
#include "common/sync.h"
#include "net/http_internal.h"
#include "net/router.h"
#include "net/tcp.h"

namespace tarno::net {
namespace {

using tcp = asio::ip::tcp;

// A blocking client socket for tests.
struct rawClient {
  asio::io_context io;
  tcp::socket s{io};
  explicit rawClient(uint16_t port) { s.connect({asio::ip::make_address("127.0.0.1"), port}); }
  // From another loopback address: each one is a client address of its own.
  rawClient(uint16_t port, const char* from) {
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(std::string_view data) { asio::write(s, asio::buffer(data.data(), data.size())); }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string out;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
  // Reads until `count` complete responses of the given marker were seen.
  std::string readUntil(std::string_view marker, int count) {
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    auto seen = [&] {
      int c = 0;
      for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) ++c;
      return c;
    };
    while (seen() < count) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }
};

std::string lines(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

std::unique_ptr<httpServer> mustListen(handlerFunc h, serverOptions o = {}) {
  auto s = httpServer::listen("127.0.0.1:0", std::move(h), o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return std::move(*s);
}

handlerFunc echoRouter() {
  static router rt;
  static bool once = [] {
    rt.handle("GET /healthz", [](responseWriter& w, request&) -> asio::awaitable<void> {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      w.write("{\"status\":\"ok\"}\n");
      co_return;
    });
    rt.handle("POST /echo", [](responseWriter& w, request& r) -> asio::awaitable<void> {
      if (r.bodyTooLarge) {
        // The handler refuses in its own words, and sees the whole header.
        w.writeHeader(413);
        w.write("refused " + r.method + " " + r.path + " mark=" + r.header.get("X-Mark") + " body=" + r.body);
        co_return;
      }
      w.write(r.method + " " + r.path + " q=" + r.queryValue("q") + " body=" + r.body);
      co_return;
    });
    rt.handle("GET /stream", [](responseWriter& w, request&) -> asio::awaitable<void> {
      w.write("part1,");
      co_await w.flush();
      w.write("part2");
      co_return;
    });
    return true;
  }();
  (void)once;
  return rt.handler();
}

TEST(Server, KeepAliveHeadAndChunkedStreaming) {
  auto srv = mustListen(echoRouter());
  rawClient c(srv->port());
  c.send(
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo?q=a%20b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = c.readAll();

  // Six answers on one connection, in order; only the last one closes it.
  std::vector<std::string> heads;
  for (size_t at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1))
    heads.push_back(all.substr(at, all.find("\r\n", at) - at));
  EXPECT_EQ(heads, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK",
                                             "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}));
  EXPECT_NE(all.find("Content-Length: 16\r\n\r\n{\"status\":\"ok\"}\n"), std::string::npos);
  // The HEAD answer states the length but carries no body: the next answer follows the blank line.
  EXPECT_NE(all.find("Content-Length: 16\r\n\r\nHTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(all.find("POST /echo q=a b body=hello"), std::string::npos);
  EXPECT_NE(all.find("POST /echo q= body=abcde"), std::string::npos);
  EXPECT_NE(all.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(all.find("6\r\npart1,\r\n5\r\npart2\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_NE(all.find("Connection: close\r\n\r\n404 page not found\n"), std::string::npos);
  EXPECT_EQ(all.find("Connection: close"), all.rfind("Connection: close"));
}

TEST(Server, BoundedReadsAnswerAndClose) {
  serverOptions o;
  o.maxHeaderBytes = 1024;
  o.maxBodyBytes = 100;
  auto srv = mustListen(echoRouter(), o);
  struct tc {
    std::string name, req, status, body = {};
  };
  const tc cases[] = {
      {"huge header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Too large a body goes to the handler without its body; the connection then closes.
      {"declared body too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\nX-Mark: after-length\r\n\r\n" + std::string(101, 'b'),
       "HTTP/1.1 413 ", "refused POST /echo mark=after-length body="},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nX-Mark: chunked\r\nTransfer-Encoding: chunked\r\n\r\n80\r\n" +
           std::string(128, 'c') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 ", "refused POST /echo mark=chunked body="},
      {"more header lines than allowed", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + lines("a:\r\n", 100) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Framing that a proxy in front could read differently: the body must never
      // become a second request.
      {"unknown transfer coding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"stacked transfer codings",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"identity with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 501 Not Implemented"},
      {"coding split over two fields",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded field", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded with a tab", "GET /healthz HTTP/1.1\r\nX-A: 1\r\n\tHost: y\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"garbage", "BLAH\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no host", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawClient cl(srv->port());
    // A good request first: the error answer must not affect what came before it.
    cl.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" + c.req + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = cl.readAll();  // returns only because the server closed the connection
    auto first = all.find("HTTP/1.1 200 OK");
    auto err = all.find(c.status);
    ASSERT_NE(first, std::string::npos) << all;
    ASSERT_NE(err, std::string::npos) << all;
    EXPECT_LT(first, err);
    EXPECT_EQ(all.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << "served a request after the bad one";
    EXPECT_NE(all.find("Connection: close", err), std::string::npos);
    if (!c.body.empty()) {
      auto body = all.find("\r\n\r\n", err);
      ASSERT_NE(body, std::string::npos) << all;
      auto end = all.find("HTTP/1.1 ", body);
      EXPECT_EQ(all.substr(body + 4, end == std::string::npos ? std::string::npos : end - body - 4), c.body) << all;
    }
  }
}

// The header limit counts the whole block whatever its lines hold and wherever they
// fall in the server's reads: many empty-valued fields once slipped past it, by
// how the Host header's length shifted them.
TEST(Server, HeaderBlockLimitCountsEveryByte) {
  serverOptions o;
  o.maxHeaderBytes = 16 * 1024;
  o.maxHeaderLines = 1 << 20;  // the byte limit is the one under test
  auto srv = mustListen(echoRouter(), o);
  for (int hostLen : {1, 4, 13, 15}) {
    SCOPED_TRACE(hostLen);
    rawClient cl(srv->port());
    cl.send("GET /healthz HTTP/1.1\r\nHost: " + std::string(hostLen, 'h') + "\r\n" + lines("a:\r\n", 4200) + "\r\n");
    std::string all = cl.readAll();
    EXPECT_EQ(all.substr(0, all.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  // A block just inside the limit is served.
  std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  std::string pad = "X-Pad: " + std::string(o.maxHeaderBytes - head.size() - 2 - 9, 'p') + "\r\n\r\n";
  ASSERT_EQ(head.size() + pad.size(), o.maxHeaderBytes);
  rawClient cl(srv->port());
  cl.send(head + pad);
  std::string all = cl.readAll();
  EXPECT_EQ(all.substr(0, all.find("\r\n")), "HTTP/1.1 200 OK");
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// One address holding its maximum does not keep anybody else out; the overall cap
// counts connections taken over by a handler for as long as their new owner holds
// them; and every place is given back, so the tables return to empty.
TEST(Server, ConnectionCapsPerAddressAndOverall) {
  std::shared_ptr<void> takenGuard;  // holds a deleter, not a pointer
  std::unique_ptr<byteStream> takenStream;
  std::atomic<bool> took{false};
  router rt;
  rt.handle("GET /healthz", [](responseWriter& w, request&) -> asio::awaitable<void> {
    w.write("ok");
    co_return;
  });
  rt.handle("GET /take", [&](responseWriter&, request& r) -> asio::awaitable<void> {
    auto t = r.conn->hijack(nullptr);
    EXPECT_TRUE(t.has_value());
    if (t) takenStream = std::move(t->stream), takenGuard = std::move(t->guard), took = true;
    co_return;
  });
  serverOptions o;
  o.maxConnectionsPerAddress = 3;
  o.maxConnections = 5;
  o.capLoopbackPeers = true;
  auto srv = mustListen(rt.handler(), o);
  auto port = srv->port();
  auto open = [&] { return srv->connections().open; };

  std::vector<std::unique_ptr<rawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<rawClient>(port, "127.0.0.2"));
  ASSERT_TRUE(eventually([&] { return open() == 3; }));
  rawClient over(port, "127.0.0.2");
  EXPECT_EQ(statusLine(over.readAll()), "HTTP/1.1 503 Service Unavailable");
  {
    rawClient other(port, "127.0.0.1");
    other.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(other.readAll()), "HTTP/1.1 200 OK");
  }

  // A taken-over connection keeps its place after its handler returned.
  rawClient taker(port, "127.0.0.3");
  taker.send("GET /take HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return took.load(); }));
  held.push_back(std::make_unique<rawClient>(port, "127.0.0.4"));
  ASSERT_TRUE(eventually([&] { return open() == 5; }));
  rawClient full(port, "127.0.0.5");
  EXPECT_EQ(statusLine(full.readAll()), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(srv->connections().addresses, 3u);

  held.clear();
  ASSERT_TRUE(eventually([&] { return open() == 1; })) << open();
  takenStream->close();
  takenStream.reset();
  takenGuard.reset();
  EXPECT_TRUE(eventually([&] { return open() == 0 && srv->connections().addresses == 0; }));
}

// A client that leaves gives its connection back at once, whatever the deadline of
// the phase it left in: finished connections used to live on (with their buffers)
// until that deadline, up to the whole idle time after a kept-alive request.
TEST(Server, ConnectionsEndWhenTheirClientLeaves) {
  serverOptions o;
  o.idleTimeout = std::chrono::hours(1);
  o.readHeaderTimeout = std::chrono::hours(1);
  auto srv = mustListen(echoRouter(), o);
  auto open = [&] { return srv->connections().open; };
  {
    rawClient kept(srv->port());
    kept.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(kept.readUntil("{\"status\":\"ok\"}", 1).find("200 OK"), std::string::npos);
    rawClient silent(srv->port());
    rawClient partial(srv->port());
    partial.send("GET /healthz HTTP/1.1\r\nHo");
    ASSERT_TRUE(eventually([&] { return open() == 3; }));
  }
  EXPECT_TRUE(eventually([&] { return open() == 0 && srv->connections().addresses == 0; })) << open();
}

// The overall cap stays below the descriptor limit, and the limit can be raised to
// the hard one at start.
TEST(Server, OverallCapBelowDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto srv = mustListen(echoRouter());
  EXPECT_EQ(srv->connections().cap, 100u);
  size_t now = raiseDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now, size_t(before.rlim_max));
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

TEST(Server, RequestContextEndsWhenClientLeavesAndOnClose) {
  event started, ended;
  auto h = [&](responseWriter& w, request& r) -> asio::awaitable<void> {
    started.fire();
    co_await r.ctx.done();
    ended.fire();
    w.write("late");
  };
  auto srv = mustListen(h);
  {
    rawClient c(srv->port());
    c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    runBlocking(started.wait());
    EXPECT_FALSE(ended.fired());
  }  // the client hangs up while the handler waits
  runBlocking(ended.wait());
  EXPECT_TRUE(ended.fired());

  // Closing the server ends a waiting handler's context too, and answers it with "Connection: close".
  event started2, ended2;
  auto h2 = [&](responseWriter& w, request& r) -> asio::awaitable<void> {
    started2.fire();
    co_await r.ctx.done();
    ended2.fire();
    w.write("bye");
  };
  auto srv2 = mustListen(h2);
  rawClient busy(srv2->port());
  rawClient idle(srv2->port());
  busy.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  runBlocking(started2.wait());
  srv2->close();
  srv2->close();
  std::string out = busy.readAll();
  EXPECT_TRUE(ended2.fired());
  EXPECT_NE(out.find("Connection: close\r\n\r\nbye"), std::string::npos) << out;
  EXPECT_EQ(idle.readAll(), "");  // idle connections are closed without a word
}

TEST(Server, ServeStreamAcceptedElsewhere) {
  auto srv = mustListen(echoRouter());
  // Accept a connection ourselves and hand it to the server.
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  std::thread t([&] {
    tcp::socket s(newStrand());
    a.accept(s);
    srv->serveStream(tcpStream(std::move(s)));
  });
  rawClient c(port);
  t.join();
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = c.readAll();
  EXPECT_NE(got.find("{\"status\":\"ok\"}"), std::string::npos) << got;
}

TEST(SharedPort, ListenerAndFixedSourceDialShareOnePort) {
  auto ex = newStrand();
  auto lst = listenSharedTCP(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(lst.has_value()) << lst.error().text();
  auto shared = lst->local_endpoint();

  asio::io_context io;
  tcp::acceptor remote(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The socket types are not default-constructible, so the test coroutine reports plain values.
  struct dialOut {
    std::string err;
    tcp::endpoint local;
  };
  auto dialed = runBlocking(
      [&]() -> asio::awaitable<dialOut> {
        auto s = co_await dialTCPFrom(context(), ex, shared, remote.local_endpoint());
        if (!s) co_return dialOut{s.error().text(), {}};
        auto local = s->local_endpoint();
        s->close();
        co_return dialOut{"", local};
      }(),
      ex);
  ASSERT_EQ(dialed.err, "");
  EXPECT_EQ(dialed.local, shared);
  tcp::socket peer(io);
  remote.accept(peer);
  EXPECT_EQ(peer.remote_endpoint().port(), shared.port());

  // The listener still takes connections on the same port.
  rawClient in(shared.port());
  auto acceptedPort = runBlocking(
      [&]() -> asio::awaitable<uint16_t> {
        auto s = co_await lst->async_accept(asio::use_awaitable);
        co_return s.local_endpoint().port();
      }(),
      ex);
  EXPECT_EQ(acceptedPort, shared.port());
  lst->close();
}

TEST(SharedPort, ParseEndpoint) {
  EXPECT_EQ(formatEndpoint(*parseEndpoint("127.0.0.1:80")), "127.0.0.1:80");
  EXPECT_EQ(formatEndpoint(*parseEndpoint(":7089")), "0.0.0.0:7089");
  EXPECT_EQ(formatEndpoint(*parseEndpoint("[::1]:443")), "[::1]:443");
  EXPECT_FALSE(parseEndpoint("127.0.0.1").has_value());
  EXPECT_FALSE(parseEndpoint("host.example:80").has_value());
  EXPECT_FALSE(parseEndpoint("1.2.3.4:70000").has_value());
}

}  // namespace
}  // namespace tarno::net
