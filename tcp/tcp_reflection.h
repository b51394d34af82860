#pragma once
// The live server's TCP reachability services for the owner of a direct room:
// the TCP check ("POST /api/direct/{id}/tcp-check": probe back to an address the
// owner names, or tell the owner the server's own public TCP media address) and the
// reflection service on the ICE-TCP port (an authorised client keeps one connection
// and keeps asking from which public address and port the server sees it).
//
// The server owns rooms and their lock; it reaches this code through tcpCheckHost,
// which it implements, so this folder never needs the server's types.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/json.h"
#include "common/sync.h"
#include "common/time.h"
#include "net/http.h"
#include "rtc/stun/stun.h"
#include "tcp/tcp_probe.h"
#include "common/tcp_preflight.h"

namespace tarno {

constexpr size_t tcpCheckMaxBody = 2048;
constexpr auto tcpCheckWindow = std::chrono::seconds(15);
constexpr int tcpCheckMaxPerWindow = 6;
constexpr auto tcpCheckProbeTimeout = std::chrono::milliseconds(2500);
constexpr auto tcpReflectionIdleTimeout = std::chrono::seconds(45);
constexpr size_t tcpReflectionMaxRoomID = 128;
constexpr std::string_view tcpReflectionStopSoftware = "tarno-reflection-stop-v1";
// Names the key derivation and its version; every party deriving the key uses it.
constexpr std::string_view tcpReflectionKeyLabel = "tarno-tcp-reflection-v1:";
static_assert(tcpReflectionKeyLabel.size() == 24);

struct tcpCheckRequest {
  std::string Kind;
  std::string IP;
  int Port = 0;
  std::string Token;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("kind", &tcpCheckRequest::Kind), json::omitEmpty("ip", &tcpCheckRequest::IP),
                      json::omitEmpty("port", &tcpCheckRequest::Port), json::omitEmpty("token", &tcpCheckRequest::Token)};
  }
};

struct tcpCheckReply {
  TCPStage Stage;
  std::string IP;
  int Port = 0;
  bool Reflection = false;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("stage", &tcpCheckReply::Stage), json::omitEmpty("ip", &tcpCheckReply::IP),
                      json::omitEmpty("port", &tcpCheckReply::Port),
                      json::omitEmpty("reflection", &tcpCheckReply::Reflection)};
  }
};

// A room as these services see it, valid only inside tcpCheckHost::withRoom: the
// references are the room's own TCP check bookkeeping, guarded by the server lock.
struct tcpRoomRef {
  bool direct = false;  // mode "direct"
  std::string_view publishToken;
  wallClock::time_point& tcpProbeAt;  // start of the current check window
  int& tcpProbeCount;                 // source checks started in the window
  bool& tcpProbeActive;               // a source check is running
  bool& tcpReflectionActive;          // a reflection connection is open
  event done;                         // fires when the room is removed
};

// What the live server offers these services.
class tcpCheckHost {
 public:
  virtual ~tcpCheckHost() = default;
  // Takes the server lock, looks up the room and calls fn with it, or with nullptr when
  // the room does not exist or the server is closed; releases the lock afterwards.
  // fn only reads and changes fields: no I/O, no other locks.
  virtual void withRoom(std::string_view roomID, const std::function<void(tcpRoomRef*)>& fn) = 0;
  // The configured public IP ("" when none).
  virtual std::string publicIP() const = 0;
  // The configured public TCP media port (0 when none) and the port actually listened on.
  virtual int publicTCPPort() const = 0;
  virtual int listeningTCPPort() const = 0;
  virtual wallClock::time_point now() const { return wallClock::now(); }
};

using tcpAddressRule = std::function<bool(std::string_view ip)>;
using tcpProber = std::function<asio::awaitable<result<>>(context ctx, std::string address, std::string token)>;

// The handler of "POST /api/direct/{id}/tcp-check" with the public-address rule and
// the probe client of the front door.
net::handlerFunc tcpCheck(std::shared_ptr<tcpCheckHost> host);
// The same with the address rule and the prober given (tests probe loopback with it).
asio::awaitable<void> tcpCheckUsing(tcpCheckHost& host, net::responseWriter& w, net::request& r,
                                    const tcpAddressRule& isPublic, const tcpProber& probe);

// The server reference of the reflection validator: empty until the server is fully
// built, so that the listener (which exists first) refuses everything until then.
class tcpReflectionServerRef {
 public:
  void set(std::shared_ptr<tcpCheckHost> host);
  std::shared_ptr<tcpCheckHost> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<tcpCheckHost> host_;
};

tcpProbeReflectionValidator tcpReflectionServerValidator(std::shared_ptr<tcpReflectionServerRef> ref);

std::optional<tcpProbeReflectionGrant> authorizeTCPReflection(std::shared_ptr<tcpCheckHost> host, std::string_view roomID,
                                                              std::string_view nonce, const rtc::stun::message& msg);

// Runs one reflection connection to its end; the listener closes the connection after.
asio::awaitable<void> reflect(tcpProbeListener& l, tcpConnPtr c, const rtc::stun::message& first,
                              std::string username);

// HMAC-SHA256(publish token; label + room ID), unpadded URL-safe base64 (43 characters).
std::string deriveTCPReflectionKey(std::string_view publishToken, std::string_view roomID);

// A reflection request as a client builds it.
std::vector<uint8_t> buildTCPReflectionRequest(std::string_view roomID, std::string_view nonce, std::string_view key,
                                               bool stop);

}  // namespace tarno
