#pragma once
// HTTP/1.1 types shared by the server, the router, in-process invocation, the
// client and the reverse proxy. Beast stays out of this header: requests and
// responses are plain records, and handlers are coroutines.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/context.h"
#include "common/error.h"
#include "common/stream.h"

namespace tarno::net {

namespace asio = boost::asio;
using duration = std::chrono::steady_clock::duration;

// Header fields in arrival order; names compare case-insensitively.
class headers {
 public:
  using field = std::pair<std::string, std::string>;
  // First value of name, or "".
  std::string get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  const std::vector<field>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<field> items_;
};

// Header names and protocol tokens compare without regard to ASCII case.
inline bool equalFold(std::string_view a, std::string_view b) { return equalFoldASCII(a, b); }

// The byte stream every connection of net/ is (common/stream.h); the name is kept
// here for the relay tunnel's code.
using tarno::byteStream;

class serverConnection;  // the server side of one HTTP connection (upgrades take it over)

struct request {
  std::string method;       // "GET"
  std::string target;       // as received: "/api/rooms/ab?x=1"
  std::string path;         // percent-decoded path: "/api/rooms/ab"
  std::string rawQuery;     // "x=1"
  headers header;
  std::string body;         // the whole body (bounded by the server)
  // The body passed the server's limit: `body` is empty and the connection closes after
  // the reply. Handlers that read bodies refuse such a request in their own words.
  bool bodyTooLarge = false;
  std::string remoteAddr;   // "ip:port", "[v6]:port"
  std::string host;         // the Host header
  bool tls = false;
  // Ends when the client goes away, the handler returns (unless it took the
  // connection over) or the server closes.
  context ctx;
  std::vector<std::pair<std::string, std::string>> pathParams;  // set by the router
  std::shared_ptr<serverConnection> conn;  // absent for in-process requests

  // Value of a {name} segment matched by the router, or "".
  std::string pathValue(std::string_view name) const;
  // First value of a query parameter, percent-decoded, or "".
  std::string queryValue(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
};

// Whether the body is over `limit` bytes, or was too large for the server to keep.
inline bool bodyExceeds(const request& r, size_t limit) { return r.bodyTooLarge || r.body.size() > limit; }

// Builds a request for in-process use: method, URL path with query, body.
request newRequest(std::string_view method, std::string_view target, std::string body);
request newRequest(std::string_view method, std::string_view target);

class responseWriter {
 public:
  virtual ~responseWriter() = default;
  virtual headers& header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Appends to the body (writes the header with 200 first if not yet written).
  virtual void write(std::string_view data) = 0;
  virtual int status() const = 0;  // 200 until writeHeader says otherwise
  virtual bool headerWritten() const = 0;
  // Sends what is buffered so far and switches to a streamed (chunked) body.
  // In-process writers just keep buffering.
  virtual asio::awaitable<result<>> flush() = 0;
  // True once a handler took the connection over (WebSocket, proxy upgrade).
  virtual bool hijacked() const { return false; }
};

using handlerFunc = std::function<asio::awaitable<void>(responseWriter&, request&)>;

// Writes a plain-text error reply: "text/plain; charset=utf-8", nosniff, the status, text + "\n".
void plainError(responseWriter& w, std::string_view text, int status);

// ---- in-process invocation ----

struct recordedResponse {
  int status = 200;
  headers header;
  std::string body;
};

// Calls the handler with an in-memory request and records what it writes.
asio::awaitable<recordedResponse> invoke(const handlerFunc& h, request req);

// ---- URLs ----

struct url {
  std::string scheme;    // lower case
  std::string userinfo;  // raw, "" when absent
  bool hasUserinfo = false;
  std::string host;      // without brackets for IPv6
  std::string port;      // "" when absent
  std::string path;      // percent-decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // without "?"
  bool hasQuery = false;
  std::string fragment;
  bool hasFragment = false;

  // host[:port] as it appears in a Host header (IPv6 in brackets).
  std::string hostPort() const;
  // The port, or the scheme's default (80 / 443 for http(s) and ws(s)).
  uint16_t portOrDefault() const;
};

result<url> parseURL(std::string_view text);
std::string percentDecode(std::string_view s);
std::string queryEscape(std::string_view s);

}  // namespace tarno::net
