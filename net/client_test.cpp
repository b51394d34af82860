#include "net/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/runtime.h"
#include "net/proxy.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"

namespace tarno::net {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<httpServer> serve(handlerFunc h, serverOptions o = {}) {
  auto s = httpServer::listen("127.0.0.1:0", std::move(h), std::move(o));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return std::move(*s);
}

std::string base(const httpServer& s, std::string scheme = "http", std::string host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(s.port());
}

result<clientResponse> get(httpClient& c, std::string url, std::string method = "GET") {
  clientRequest r;
  r.method = method;
  r.url = std::move(url);
  return runBlocking(c.send(context(), r));
}

TEST(Client, NoRedirectsKeepAliveAndLocalPort) {
  std::set<std::string> peers;
  std::mutex mu;
  router rt;
  rt.handle("GET /moved", [](responseWriter& w, request&) -> asio::awaitable<void> {
    w.header().set("Location", "/elsewhere");
    w.writeHeader(302);
    co_return;
  });
  rt.handle("GET /who", [&](responseWriter& w, request& r) -> asio::awaitable<void> {
    {
      std::lock_guard g(mu);
      peers.insert(r.remoteAddr);
    }
    w.write(r.remoteAddr);
    co_return;
  });
  auto srv = serve(rt.handler());
  httpClient c;
  auto moved = get(c, base(*srv) + "/moved");
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header.get("Location"), "/elsewhere");

  for (int i = 0; i < 3; ++i) {
    auto r = get(c, base(*srv) + "/who");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(peers.size(), 1u) << "keep-alive connection was not reused";
  auto head = get(c, base(*srv) + "/who", "HEAD");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->body, "");

  // A fixed local address and port.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto freePort = probe.local_endpoint().port();
  probe.close();
  clientOptions o;
  o.localAddr = "127.0.0.1:" + std::to_string(freePort);
  httpClient fixed(o);
  auto r = get(fixed, base(*srv) + "/who");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "127.0.0.1:" + std::to_string(freePort));
}

TEST(Client, TimeoutAndBodyBound) {
  router rt;
  rt.handle("GET /slow", [](responseWriter& w, request& r) -> asio::awaitable<void> {
    co_await r.ctx.done();
    w.write("late");
  });
  rt.handle("GET /big", [](responseWriter& w, request&) -> asio::awaitable<void> {
    w.write(std::string(5000, 'x'));
    co_return;
  });
  auto srv = serve(rt.handler());
  clientOptions o;
  o.timeout = 200ms;
  o.maxBodyBytes = 4096;
  httpClient c(o);
  auto t0 = std::chrono::steady_clock::now();
  auto slow = get(c, base(*srv) + "/slow");
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().is(errc::deadline_exceeded)) << slow.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto big = get(c, base(*srv) + "/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().is(errc::too_large)) << big.error().text();
  // Nothing listening.
  auto refused = get(c, "http://127.0.0.1:1/");
  EXPECT_FALSE(refused.has_value());
}

// A throwaway CA and a server certificate for 127.0.0.1 made with the openssl tool.
struct testPKI {
  std::filesystem::path dir;
  testPKI() {
    dir = std::filesystem::temp_directory_path() / ("tarno-net-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string d = dir.string();
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca "
        "2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~testPKI() { std::filesystem::remove_all(dir); }
  std::string file(const char* n) const { return (dir / n).string(); }
};

TEST(Client, TLSVerifiedAgainstCAAndHost) {
  testPKI pki;
  serverOptions so;
  so.tls = tlsFiles{pki.file("srv.pem"), pki.file("srv.key")};
  auto srv = serve(
      [](responseWriter& w, request& r) -> asio::awaitable<void> {
        w.write(r.tls ? "secure" : "plain");
        co_return;
      },
      so);

  clientOptions trusting;
  trusting.caFile = pki.file("ca.pem");
  httpClient good(trusting);
  auto ok = get(good, base(*srv, "https") + "/");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->body, "secure");

  // Not signed by a CA the system trusts.
  httpClient plain;
  auto untrusted = get(plain, base(*srv, "https") + "/");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos) << untrusted.error().text();

  // Trusted CA, wrong name: the certificate is for 127.0.0.1 only.
  auto wrongName = get(good, base(*srv, "https", "localhost") + "/");
  ASSERT_FALSE(wrongName.has_value());
  EXPECT_NE(wrongName.error().text().find("certificate"), std::string::npos) << wrongName.error().text();

  // wss to the same server, verified the same way.
  auto wsSrv = serve(
      [](responseWriter& w, request& r) -> asio::awaitable<void> {
        auto ws = co_await acceptWebSocket(w, r);
        if (ws) co_await (*ws)->write("hi");
      },
      so);
  runBlocking([&]() -> asio::awaitable<void> {
    wsDialOptions d;
    d.caFile = pki.file("ca.pem");
    auto ws = co_await dialWebSocket(context(), "wss://127.0.0.1:" + std::to_string(wsSrv->port()) + "/", d);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().text());
    if (!ws) co_return;
    auto m = co_await (*ws)->read();
    EXPECT_TRUE(m.has_value() && m->data == "hi");
    auto refused = co_await dialWebSocket(context(), "wss://127.0.0.1:" + std::to_string(wsSrv->port()) + "/");
    EXPECT_FALSE(refused.has_value());
  }());
}

TEST(ReverseProxy, ForwardsJoinsPathsAndStripsHopByHop) {
  auto backend = serve([](responseWriter& w, request& r) -> asio::awaitable<void> {
    std::string seen = r.method + " " + r.target + "|host=" + r.host + "|xff=" + r.header.get("X-Forwarded-For") +
                       "|keep=" + r.header.get("Keep-Alive") + "|custom=" + r.header.get("X-Drop") +
                       "|kept=" + r.header.get("X-Keep") + "|body=" + r.body;
    w.header().set("Keep-Alive", "timeout=9");
    w.header().set("X-Answer", "a");
    w.writeHeader(201);
    w.write(seen);
    co_return;
  });
  proxyOptions po;
  po.target = base(*backend) + "/base/";
  po.modifyResponse = [](int status, headers& h) { h.set("X-Status-Seen", std::to_string(status)); };
  reverseProxy proxy(po);

  // In process, so that the client's own Connection header reaches the proxy as written.
  for (int i = 0; i < 2; ++i) {  // the second request rides the pooled connection to the target
    auto req = newRequest("POST", "/api/rooms?x=1&y=%20", "payload");
    req.host = "public.example";
    req.header.set("Host", "public.example");
    req.header.set("X-Forwarded-For", "203.0.113.7");
    req.header.set("Connection", "keep-alive, X-Drop");
    req.header.set("Keep-Alive", "timeout=5");
    req.header.set("X-Drop", "d");
    req.header.set("X-Keep", "k");
    auto r = runBlocking(invoke(proxy.handler(), std::move(req)));
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body,
              "POST /base/api/rooms?x=1&y=%20|host=public.example|xff=203.0.113.7, 127.0.0.1|keep=|custom=|kept=k|"
              "body=payload");
    EXPECT_EQ(r.header.get("X-Answer"), "a");
    EXPECT_EQ(r.header.get("Keep-Alive"), "");  // hop-by-hop on the way back too
    EXPECT_EQ(r.header.get("X-Status-Seen"), "201");
  }
}

TEST(ReverseProxy, UpgradePassThrough) {
  auto backend = serve([](responseWriter& w, request& r) -> asio::awaitable<void> {
    wsAcceptOptions o;
    o.subprotocols = {"tarno-relay-v1"};
    auto ws = co_await acceptWebSocket(w, r, o);
    if (!ws) co_return;
    for (;;) {
      auto m = co_await (*ws)->read();
      if (!m) co_return;
      if (!co_await (*ws)->write("echo:" + m->data, m->binary)) co_return;
    }
  });
  proxyOptions po;
  po.target = base(*backend);
  reverseProxy proxy(po);
  auto front = serve(proxy.handler());
  runBlocking([&]() -> asio::awaitable<void> {
    wsDialOptions d;
    d.subprotocols = {"tarno-relay-v1"};
    auto ws = co_await dialWebSocket(context(), "ws://127.0.0.1:" + std::to_string(front->port()) + "/relay/ws", d);
    EXPECT_TRUE(ws.has_value()) << (ws ? "" : ws.error().text());
    if (!ws) co_return;
    EXPECT_EQ((*ws)->subprotocol(), "tarno-relay-v1");
    for (std::string msg : {std::string("one"), std::string("two"), std::string(20000, 'z')}) {
      EXPECT_TRUE(co_await (*ws)->write(msg, true));
      auto m = co_await (*ws)->read();
      EXPECT_TRUE(m.has_value());
      if (!m) co_return;
      EXPECT_EQ(m->data, "echo:" + msg);
      EXPECT_TRUE(m->binary);
    }
    co_await (*ws)->close();
  }());
}

TEST(ReverseProxy, FailuresGoToOnError) {
  auto slow = serve([](responseWriter& w, request& r) -> asio::awaitable<void> {
    co_await r.ctx.done();
    w.write("late");
  });
  struct seen {
    std::mutex mu;
    std::vector<std::string> errors;
  };
  auto s = std::make_shared<seen>();
  auto make = [&](std::string target) {
    proxyOptions po;
    po.target = std::move(target);
    po.responseHeaderTimeout = 200ms;
    po.onError = [s](responseWriter& w, request&, const error& e) {
      {
        std::lock_guard g(s->mu);
        s->errors.push_back(e.text());
      }
      w.writeHeader(502);
      w.write("relay node offline");
    };
    return std::make_shared<reverseProxy>(po);
  };
  auto toSlow = make(base(*slow));
  auto toNothing = make("http://127.0.0.1:1");
  proxyOptions plain;
  plain.target = "http://127.0.0.1:1";
  reverseProxy defaultErr(plain);
  for (auto* h : {toSlow.get(), toNothing.get()}) {
    auto r = runBlocking(invoke(h->handler(), newRequest("GET", "/x")));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "relay node offline");
  }
  auto d = runBlocking(invoke(defaultErr.handler(), newRequest("GET", "/x")));
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(d.body, "");
  std::lock_guard g(s->mu);
  ASSERT_EQ(s->errors.size(), 2u);
  EXPECT_NE(s->errors[0].find("timeout"), std::string::npos) << s->errors[0];
}

}  // namespace
}  // namespace tarno::net
