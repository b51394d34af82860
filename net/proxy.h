#pragma once
// Reverse proxy: forwards a request to a target origin (or over a custom transport)
// and copies the answer back. Protocol upgrades (WebSocket) are passed through as
// raw byte streams once the target answers 101.

#include <functional>
#include <memory>
#include <string>

#include "net/http.h"

namespace tarno::net {

struct proxyOptions {
  // "http://host:port/base": the request path is joined under /base, the query kept.
  std::string target;
  // Custom transport (e.g. a relay tunnel stream); absent = TCP/TLS to the target host.
  std::function<asio::awaitable<result<std::unique_ptr<byteStream>>>(context)> dial;
  // Rewrites the outgoing path (after joining) — e.g. to strip a route prefix.
  std::function<std::string(const request&)> rewritePath;
  // Edits the answer's status/headers before they are copied (e.g. Location rewrite).
  std::function<void(int status, headers&)> modifyResponse;
  // Failure to reach the target or to read its answer; default: 502 with an empty body.
  std::function<void(responseWriter&, request&, const error&)> onError;
  duration responseHeaderTimeout = std::chrono::seconds(10);
  size_t maxResponseBytes = 64 << 20;
};

// The incoming Host header is kept; hop-by-hop headers are removed both ways;
// X-Forwarded-For gets the client's address appended.
class reverseProxy {
 public:
  explicit reverseProxy(proxyOptions opts);
  ~reverseProxy();
  asio::awaitable<void> serve(responseWriter& w, request& r);
  handlerFunc handler();
  // Closes pooled connections to the target.
  void close();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace tarno::net
