#pragma once
// HTTP/1.1 server, plain or TLS, with keep-alive, bounded header and body reads,
// and a context per request that ends when the client leaves or the server closes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace tarno::net {

struct tlsFiles {
  std::string certFile;  // PEM chain
  std::string keyFile;   // PEM key
};

struct serverOptions {
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 1 << 20;  // larger bodies get 413
  duration readHeaderTimeout = std::chrono::seconds(10);  // also bounds the TLS handshake
  duration readBodyTimeout = std::chrono::seconds(60);
  duration idleTimeout = std::chrono::seconds(120);
  duration writeTimeout = std::chrono::seconds(60);
  std::optional<tlsFiles> tls;
};

class httpServer {
 public:
  virtual ~httpServer() = default;
  // Listens on "host:port" (":port" = every address; port 0 picks a free one) and serves h.
  static result<std::unique_ptr<httpServer>> listen(std::string_view addr, handlerFunc h, serverOptions opts = {});
  virtual uint16_t port() const = 0;
  // "127.0.0.1:8080"
  virtual std::string address() const = 0;
  // Serves HTTP on a stream accepted elsewhere (a relay tunnel stream, a test pipe).
  virtual void serveStream(std::unique_ptr<byteStream> s) = 0;
  // Stops accepting, cancels request contexts and closes every connection: idle ones
  // at once, busy ones after their handler returns (with "Connection: close"), and
  // taken-over ones (WebSocket, proxied upgrades) at once. Idempotent, any thread.
  virtual void close() = 0;
};

}  // namespace tarno::net
