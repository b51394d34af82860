#pragma once
// HTTP client: one total deadline per request, redirects never followed, TLS verified
// against the system CA store and the host name, bounded body reads, optional fixed
// local address and port, keep-alive connection reuse.

#include <memory>
#include <string>

#include "net/http.h"

namespace tarno::net {

struct clientRequest {
  std::string method = "GET";
  std::string url;
  headers header;
  std::string body;
};

struct clientResponse {
  int status = 0;
  headers header;
  std::string body;
};

struct clientOptions {
  duration timeout = std::chrono::seconds(30);  // the whole request, connect to last body byte
  size_t maxBodyBytes = 1 << 20;                // larger bodies fail with errc::too_large
  std::string localAddr;                        // "ip:port" to dial from (shared-port dialing); "" = any
  std::string caFile;                           // extra trusted CA (PEM), besides the system store
  bool keepAlive = true;
  bool proxyFromEnvironment = false;            // HTTPS_PROXY / HTTP_PROXY / NO_PROXY via CONNECT
};

class httpClient {
 public:
  explicit httpClient(clientOptions opts = {});
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Sends the request; a 3xx reply is returned as is. ctx (and opts.timeout) bound it.
  asio::awaitable<result<clientResponse>> send(context ctx, clientRequest req);
  // Per-call override of the timeout.
  asio::awaitable<result<clientResponse>> send(context ctx, clientRequest req, duration timeout);
  // Closes pooled idle connections.
  void closeIdle();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace tarno::net
