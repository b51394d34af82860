#include "server/server.h"

#include <boost/asio/ip/udp.hpp>

#include "common/retry.h"
#include "common/runtime.h"
#include "diagnostics/upload.h"
#include "net/json_reply.h"
#include "net/router.h"
#include "server/direct.h"
#include "server/server_internal.h"
#include "server/stun.h"
#include "server/whip.h"
#include "server/ws.h"
#include "tcp/tcp_reflection.h"

namespace tarno {

namespace {

struct healthReply {
  std::string Application = "tarno";
  std::string Status = "ok";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("application", &healthReply::Application), json::field("status", &healthReply::Status)};
  }
};

struct clientConfigReply {
  std::vector<iceServer> ICEServers;
  int MaxViewers = maxViewersPerRoom;
  std::vector<relayNode> Relays;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("iceServers", &clientConfigReply::ICEServers),
                      json::field("maxViewers", &clientConfigReply::MaxViewers),
                      json::field("relays", &clientConfigReply::Relays)};
  }
};

}  // namespace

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

result<std::shared_ptr<server>> newServer(config cfg) {
  if (cfg.maxRooms == 0) cfg.maxRooms = defaultMaxRooms;
  if (cfg.pendingTTL.count() == 0) cfg.pendingTTL = defaultPendingTTL;

  auto media = openMediaTransports(cfg);
  if (!media) return fail(media.error());

  std::shared_ptr<server> s(new server());
  s->cfg = cfg;
  installMedia(s, std::move(*media));
  s->permits = std::make_unique<permitPool>(cfg.maxRooms * permitsPerRoom);
  s->relay.relayNodes = cfg.relayNodes;

  if (!cfg.diagnosticsDir.empty()) {
    auto store = newDiagnosticStore(cfg.diagnosticsDir);
    if (!store) {
      s->close();
      return fail("diagnostics store unavailable");
    }
    s->diagnostics = std::move(*store);
  }

  if (!cfg.tcpOnly && cfg.stunPort > 0) {
    auto sock = openSTUNSocket(cfg.stunPort);
    if (!sock) {
      s->close();
      return wrapf("listen STUN: %w", sock.error());
    }
    s->stunConn = *sock;
    spawn(s->ctx, s->stunConn->ex, serveSTUN(s->stunConn));
  }

  spawn(s->ctx, janitor(s));
  return s;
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

net::handlerFunc server::handler(std::optional<std::filesystem::path> webRoot) {
  auto self = shared_from_this();
  net::router rt;
  rt.handle("POST /api/diagnostics", [self](net::responseWriter& w, net::request& r) {
    return uploadDiagnostics(self->diagnostics.get(), w, r);
  });
  rt.handle("GET /healthz", [](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    net::jsonReply(w, 200, healthReply{});
    co_return;
  });
  rt.handle("GET /api/config", [self](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    clientConfigReply reply;
    {
      std::lock_guard g(self->mu);
      reply.ICEServers = self->cfg.iceServers(wallClock::now());
      reply.Relays = relayCatalogue(self->relay);
    }
    net::jsonReply(w, 200, reply);
    co_return;
  });
  rt.handle("GET /api/rooms", [self](net::responseWriter& w, net::request& r) { return listRooms(self, w, r); });
  rt.handle("GET /api/rooms/{id}", [self](net::responseWriter& w, net::request& r) { return roomStatus(self, w, r); });
  rt.handle("POST /api/rooms", [self](net::responseWriter& w, net::request& r) { return createRoom(self, w, r); });
  rt.handle("DELETE /api/rooms/{id}", [self](net::responseWriter& w, net::request& r) { return deleteRoom(self, w, r); });

  registerWHIP(rt, self);

  rt.handle("GET /api/direct/{id}/signal",
            [self](net::responseWriter& w, net::request& r) { return directOwner(self, w, r); });
  rt.handle("POST /api/direct/{id}/tcp-check", tcpCheck(self->tcpHost));
  rt.handle("GET /ws", [self](net::responseWriter& w, net::request& r) { return websocket(self, w, r); });

  // Relay nodes: pairing, control connection and the forwarding proxy.
  registerRelays(rt, std::weak_ptr<relayHost>(self));

  if (webRoot) {
    auto root = *webRoot;
    rt.handlePrefix("GET", "/", [root](net::responseWriter& w, net::request& r) { return serveStatic(root, w, r); });
  }

  auto routes = rt.handler();
  return [self, routes](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
    setSecurityHeaders(w, r.path);
    if (r.method != "GET" && r.method != "HEAD" && !self->allowedOrigin(r)) {
      net::jsonError(w, 403, "请求来源不匹配");
      co_return;
    }
    co_await routes(w, r);
  };
}

}  // namespace tarno
