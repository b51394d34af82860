/*
 * Serves the two halves of a room's TCP reachability check. The HTTP half authenticates a request
 * against the room's publish token, then either returns the server's own TCP address or dials the
 * client's public address and reports the resulting stage. The reflection half takes over a
 * connection from the probe listener, has a validator turn its first STUN request into a grant,
 * and answers further requests with the peer's address as seen here. Both reach room state through
 * withRoom callbacks and mark the room active there, so each must clear its flag again on every
 * way out.
 */
#include "tcp/tcp_reflection.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "common/scope_exit.h"
#include "net/json_reply.h"

namespace tarno {

namespace stun = rtc::stun;

// ---- TCP check ----

namespace {

constexpr std::string_view errFormat = "TCP 检查格式无效";
constexpr std::string_view errParams = "TCP 检查参数无效";
constexpr std::string_view errCredentials = "TCP 检查凭据无效";
// Also the answer for an unknown kind or a malformed token, not just for a bad address or port.
constexpr std::string_view errSource = "TCP 回连需要公网 IP 和有效媒体端口";
constexpr std::string_view errRate = "TCP 检查太频繁";

using net::jsonError;
using net::jsonReply;

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view v) {
  // Without a semicolon find gives npos and the whole value is kept. "Application/JSON ;
  // charset=utf-8" ends up as "application/json".
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return asciiLower(v);
}

// The room callback merely picks one of these; replies and the slow probe happen after it has
// returned.
enum class admission { ok, forbidden, relay, badSource, rateLimited };

}  // namespace

// The arguments are references held across a suspension, so the caller must keep them alive until
// the coroutine finishes.
asio::awaitable<void> tcpCheckUsing(tcpCheckHost& host, net::responseWriter& w, net::request& r,
                                    const tcpAddressRule& isPublic, const tcpProber& probe) {
  if (mediaType(r.header.get("Content-Type")) != "application/json") {
    jsonError(w, 415, errFormat);
    co_return;
  }
  std::string_view body(r.body);
  // A long body is cut and not refused for its size; JSON that continues past the cut no longer
  // decodes and gets the 400 below.
  if (body.size() > tcpCheckMaxBody) body = body.substr(0, tcpCheckMaxBody);
  auto req = json::decode<tcpCheckRequest>(body);
  if (!req) {
    jsonError(w, 400, errParams);
    co_return;
  }
  auto auth = r.header.get("Authorization");
  if (auth.size() <= 6 || !auth.starts_with("Bearer ")) {
    jsonError(w, 403, errCredentials);
    co_return;
  }
  std::string bearer = auth.substr(7);
  std::string roomID = r.pathValue("id");

  auto outcome = admission::forbidden;
  auto now = host.now();
  host.withRoom(roomID, [&](tcpRoomRef* room) {
    // An empty publish token would let "Bearer " through; no real room has one.
    if (!room || !room->direct || room->publishToken.empty() || !constantTimeEqual(room->publishToken, bearer)) {
      outcome = admission::forbidden;
      return;
    }
    // Decided before the rate limit, so asking for the relay address uses up none of the room's
    // probes.
    if (req->Kind == "relay") {
      outcome = admission::relay;
      return;
    }
    if (req->Kind != "source" || !isPublic(req->IP) || req->Port < 1 || req->Port > 65535 ||
        !tcpProbeNonce(req->Token)) {
      outcome = admission::badSource;
      return;
    }
    // A fixed window: it restarts with the first valid source request that comes tcpCheckWindow or
    // more after the last start. Refused requests do not raise the count.
    if (now - room->tcpProbeAt >= tcpCheckWindow) {
      room->tcpProbeAt = now;
      room->tcpProbeCount = 0;
    }
    // One probe per room at a time, even when the window has attempts left. The flag is set in the
    // same callback as this test, so no room lookup comes between them.
    if (room->tcpProbeActive || room->tcpProbeCount >= tcpCheckMaxPerWindow) {
      outcome = admission::rateLimited;
      return;
    }
    room->tcpProbeActive = true;
    room->tcpProbeCount++;
    outcome = admission::ok;
  });

  switch (outcome) {
    case admission::forbidden:
      jsonError(w, 403, errCredentials);
      co_return;
    case admission::relay: {
      // The public port wins, and the listening port stands in when none is set. Without a
      // positive port and an IP there is nothing to offer, and the stage is "unavailable".
      int port = host.publicTCPPort();
      if (port <= 0) port = host.listeningTCPPort();
      auto ip = host.publicIP();
      tcpCheckReply reply;
      if (port > 0 && !ip.empty()) {
        reply.Stage.State = "checking";
        reply.IP = ip;
        reply.Port = port;
        reply.Reflection = true;
      } else {
        reply.Stage.State = "unavailable";
      }
      jsonReply(w, 200, reply);
      co_return;
    }
    case admission::badSource:
      jsonError(w, 400, errSource);
      co_return;
    case admission::rateLimited:
      jsonError(w, 429, errRate);
      co_return;
    case admission::ok:
      break;
  }

  // Clears the flag however the coroutine ends, or the room would be refused from then on. The
  // room is looked up again by id because it may disappear while the probe is suspended.
  scopeExit guard([&host, id = roomID] {
    host.withRoom(id, [](tcpRoomRef* room) {
      if (room) room->tcpProbeActive = false;
    });
  });

  // IPv6 needs brackets before a port: 2400:cb00::1 with 443 becomes [2400:cb00::1]:443.
  std::string address = req->IP.find(':') != std::string::npos ? "[" + req->IP + "]" : req->IP;
  address += ":" + std::to_string(req->Port);
  auto res = co_await probe(r.ctx.withTimeout(tcpCheckProbeTimeout), address, req->Token);
  tcpCheckReply reply;
  reply.Stage = tcpProbeStage(res);
  jsonReply(w, 200, reply);
}

net::handlerFunc tcpCheck(std::shared_ptr<tcpCheckHost> host) {
  // A coroutine, so that the rule and the prober live as long as the check runs.
  return [host](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
    co_await tcpCheckUsing(*host, w, r, tcpAddressRule(tcpProbePublicIP), tcpProber(checkTCPProbe));
  };
}

// ---- reflection ----

std::string deriveTCPReflectionKey(std::string_view publishToken, std::string_view roomID) {
  // The room id is part of the signed data, so a key works for one room. Client and server can
  // both compute it, and the publish token itself is not sent.
  std::string data(tcpReflectionKeyLabel);
  data += roomID;
  auto mac = hmacSHA256(bytesOf(publishToken), bytesOf(data));
  return base64URLEncode(mac);
}

std::vector<uint8_t> buildTCPReflectionRequest(std::string_view roomID, std::string_view nonce, std::string_view key,
                                               bool stop) {
  // STUN integrity covers what precedes it, so username and the stop marker are added first; the
  // fingerprint has to come last.
  stun::builder b(stun::bindingRequest);
  b.username(std::string(tcpReflectUsernamePrefix) + std::string(roomID) + ":" + std::string(nonce));
  if (stop) b.software(tcpReflectionStopSoftware);
  b.integrity(key).fingerprint();
  return b.take();
}

void tcpReflectionServerRef::set(std::shared_ptr<tcpCheckHost> host) {
  std::lock_guard g(mu_);
  host_ = std::move(host);
}

// Returns a shared copy, so a caller's host stays alive even if set() replaces it meanwhile.
std::shared_ptr<tcpCheckHost> tcpReflectionServerRef::get() const {
  std::lock_guard g(mu_);
  return host_;
}

tcpProbeReflectionValidator tcpReflectionServerValidator(std::shared_ptr<tcpReflectionServerRef> ref) {
  // The host is fetched on every call, so the validator can be installed before a host is set;
  // until then it grants nothing.
  return [ref](std::string_view roomID, std::string_view nonce,
               const stun::message& msg) -> std::optional<tcpProbeReflectionGrant> {
    auto host = ref->get();
    if (!host) return std::nullopt;
    return authorizeTCPReflection(std::move(host), roomID, nonce, msg);
  };
}

std::optional<tcpProbeReflectionGrant> authorizeTCPReflection(std::shared_ptr<tcpCheckHost> host, std::string_view roomID,
                                                              std::string_view nonce, const stun::message& msg) {
  if (msg.type() != stun::bindingRequest || !tcpProbeNonce(nonce) || roomID.size() > tcpReflectionMaxRoomID) {
    return std::nullopt;
  }
  std::string want = std::string(tcpReflectUsernamePrefix) + std::string(roomID) + ":" + std::string(nonce);
  auto user = msg.username();
  if (!user || *user != want || !msg.before(stun::attr::username)) return std::nullopt;

  std::optional<tcpProbeReflectionGrant> grant;
  std::string id(roomID);
  host->withRoom(id, [&](tcpRoomRef* room) {
    // One reflection per room: a second request is refused until the first grant is released.
    if (!room || !room->direct || room->tcpReflectionActive) return;
    auto key = deriveTCPReflectionKey(room->publishToken, id);
    if (!msg.checkIntegrity(key)) return;
    room->tcpReflectionActive = true;
    grant = tcpProbeReflectionGrant{key, room->done, {}};
  });
  if (!grant) return std::nullopt;
  // The grant's owner must call this, otherwise the room stays marked active. It holds the host
  // but finds the room by id, and does nothing if the room is gone.
  grant->Release = [host, id] {
    host->withRoom(id, [](tcpRoomRef* room) {
      if (room) room->tcpReflectionActive = false;
    });
  };
  return grant;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Closing the connection is what wakes a reflection blocked in a read or write when the listener
// or the room ends. A cancelled ctx means that the reflection has already finished, so nothing is
// closed.
asio::awaitable<void> watchReflection(context ctx, event listenerDone, event roomDone, tcpConnPtr c) {
  co_await (listenerDone.wait() || roomDone.wait());
  if (!ctx.isDone()) c->close();
}

// Accepts exactly one colon, as in "room1:" followed by a nonce; a second colon would make the
// split ambiguous. The outputs are views into rest and mean something only when the result is
// true.
bool splitReflectUser(std::string_view rest, std::string_view& room, std::string_view& nonce) {
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) return false;
  room = rest.substr(0, colon);
  nonce = rest.substr(colon + 1);
  return !room.empty() && tcpProbeNonce(nonce);
}

}  // namespace

// The room and nonce views point into username, hence the copy taken by value. Returns before the
// grant leave c open for the caller; after it, the guard closes c and releases the room.
asio::awaitable<void> reflect(tcpProbeListener& l, tcpConnPtr c, const stun::message& first, std::string username) {
  const auto& validate = l.reflectionValidator();
  if (!validate) co_return;
  std::string_view room, nonce;
  if (!std::string_view(username).starts_with(tcpReflectUsernamePrefix) ||
      !splitReflectUser(std::string_view(username).substr(tcpReflectUsernamePrefix.size()), room, nonce)) {
    co_return;
  }
  auto grant = validate(room, nonce, first);
  if (!grant || grant->Key.empty()) co_return;
  scopeExit onExit([c, release = grant->Release] {
    c->close();
    if (release) release();
  });

  auto remote = c->remoteEndpoint();
  if (!remote || remote->port() == 0) co_return;

  context watch;
  // Guards run in reverse order, so the watcher is cancelled before the connection is closed and
  // the room released.
  scopeExit stopOnExit([watch] { watch.cancel(); });
  spawn(watch, c->executor(), watchReflection(watch, l.doneSignal(), grant->Done, c));

  auto mapped = toStunAddress(*remote);
  std::optional<stun::message> msg = first;
  for (;;) {
    if (l.closed() || grant->Done.fired()) co_return;
    // Every request is checked again, the first one included, and must carry the same username, so
    // a connection cannot switch room or nonce midway.
    if (msg->type() != stun::bindingRequest || !msg->checkIntegrity(grant->Key)) co_return;
    auto user = msg->username();
    if (!user || *user != username || !msg->before(stun::attr::username)) co_return;
    auto sw = msg->software();
    bool stop = sw && msg->before(stun::attr::software) && *sw == tcpReflectionStopSoftware;

    // Renewed on each round; one deadline covers this reply and the wait for the next request.
    c->setDeadline(tcpConn::clock::now() + tcpReflectionIdleTimeout);
    stun::builder b(stun::bindingSuccess, msg->transaction());
    b.xorMappedAddress(mapped);
    if (stop) b.software(tcpReflectionStopSoftware);
    b.integrity(grant->Key).fingerprint();
    // A stop request is still answered, with the marker echoed, before the connection ends.
    if (auto w = co_await writeTCPProbeFrame(*c, b.bytes()); !w || stop) co_return;

    auto frame = co_await readTCPProbeFrame(*c);
    if (!frame) co_return;
    // The frame still starts with its two length bytes, which are not part of the STUN message.
    auto next = stun::message::parse(std::span<const uint8_t>(*frame).subspan(2));
    if (!next) co_return;
    msg = std::move(*next);
  }
}

}  // namespace tarno
