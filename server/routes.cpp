// The top of the server: construction (media ports, diagnostics store, STUN responder,
// janitor) and the route table that ties every handler of this folder together.

#include "common/runtime.h"
#include "diagnostics/upload.h"
#include "net/json_reply.h"
#include "net/router.h"
#include "server/direct.h"
#include "server/server.h"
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
