/*
 * Opens outbound connections, directly or through an HTTP proxy tunnel, and performs the WebSocket
 * client handshake on top of them. A dial parses the URL, picks a proxy from the environment,
 * resolves and connects, tunnels with CONNECT if needed, then adds TLS for https and wss. Both the
 * proxy exchange and the WebSocket handshake write a request as text and read the answer with
 * readResponse, which leaves bytes past the response in the readBuffer. While they wait, a
 * closeOnDone guard turns the end of the context into a closed stream, so the context's error is
 * tested before the stream's.
 */
#include "net/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "common/base64.h"
#include "common/random.h"
#include "common/sync.h"
#include "net/awaitable.h"
#include "net/http_internal.h"
#include "net/tcp.h"
#include "net/websocket.h"
#include "net/websocket_dial.h"
#include "net/websocket_internal.h"

namespace tarno::net {

using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds on what a proxy or a WebSocket server may send before the connection is ours.
constexpr size_t maxProxyHeader = 16 * 1024;
constexpr size_t maxHandshakeHeader = 64 * 1024;
// Bounds the body of a refused handshake. Going over it does not hide the refusal, because the
// status is already known by then.
constexpr size_t maxHandshakeErrorBody = 4096;
// The least free space asked for before each read; the WebSocket gets the same figure when the
// handshake is over.
constexpr size_t dialReadChunk = 4096;

// A variable that is set but empty counts as unset, so the second name is still tried.
std::string envFirst(const char* a, const char* b) {
  if (const char* v = std::getenv(a); v && *v) return v;
  if (const char* v = std::getenv(b); v && *v) return v;
  return {};
}

bool isLoopbackHost(const std::string& host) {
  if (equalFold(host, "localhost")) return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

// NO_PROXY entries: "*", host names (matching the name and its subdomains; a
// leading "." is allowed), IP addresses, CIDR ranges, each optionally with ":port".
bool bypassProxy(const url& target) {
  std::string list = envFirst("NO_PROXY", "no_proxy");
  if (list.empty()) return false;
  std::string host = asciiLower(target.host);
  std::string port = std::to_string(target.portOrDefault());
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // Saved now because ec is reused by the parses in the loop below.
  bool isIP = !ec;
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string entry = asciiLower(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
    while (!entry.empty() && entry.back() == ' ') entry.pop_back();
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A range can match only a target given as an address. A range of the other address family
    // fails to parse and so does not match.
    if (entry.find('/') != std::string::npos) {
      if (!isIP) continue;
      if (addr.is_v4()) {
        auto net = asio::ip::make_network_v4(entry, ec);
        if (!ec && net.hosts().find(addr.to_v4()) != net.hosts().end()) return true;
        if (!ec && (net.network() == addr.to_v4() || net.broadcast() == addr.to_v4())) return true;
      } else {
        auto net = asio::ip::make_network_v6(entry, ec);
        if (!ec && net.hosts().find(addr.to_v6()) != net.hosts().end()) return true;
      }
      continue;
    }
    std::string ehost = entry, eport;
    std::string h2, p2;
    if (splitHostPort(entry, h2, p2)) {
      ehost = h2;
      eport = p2;
    } else if (entry.front() == '[' && entry.back() == ']') {
      ehost = entry.substr(1, entry.size() - 2);
    }
    // The target's port includes the scheme default, so an entry ending in ":443" also matches an
    // https URL that names no port.
    if (!eport.empty() && eport != port) continue;
    // Addresses are compared by value and never reach the suffix rules below; otherwise an entry
    // "3.4" would match the host 1.2.3.4.
    if (isIP) {
      auto ea = asio::ip::make_address(ehost, ec);
      if (!ec && ea == addr) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and follows the leading-dot rule.
    if (ehost.starts_with("*.")) ehost.erase(0, 1);
    // Both forms match example.com and a.example.com. The dot put before a bare entry keeps
    // "example.com" from matching "myexample.com".
    if (ehost.starts_with('.')) {
      if (host.ends_with(ehost) || host == ehost.substr(1)) return true;
    } else if (host == ehost || host.ends_with("." + ehost)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// An empty optional means "go direct" and an error means the proxy setting is unusable; callers
// must keep the two apart.
result<std::optional<url>> proxyFromEnvironment(const url& target) {
  bool secure = target.scheme == "https" || target.scheme == "wss";
  std::string p = secure ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
  if (p.empty()) return std::optional<url>();
  // Tested before the proxy address is parsed, so a malformed setting does not fail targets that
  // would bypass the proxy anyway.
  if (isLoopbackHost(target.host) || bypassProxy(target)) return std::optional<url>();
  // Allows the short form "proxy.local:3128", which would otherwise be read as a URL whose scheme
  // is "proxy.local".
  if (p.find("://") == std::string::npos) p = "http://" + p;
  auto u = parseURL(p);
  if (!u || u->host.empty()) return fail("invalid proxy address \"" + p + "\"");
  if (u->scheme != "http") return fail("proxy scheme " + u->scheme + " is not supported");
  return std::optional<url>(*u);
}

// Returns at least n writable bytes, moving unread data to the front before growing. With size
// 4096, rpos 3000, wpos 4000 and n 4096, the 1000 unread bytes move to offset 0, the vector grows
// to 5096 and 4096 bytes are free. Either step invalidates an earlier view(), and the bytes
// written count only after commit().
std::span<uint8_t> readBuffer::prepare(size_t n) {
  if (data.size() - wpos < n) {
    if (rpos > 0) {
      std::memmove(data.data(), data.data() + rpos, wpos - rpos);
      wpos -= rpos;
      rpos = 0;
    }
    if (data.size() - wpos < n) data.resize(wpos + n);
  }
  return {data.data() + wpos, data.size() - wpos};
}

// Alternates between feeding buffered bytes to the parser and reading more. Buffered bytes go
// first, since an earlier read may already hold the whole response. All arguments but the flag are
// references and must outlive the await.
asio::awaitable<result<>> readResponse(byteStream& s, readBuffer& buf, responseParser& p, bool headerOnly) {
  for (;;) {
    if (p.done() || (headerOnly && p.headerDone())) co_return result<>{};
    if (buf.wpos > buf.rpos) {
      auto step = p.put(buf.view());
      // The parser may stop short of the end of the buffer; what it leaves belongs to whatever
      // follows the response.
      buf.consume(step.consumed);
      switch (step.state) {
        case parseState::done:
          co_return result<>{};
        case parseState::headerTooLarge:
          co_return fail("http: response header too large", errc::too_large);
        case parseState::bodyTooLarge:
          co_return fail("http: response body too large", errc::too_large);
        case parseState::bad:
        case parseState::notImplemented:  // requests only
          co_return fail("http: malformed response");
        case parseState::needMore:
          break;
      }
      // Must come before the next read, which would otherwise wait for a body the caller did not
      // ask for.
      if (headerOnly && p.headerDone()) co_return result<>{};
      // Progress with bytes left over means another parser pass. With no progress the parser needs
      // more input, so looping here without reading would spin.
      if (step.consumed > 0 && buf.wpos > buf.rpos) continue;
    }
    auto n = co_await s.readSome(buf.prepare(dialReadChunk));
    if (!n) {
      if (n.error().is(errc::eof)) {
        // The end of the stream can be the proper end of a body sent without a length, so the
        // parser decides whether it completes the response or cuts it short.
        auto step = p.putEOF();
        if (step.state == parseState::done) co_return result<>{};
        if (step.state == parseState::bodyTooLarge) co_return fail("http: response body too large", errc::too_large);
        co_return fail("unexpected EOF", errc::eof);
      }
      co_return std::unexpected(n.error());
    }
    buf.commit(*n);
  }
}

// The callback holds the shared target instead of the guard itself, so a close that was posted but
// has not run yet can outlive the guard.
closeOnDone::closeOnDone(const context& ctx, byteStream* s, const asio::any_io_executor& ex)
    : t_(std::make_shared<target>(target{s})) {
  reg_ = ctx.onDone([t = t_, ex] {
    // The pointer is tested inside the posted handler, on the stream's executor. The destructor
    // has to run there too, one handler at a time, since the pointer has no lock.
    asio::post(ex, [t] {
      if (t->s) t->s->close();
    });
  });
}

closeOnDone::~closeOnDone() {
  reg_.release();
  // Disarms a close already waiting in the executor's queue, which would otherwise touch a stream
  // that may be gone or in use by a new owner.
  t_->s = nullptr;
}

namespace {

// Resolves the host and leaves the choice among its endpoints to dialFirst. The strings are held
// by reference, so callers must await this within the expression that creates them.
asio::awaitable<result<tcp::socket>> connectAny(context ctx, asio::any_io_executor ex, const std::string& host,
                                                uint16_t port, const std::string& localAddr) {
  auto eps = co_await resolveHost(ctx, ex, host, port);
  if (!eps) co_return std::unexpected(eps.error());
  std::optional<tcp::endpoint> local;
  if (!localAddr.empty()) {
    auto l = parseEndpoint(localAddr);
    if (!l) co_return std::unexpected(l.error());
    local = *l;
  }
  co_return co_await dialFirst(ctx, ex, *eps, local);
}

// Asks an HTTP proxy for a tunnel to hostPort.
asio::awaitable<result<>> proxyConnect(context ctx, socketStream& s, const url& proxy, const std::string& hostPort) {
  std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (proxy.hasUserinfo) {
    // Credentials are unescaped before encoding: "us%40er:pw" in the URL is sent as the base64 of
    // "us@er:pw".
    appendField(req, "Proxy-Authorization", "Basic " + base64Encode(percentDecode(proxy.userinfo)));
  }
  req += "\r\n";
  auto ex = co_await asio::this_coro::executor;
  closeOnDone guard(ctx, &s, ex);
  if (auto w = co_await s.writeAll({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !w) {
    // When the context ended, the write failed because the guard closed the stream; the caller
    // should see that cause.
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    co_return wrapf("proxyconnect tcp: %w", w.error());
  }
  readBuffer buf;
  responseParser p(maxProxyHeader, 0);
  responseHead head;
  p.start(&head, true);  // the answer to CONNECT has no body
  auto r = co_await readResponse(s, buf, p);
  if (!r) {
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    co_return wrapf("proxyconnect tcp: %w", r.error());
  }
  if (head.status < 200 || head.status > 299)
    co_return fail("proxyconnect tcp: proxy answered " + std::to_string(head.status) + " " +
                   std::string(statusText(head.status)));
  // Bytes after the proxy's header would be lost with this local buffer, leaving the tunnel's user
  // with a gap in the stream.
  if (buf.wpos > buf.rpos) co_return fail("proxyconnect tcp: proxy sent data before the tunnel opened");
  co_return result<>{};
}

}  // namespace

// Each step returns its error at once, and the socket or stream held so far is closed by its
// destructor. target and st are references and must live until the await ends.
asio::awaitable<result<std::unique_ptr<socketStream>>> dialURL(context ctx, const url& target, const dialSettings& st) {
  auto ex = co_await asio::this_coro::executor;
  bool secure = target.scheme == "https" || target.scheme == "wss";
  if (!secure && target.scheme != "http" && target.scheme != "ws")
    co_return fail("unsupported protocol scheme \"" + target.scheme + "\"");
  if (target.host.empty()) co_return fail("no host in URL");
  uint16_t port = target.portOrDefault();
  // portOrDefault gives 0 for an unusable port as well as for a literal 0.
  if (port == 0) co_return fail("invalid port \"" + target.port + "\"");

  std::optional<url> proxy;
  // A fixed local address rules out the proxy, even if the settings ask for one.
  if (st.proxyFromEnvironment && st.localAddr.empty()) {
    auto p = proxyFromEnvironment(target);
    if (!p) co_return std::unexpected(p.error());
    proxy = *p;
  }
  // A socket cannot be default-constructed, so this starts as an error that one of the two
  // branches replaces.
  result<tcp::socket> sock = std::unexpected(error());
  if (proxy) sock = co_await connectAny(ctx, ex, proxy->host, proxy->portOrDefault(), "");
  else sock = co_await connectAny(ctx, ex, target.host, port, st.localAddr);
  if (!sock) co_return std::unexpected(sock.error());

  if (proxy) {
    auto plain = makeTCPStream(std::move(*sock));
    // The proxy gets the target's name unresolved. An IPv6 host needs its brackets back: "::1"
    // with port 443 becomes "[::1]:443".
    std::string hp = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    hp += ":" + std::to_string(port);
    if (auto r = co_await proxyConnect(ctx, *plain, *proxy, hp); !r) co_return std::unexpected(r.error());
    if (!secure) co_return plain;
    // Take the tunnel's socket back for TLS.
    sock = std::move(plain->lowest());
  }
  if (!secure) co_return makeTCPStream(std::move(*sock));
  auto tls = clientTLSContext(st.caFile);
  if (!tls) co_return std::unexpected(tls.error());
  // TLS is given the target's host even when the socket leads to a proxy.
  co_return co_await tlsConnect(ctx, std::move(*sock), *tls, target.host);
}

// ---- WebSocket dialling ----

namespace {
// Arguments are taken by value so that they live in the coroutine frame across every suspension.
asio::awaitable<result<std::shared_ptr<websocket>>> dialWebSocketImpl(context ctx, std::string rawURL, wsDialOptions opts,
                                                                     std::string localAddr) {
  auto u = parseURL(rawURL);
  if (!u) co_return std::unexpected(u.error());
  if (u->scheme == "http") u->scheme = "ws";
  if (u->scheme == "https") u->scheme = "wss";
  if (u->scheme != "ws" && u->scheme != "wss") co_return fail("websocket: bad scheme \"" + u->scheme + "\"");
  // One deadline covers connecting, the proxy, TLS and the upgrade exchange together.
  auto hctx = ctx.withTimeout(opts.handshakeTimeout);

  dialSettings ds;
  ds.caFile = opts.caFile;
  ds.localAddr = std::move(localAddr);
  ds.proxyFromEnvironment = opts.proxyFromEnvironment;
  auto s = co_await dialURL(hctx, *u, ds);
  if (!s) co_return std::unexpected(s.error());
  auto& stream = **s;

  uint8_t keyBytes[16];
  if (auto r = randomBytes(keyBytes); !r) co_return std::unexpected(r.error());
  std::string key = base64Encode(std::span<const uint8_t>(keyBytes, sizeof keyBytes));

  std::string target = u->rawPath.empty() ? "/" : u->rawPath;
  if (u->hasQuery) target += "?" + u->rawQuery;
  std::string host = u->hostPort();
  if (!u->port.empty() && u->portOrDefault() == (u->scheme == "wss" ? 443 : 80)) {
    url bare = *u;
    bare.port.clear();
    host = bare.hostPort();
  }
  std::string req = "GET " + target + " HTTP/1.1\r\n";
  appendField(req, "Host", opts.header.has("Host") ? opts.header.get("Host") : host);
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  appendField(req, "Sec-WebSocket-Key", key);
  req += "Sec-WebSocket-Version: 13\r\n";
  if (!opts.subprotocols.empty()) {
    std::string list;
    for (auto& p : opts.subprotocols) list += (list.empty() ? "" : ", ") + p;
    appendField(req, "Sec-WebSocket-Protocol", list);
  }
  // Fields the handshake writes itself are skipped so they are not sent twice; Host was honoured
  // above. A caller's Sec-WebSocket-Extensions is dropped because a reply that names an extension
  // is refused below.
  for (auto& [k, v] : opts.header.items()) {
    if (equalFold(k, "Host") || equalFold(k, "Upgrade") || equalFold(k, "Connection") ||
        equalFold(k, "Sec-WebSocket-Key") || equalFold(k, "Sec-WebSocket-Version") ||
        equalFold(k, "Sec-WebSocket-Extensions") || equalFold(k, "Sec-WebSocket-Protocol"))
      continue;
    appendField(req, k, v);
  }
  req += "\r\n";

  auto ex = co_await asio::this_coro::executor;
  readBuffer buf;
  responseHead head;
  {
    // The guard's scope ends before the stream is handed over, so the handshake deadline cannot
    // close an established WebSocket.
    closeOnDone guard(hctx, &stream, ex);
    auto w = co_await stream.writeAll({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (!w) {
      if (auto e = hctx.err()) co_return std::unexpected(*e);
      co_return std::unexpected(w.error());
    }
    responseParser p(maxHandshakeHeader, maxHandshakeErrorBody);
    p.start(&head, false);
    auto r = co_await readResponse(stream, buf, p);
    // Checked even after a successful read, since the guard may already have posted a close for
    // this stream.
    if (auto e = hctx.err()) co_return std::unexpected(*e);
    // Once a status has arrived, a failed read (such as an error page over the body limit) still
    // goes on to report that status.
    if (!r && head.status == 0) co_return std::unexpected(r.error());
  }
  // Stored before the test so that the caller also learns the status of a refusal; a dial that
  // fails earlier leaves it untouched.
  if (opts.handshakeStatus) *opts.handshakeStatus = head.status;
  if (head.status != 101) co_return fail("websocket: bad handshake (status " + std::to_string(head.status) + ")");
  bool up = false, conn = false;
  for (auto& v : head.header.values("Upgrade")) up = up || headerHasToken(v, "websocket");
  for (auto& v : head.header.values("Connection")) conn = conn || headerHasToken(v, "upgrade");
  // The accept value must be the one derived from the key sent above, which ties the answer to
  // this very request.
  if (!up || !conn || head.header.get("Sec-WebSocket-Accept") != webSocketAcceptKey(key))
    co_return fail("websocket: bad handshake");
  if (head.header.has("Sec-WebSocket-Extensions")) co_return fail("websocket: unexpected extension");
  std::string proto = head.header.get("Sec-WebSocket-Protocol");
  if (!proto.empty() && std::find(opts.subprotocols.begin(), opts.subprotocols.end(), proto) == opts.subprotocols.end())
    co_return fail("websocket: server chose an unoffered subprotocol");
  // The server may send frames right behind its 101 response; those already in buf are passed on,
  // or they would be lost.
  co_return makeWebSocket(std::move(*s), true, buf.view(), proto, opts.readLimit, dialReadChunk);
}
}  // namespace

// Not a coroutine itself: g++ 12 mishandles defaulted by-value arguments of
// coroutines, so the arguments are moved into one here.
asio::awaitable<result<std::shared_ptr<websocket>>> dialWebSocket(context ctx, std::string_view url, wsDialOptions opts) {
  // The URL is copied because the coroutine starts only when awaited, by which time the viewed
  // text may be gone.
  return dialWebSocketImpl(std::move(ctx), std::string(url), std::move(opts), "");
}
asio::awaitable<result<std::shared_ptr<websocket>>> dialWebSocket(context ctx, std::string_view url) {
  return dialWebSocketImpl(std::move(ctx), std::string(url), wsDialOptions(), "");
}
// A non-empty localAddr makes dialURL go direct, whatever opts says about the proxy.
asio::awaitable<result<std::shared_ptr<websocket>>> dialWebSocketFrom(context ctx, std::string_view url,
                                                                      std::string localAddr, wsDialOptions opts) {
  return dialWebSocketImpl(std::move(ctx), std::string(url), std::move(opts), std::move(localAddr));
}

}  // namespace tarno::net
