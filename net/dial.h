#pragma once
// Outbound connections shared by the HTTP client, the WebSocket dialer and the
// reverse proxy: name resolution, optional fixed local address, HTTP CONNECT
// proxies from the environment, TLS with verification.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/stream.h"
#include "net/tcp.h"
#include "net/wire.h"

namespace tarno::net {

struct dialSettings {
  std::string caFile;
  std::string localAddr;  // "ip:port" or ""
  bool proxyFromEnvironment = false;
};

// The proxy for a URL from HTTPS_PROXY / HTTP_PROXY / NO_PROXY (and their lower-case
// forms): nullopt when the URL goes direct. Loopback hosts never use a proxy.
result<std::optional<url>> proxyFromEnvironment(const url& target);

// A stream to the URL's host and port: TCP for http/ws, TLS for https/wss.
asio::awaitable<result<std::unique_ptr<socketStream>>> dialURL(context ctx, const url& target, const dialSettings& s);

// A growable read buffer with a consumed prefix.
struct readBuffer {
  std::vector<uint8_t> data;
  size_t rpos = 0, wpos = 0;
  std::string_view view() const { return {reinterpret_cast<const char*>(data.data() + rpos), wpos - rpos}; }
  void consume(size_t n) {
    rpos += n;
    if (rpos == wpos) rpos = wpos = 0;
  }
  std::span<uint8_t> prepare(size_t n);
  void commit(size_t n) { wpos += n; }
};

// Reads one response into out (header and body) through p. errc::too_large when a
// bound is hit; the transport's error otherwise.
// With headerOnly it returns once the header is complete (the parser can go on later).
asio::awaitable<result<>> readResponse(byteStream& s, readBuffer& buf, responseParser& p, bool headerOnly = false);

// Closes a stream when ctx ends while an operation on it is pending. The close is
// posted to ex, which must be the executor the stream is used from.
class closeOnDone {
 public:
  closeOnDone(const context& ctx, byteStream* s, const asio::any_io_executor& ex);
  ~closeOnDone();
  closeOnDone(const closeOnDone&) = delete;
  closeOnDone& operator=(const closeOnDone&) = delete;

 private:
  struct target {
    byteStream* s;
  };
  std::shared_ptr<target> t_;
  context::registration reg_;
};

}  // namespace tarno::net
