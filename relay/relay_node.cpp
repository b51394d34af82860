/*
 * Runs the node's half of relaying: settings are checked, the public URL is optionally paired by
 * HTTP PUT, and then a WebSocket tunnel is held open and redialed after each drop. Pairing must
 * come before the tunnel, because the cloud drops a node's existing tunnel when it accepts a new
 * pairing. Both coroutines take their settings by value, so the caller's copy need not outlive
 * them.
 */
#include "relay/relay_node.h"

#include <atomic>
#include <memory>

#include "common/json.h"
#include "common/retry.h"
#include "net/client.h"
#include "net/json_reply.h"
#include "net/websocket.h"
#include "relay/relay.h"
#include "relay/relay_tunnel.h"

namespace tarno {

namespace {

constexpr auto pairRequestTimeout = std::chrono::seconds(15);  // the cloud's health check takes up to 4 s
constexpr auto controlDialTimeout = std::chrono::seconds(10);

std::string trimmedOrigin(std::string o) {
  while (o.ends_with('/')) o.pop_back();
  return o;
}

}  // namespace

result<> checkRelayNodeSettings(const relayNodeSettings& s) {
  auto u = net::parseURL(s.cloud);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUserinfo ||
      (u->rawPath != "" && u->rawPath != "/") || u->hasQuery || u->hasFragment)
    return fail("relay cloud must be an http(s) origin");
  if (!validRelayNodeID(s.id)) return fail("relay node ID must match ^[a-z][a-z0-9-]{0,31}$");
  if (s.name.empty() || s.name.size() > relayMaxNameBytes) return fail("relay node name must be 1 to 64 bytes");
  // Wraps the node in a one-element list to reuse the cloud's own rules. ID and name have passed
  // by now, which leaves the URL as the thing to blame.
  if (!s.url.empty() && !parseRelayNodes(json::encode(std::vector<relayNode>{{s.id, s.name, s.url}})))
    return fail("relay node URL must be an http(s) origin");
  if (s.pairToken.empty()) return fail("relay pairing code missing");
  if (s.localAddr.empty()) return fail("relay node needs its local HTTP address");
  return {};
}

asio::awaitable<result<>> pairRelayNode(context ctx, relayNodeSettings s) {
  net::clientOptions co;
  co.timeout = pairRequestTimeout;
  co.caFile = s.caFile;
  co.keepAlive = false;
  net::httpClient client(co);
  for (int attempt = 0;; ++attempt) {
    net::clientRequest req;
    req.method = "PUT";
    req.url = trimmedOrigin(s.cloud) + "/api/relay-nodes/" + s.id;
    req.header.set("Authorization", "Bearer " + s.pairToken);
    req.header.set("Content-Type", "application/json");
    req.body = json::encode(relayNode{s.id, s.name, s.url});
    auto resp = co_await client.send(ctx, std::move(req));
    // Cancellation is tested before the response, so an ended ctx is reported as such and not
    // mistaken for a network failure to retry.
    if (ctx.isDone()) co_return fail(*ctx.err());
    if (resp && resp->status == 200) co_return result<>{};
    // A 4xx would be the same next time, so it ends the loop. Anything else but 200, such as a 502
    // from a failed health check, falls through to the back-off.
    if (resp && resp->status >= 400 && resp->status < 500) {
      json::options jo;
      jo.allowUnknown = true;
      auto e = json::decode<net::errorReply>(resp->body, jo);
      co_return fail("relay pairing refused (" + std::to_string(resp->status) + "): " + (e ? e->Error : resp->body));
    }
    if (!co_await waitRetry(ctx, retryBackoff(attempt))) co_return fail(ctx.err().value_or(canceledError()));
  }
}

asio::awaitable<void> runRelayNode(context ctx, relayNodeSettings s, std::function<void(bool)> onState) {
  auto origin = trimmedOrigin(s.cloud);
  // Swaps the scheme and keeps everything after the first colon, so "https:" becomes "wss:" and
  // the "//host" part is untouched.
  std::string wsURL = (origin.starts_with("https:") ? "wss:" : "ws:") + origin.substr(origin.find(':') + 1) +
                      "/api/relay-nodes/" + s.id + "/connect?name=" + net::queryEscape(s.name);
  // Shared with the onStart callback, which the tunnel holds, hence the heap allocation and the
  // atomic.
  auto attempt = std::make_shared<std::atomic<int>>(0);
  while (!ctx.isDone()) {
    net::wsDialOptions o;
    o.header.set("Authorization", "Bearer " + s.pairToken);
    o.subprotocols = {std::string(relayProtocol)};
    o.handshakeTimeout = controlDialTimeout;
    o.readLimit = relayMaxMessage;
    o.caFile = s.caFile;
    auto ws = co_await net::dialWebSocket(ctx.withTimeout(controlDialTimeout), wsURL, o);
    if (ws && (*ws)->subprotocol() == relayProtocol) {
      relayTunnelOptions to;
      to.dial = dialRelayLocal;
      to.expectStart = true;
      to.onStart = [attempt, onState] {
        // The cloud took us: the next drop starts the back-off afresh.
        attempt->store(0);
        if (onState) onState(true);
      };
      auto tunnel = relayTunnel::create(*ws, s.localAddr, to);
      // run() is not given ctx, so this hook is what lets cancellation reach an open tunnel.
      auto stop = ctx.onDone([tunnel] { tunnel->close(); });
      co_await tunnel->run();
      tunnel->close();
      // Also reported when the tunnel ended before its start, so false can arrive without a
      // preceding true.
      if (onState) onState(false);
    } else if (ws) {
      (*ws)->abort();
    }
    // fetch_add yields the old count: failed dials wait for steps 0, 1, 2 and so on, while a
    // tunnel that had started waits for step 0 again.
    if (!co_await waitRetry(ctx, retryBackoff(attempt->fetch_add(1)))) break;
  }
}

}  // namespace tarno
