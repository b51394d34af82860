#include "net/proxy.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <mutex>

#include "net/dial.h"
#include "net/http_internal.h"

namespace tarno::net {

using namespace asio::experimental::awaitable_operators;

namespace {

using clock = std::chrono::steady_clock;

constexpr size_t maxIdleToTarget = 8;
constexpr auto maxTargetIdleTime = std::chrono::seconds(90);
constexpr size_t maxTargetResponseHeader = 64 * 1024;
// Copy buffer per direction of an upgraded connection.
constexpr size_t pumpBuffer = 8 * 1024;

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool as = a.ends_with('/'), bs = b.starts_with('/');
  if (as && bs) return std::string(a) + std::string(b.substr(1));
  if (!as && !bs) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::string clientIP(std::string_view remote) {
  std::string host, port;
  if (splitHostPort(remote, host, port)) return host;
  return std::string(remote);
}

// Copies src to dst until src ends; then ends dst's write side. A failure closes both.
asio::awaitable<void> pump(byteStream& src, byteStream& dst) {
  std::array<uint8_t, pumpBuffer> buf;
  for (;;) {
    auto n = co_await src.readSome(buf);
    if (!n) {
      if (n.error().is(errc::eof)) dst.shutdownWrite();
      else {
        src.close();
        dst.close();
      }
      co_return;
    }
    if (!co_await dst.writeAll({buf.data(), *n})) {
      src.close();
      dst.close();
      co_return;
    }
  }
}

}  // namespace

struct reverseProxy::impl {
  proxyOptions opts;
  result<url> target = std::unexpected(error());
  std::mutex mu;
  struct idleConn {
    std::unique_ptr<socketStream> s;
    clock::time_point since;
  };
  std::vector<idleConn> idle;

  std::unique_ptr<socketStream> take() {
    std::vector<std::unique_ptr<socketStream>> dead;
    std::unique_ptr<socketStream> out;
    {
      std::lock_guard g(mu);
      while (!idle.empty() && !out) {
        auto c = std::move(idle.back());
        idle.pop_back();
        if (clock::now() - c.since > maxTargetIdleTime || c.s->peerGoneOrTalking()) dead.push_back(std::move(c.s));
        else out = std::move(c.s);
      }
    }
    for (auto& d : dead) d->close();
    return out;
  }
  void put(std::unique_ptr<socketStream> s) {
    std::lock_guard g(mu);
    if (idle.size() >= maxIdleToTarget) {
      s->close();
      return;
    }
    idle.push_back({std::move(s), clock::now()});
  }

  void fail(responseWriter& w, request& r, const error& e) {
    if (w.hijacked()) return;
    if (opts.onError) {
      opts.onError(w, r, e);
      return;
    }
    w.writeHeader(502);
  }

  static asio::awaitable<void> serve(std::shared_ptr<impl> self, responseWriter& w, request& r);
};

reverseProxy::reverseProxy(proxyOptions opts) : impl_(std::make_shared<impl>()) {
  impl_->opts = std::move(opts);
  impl_->target = parseURL(impl_->opts.target);
}

reverseProxy::~reverseProxy() { close(); }

void reverseProxy::close() {
  std::vector<impl::idleConn> all;
  {
    std::lock_guard g(impl_->mu);
    all.swap(impl_->idle);
  }
  for (auto& c : all) c.s->close();
}

asio::awaitable<void> reverseProxy::serve(responseWriter& w, request& r) { return impl::serve(impl_, w, r); }

handlerFunc reverseProxy::handler() {
  auto p = impl_;
  return [p](responseWriter& w, request& r) { return impl::serve(p, w, r); };
}

asio::awaitable<void> reverseProxy::impl::serve(std::shared_ptr<impl> self, responseWriter& w, request& r) {
  const auto& o = self->opts;
  if (!self->target) {
    self->fail(w, r, error("proxy: invalid target \"" + o.target + "\""));
    co_return;
  }
  const url& t = *self->target;
  auto ex = co_await asio::this_coro::executor;

  // Outgoing request line.
  std::string path;
  if (o.rewritePath) {
    path = o.rewritePath(r);
  } else {
    std::string_view raw = rawPathOf(r);
    path = raw.empty() ? r.path : std::string(raw);
  }
  path = singleJoiningSlash(t.rawPath.empty() ? "/" : t.rawPath, path);
  std::string query = t.rawQuery;
  if (!r.rawQuery.empty()) query += (query.empty() ? "" : "&") + r.rawQuery;
  std::string head = r.method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";

  // Header: the client's Host, no hop-by-hop fields (but the upgrade itself), the
  // client's address appended to X-Forwarded-For.
  bool upgrading = false;
  std::string upgradeTo;
  for (auto& v : r.header.values("Connection")) upgrading = upgrading || headerHasToken(v, "upgrade");
  if (upgrading) upgradeTo = r.header.get("Upgrade");
  upgrading = upgrading && !upgradeTo.empty();
  appendField(head, "Host", !r.host.empty() ? r.host : t.hostPort());
  std::string prior;
  for (auto& [k, v] : r.header.items()) {
    if (equalFold(k, "Host") || equalFold(k, "Content-Length") || isHopByHop(k, r.header)) continue;
    if (equalFold(k, "X-Forwarded-For")) {
      prior += (prior.empty() ? "" : ", ") + v;
      continue;
    }
    appendField(head, k, v);
  }
  std::string ip = clientIP(r.remoteAddr);
  if (!ip.empty()) appendField(head, "X-Forwarded-For", prior.empty() ? ip : prior + ", " + ip);
  else if (!prior.empty()) appendField(head, "X-Forwarded-For", prior);
  if (upgrading) {
    head += "Connection: Upgrade\r\n";
    appendField(head, "Upgrade", upgradeTo);
  }
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH")
    appendField(head, "Content-Length", std::to_string(r.body.size()));
  head += "\r\n";
  head += r.body;

  // Connection: a pooled one, a custom transport, or a new TCP/TLS connection.
  auto hctx = r.ctx.withTimeout(o.responseHeaderTimeout);
  std::unique_ptr<byteStream> stream;
  socketStream* sock = nullptr;
  if (!o.dial && !upgrading) {
    if (auto s = self->take()) {
      sock = s.get();
      stream = std::move(s);
    }
  }
  if (!stream) {
    if (o.dial) {
      auto d = co_await o.dial(hctx);
      if (!d) {
        self->fail(w, r, d.error());
        co_return;
      }
      stream = std::move(*d);
      sock = dynamic_cast<socketStream*>(stream.get());
    } else {
      dialSettings direct;  // named: g++ 12 destroys temporaries in co_await operands twice
      auto d = co_await dialURL(hctx, t, direct);
      if (!d) {
        self->fail(w, r, d.error());
        co_return;
      }
      sock = d->get();
      stream = std::move(*d);
    }
  }

  responseHead resp;
  responseParser p(maxTargetResponseHeader, o.maxResponseBytes);
  p.start(&resp, r.method == "HEAD");
  readBuffer buf;
  result<> res;
  {
    closeOnDone guard(hctx, stream.get(), ex);
    res = co_await stream->writeAll({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    if (res) res = co_await readResponse(*stream, buf, p, true);
  }
  if (res && resp.status != 101) {
    closeOnDone guard(r.ctx, stream.get(), ex);
    res = co_await readResponse(*stream, buf, p);
  }
  if (!res) {
    stream->close();
    if (auto e = hctx.err(); e && !r.ctx.isDone()) self->fail(w, r, error("proxy: timeout awaiting response headers", errc::timeout));
    else if (auto e2 = r.ctx.err()) self->fail(w, r, *e2);
    else self->fail(w, r, res.error());
    co_return;
  }

  if (resp.status == 101) {
    if (!upgrading || !r.conn) {
      stream->close();
      self->fail(w, r, error("proxy: unexpected protocol switch"));
      co_return;
    }
    // Both ends become raw streams; the server's close ends both.
    struct ends {
      byteStream* a = nullptr;
      byteStream* b = nullptr;
    };
    auto both = std::make_shared<ends>();
    auto taken = r.conn->hijack([both, ex] {
      asio::post(ex, [both] {
        if (both->a) both->a->close();
        if (both->b) both->b->close();
      });
    });
    if (!taken) {
      stream->close();
      self->fail(w, r, taken.error());
      co_return;
    }
    auto client = std::move(taken->stream);
    both->a = client.get();
    both->b = stream.get();
    std::string out = "HTTP/1.1 101 Switching Protocols\r\n";
    for (auto& [k, v] : resp.header.items()) appendField(out, k, v);
    out += "\r\n";
    out.append(buf.view());
    bool ok = static_cast<bool>(co_await client->writeAll({reinterpret_cast<const uint8_t*>(out.data()), out.size()}));
    if (ok && !taken->leftover.empty())
      ok = static_cast<bool>(co_await stream->writeAll(
          {reinterpret_cast<const uint8_t*>(taken->leftover.data()), taken->leftover.size()}));
    if (ok) co_await (pump(*client, *stream) && pump(*stream, *client));
    both->a = both->b = nullptr;
    client->close();
    stream->close();
    co_return;
  }

  // An ordinary answer: copy it back without hop-by-hop fields.
  headers h;
  for (auto& [k, v] : resp.header.items()) {
    if (isHopByHop(k, resp.header) || equalFold(k, "Content-Length")) continue;
    h.add(k, v);
  }
  if (o.modifyResponse) o.modifyResponse(resp.status, h);
  for (auto& [k, v] : h.items()) w.header().add(k, v);
  if (r.method == "HEAD") {
    if (auto cl = resp.header.get("Content-Length"); !cl.empty()) w.header().set("Content-Length", cl);
  }
  w.writeHeader(resp.status);
  if (!resp.body.empty()) w.write(resp.body);

  if (sock && p.keepAlive() && buf.rpos == buf.wpos) {
    stream.release();
    self->put(std::unique_ptr<socketStream>(sock));
  } else {
    stream->close();
  }
}

}  // namespace tarno::net
