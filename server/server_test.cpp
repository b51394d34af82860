/*
 * Drives the server through its handler, its construction and its helper functions, and pins down
 * the exact texts, headers and numbers that clients depend on. HTTP tests mostly pass a request
 * straight to the handler with `call`; the oversized-body test opens a real loopback listener
 * because it is about bytes still arriving on a socket. Tests that start a server close it again
 * before they return, while the construction tests expect an error and then check what is left
 * behind. Time is passed in as a value where limits or expiries are checked, so those results
 * don't depend on the clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "common/crypto.h"
#include "net/json_reply.h"
#include "net/server.h"
#include "rtc/stun/stun.h"
#include "server/server.h"
#include "server/stun.h"
#include "server/test_support.h"

using namespace tarno;
using namespace tarno::testing;
using namespace std::chrono_literals;

namespace {

// The config is taken by value, so anything construction writes into it, such as the bound TCP
// port, must be read from the returned server's `cfg` and not from the caller's copy.
std::shared_ptr<server> startServer(config cfg = {}) {
  auto s = newServer(std::move(cfg));
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return *s;
}

}  // namespace

TEST(ServerHTTP, WrapperHeadersAndCacheRule) {
  auto s = startServer();
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folder.
  auto web = fs::temp_directory_path() / ("tarno-web-" + std::to_string(::getpid()));
  fs::create_directories(web);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a request can read it.
  std::ofstream(web / "index.html") << "<!doctype html>";
  auto h = s->handler(web);

  struct tc {
    std::string method, path;
    int status;
    bool noStore;
  };
  // The first four rows are answered by the server's own routes and must not be cached, errors
  // included: an unknown path under /api stays a 404 with no-store, and a wrong method on a known
  // path is a 405. The last two fall through to the web root, where neither the page nor the 404
  // carries a Cache-Control value.
  for (const auto& c : std::vector<tc>{{"GET", "/healthz", 200, true},
                                       {"GET", "/api/rooms", 200, true},
                                       {"GET", "/api/nope", 404, true},
                                       {"POST", "/healthz", 405, true},
                                       {"GET", "/", 200, false},
                                       {"GET", "/missing.js", 404, false}}) {
    auto res = call(h, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.header.get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(res.header.get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header.get("Permissions-Policy"),
              "camera=(), geolocation=(), microphone=(self), display-capture=(self)");
    EXPECT_EQ(res.header.get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; media-src 'self' blob:; "
              "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    EXPECT_EQ(res.header.get("Cache-Control"), c.noStore ? "no-store" : "") << c.path;
  }
  auto health = call(h, "GET", "/healthz");
  // The comparison covers the whole body, so key order and the closing newline are part of what is
  // checked.
  EXPECT_EQ(health.body, "{\"application\":\"tarno\",\"status\":\"ok\"}\n");
  EXPECT_EQ(health.header.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(call(h, "GET", "/").body, "<!doctype html>");
  // `%2e%2e` decodes to "..", so this asks for a file outside the web root. Which refusal comes
  // back is left open; it just must not be a 200.
  EXPECT_NE(call(h, "GET", "/%2e%2e/etc/passwd").status, 200);
  fs::remove_all(web);
  s->close();
}

// With a configured public origin, the Origin header must equal it byte for byte and Host plays no
// part, which is why the row with Host "x" passes. Without one, the Origin must be a bare http or
// https origin whose host and port match the Host header. GET and HEAD pass with a foreign Origin
// because they don't change state.
TEST(ServerHTTP, OriginRule) {
  struct tc {
    std::string publicOrigin, method, origin, host;
    bool allowed;
  };
  const std::string po = "https://live.example.com";
  std::vector<tc> cases = {
      {po, "POST", "", "live.example.com", true},  // no Origin: non-browser client
      {po, "POST", "https://live.example.com", "x", true},
      {po, "POST", "https://LIVE.example.com", "live.example.com", false},  // exact comparison
      {po, "POST", "https://live.example.com/", "live.example.com", false},  // trailing "/" is a path
      {po, "POST", "https://evil.example", "live.example.com", false},
      {po, "GET", "https://evil.example", "live.example.com", true},
      {po, "HEAD", "https://evil.example", "live.example.com", true},
      {"", "POST", "http://Live.Example.com:8080", "live.example.com:8080", true},  // host case ignored
      {"", "POST", "http://live.example.com:8081", "live.example.com:8080", false},
      {"", "DELETE", "http://user@live.example.com", "live.example.com", false},
      {"", "POST", "ftp://live.example.com", "live.example.com", false},
      {"", "POST", "http://live.example.com?x", "live.example.com", false},
      {"", "POST", "http://live.example.com#f", "live.example.com", false},
      {"", "POST", "null", "live.example.com", false},
      {"", "OPTIONS", "http://[::1]:7089", "[::1]:7089", true},
  };
  for (const auto& c : cases) {
    config cfg;
    cfg.publicOrigin = c.publicOrigin;
    auto s = startServer(cfg);
    auto h = s->handler();
    std::vector<std::pair<std::string, std::string>> hdr = {{"Host", c.host}};
    // An empty column leaves the header out altogether, which is the non-browser case, rather than
    // sending it with an empty value.
    if (!c.origin.empty()) hdr.push_back({"Origin", c.origin});
    // No route takes this path, so a request that passes the origin rule ends in some other status
    // without creating anything. Hence the allowed rows check for "not 403" instead of a success
    // code.
    auto res = call(h, c.method, "/api/nothing-here", "", hdr);
    if (c.allowed) {
      EXPECT_NE(res.status, 403) << c.method << " " << c.origin;
    } else {
      EXPECT_EQ(res.status, 403) << c.method << " " << c.origin;
      EXPECT_EQ(res.body, "{\"error\":\"请求来源不匹配\"}\n");
    }
    s->close();
  }
}

TEST(ServerHTTP, ClientConfiguration) {
  {
    // The embedded configuration offers no ICE servers, yet the relay list still has one entry,
    // with an empty id.
    auto s = startServer(embeddedConfig());
    auto res = call(s->handler(), "GET", "/api/config");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"iceServers\":[],\"maxViewers\":10,\"relays\":[{\"id\":\"\",\"name\":\"云服务器\"}]}\n");
    s->close();
  }
  config cfg;
  // An IPv6 address is used so that the STUN URL built from it further down has to add brackets.
  cfg.publicIP = "2001:db8::7";
  // Port 0 keeps the server's own STUN URL out of the list, so the first entry holds just the
  // configured one.
  cfg.stunPort = 0;
  cfg.stunURLs = {"stun:stun.example.com:3478"};
  // The second URL is in mixed case on purpose: the TCP filter below must recognise both the
  // scheme and the transport parameter regardless of case.
  cfg.turnURLs = {"turn:turn.example.com:3478?transport=udp", "TURNS:turn.example.com:443?TRANSPORT=TCP"};
  cfg.turnUsername = "static";
  cfg.turnPassword = "pw";
  // Static credentials and a secret are both set here; the checks below show that the secret wins.
  cfg.turnSecret = "s3cret";
  auto now = wallClock::now();
  auto list = cfg.iceServers(now);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (iceServer{{"stun:stun.example.com:3478"}}));
  // Credentials last 43200 seconds, which is 12 hours. The username is the expiry in Unix seconds
  // plus ":tarno", and the password is the base64 HMAC-SHA1 of that username under the secret.
  // Passing `now` in lets the expected text be computed exactly.
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 43200;
  EXPECT_EQ(list[1].Username, std::to_string(expiry) + ":tarno");
  EXPECT_EQ(list[1].Credential, base64Encode(hmacSHA1("s3cret", list[1].Username)));
  EXPECT_EQ(list[1].URLs, cfg.turnURLs);

  cfg.stunPort = 3478;
  // The server's own URL comes after the configured ones, in the same entry.
  EXPECT_EQ(cfg.iceServers(now)[0].URLs.back(), "stun:[2001:db8::7]:3478");
  cfg.turnSecret.clear();
  EXPECT_EQ(cfg.iceServers(now)[1], (iceServer{cfg.turnURLs, "static", "pw"}));

  cfg.tcpOnly = true;  // no STUN, TCP TURN only, written as configured
  auto tcp = cfg.iceServers(now);
  // The STUN entry disappears as a whole, and the TURN entry loses its UDP URL.
  ASSERT_EQ(tcp.size(), 1u);
  EXPECT_EQ(tcp[0].URLs, std::vector<std::string>{"TURNS:turn.example.com:443?TRANSPORT=TCP"});

  // A TURN URL without a transport parameter doesn't count as TCP, and a STUN URL is dropped even
  // when it names TCP.
  EXPECT_EQ(tcpOnlyTURNURLs({"turn:a:3478", "turn:b?transport=tcp", "stun:c?transport=tcp"}),
            std::vector<std::string>{"turn:b?transport=tcp"});
  // An entry left without URLs is removed, while a surviving entry keeps its username and
  // credential.
  auto servers = tcpOnlyICEServers({iceServer{{"stun:x"}}, iceServer{{"turn:y?transport=tcp", "turn:z"}, "u", "c"}});
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0], (iceServer{{"turn:y?transport=tcp"}, "u", "c"}));
}

TEST(AdvertisedCandidates, RewritesPortsAndDropsUDP) {
  // With default settings a candidate passes through unchanged.
  config plain;
  const std::string udpHost = "candidate:1 1 udp 2130706431 203.0.113.5 50000 typ host";
  const std::string tcpHost = "candidate:2 1 tcp 1671430143 203.0.113.5 7000 typ host tcptype passive";
  EXPECT_EQ(plain.advertisedCandidate(udpHost), udpHost);

  config c;
  c.tcpOnly = true;
  c.publicTCPPort = 443;
  // An empty result means the candidate must not be advertised at all.
  EXPECT_EQ(c.advertisedCandidate(udpHost), "");
  // The sixth field, the port, changes from 7000 to the public 443; the other fields, priority
  // included, stay as they were.
  EXPECT_EQ(c.advertisedCandidate(tcpHost), "candidate:2 1 tcp 1671430143 203.0.113.5 443 typ host tcptype passive");
  // The public port applies to host candidates. This one is server-reflexive, so it keeps 7000,
  // and its upper-case "TCP" still counts as TCP and isn't dropped.
  EXPECT_EQ(c.advertisedCandidate("candidate:3 1 TCP 1 203.0.113.5 7000 typ srflx"), "candidate:3 1 TCP 1 203.0.113.5 7000 typ srflx");
  // Text with too few fields to be a candidate comes back as it is, even in TCP-only mode.
  EXPECT_EQ(c.advertisedCandidate("short one"), "short one");

  std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=" + udpHost + "\r\na=" + tcpHost + "\r\na=mid:0\r\n";
  // The dropped UDP candidate takes its whole line with it, line ending included, so no blank line
  // is left in the SDP. The port 9 in the media line is not touched.
  EXPECT_EQ(c.advertisedSDP(sdp),
            "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=candidate:2 1 tcp 1671430143 203.0.113.5 443 typ host tcptype "
            "passive\r\na=mid:0\r\n");
  EXPECT_EQ(plain.advertisedSDP(sdp), sdp);

  config udp;
  udp.publicUDPPort = 3478;
  // The public UDP port replaces 50000 in the UDP candidate and leaves the TCP one alone, as the
  // next check shows.
  EXPECT_EQ(udp.advertisedCandidate(udpHost), "candidate:1 1 udp 2130706431 203.0.113.5 3478 typ host");
  EXPECT_EQ(udp.advertisedCandidate(tcpHost), tcpHost);
}

TEST(STUNResponder, LimitsAndValidation) {
  auto from = *rtc::address::parse("198.51.100.4", 40000);
  rtc::stun::builder req(rtc::stun::bindingRequest);
  auto bytes = req.bytes();

  stunLimiter lim;
  // The ports differ from call to call but the address is the same, so all 64 requests count
  // against one limit. The second argument is the current second.
  for (int i = 1; i <= 64; i++) ASSERT_TRUE(lim.allow(from.withPort(uint16_t(40000 + i)), 100)) << i;
  EXPECT_FALSE(lim.allow(from, 100));  // the 65th of that address in the same second
  EXPECT_TRUE(lim.allow(*rtc::address::parse("198.51.100.5", 1), 100));
  EXPECT_TRUE(lim.allow(from, 101));  // a new second forgets the counts

  stunLimiter global;
  int allowed = 0;
  for (int i = 0; i < 1100; i++) {
    allowed += global.allow(*rtc::address::parse("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200), 1), 7);
  }
  EXPECT_EQ(allowed, 1024);

  auto answer = stunAnswer(bytes, from);
  ASSERT_TRUE(answer);
  auto msg = rtc::stun::message::parse(*answer);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type(), rtc::stun::bindingSuccess);
  // A client matches the reply to its request by the transaction id, so it must be echoed
  // unchanged.
  EXPECT_EQ(msg->transaction(), req.transaction());
  EXPECT_EQ(msg->xorMappedAddress(), from);
  EXPECT_TRUE(msg->has(rtc::stun::attr::fingerprint));

  std::vector<uint8_t> full(1024, 0);
  // The real request sits at the front, so the type and cookie are valid. A datagram that fills
  // the buffer can't be told from one that was cut off, so it gets no answer.
  std::copy(bytes.begin(), bytes.end(), full.begin());
  EXPECT_FALSE(stunAnswer(full, from));                                 // fills the buffer
  // A STUN header is 20 bytes long, so 19 is one short.
  EXPECT_FALSE(stunAnswer(std::span(bytes).first(19), from));          // too short
  EXPECT_FALSE(stunAnswer(rtc::stun::builder(rtc::stun::bindingIndication).bytes(), from));
  // Bytes 4 to 7 of a STUN header hold the magic cookie; one flipped bit is enough to have the
  // packet ignored.
  auto badCookie = bytes;
  badCookie[4] ^= 1;
  EXPECT_FALSE(stunAnswer(badCookie, from));
}

TEST(STUNResponder, AnswersOverUDPAndStopsOnClose) {
  // Find a free port for the responder.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
  int port = probe.local_endpoint().port();
  // Has to be released before the server starts, or the responder's bind would meet this socket on
  // the same port.
  probe.close();

  config cfg;
  cfg.stunPort = port;
  auto s = startServer(cfg);
  boost::asio::ip::udp::socket client(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
  rtc::stun::builder req(rtc::stun::bindingRequest);
  auto dst = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), uint16_t(port));
  client.send_to(boost::asio::buffer(req.bytes()), dst);
  std::vector<uint8_t> buf(1500);
  boost::asio::ip::udp::endpoint src;
  // Non-blocking receives let `eventually` poll with a time limit; a blocking one would hang the
  // test if no answer came.
  client.non_blocking(true);
  size_t n = 0;
  ASSERT_TRUE(eventually([&] {
    boost::system::error_code ec;
    n = client.receive_from(boost::asio::buffer(buf), src, 0, ec);
    return !ec;
  }));
  auto msg = rtc::stun::message::parse(std::span(buf.data(), n));
  ASSERT_TRUE(msg);
  // The port is compared alone because the client is bound to the wildcard address, so its local
  // endpoint doesn't show the address the server saw.
  EXPECT_EQ(msg->xorMappedAddress()->port, client.local_endpoint().port());
  s->close();
  s->close();  // a second close does nothing
}

TEST(ServerConstruction, DiagnosticsStoreFailure) {
  config cfg;
  // The diagnostics folder must be an absolute path, so this one makes the store fail, and
  // construction reports a fixed text without the path.
  cfg.diagnosticsDir = "relative";
  auto s = newServer(cfg);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "diagnostics store unavailable");
  // Half of 120 s is 60 s, so the 15 s ceiling applies. Below, 10 s gives its half, 5 s, and 4 ms
  // would give 2 ms but is raised to the 10 ms floor.
  EXPECT_EQ(janitorInterval(120s), 15s);
  EXPECT_EQ(janitorInterval(900s), 15s);
  EXPECT_EQ(janitorInterval(10s), 5s);
  EXPECT_EQ(janitorInterval(4ms), 10ms);
}

// A port already taken fails construction with what could not listen, and whatever
// was opened before it is closed again (its port can be bound once more).
TEST(ServerConstruction, ListenFailuresCloseWhatWasOpen) {
  using udp = asio::ip::udp;
  using tcp = asio::ip::tcp;
  // Never run: the sockets made from it use just synchronous calls.
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Plain sockets without address reuse: they conflict with any other socket on the port.
  auto bindUDP = [&](uint16_t port, const asio::ip::address& at) {
    // Failure is returned as null instead of thrown, so that `portsFree` can keep trying a port
    // that is still taken.
    auto sock = std::make_unique<udp::socket>(io);
    boost::system::error_code ec;
    sock->open(udp::v4(), ec);
    if (!ec) sock->bind(udp::endpoint(at, port), ec);
    return ec ? nullptr : std::move(sock);
  };
  auto listenTCP = [&](uint16_t port) {
    auto a = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code ec;
    a->open(tcp::v4(), ec);
    if (!ec) a->bind(tcp::endpoint(loopback, port), ec);
    if (!ec) a->listen(16, ec);
    return ec ? nullptr : std::move(a);
  };
  // The temporary socket is destroyed at the end of the expression, which frees the port again for
  // the server to bind.
  auto freeUDPPort = [&] { return bindUDP(0, loopback)->local_endpoint().port(); };
  auto freeTCPPort = [&] { return listenTCP(0)->local_endpoint().port(); };
  auto portsFree = [&](uint16_t udpPort, uint16_t tcpPort) {
    // Polls because a port may be released slightly after `newServer` returns. The trial sockets
    // are temporaries, so one round doesn't block the next; TCP port 0 skips the TCP check.
    return eventually([&] { return bindUDP(udpPort, loopback) && (tcpPort == 0 || listenTCP(tcpPort)); });
  };

  {
    SCOPED_TRACE("media UDP");
    // Must stay in scope until `newServer` has returned, since it is what keeps the port occupied.
    auto taken = bindUDP(0, loopback);
    config cfg;
    cfg.mediaLoopback = true;
    cfg.udpPort = taken->local_endpoint().port();
    auto s = newServer(cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("listen WebRTC UDP: ")) << s.error().text();
  }
  {
    SCOPED_TRACE("media TCP after UDP");
    auto taken = listenTCP(0);
    config cfg;
    cfg.mediaLoopback = true;
    cfg.udpPort = freeUDPPort();
    cfg.tcpPort = taken->local_endpoint().port();
    auto s = newServer(cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("listen WebRTC TCP: listen tcp4 127.0.0.1:" + std::to_string(cfg.tcpPort) +
                                             ": "))
        << s.error().text();
    EXPECT_TRUE(portsFree(cfg.udpPort, 0)) << "the UDP port opened first is closed again";
  }
  {
    SCOPED_TRACE("STUN after the media ports");
    // Bound to the wildcard address so that it conflicts with the responder whichever local
    // address that one binds.
    auto taken = bindUDP(0, asio::ip::address_v4::any());
    config cfg;
    cfg.mediaLoopback = true;
    // Both media ports have to be free so that construction gets as far as STUN and has two open
    // transports to close again.
    cfg.udpPort = freeUDPPort();
    cfg.tcpPort = freeTCPPort();
    cfg.stunPort = taken->local_endpoint().port();
    auto s = newServer(cfg);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("listen STUN: ")) << s.error().text();
    EXPECT_TRUE(portsFree(cfg.udpPort, cfg.tcpPort)) << "both media ports are closed again";
  }
}

// Bodies over the HTTP layer's 1 MiB reach the routes, which refuse them in their own
// words, as JSON, with the usual headers.
TEST(ServerHTTP, OversizedBodiesGetEachRoutesOwnRefusal) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("tarno-big-body-" + std::to_string(::getpid()));
  config cfg;
  cfg.diagnosticsDir = dir.string();
  auto s = startServer(cfg);
  auto l = net::httpServer::listen("127.0.0.1:0", s->handler());
  ASSERT_TRUE(l) << l.error().text();
  auto http = std::move(*l);
  struct tc {
    std::string method, path, contentType;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/rooms", "application/json", 400, "直播标题无效"},
      {"POST", "/api/whip/some-room", "application/sdp", 400, "SDP 请求过大或无效"},
      {"POST", "/api/diagnostics", "application/json", 413, "诊断数据过大"},
  };
  // One byte over 1 MiB, 1048577 bytes in all. Spaces are harmless filler: the refusal is expected
  // for the size.
  const std::string body((1 << 20) + 1, ' ');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket sock(io);
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), http->port()});
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c.contentType +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Send while reading, as a browser does: the server answers before the body is in
    // and stops reading it soon after.
    std::thread sender([fd = sock.native_handle(), &req] {
      for (size_t at = 0; at < req.size();) {
        // The server may close the connection while this is still sending. MSG_NOSIGNAL turns that
        // into an error return, where a SIGPIPE would end the whole test process.
        auto n = ::send(fd, req.data() + at, req.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    });
    boost::system::error_code ec;
    std::string resp;
    char buf[4096];
    // Reads until the connection ends, either by a normal end of stream or by a reset after the
    // server stopped reading. What arrived before that is kept and checked.
    for (;;) {
      size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      resp.append(buf, n);
      if (ec) break;
    }
    // The thread uses the raw descriptor and a reference to `req`, so it must finish before either
    // goes out of scope.
    sender.join();
    ASSERT_GE(resp.size(), 12u) << resp;
    // In "HTTP/1.1 400" the status code is the three characters from index 9, which is why at
    // least 12 characters are required above.
    EXPECT_EQ(std::atoi(resp.substr(9, 3).c_str()), c.status) << resp;
    auto split = resp.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << resp;
    // The two extra characters keep the last header's line ending, so a search text that ends in a
    // line break can match that header too.
    auto head = resp.substr(0, split + 2);
    auto err = json::decode<net::errorReply>(resp.substr(split + 4));
    ASSERT_TRUE(err) << resp;
    EXPECT_EQ(err->Error, c.error);
    for (const char* h : {"Content-Type: application/json; charset=utf-8\r\n", "X-Content-Type-Options: nosniff\r\n",
                          "X-Frame-Options: DENY\r\n", "Cache-Control: no-store\r\n", "Connection: close\r\n"}) {
      EXPECT_NE(head.find(h), std::string::npos) << h << " missing in\n" << head;
    }
  }
  http->close();
  s->close();
  fs::remove_all(dir);
}
