#pragma once
// WebSocket (RFC 6455) server upgrades and client dials. Reads and writes may run
// concurrently from different tasks (writes are serialised inside).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace tarno::net {

struct wsMessage {
  bool binary = false;
  std::string data;
};

class websocket {
 public:
  virtual ~websocket() = default;
  // Next data message. Errors: errc::closed (the peer closed; closeCode() tells how),
  // errc::too_large (over the read limit: the connection is closed with 1009),
  // errc::timeout (read deadline passed), other transport errors.
  virtual asio::awaitable<result<wsMessage>> read() = 0;
  virtual asio::awaitable<result<>> write(std::string_view data, bool binary = false) = 0;
  virtual asio::awaitable<result<>> ping(std::string_view payload = {}) = 0;
  // Sends a close frame (code, reason) and closes the transport.
  virtual asio::awaitable<void> close(int code = 1000, std::string_view reason = {}) = 0;
  // Closes the transport at once, without a close frame. Safe from any thread.
  virtual void abort() = 0;

  virtual void setReadLimit(size_t bytes) = 0;
  // A pending or later read fails with errc::timeout after this moment; nullopt removes it.
  virtual void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> at) = 0;
  // Called on every pong (e.g. to move the read deadline).
  virtual void onPong(std::function<void()> fn) = 0;
  virtual void setWriteTimeout(duration d) = 0;

  virtual std::string subprotocol() const = 0;
  virtual std::string remoteAddr() const = 0;
  virtual int closeCode() const = 0;  // 0 until a close frame arrived
  virtual asio::any_io_executor executor() const = 0;
};

struct wsAcceptOptions {
  // false → the upgrade is refused with 403 and no connection is made. Absent: accept all.
  std::function<bool(const request&)> checkOrigin;
  // The server's subprotocols in preference order; the first one the client offers is chosen.
  std::vector<std::string> subprotocols;
  size_t readLimit = 65536;
  duration handshakeTimeout = std::chrono::seconds(10);
  size_t readBufferSize = 4096;
  size_t writeBufferSize = 4096;
};

// Upgrades the request's connection. On failure an HTTP error reply has been written
// (400 bad handshake, 403 origin refused) and the error is returned.
// (Overloads rather than a defaulted argument: g++ 12 destroys defaulted argument
// temporaries twice when the call is the operand of co_await.)
asio::awaitable<result<std::shared_ptr<websocket>>> acceptWebSocket(responseWriter& w, request& r, wsAcceptOptions opts);
asio::awaitable<result<std::shared_ptr<websocket>>> acceptWebSocket(responseWriter& w, request& r);

struct wsDialOptions {
  headers header;                      // extra request headers (Origin, Authorization…)
  std::vector<std::string> subprotocols;
  duration handshakeTimeout = std::chrono::seconds(10);
  size_t readLimit = 65536;
  bool proxyFromEnvironment = true;    // HTTPS_PROXY / HTTP_PROXY / NO_PROXY via CONNECT
  std::string caFile;                  // extra trusted CA (PEM), besides the system store
  // When set, receives the HTTP status the server answered the handshake with (0 when
  // no answer was read), so callers can tell a refusal (403, 404…) from a network failure.
  int* handshakeStatus = nullptr;
};

// Dials ws:// or wss:// (TLS verified against the system CAs and the host name).
// A non-101 answer fails with the text "websocket: bad handshake" and the status in
// the error's text as "websocket: bad handshake (status 403)".
asio::awaitable<result<std::shared_ptr<websocket>>> dialWebSocket(context ctx, std::string_view url, wsDialOptions opts);
asio::awaitable<result<std::shared_ptr<websocket>>> dialWebSocket(context ctx, std::string_view url);

}  // namespace tarno::net
