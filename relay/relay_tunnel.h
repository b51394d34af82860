#pragma once
// The relay control tunnel: many TCP byte streams multiplexed over one WebSocket.
//
// Frame (one binary WebSocket message, big-endian):
//   byte 0      type: 1 open, 2 data, 3 close, 4 start
//   bytes 1..8  stream ID (never 0 except in the start frame)
//   bytes 9..   payload (data frames only)
//
// The cloud side accepts local connections (the relay proxy's requests) and opens
// a stream for each; the node side connects every stream the cloud opens to its own
// local HTTP service. A protocol violation ends the whole tunnel; a stream whose
// connection cannot keep up is cut alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"
#include "net/http.h"
#include "net/websocket.h"

namespace tarno {

// Wire limits.
inline constexpr size_t relayFrameHeader = 9;
inline constexpr size_t relayMaxPayload = 16384;                          // per data frame
inline constexpr size_t relayMaxMessage = relayFrameHeader + relayMaxPayload;  // 16393
inline constexpr size_t relayReadBuffer = 16384;                          // per stream read
inline constexpr size_t relayMaxStreams = 256;                            // per tunnel
inline constexpr size_t relayStreamQueue = 8;                             // queued payloads per stream

inline constexpr uint8_t relayFrameOpen = 1;
inline constexpr uint8_t relayFrameData = 2;
inline constexpr uint8_t relayFrameClose = 3;
inline constexpr uint8_t relayFrameStart = 4;

// Timers of a tunnel. The defaults are the protocol's; tests shorten them.
struct relayTunnelTimings {
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(8);  // one frame write
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(75);  // renewed by frames and pongs
  std::chrono::steady_clock::duration pingInterval = std::chrono::seconds(25);
  std::chrono::steady_clock::duration pingTimeout = std::chrono::seconds(5);   // ping write
  std::chrono::steady_clock::duration dialTimeout = std::chrono::seconds(5);   // node side: local dial
};

// The error texts of the reader.
inline constexpr std::string_view relayErrInvalidFrame = "invalid relay control frame";
inline constexpr std::string_view relayErrInvalidID = "invalid relay stream ID";
inline constexpr std::string_view relayErrInvalidOpen = "invalid relay stream open";
inline constexpr std::string_view relayErrInvalidClose = "invalid relay stream close";
inline constexpr std::string_view relayErrUnknownFrame = "unknown relay control frame";

struct relayFrame {
  uint8_t type = 0;
  uint64_t id = 0;
  std::string_view payload;  // points into the message
};

// Checks the parts of a frame that need no tunnel state: message kind and size,
// stream ID, payload rules of open and close, known types. acceptStart lets a
// start frame (type 4, ID 0, no payload) through, which only the node side expects.
result<relayFrame> decodeRelayFrame(const net::wsMessage& m, bool acceptStart = false);
// The 9-byte header followed by payload.
std::string encodeRelayFrame(uint8_t type, uint64_t id, std::string_view payload = {});

// A source of local connections for the cloud side (a TCP listener on 127.0.0.1).
class relayListener {
 public:
  virtual ~relayListener() = default;
  virtual asio::awaitable<result<std::unique_ptr<net::byteStream>>> accept() = 0;
  // Ends a pending and every later accept. Safe from any thread, more than once.
  virtual void close() = 0;
  // "127.0.0.1:port"
  virtual std::string address() const = 0;
};

// How the node side reaches its local service for a stream the cloud opened.
using relayDialer =
    std::function<asio::awaitable<result<std::unique_ptr<net::byteStream>>>(context ctx, std::string addr)>;

struct relayTunnelStream {
  explicit relayTunnelStream(uint64_t id) : id(id), queue(relayStreamQueue) {}
  const uint64_t id;
  // Payloads waiting to be written to conn; an empty entry marks the end of the peer's data.
  boundedQueue<std::optional<std::string>> queue;
  event done;
  std::atomic<bool> once{false};
  std::mutex mu;  // guards conn
  std::shared_ptr<net::byteStream> conn;
};

struct relayTunnelOptions {
  relayTunnelTimings timings;
  // Node side: connects streams the peer opens to localAddr (dialRelayLocal for TCP).
  // Without it every open is answered with a close frame.
  relayDialer dial;
  // Node side: take the cloud's start frame (type 4, ID 0) once, as the first frame.
  bool expectStart = false;
  // Called when the start frame arrives (node side).
  std::function<void()> onStart;
};

class relayTunnel : public std::enable_shared_from_this<relayTunnel> {
 public:
  // The local end the relay proxy sends requests to ("http://127.0.0.1:port", cloud side).
  std::string URL;
  // The node's display name.
  std::string Name;

  using options = relayTunnelOptions;

  // A tunnel over ws. localAddr is where streams opened by the peer are connected
  // ("" on the cloud side, which refuses opens).
  static std::shared_ptr<relayTunnel> create(std::shared_ptr<net::websocket> ws, std::string localAddr,
                                             options opts = {});
  ~relayTunnel();

  // Writes one frame; fails with the closed-connection error once the tunnel is closed.
  asio::awaitable<result<>> send(uint8_t type, uint64_t id, std::string_view payload = {});
  // Registers a stream; nullptr when the tunnel is closed, 256 streams exist or the ID is taken.
  std::shared_ptr<relayTunnelStream> newStream(uint64_t id);
  // Ends a stream once; with notify (and when this call ended it) tells the peer with a close frame.
  asio::awaitable<void> finish(std::shared_ptr<relayTunnelStream> s, bool notify);
  // Ends the tunnel: every stream is finished without notification. Idempotent, any thread.
  void close();
  // Connects a stream to a connection and starts copying both ways.
  void bridge(std::shared_ptr<relayTunnelStream> s, std::unique_ptr<net::byteStream> conn);
  // Cloud side: turns every accepted local connection into a stream; returns when
  // the listener fails or the tunnel closes. The listener is closed on return.
  asio::awaitable<void> accept(std::shared_ptr<relayListener> l);
  // Reads frames until the tunnel fails and returns why; the tunnel is closed then.
  asio::awaitable<error> run();
  // True until the tunnel has ended.
  bool live() const;
  // Fires when the tunnel has ended.
  const event& done() const { return done_; }
  // Number of registered streams (for tests and the benchmark).
  size_t streamCount() const;

 private:
  relayTunnel(std::shared_ptr<net::websocket> ws, std::string localAddr, options opts);
  asio::awaitable<result<>> writeFrame(std::string_view frame, bool ping);
  bool finishNow(const std::shared_ptr<relayTunnelStream>& s);
  asio::awaitable<void> outbound(std::shared_ptr<relayTunnelStream> s, std::shared_ptr<net::byteStream> conn);
  asio::awaitable<void> inbound(std::shared_ptr<relayTunnelStream> s, std::shared_ptr<net::byteStream> conn);
  asio::awaitable<void> pinger();
  asio::awaitable<void> dialAndBridge(std::shared_ptr<relayTunnelStream> s);
  asio::awaitable<std::optional<error>> handle(const relayFrame& f);
  void renewReadDeadline();

  std::shared_ptr<net::websocket> ws_;
  std::string localAddr_;
  options opts_;
  context ctx_;
  event done_;
  std::atomic<bool> once_{false};
  // Serialises frame writes; holds one token while free. A queue rather than a
  // std::mutex because a write suspends.
  boundedQueue<int> writeMu_{1};
  mutable std::mutex mu_;  // guards nextID_, streams_, closed_
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::shared_ptr<relayTunnelStream>> streams_;
  bool closed_ = false;
  bool started_ = false;  // reader only
  bool sawFrame_ = false;  // reader only
};

// A TCP listener on 127.0.0.1 with a free port for a cloud-side tunnel.
result<std::shared_ptr<relayListener>> listenRelayLocal();
// Dials "host:port" over TCP (the node side's default dialer).
asio::awaitable<result<std::unique_ptr<net::byteStream>>> dialRelayLocal(context ctx, std::string addr);

}  // namespace tarno
