#include "net/client.h"

#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>

#include "net/dial.h"
#include "net/http_internal.h"

namespace tarno::net {

namespace {

using clock = std::chrono::steady_clock;

// Pooled connections per origin, and how long one may sit idle before it is dropped.
constexpr size_t maxIdlePerOrigin = 4;
constexpr auto maxIdleTime = std::chrono::seconds(90);
constexpr size_t maxResponseHeader = 64 * 1024;

bool idempotent(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// The URL as it may appear in an error: no user information and no query, which
// can carry credentials.
std::string safeURL(const url& u) {
  return u.scheme + "://" + u.hostPort() + (u.rawPath.empty() ? "" : u.rawPath);
}

}  // namespace

struct httpClient::impl {
  clientOptions opts;
  std::mutex mu;
  struct idleConn {
    std::unique_ptr<socketStream> s;
    clock::time_point since;
  };
  std::map<std::string, std::vector<idleConn>> pool;

  std::unique_ptr<socketStream> take(const std::string& key) {
    std::vector<std::unique_ptr<socketStream>> dead;
    std::unique_ptr<socketStream> out;
    {
      std::lock_guard g(mu);
      auto it = pool.find(key);
      if (it == pool.end()) return nullptr;
      auto& v = it->second;
      while (!v.empty() && !out) {
        auto c = std::move(v.back());
        v.pop_back();
        // A connection the server closed (or that holds stray bytes) is useless.
        if (clock::now() - c.since > maxIdleTime || c.s->peerGoneOrTalking()) dead.push_back(std::move(c.s));
        else out = std::move(c.s);
      }
      if (v.empty()) pool.erase(it);
    }
    for (auto& d : dead) d->close();
    return out;
  }
  void put(const std::string& key, std::unique_ptr<socketStream> s) {
    std::lock_guard g(mu);
    auto& v = pool[key];
    if (v.size() >= maxIdlePerOrigin) {
      s->close();
      return;
    }
    v.push_back({std::move(s), clock::now()});
  }

  static asio::awaitable<result<clientResponse>> send(std::shared_ptr<impl> self, context ctx, clientRequest req,
                                                      duration timeout);
};

httpClient::httpClient(clientOptions opts) : impl_(std::make_shared<impl>()) { impl_->opts = std::move(opts); }

httpClient::~httpClient() { closeIdle(); }

void httpClient::closeIdle() {
  std::map<std::string, std::vector<impl::idleConn>> all;
  {
    std::lock_guard g(impl_->mu);
    all.swap(impl_->pool);
  }
  for (auto& [k, v] : all) {
    for (auto& c : v) c.s->close();
  }
}

asio::awaitable<result<clientResponse>> httpClient::send(context ctx, clientRequest req) {
  return impl::send(impl_, std::move(ctx), std::move(req), impl_->opts.timeout);
}

asio::awaitable<result<clientResponse>> httpClient::send(context ctx, clientRequest req, duration timeout) {
  return impl::send(impl_, std::move(ctx), std::move(req), timeout);
}

asio::awaitable<result<clientResponse>> httpClient::impl::send(std::shared_ptr<impl> self, context ctx,
                                                               clientRequest req, duration timeout) {
  const auto& o = self->opts;
  auto u = parseURL(req.url);
  if (!u) co_return wrapf(req.method + " " + req.url + ": %w", u.error());
  std::string where = req.method + " " + safeURL(*u) + ": %w";
  if (u->scheme != "http" && u->scheme != "https") co_return wrapf(where, error("unsupported protocol scheme \"" + u->scheme + "\""));
  if (u->host.empty()) co_return wrapf(where, error("no host in request URL"));
  auto rctx = ctx.withTimeout(timeout);
  auto ex = co_await asio::this_coro::executor;

  // The request, serialised once.
  std::string target = u->rawPath.empty() ? "/" : u->rawPath;
  if (u->hasQuery) target += "?" + u->rawQuery;
  std::string host = u->hostPort();
  if (!u->port.empty() && u->portOrDefault() == (u->scheme == "https" ? 443 : 80)) {
    url bare = *u;
    bare.port.clear();
    host = bare.hostPort();
  }
  std::string head = req.method + " " + target + " HTTP/1.1\r\n";
  appendField(head, "Host", req.header.has("Host") ? req.header.get("Host") : host);
  for (auto& [k, v] : req.header.items()) {
    if (equalFold(k, "Host") || equalFold(k, "Content-Length") || equalFold(k, "Connection") ||
        equalFold(k, "Transfer-Encoding"))
      continue;
    appendField(head, k, v);
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    appendField(head, "Content-Length", std::to_string(req.body.size()));
  if (!o.keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  head += req.body;

  std::string key = u->scheme + "://" + u->host + ":" + std::to_string(u->portOrDefault());
  dialSettings ds;
  ds.caFile = o.caFile;
  ds.localAddr = o.localAddr;
  ds.proxyFromEnvironment = o.proxyFromEnvironment;

  for (int attempt = 0;; ++attempt) {
    auto stream = o.keepAlive ? self->take(key) : nullptr;
    bool reused = stream != nullptr;
    if (!stream) {
      auto d = co_await dialURL(rctx, *u, ds);
      if (!d) co_return wrapf(where, d.error());
      stream = std::move(*d);
    }
    responseHead resp;
    responseParser p(maxResponseHeader, o.maxBodyBytes);
    p.start(&resp, req.method == "HEAD");
    readBuffer buf;
    result<> r;
    bool wrote = false;
    {
      closeOnDone guard(rctx, stream.get(), ex);
      r = co_await stream->writeAll({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
      if (r) {
        wrote = true;
        r = co_await readResponse(*stream, buf, p);
      }
    }
    if (!r) {
      stream->close();
      if (auto e = rctx.err()) co_return wrapf(where, *e);
      // A pooled connection the server dropped in the meantime: try once more on a
      // fresh one when the request cannot have taken effect (or may be repeated).
      if (reused && attempt == 0 && resp.status == 0 && (!wrote || idempotent(req.method))) continue;
      co_return wrapf(where, r.error());
    }
    if (o.keepAlive && p.keepAlive() && buf.rpos == buf.wpos && resp.status != 101) self->put(key, std::move(stream));
    else stream->close();
    clientResponse out;
    out.status = resp.status;
    out.header = std::move(resp.header);
    out.body = std::move(resp.body);
    co_return out;
  }
}

}  // namespace tarno::net
