// The helper and the session's setup and end: origin rules, the embedded server,
// local and cloud requests, room creation, finish and stop, the status record.

#include "publisher/desktop.h"

#include <algorithm>

#include "common/random.h"
#include "common/runtime.h"
#include "net/client.h"
#include "net/websocket.h"
#include "relay/relay.h"
#include "rtc/transport/mux.h"
#include "server/server.h"
#include "tcp/tcp_conn.h"
#include "tcp/tcp_probe.h"

namespace tarno {

namespace {

// The embedded server is reached in-process only: these name it in the requests
// handed to its handler, and "127.0.0.1:1" is the remote address it sees.
constexpr const char* localOrigin = "http://127.0.0.1:7089";
constexpr const char* localRemoteAddr = "127.0.0.1:1";

// The direct-TCP port: every interface, a port the system picks.
constexpr const char* directTCPAddress = ":0";
// What one direct ICE-TCP connection may queue inbound, and how long a new one may
// take to start ICE (or live when it came for a ufrag nobody claims).
constexpr size_t directTCPReadQueuePackets = 8;
constexpr auto directTCPFirstBindingTimeout = std::chrono::seconds(10);
constexpr auto directTCPAliveDuration = std::chrono::seconds(10);

constexpr size_t probeTokenBytes = 24;

// The room creation body: {"mode": …, "title": …}.
struct roomCreateBody {
  std::string Mode;
  std::string Title;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("mode", &roomCreateBody::Mode), json::field("title", &roomCreateBody::Title)};
  }
};

bool unreservedURLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

asio::awaitable<void> runFinish(std::shared_ptr<desktopSession> s, std::string state, std::string message) {
  co_await s->finish(std::move(state), std::move(message));
}

template <auto Method>
asio::awaitable<void> runTask(std::shared_ptr<desktopSession> s) {
  co_await ((*s).*Method)();
}

}  // namespace

std::string roomPathSegment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (unreservedURLChar(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

std::string withStatusCode(std::string_view format, int status) {
  std::string out(format);
  if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(status));
  return out;
}

result<desktopRoom> decodeDesktopRoom(std::string_view body) {
  // The reply is read through a bound: a longer body is cut there and fails to decode.
  json::options o;
  o.allowUnknown = true;
  o.allowTrailing = true;
  auto r = json::decode<desktopRoom>(body.substr(0, std::min(body.size(), desktopRoomMaxBytes)), o);
  if (!r) return r;
  if (r->ID.empty() || r->PublishToken.empty() || r->WHIPURL != "/api/whip/" + r->ID) return fail(desktopRoomInvalidText);
  return r;
}

result<std::string> normalizeDesktopOrigin(std::string_view origin) {
  auto u = net::parseURL(origin);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUserinfo || u->hasQuery ||
      u->hasFragment || !(u->rawPath.empty() || u->rawPath == "/"))
    return fail(desktopOriginInvalidText);
  std::string s(origin);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// ---- the helper ----

result<std::shared_ptr<desktopHelper>> newDesktopHelper(context ctx, std::string_view origin,
                                                        std::optional<desktopHelperOptions> options) {
  auto central = normalizeDesktopOrigin(origin);
  if (!central) return fail(central.error());
  desktopHelperOptions opt = options.value_or(desktopHelperOptions{});

  auto app = newServer(embeddedConfig());
  if (!app) return fail(app.error());

  // Outgoing connections use TCP only, over both families; loopback candidates are
  // kept so a viewer (or a test) on the same machine reaches the port too.
  rtc::settingEngine settings;
  settings.setIncludeLoopbackCandidate(true);
  settings.setNetworkTypes({rtc::transport::networkType::tcp4, rtc::transport::networkType::tcp6});

  auto listener = listenSharedTCP(ctx, "tcp", directTCPAddress);
  if (!listener) {
    (*app)->close();
    return wrapf(desktopListenFailedFormat, listener.error());
  }
  auto token = randomID(probeTokenBytes);
  if (!token) {
    (void)(*listener)->close();
    (*app)->close();
    return fail(token.error());
  }
  auto limited = newTCPLimitListener(*listener, desktopDirectTCPConnections);
  auto probe = newTCPProbeListener(limited, *token);

  rtc::transport::tcpMuxSettings ms;
  ms.readQueuePackets = directTCPReadQueuePackets;
  ms.writeBufferBytes =
      opt.tcpWriteBufferBytes > 0 ? static_cast<size_t>(opt.tcpWriteBufferBytes) : desktopDefaultTCPWriteBuffer;
  ms.firstBindingTimeout = directTCPFirstBindingTimeout;
  ms.aliveDuration = directTCPAliveDuration;
  auto mux = rtc::transport::tcpMux::create(asMuxAcceptor(probe), ms);
  settings.setICETCPMux(mux);

  std::vector<mediaConfigurator> hooks;
  if (opt.configure) hooks.push_back(opt.configure);
  auto api = mediaAPIWithPolicy(opt.senderPolicy, hooks, std::move(settings));
  if (!api) {
    mux->close();
    (void)probe->close();
    (*app)->close();
    return fail(api.error());
  }

  net::clientOptions co;
  co.timeout = desktopCloudTimeout;  // the client never follows redirects
  co.proxyFromEnvironment = true;

  std::shared_ptr<desktopHelper> h(new desktopHelper());
  h->app = *app;
  h->local = h->app->handler();
  h->api = *api;
  h->tcpMux = mux;
  h->tcpPort = probe->addr().port();
  h->probeToken = std::move(*token);
  h->central = std::move(*central);
  h->client = std::make_shared<net::httpClient>(co);
  h->ctx = ctx;
  h->closeListener = [probe] { (void)probe->close(); };
  h->status = desktopStatus::idle();
  return h;
}

desktopHelper::~desktopHelper() {
  // Without close() the session (if any) is gone already: only the sockets remain.
  std::call_once(closeOnce_, [this] {
    if (app) app->close();
    if (tcpMux) tcpMux->close();
    if (closeListener) closeListener();
  });
}

void desktopHelper::close() {
  std::call_once(closeOnce_, [this] {
    auto s = currentSession();
    stop();
    // Give a finishing session the moment it needs to delete its rooms before the
    // embedded server goes (never from a runtime thread: that could be the one it runs on).
    if (s && !onRuntimeThread()) {
      runBlocking([](std::shared_ptr<desktopSession> s) -> asio::awaitable<void> {
        co_await s->finishDone.wait();
      }(s));
    }
    if (app) app->close();
    if (tcpMux) tcpMux->close();
    if (closeListener) closeListener();
  });
}

asio::awaitable<result<net::recordedResponse>> desktopHelper::localRequest(std::string method, std::string path,
                                                                          std::string token, std::string body) {
  auto req = net::newRequest(method, localOrigin + path, std::move(body));
  req.remoteAddr = localRemoteAddr;
  req.header.set("Content-Type", "application/json");
  if (!token.empty()) req.header.set("Authorization", "Bearer " + token);
  auto rec = co_await net::invoke(local, std::move(req));
  if (rec.status < 200 || rec.status > 299) co_return fail(withStatusCode(desktopLocalFailedFormat, rec.status));
  co_return rec;
}

asio::awaitable<result<net::clientResponse>> desktopHelper::centralRequest(context ctx, std::string method,
                                                                          std::string path, std::string token,
                                                                          std::string contentType, std::string body) {
  net::clientRequest req;
  req.method = method;
  req.url = central + path;
  req.body = std::move(body);
  if (!token.empty()) req.header.set("Authorization", "Bearer " + token);
  if (!contentType.empty()) req.header.set("Content-Type", contentType);
  auto res = co_await client->send(ctx, std::move(req));
  auto stage = diagnosticHTTPStage(method, path);
  if (!res) {
    bool timedOut = res.error().is(errc::timeout) || res.error().is(errc::deadline_exceeded);
    diagnosticEvent(stage, "http-failed", timedOut ? "timeout" : "network-error", 0);
  } else {
    diagnosticEvent(stage, "http-response", "response", res->status);
  }
  co_return res;
}

asio::awaitable<result<std::shared_ptr<desktopSession>>> desktopHelper::createSession(context ctx, std::string title,
                                                                                     std::string node) {
  // (Named bodies: g++ 12 destroys braced temporaries in a co_await operand twice.)
  roomCreateBody localBody{"whip", title};
  auto localReply = co_await localRequest("POST", "/api/rooms", "", json::encode(localBody));
  if (!localReply) co_return fail(localReply.error());
  auto localRoom = decodeDesktopRoom(localReply->body);
  if (!localRoom) co_return fail(localRoom.error());

  auto s = std::make_shared<desktopSession>();
  s->h = shared_from_this();
  s->ctx = this->ctx.child();
  s->local = *localRoom;

  // From here a failure ends the session, which deletes whatever rooms exist. The end
  // runs on its own task so that a cancelled start cannot cut it short.
  auto failed = [&s](error e) -> asio::awaitable<result<std::shared_ptr<desktopSession>>> {
    s->finishLater("error", desktopPrepareFailedText);
    co_await s->finishDone.wait();
    co_return fail(std::move(e));
  };

  auto prefix = relayPrefix(node);
  if (!prefix) co_return co_await failed(prefix.error());
  s->node = node;
  s->prefix = *prefix;

  auto [src, ok] = app->relaySource(s->local.ID);
  if (!ok) {
    error e(desktopNoLocalRoomText);
    co_return co_await failed(e);
  }
  s->source = std::move(src);

  roomCreateBody cloudBody{"direct", title};
  auto created = co_await s->centralRequest(ctx, "POST", "/api/rooms", "", "application/json", json::encode(cloudBody));
  if (!created) {
    error e(desktopCloudUnreachableText);
    co_return co_await failed(e);
  }
  if (created->status != 201) {
    error e(withStatusCode(desktopCloudCreateFailedFormat, created->status));
    co_return co_await failed(e);
  }
  auto cloudRoom = decodeDesktopRoom(created->body);
  if (!cloudRoom) co_return co_await failed(cloudRoom.error());
  {
    std::lock_guard g(s->mu);
    s->centralRoom = *cloudRoom;
  }

  auto link = co_await s->dialOwner(ctx);
  if (!link) co_return co_await failed(link.error().err);
  {
    std::lock_guard g(s->mu);
    s->ws = link->ws;
  }
  co_return s;
}

void desktopHelper::stop() {
  std::shared_ptr<desktopSession> cur;
  std::optional<context> startCancelled;
  bool wasStarting = false;
  {
    std::lock_guard g(mu);
    cur = current;
    startCancelled = startCancel;
    wasStarting = starting;
  }
  if (startCancelled) startCancelled->cancel();
  if (cur) {
    cur->finishLater("ended", desktopEndedText);
    return;
  }
  // A start that was cancelled here says so itself ("ended"), possibly before this line:
  // only a helper that was idle all along is set idle.
  if (wasStarting) return;
  std::lock_guard g(mu);
  if (!starting) status = desktopStatus::idle();
}

desktopStatus desktopHelper::snapshotStatus() const {
  std::lock_guard g(mu);
  return status;
}

void desktopHelper::setStatus(desktopStatus s) {
  std::lock_guard g(mu);
  status = std::move(s);
}

void desktopHelper::updateStatusIfCurrent(const desktopSession* s, const std::function<void(desktopStatus&)>& fn) {
  std::lock_guard g(mu);
  if (current.get() == s && s) fn(status);
}

std::shared_ptr<desktopSession> desktopHelper::currentSession() const {
  std::lock_guard g(mu);
  return current;
}

// ---- the session ----

desktopSession::~desktopSession() = default;

asio::awaitable<result<net::clientResponse>> desktopSession::centralRequest(context ctx, std::string method,
                                                                           std::string path, std::string token,
                                                                           std::string contentType, std::string body) {
  if (!prefix.empty() && !path.starts_with(prefix + "/")) path = prefix + path;
  co_return co_await h->centralRequest(std::move(ctx), std::move(method), std::move(path), std::move(token),
                                       std::move(contentType), std::move(body));
}

std::pair<desktopRoom, uint64_t> desktopSession::centralSnapshot() const {
  std::lock_guard g(mu);
  return {centralRoom, centralEpoch};
}

std::string desktopSession::watchURL() const {
  auto [room, epoch] = centralSnapshot();
  std::string out = h->central + "/?room=" + net::queryEscape(room.ID);
  if (!node.empty()) out += "&node=" + net::queryEscape(node);
  return out;
}

asio::awaitable<void> desktopSession::finish(std::string state, std::string message) {
  if (finished.exchange(true)) co_return;
  ctx.cancel();
  if (onFinish) onFinish();

  auto [room, epoch] = centralSnapshot();
  if (!room.ID.empty()) {
    auto dctx = context().withTimeout(desktopFinishDeleteTimeout);
    auto del = co_await centralRequest(dctx, "DELETE", "/api/rooms/" + roomPathSegment(room.ID), room.PublishToken, "", "");
    (void)del;  // best effort: the room expires on the cloud anyway
  }

  std::shared_ptr<net::websocket> link;
  std::vector<std::shared_ptr<rtc::peerConnection>> conns;
  {
    std::lock_guard g(mu);
    link = std::exchange(ws, nullptr);
    for (auto& [id, p] : peers)
      if (p->pc) conns.push_back(p->pc);
    for (auto& [id, p] : oldRoomPeers)
      if (p->pc && std::find(conns.begin(), conns.end(), p->pc) == conns.end()) conns.push_back(p->pc);
    if (relay) conns.push_back(std::exchange(relay, nullptr));
    peers.clear();
    oldRoomPeers.clear();
  }
  if (link) link->abort();
  for (auto& pc : conns) pc->close();
  // The router's mapping goes with the session (its removal started when the context
  // ended); a program that exits right after the end must not leave it behind.
  co_await waitTCPMappingRemoved();

  auto del = co_await h->localRequest("DELETE", "/api/rooms/" + roomPathSegment(local.ID), local.PublishToken, "");
  (void)del;

  {
    std::lock_guard g(h->mu);
    if (h->current.get() == this) {
      h->current.reset();
      desktopStatus st;
      st.State = state;
      st.Title = room.Title;
      st.Message = message;
      h->status = std::move(st);
    }
  }
  finishDone.fire();
}

void desktopSession::finishLater(std::string state, std::string message) {
  // Its own root context: finish cancels the session context first, which must not
  // cut short the deletions that follow.
  spawn(context(), runFinish(shared_from_this(), std::move(state), std::move(message)));
}

void desktopSession::start() {
  auto self = shared_from_this();
  spawn(ctx, runTask<&desktopSession::writeLoop>(self));
  spawn(ctx, runTask<&desktopSession::readLoop>(self));
  spawn(ctx, runTask<&desktopSession::watchSource>(self));
}

}  // namespace tarno
