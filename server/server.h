#pragma once
// The live server: rooms, signaling sessions, media forwarding and the auxiliary
// services of a live-streaming back end. The same object runs in the cloud and,
// reached in-process, inside the broadcaster.
//
// Locking: `server::mu` guards the room table, the creation limits, `closed` and
// every mutable field of every room. It is held only to change state and to queue
// messages (`send` never waits); sessions are closed, WebSockets written and timers
// awaited after it is released. Per viewer session the order is input lock, control
// lock, server lock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"
#include "diagnostics/diagnostics.h"
#include "rtc/pc/relay_source.h"
#include "net/http.h"
#include "relay/relay.h"
#include "server/config.h"
#include "server/rooms.h"
#include "server/session.h"
#include "server/signal.h"
#include "server/viewer_resume.h"

namespace tarno {

namespace rtc::transport {
class udpMux;
class tcpMux;
}  // namespace rtc::transport

namespace rtc {
class api;
}

class tcpProbeListener;
class tcpReflectionServerRef;
class tcpCheckHost;

// A counting semaphore that is never waited on: long-lived connections take a unit or
// are refused.
class permitPool {
 public:
  explicit permitPool(int capacity) : free_(capacity), capacity_(capacity) {}
  bool tryAcquire() {
    int f = free_.load();
    while (f > 0) {
      if (free_.compare_exchange_weak(f, f - 1)) return true;
    }
    return false;
  }
  void release() { free_.fetch_add(1); }
  int available() const { return free_.load(); }
  int capacity() const { return capacity_; }

 private:
  std::atomic<int> free_;
  int capacity_;
};

// Holds one permit until destroyed (or released early).
class permitHold {
 public:
  permitHold() = default;
  explicit permitHold(permitPool* p) : p_(p) {}
  permitHold(permitHold&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  permitHold& operator=(permitHold&&) = delete;
  ~permitHold() { release(); }
  void release() {
    if (p_) std::exchange(p_, nullptr)->release();
  }
  // The permit now belongs to someone else (a WHIP session).
  void handOver() { p_ = nullptr; }

 private:
  permitPool* p_ = nullptr;
};

inline constexpr int maxViewersPerRoom = 10;
inline constexpr int permitsPerRoom = 12;
inline constexpr int iceTCPConnectionsPerRoom = 22;

class server : public std::enable_shared_from_this<server>, public relayHost {
 public:
  ~server() override;

  // The HTTP handler: the route table behind the request wrapper. With a web root,
  // every path no other route takes is served from that folder.
  net::handlerFunc handler(std::optional<std::filesystem::path> webRoot = std::nullopt);
  // Shuts down once: rooms removed (every session gets "ended"), sockets closed.
  void close();
  // Waits until the final messages that closing sessions write (each bounded by
  // finalMessageTimeout) are out, or `limit` passed. A process that stops after
  // `close` calls this before it tears down the connections those messages use.
  asio::awaitable<void> finalMessagesSent(std::chrono::milliseconds limit);

  // Whether the request's Origin may change state or open a WebSocket.
  bool allowedOrigin(const net::request& r) const;

  // ---- rooms (guarded by mu unless noted) ----
  roomInfo infoLocked(const room& rm) const;
  // Removes the room unless it was replaced or removed already; with a cut-off only
  // when it never started and was created before it; with an owner epoch only when no
  // owner attached since. Every remaining session but `spare` is closed with "ended".
  void removeRoom(const std::shared_ptr<room>& rm, const std::shared_ptr<session>& spare = nullptr,
                  std::optional<wallClock::time_point> cutoff = std::nullopt,
                  std::optional<uint64_t> ownerEpoch = std::nullopt);
  // Sends {"type": "room"} with the current description to every party of the room.
  void broadcastRoom(const std::shared_ptr<room>& rm);
  // Looks up a registered room (takes mu).
  std::shared_ptr<room> findRoom(const std::string& id);

  // ---- sessions ----
  // Queues a message without waiting; a full queue closes the session.
  void send(const std::shared_ptr<session>& s, const signalMessage& m);
  // Writes a final message (at most 500 ms) and closes the session.
  asio::awaitable<void> closeFinal(std::shared_ptr<session> s, signalMessage m);
  // closeFinal on its own task.
  void closeFinalLater(const std::shared_ptr<session>& s, signalMessage m);
  // Closes a session once: its connection and peer go, the room forgets it.
  void closeSession(const std::shared_ptr<session>& s);
  void closeSessionLater(const std::shared_ptr<session>& s);
  // The room bookkeeping when a session ends (called by closeSession).
  void depart(const std::shared_ptr<session>& s);
  // The write task of a publisher's or owner's WebSocket.
  asio::awaitable<void> writeLoop(std::shared_ptr<session> s);
  // Relay publishing is needed when relayed viewers wait in a direct room with an owner
  // and no publisher.
  void requestRelay(const std::shared_ptr<room>& rm);

  // ---- the relay routes' view of the server ----
  std::mutex& relayLock() override { return mu; }
  relayState& relayStateLocked() override { return relay; }
  bool relayClosedLocked() const override { return closed; }
  std::string relayFile() const override { return cfg.relayFile; }
  std::string relayPairToken() const override { return cfg.relayPairToken; }
  bool relayOriginAllowed(const net::request& r) const override { return allowedOrigin(r); }
  event relayDone() const override { return done; }

  // ---- media ----
  // The room's media as a source for sending peer connections, and true; an empty
  // record and false when there is no such room. `Video` is absent until the
  // publisher's video arrives (`Ready` fires then).
  std::pair<tarno::relaySource, bool> relaySource(const std::string& id);

  // ---- state ----
  config cfg;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<room>> rooms;
  std::map<std::string, createLimit> limits;
  relayState relay;  // relay nodes (configured and paired) and their tunnels
  std::unique_ptr<permitPool> permits;
  bool closed = false;
  event done;
  context ctx;  // background tasks of the server; cancelled when `done` fires
  std::unique_ptr<diagnosticStore> diagnostics;

  // Media transports: every peer connection is built from `api`; `udpMux` is absent
  // with tcpOnly, `tcpMux` (behind the probe front door `tcpProbe`) without a TCP port.
  std::shared_ptr<rtc::api> api;
  std::shared_ptr<rtc::transport::udpMux> udpMux;
  std::shared_ptr<rtc::transport::tcpMux> tcpMux;
  std::shared_ptr<tcpProbeListener> tcpProbe;
  // The TCP check and reflection services reach the rooms through these.
  std::shared_ptr<tcpReflectionServerRef> tcpReflection;
  std::shared_ptr<tcpCheckHost> tcpHost;

  // The STUN responder's socket (absent when not started).
  struct stunSocket;
  std::shared_ptr<stunSocket> stunConn;

  // Creates a room's outgoing audio track; the media part installs it. Without it a
  // room has no track.
  std::function<result<std::shared_ptr<rtc::trackLocalStaticRTP>>(const std::string& roomID)> newAudioTrack;

  // Clock of the rooms API and the janitor (tests move it).
  std::function<wallClock::time_point()> now = [] { return wallClock::now(); };
  // The server's waits (resume window, WHIP and WebSocket time-outs, pings): the
  // constants in service; tests shorten them instead of waiting.
  serverWaits waits;

 private:
  friend result<std::shared_ptr<server>> newServer(config cfg);
  server() = default;
  std::once_flag closeOnce_;
  std::atomic<int> finalsPending_{0};  // closeFinalLater tasks still running
};

// Builds and starts a server.
result<std::shared_ptr<server>> newServer(config cfg);

// The janitor's tick for a pending lifetime: 15 s, or half the lifetime when that is
// shorter, never below 10 ms.
std::chrono::milliseconds janitorInterval(std::chrono::milliseconds pendingTTL);

// The credential of an "Authorization" header: the text after "Bearer ", or the whole
// header without that exact prefix.
std::string bearerToken(const net::request& r);

// The host part of a remote address ("ip:port", "[v6]:port"); the whole text without a port.
std::string remoteHost(std::string_view remoteAddr);

// The security headers and "Cache-Control" rule that every reply carries.
void setSecurityHeaders(net::responseWriter& w, std::string_view path);

// Runs the STUN binding responder on a bound UDP socket until it is closed.
asio::awaitable<void> serveSTUN(std::shared_ptr<server::stunSocket> sock);

}  // namespace tarno
