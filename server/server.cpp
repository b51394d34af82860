// The server object: its lifetime (close), the origin rule, the security headers and
// the small request helpers every handler uses. Construction and routes: routes.cpp.

#include "server/server.h"

#include <boost/asio/ip/udp.hpp>

#include "common/retry.h"
#include "common/runtime.h"
#include "net/json_reply.h"
#include "server/server_internal.h"
#include "server/stun.h"

namespace tarno {

context afterFunc(const context& parent, std::chrono::steady_clock::duration d, std::function<void()> fn) {
  context c = parent.child();
  spawn(c, [](context c, std::chrono::steady_clock::duration d, std::function<void()> fn) -> asio::awaitable<void> {
    if (co_await waitRetry(c, d)) fn();
  }(c, d, std::move(fn)));
  return c;
}

std::string bearerToken(const net::request& r) {
  std::string h = r.header.get("Authorization");
  if (h.starts_with("Bearer ")) return h.substr(7);
  return h;
}

std::string remoteHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

void setSecurityHeaders(net::responseWriter& w, std::string_view path) {
  auto& h = w.header();
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set("Permissions-Policy", "camera=(), geolocation=(), microphone=(self), display-capture=(self)");
  h.set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; media-src 'self' blob:; "
        "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
  if (path.starts_with("/api/") || path == "/healthz") h.set("Cache-Control", "no-store");
}

std::chrono::milliseconds janitorInterval(std::chrono::milliseconds pendingTTL) {
  using namespace std::chrono;
  milliseconds tick = pendingTTL >= seconds(15) ? milliseconds(seconds(15)) : pendingTTL / 2;
  return std::max(tick, milliseconds(10));
}

bool server::allowedOrigin(const net::request& r) const {
  if (!r.header.has("Origin")) return true;
  std::string origin = r.header.get("Origin");
  auto u = net::parseURL(origin);
  if (!u || u->hasUserinfo || (u->scheme != "http" && u->scheme != "https")) return false;
  if (!u->rawPath.empty() || !u->rawQuery.empty() || !u->fragment.empty()) return false;
  if (!cfg.publicOrigin.empty()) return origin == cfg.publicOrigin;
  return net::equalFold(u->hostPort(), r.host.empty() ? r.header.get("Host") : r.host);
}

server::~server() { ctx.cancel(); }

void server::close() {
  std::call_once(closeOnce_, [this] {
    std::vector<std::shared_ptr<room>> all;
    std::vector<std::shared_ptr<relayTunnel>> tunnels;
    {
      std::lock_guard g(mu);
      closed = true;
      for (auto& [id, rm] : rooms) all.push_back(rm);
      for (auto& [id, t] : relay.relayTunnels) tunnels.push_back(t);
    }
    done.fire();
    ctx.cancel();
    for (auto& t : tunnels) t->close();
    for (auto& rm : all) removeRoom(rm);
    closeMedia(*this);
    if (stunConn) closeSTUNSocket(stunConn);
  });
}

}  // namespace tarno
