// The relay routes of the live server: the forwarding proxy under "/relay/{id}/",
// pairing ("PUT /api/relay-nodes/{id}") and the control connection
// ("GET /api/relay-nodes/{id}/connect").

#include <set>
#include <utility>

#include "common/file.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "net/client.h"
#include "net/json_reply.h"
#include "net/proxy.h"
#include "net/websocket.h"
#include "relay/relay.h"

namespace tarno {

namespace {

constexpr auto proxyResponseHeaderTimeout = std::chrono::seconds(30);
// Must stay well below the node's own pairing timeout of 15 s, or the node would give up before
// hearing the verdict.
constexpr auto healthCheckTimeout = std::chrono::seconds(4);
constexpr auto controlHandshakeTimeout = std::chrono::seconds(5);
constexpr size_t pairBodyLimit = 2048;
constexpr size_t healthBodyLimit = 2048;
// Reaching this size triggers a sweep of outdated entries; it is not a hard cap, as entries still
// current are kept.
constexpr size_t proxyCacheLimit = 32;

constexpr std::string_view textOffline = "中转节点离线";
constexpr std::string_view textNotConfigured = "中转节点未配置";
constexpr std::string_view textBadCode = "配对码无效";
constexpr std::string_view textBadNode = "节点配置无效";
constexpr std::string_view textBadAddress = "节点地址无效";
constexpr std::string_view textUnreachable = "无法从云服务器连接此穿透地址";
constexpr std::string_view textNotRelay = "穿透地址没有指向中转程序的 HTTP 端口";
constexpr std::string_view textFull = "中转节点已满";
constexpr std::string_view textNotSaved = "无法保存节点配置";
constexpr std::string_view textOrigin = "请求来源不匹配";
constexpr std::string_view textProtocol = "控制协议版本不匹配";
constexpr std::string_view textNoListener = "无法建立控制连接";
// A body the HTTP layer could not keep cannot be forwarded: a node would get it cut.
constexpr std::string_view textBodyTooLarge = "request body too large to relay";

// ---- path rules of the proxy ----

// Whether c stays unescaped in the canonical escaping of a URL path.
bool pathSafe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
  }
  return false;
}

// Writes upper-case hex, so byte 0xE4 becomes "%E4". relayProxy compares the result with the raw
// path, which lets canonical escapes alone through: "%2F" decodes to "/", is written back as "/"
// and no longer matches.
std::string escapePath(std::string_view p) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  // The unsigned type matters: with a negative char, c >> 4 would index outside the hex table for
  // bytes above 127.
  for (unsigned char c : p) {
    if (pathSafe(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The first four are exact matches, so "/ws/" is refused, while the three prefixes accept longer
// paths below them.
bool forwardedPathAllowed(std::string_view p) {
  return p == "/api/config" || p == "/api/rooms" || p == "/ws" || p == "/healthz" || p.starts_with("/api/rooms/") ||
         p.starts_with("/api/whip/") || p.starts_with("/api/direct/");
}

// ---- the proxy's shared transport ----

// One reverse proxy per (node, target) so pooled connections are reused; entries for
// targets that are gone (a reconnected tunnel listens elsewhere) are dropped.
class relayProxies {
 public:
  // Returns the cached proxy for this node and target or creates one; null once closeAll has run.
  // current holds the (ID, URL) pairs in use when the caller looked, and decides what a sweep may
  // drop.
  std::shared_ptr<net::reverseProxy> get(const std::string& id, const std::string& target,
                                         const std::set<std::pair<std::string, std::string>>& current) {
    // Collected under the mutex but closed after it is released, so that closing connections does
    // not hold up other requests.
    std::vector<std::shared_ptr<net::reverseProxy>> stale;
    std::shared_ptr<net::reverseProxy> p;
    {
      std::lock_guard g(mu_);
      if (closed_) return nullptr;
      auto key = std::pair(id, target);
      if (auto it = cache_.find(key); it != cache_.end()) {
        p = it->second;
      } else {
        // Sweeping waits for a miss on a full cache; until then a proxy for an old tunnel address
        // just stays unused.
        if (cache_.size() >= proxyCacheLimit) {
          for (auto it2 = cache_.begin(); it2 != cache_.end();) {
            if (!current.contains(it2->first)) {
              stale.push_back(it2->second);
              it2 = cache_.erase(it2);
            } else {
              ++it2;
            }
          }
        }
        p = make(id, target);
        cache_.emplace(key, p);
      }
    }
    for (auto& s : stale) s->close();
    return p;
  }
  void closeAll() {
    std::map<std::pair<std::string, std::string>, std::shared_ptr<net::reverseProxy>> all;
    {
      std::lock_guard g(mu_);
      // Set in the same critical section as the swap: a concurrent get() either has its proxy
      // swapped out and closed here, or finds closed_ and returns null.
      closed_ = true;
      all.swap(cache_);
    }
    for (auto& [k, p] : all) p->close();
  }

 private:
  static std::shared_ptr<net::reverseProxy> make(const std::string& id, const std::string& target) {
    net::proxyOptions o;
    o.target = target;
    o.responseHeaderTimeout = proxyResponseHeaderTimeout;
    std::string prefix = "/relay/" + id;
    // Later requests on a WHIP resource must come back through this proxy.
    o.modifyResponse = [prefix](int, net::headers& h) {
      // For node "n1", "/api/whip/x" becomes "/relay/n1/api/whip/x". Other Location values pass
      // unchanged.
      auto loc = h.get("Location");
      if (loc.starts_with("/api/whip/")) h.set("Location", prefix + loc);
    };
    o.onError = [](net::responseWriter& w, net::request&, const error&) {
      // Once the header is out the status can no longer change, so a late failure adds nothing to
      // the reply.
      if (!w.headerWritten()) net::jsonError(w, 502, textOffline);
    };
    return std::make_shared<net::reverseProxy>(std::move(o));
  }

  // Guards closed_ and cache_. It is taken after the server lock has been released, never inside
  // it.
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<net::reverseProxy>> cache_;
};

// Checks the path, looks up the target under the server lock, then rewrites the request and
// forwards it. The lock covers the lookup alone, because a std::mutex must not be held across the
// co_await that serves the request.
asio::awaitable<void> relayProxy(relayHost& host, relayProxies& proxies, net::responseWriter& w, net::request& r) {
  auto notFound = [&] { net::plainError(w, "404 page not found", 404); };
  std::string_view raw = r.target;
  raw = raw.substr(0, raw.find('?'));
  constexpr std::string_view root = "/relay/";
  // A path that needed escaping is refused rather than guessed at.
  if (!raw.starts_with(root) || escapePath(r.path) != raw) {
    notFound();
    co_return;
  }
  std::string_view rest = raw.substr(root.size());
  auto slash = rest.find('/');
  // "/relay/n1" without a further slash names no path on the node and gets a 404.
  if (slash == std::string_view::npos) {
    notFound();
    co_return;
  }
  // Owning copies, because raw is a view into r.target, which is overwritten below. The slash
  // stays with the path: "/relay/n1/ws" gives "n1" and "/ws".
  std::string id(rest.substr(0, slash));
  std::string forwarded(rest.substr(slash));
  // relayPrefix accepts the empty ID, so that case needs its own test.
  if (id.empty() || !relayPrefix(id) || !forwardedPathAllowed(forwarded)) {
    notFound();
    co_return;
  }

  std::string target;
  bool ended = false;
  std::set<std::pair<std::string, std::string>> current;
  {
    std::lock_guard g(host.relayLock());
    auto& st = host.relayStateLocked();
    for (const auto& n : st.relayNodes) {
      if (n.ID == id && target.empty()) target = n.URL;
      current.emplace(n.ID, n.URL);
    }
    // Both the configured URL and the tunnel's URL of a node count as current, so a sweep spares
    // either one.
    for (const auto& [tid, t] : st.relayTunnels) current.emplace(tid, t->URL);
    if (auto it = st.relayTunnels.find(id); it != st.relayTunnels.end()) {
      // A tunnel takes precedence over the configured URL, even an ended one: the node is then
      // reported offline and its public address is not tried.
      target = it->second->URL;
      ended = !it->second->live();
    }
  }
  if (ended) {
    net::jsonError(w, 502, textOffline);
    co_return;
  }
  if (target.empty()) {
    net::jsonError(w, 404, textNotConfigured);
    co_return;
  }
  // Null here means the server has closed the proxies, which the client sees as the node being
  // offline.
  auto p = proxies.get(id, target, current);
  if (!p) {
    net::jsonError(w, 502, textOffline);
    co_return;
  }
  if (r.bodyTooLarge) {
    net::jsonError(w, 413, textBodyTooLarge);
    co_return;
  }
  // The node sees the path below its prefix; the query and the client's Host stay.
  r.target = forwarded;
  if (!r.rawQuery.empty()) r.target += "?" + r.rawQuery;
  // Kept in step with r.target so that both describe the path as the node will see it.
  r.path = net::percentDecode(forwarded);
  co_await p->serve(w, r);
}

// ---- pairing ----

struct healthReply {
  std::string Application;
  static constexpr auto jsonFields() { return std::tuple{json::field("application", &healthReply::Application)}; }
};

std::string trimmedCopy(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Whether the node's origin answers as a relay program; the error text to reply otherwise.
asio::awaitable<std::optional<std::string_view>> checkNodeHealth(context ctx, std::string origin) {
  while (origin.ends_with('/')) origin.pop_back();
  net::clientOptions co;
  co.timeout = healthCheckTimeout;
  // Bounds what an arbitrary server at that address can make this one read; exceeding it surfaces
  // as too_large below.
  co.maxBodyBytes = healthBodyLimit;
  co.keepAlive = false;
  net::httpClient client(co);
  net::clientRequest req;
  req.url = origin + "/healthz";
  auto resp = co_await client.send(ctx.withTimeout(healthCheckTimeout), std::move(req));
  if (!resp) {
    // An answer too large to be a health reply did reach a server, just not ours.
    if (resp.error().is(errc::too_large)) co_return textNotRelay;
    co_return textUnreachable;
  }
  if (resp->status != 200) co_return textNotRelay;
  json::options jo;
  // A health reply may carry more fields; the application name is the one that counts.
  jo.allowUnknown = true;
  jo.maxBytes = healthBodyLimit;
  auto h = json::decode<healthReply>(resp->body, jo);
  if (!h || h->Application != "tarno") co_return textNotRelay;
  co_return std::nullopt;
}

}  // namespace

// Checks run from cheap to costly: the code, the body, the URL, then a request to the node itself.
// The health check comes before the lock because it suspends; the list is read afterwards, so
// changes made meanwhile are seen.
asio::awaitable<void> pairRelay(relayHost& host, net::responseWriter& w, net::request& r) {
  if (!relayCodeValid(r, host.relayPairToken())) {
    net::jsonError(w, 401, textBadCode);
    co_return;
  }
  std::string id = r.pathValue("id");
  json::options jo;
  jo.maxBytes = pairBodyLimit;
  auto node = json::decode<relayNode>(r.body, jo);
  // The ID in the body must equal the one in the path, since the code below uses them
  // interchangeably.
  if (net::bodyExceeds(r, pairBodyLimit) || !node || node->ID != id) {
    net::jsonError(w, 400, textBadNode);
    co_return;
  }
  // The single-node list reuses the configuration rules, which also reject a record without a URL.
  if (!parseRelayNodes(json::encode(std::vector<relayNode>{*node}))) {
    net::jsonError(w, 400, textBadAddress);
    co_return;
  }
  if (auto bad = co_await checkNodeHealth(r.ctx, node->URL)) {
    net::jsonError(w, 502, *bad);
    co_return;
  }

  std::shared_ptr<relayTunnel> dropped;
  int status = 200;
  std::string_view refusal;
  std::string file = host.relayFile();
  {
    // Held until the reply is decided so that two pairings never interleave file writes.
    std::lock_guard g(host.relayLock());
    auto& st = host.relayStateLocked();
    // Edits go to a copy, so a full table or a failed write leaves the live list as it was.
    auto nodes = st.relayNodes;
    bool replaced = false;
    for (auto& n : nodes) {
      if (n.ID == id) {
        n = *node;
        replaced = true;
      }
    }
    if (!replaced) nodes.push_back(*node);
    // Counts distinct IDs over nodes and tunnels together. With 8 in use, pairing one of them
    // again still gives 8 and passes; a new ID makes 9 and gets a 409.
    std::set<std::string> ids;
    for (const auto& n : nodes) ids.insert(n.ID);
    for (const auto& [tid, t] : st.relayTunnels) ids.insert(tid);
    if (ids.size() > relayMaxNodes) {
      status = 409, refusal = textFull;
    } else if (!file.empty() && !writeFileAtomic(file, json::encode(nodes) + "\n")) {
      status = 500, refusal = textNotSaved;
    } else {
      // Memory changes after the file does, so a node reported as paired has been saved whenever a
      // file is configured.
      st.relayNodes = std::move(nodes);
      if (auto it = st.relayTunnels.find(id); it != st.relayTunnels.end()) {
        dropped = it->second;
        // Left in the table, the tunnel's URL would override the newly paired one in relayProxy.
        st.relayTunnels.erase(it);
      }
    }
  }
  // The node reconnects its control connection to the new record.
  if (dropped) dropped->close();
  if (status != 200) {
    net::jsonError(w, status, refusal);
    co_return;
  }
  struct pairedReply {
    std::string Status = "paired";
    std::string ID;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("status", &pairedReply::Status), json::field("id", &pairedReply::ID)};
    }
  };
  net::jsonReply(w, 200, pairedReply{"paired", id});
}

// Admits a node's control connection and stays suspended for as long as its tunnel runs. Refusals
// before the WebSocket upgrade are HTTP replies; after it, closing the connection is the one
// answer left.
asio::awaitable<void> connectRelay(relayHost& host, net::responseWriter& w, net::request& r) {
  if (!relayCodeValid(r, host.relayPairToken())) {
    net::jsonError(w, 401, textBadCode);
    co_return;
  }
  std::string id = r.pathValue("id");
  std::string name = trimmedCopy(r.queryValue("name"));
  if (!validRelayNodeID(id) || name.empty() || name.size() > relayMaxNameBytes || !validUTF8(name)) {
    net::jsonError(w, 400, textBadNode);
    co_return;
  }
  // The same rule is handed to the upgrade below; testing it here gives the node a JSON 403 with a
  // reason.
  if (!host.relayOriginAllowed(r)) {
    net::jsonError(w, 403, textOrigin);
    co_return;
  }
  bool offered = false;
  // The header may be repeated or hold a comma-separated list. For "a, tarno-relay-v1" the first
  // pass takes "a" and the second trims the space and matches.
  for (const auto& v : r.header.values("Sec-WebSocket-Protocol")) {
    std::string_view rest = v;
    while (!rest.empty() && !offered) {
      auto comma = rest.find(',');
      if (trimmedCopy(rest.substr(0, comma)) == relayProtocol) offered = true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  if (!offered) {
    net::jsonError(w, 400, textProtocol);
    co_return;
  }
  // Opened before the upgrade so that a failure can still be answered with a 503.
  auto listener = listenRelayLocal();
  if (!listener) {
    net::jsonError(w, 503, textNoListener);
    co_return;
  }
  auto l = *listener;
  net::wsAcceptOptions ao;
  ao.checkOrigin = [&host](const net::request& req) { return host.relayOriginAllowed(req); };
  ao.subprotocols = {std::string(relayProtocol)};
  ao.readLimit = relayMaxMessage;
  ao.handshakeTimeout = controlHandshakeTimeout;
  auto ws = co_await net::acceptWebSocket(w, r, ao);
  if (!ws) {
    l->close();
    co_return;
  }
  auto tunnel = relayTunnel::create(*ws, "");
  // URL and name are set before the tunnel enters the table, since other requests read them from
  // there as soon as it does.
  tunnel->URL = "http://" + l->address();
  tunnel->Name = name;

  std::shared_ptr<relayTunnel> old;
  bool admitted = false;
  {
    std::lock_guard g(host.relayLock());
    auto& st = host.relayStateLocked();
    std::set<std::string> ids;
    bool known = st.relayTunnels.contains(id);
    for (const auto& n : st.relayNodes) {
      ids.insert(n.ID);
      if (n.ID == id) known = true;
    }
    for (const auto& [tid, t] : st.relayTunnels) ids.insert(tid);
    // A known ID may always reconnect while the server is open; a new one needs a free place among
    // the 8. Testing for shutdown under the lock keeps a tunnel from being registered once the
    // server is marked closed.
    if (!host.relayClosedLocked() && (known || ids.size() < relayMaxNodes)) {
      admitted = true;
      if (auto it = st.relayTunnels.find(id); it != st.relayTunnels.end()) old = it->second;
      // The newest connection wins. The previous tunnel is closed after the lock is released.
      st.relayTunnels[id] = tunnel;
    }
  }
  if (old) old->close();
  if (!admitted) {
    tunnel->close();
    l->close();
    co_return;
  }
  // The accept loop ends with the tunnel, which closes the listener.
  spawn(context(), [](std::shared_ptr<relayTunnel> t, std::shared_ptr<relayListener> l) -> asio::awaitable<void> {
    // The tunnel and listener are parameters because those are copied into the coroutine frame;
    // captures would die with the temporary lambda at the first suspension.
    co_await t->accept(l);
  }(tunnel, l));
  // Sent after registration, so the node reports itself started when the proxy can already find
  // it. If sending fails, the tunnel is closed without being run.
  if (co_await tunnel->send(relayFrameStart, 0)) co_await tunnel->run();
  // The ended tunnel stays registered: the proxy answers "offline" until the node is back.
  tunnel->close();
  l->close();
}

// The handlers hold the host weakly and lock it per request, so the routes do not keep a stopped
// server alive, while a running request keeps its host until it finishes.
void registerRelays(net::router& rt, std::weak_ptr<relayHost> host) {
  // One cache shared by the five method handlers and the housekeeping task.
  auto proxies = std::make_shared<relayProxies>();
  auto gone = [](net::responseWriter& w) { net::plainError(w, "server closed", 503); };
  rt.handle("PUT /api/relay-nodes/{id}",
            [host, gone](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
              auto h = host.lock();
              if (!h) co_return gone(w);
              co_await pairRelay(*h, w, r);
            });
  rt.handle("GET /api/relay-nodes/{id}/connect",
            [host, gone](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
              auto h = host.lock();
              if (!h) co_return gone(w);
              co_await connectRelay(*h, w, r);
            });
  for (const char* m : {"GET", "POST", "PATCH", "DELETE", "OPTIONS"}) {
    rt.handlePrefix(m, "/relay/",
                    [host, proxies, gone](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
                      auto h = host.lock();
                      if (!h) co_return gone(w);
                      co_await relayProxy(*h, *proxies, w, r);
                    });
  }
  // Housekeeping: the shared transport's idle connections go when the server closes.
  if (auto h = host.lock()) {
    spawn(context(), [](event done, std::shared_ptr<relayProxies> p) -> asio::awaitable<void> {
      // This task holds the event and the cache but not the host, so waiting here does not prolong
      // the server's life.
      co_await done.wait();
      p->closeAll();
    }(h->relayDone(), proxies));
  }
}

}  // namespace tarno
