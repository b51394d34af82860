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
  // The whole header block, request line to empty line; more gets 431.
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxHeaderLines = 100;
  // A larger body is not kept: the handler gets the request with `bodyTooLarge` set and
  // an empty body, and the connection closes after its reply.
  size_t maxBodyBytes = 1 << 20;
  duration readHeaderTimeout = std::chrono::seconds(10);  // also bounds the TLS handshake
  duration readBodyTimeout = std::chrono::seconds(60);
  // How long a kept-alive connection may wait for its next request.
  duration idleTimeout = std::chrono::seconds(30);
  duration writeTimeout = std::chrono::seconds(60);
  // Open connections, taken-over ones (WebSocket, proxied upgrades) included. The
  // overall cap is further held to half the process's descriptor limit, so that the
  // media ports and files always find descriptors; a connection over either cap is
  // closed at once (plain HTTP gets a 503 first). 0 = no per-address cap.
  size_t maxConnections = 4096;
  size_t maxConnectionsPerAddress = 64;
  // Loopback peers are a relay node's own tunnel or a proxy on the same machine,
  // which carry many clients: they are held to the overall cap only.
  bool capLoopbackPeers = false;
  std::optional<tlsFiles> tls;
};

// Raises the soft limit on open descriptors to the hard limit (a server holds one per
// connection) and returns the soft limit now in force; 0 where there is no such limit.
size_t raiseDescriptorLimit();

class httpServer {
 public:
  virtual ~httpServer() = default;
  // Listens on "host:port" (":port" = every address; port 0 picks a free one) and serves h.
  static result<std::unique_ptr<httpServer>> listen(std::string_view addr, handlerFunc h, serverOptions opts = {});
  virtual uint16_t port() const = 0;
  // "127.0.0.1:8080"
  virtual std::string address() const = 0;
  // Connections held now against the caps, and the addresses they come from.
  struct connectionCount {
    size_t open = 0;
    size_t addresses = 0;
    size_t cap = 0;  // the overall cap in force
  };
  virtual connectionCount connections() const = 0;
  // Serves HTTP on a stream accepted elsewhere (a relay tunnel stream, a test pipe).
  virtual void serveStream(std::unique_ptr<byteStream> s) = 0;
  // Stops accepting, cancels request contexts and closes every connection: idle ones
  // at once, busy ones after their handler returns (with "Connection: close"), and
  // taken-over ones (WebSocket, proxied upgrades) at once. Idempotent, any thread.
  virtual void close() = 0;
};

}  // namespace tarno::net
