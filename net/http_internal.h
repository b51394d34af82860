#pragma once
// Pieces shared by the units of net/ and not meant for other folders.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace tarno::net {

// Fills r.target, r.path (percent-decoded) and r.rawQuery from a request target;
// false when the target is malformed (bad escapes, not origin/absolute form).
bool parseRequestTarget(std::string_view target, request& r);
// The still-escaped path of r.target ("" when the target is not in origin form).
std::string_view rawPathOf(const request& r);
// Query-component decoding ("+" is a space).
std::string queryUnescape(std::string_view s);

// The server side of one HTTP connection, as a handler sees it through request::conn.
class serverConnection {
 public:
  virtual ~serverConnection() = default;
  struct taken {
    std::unique_ptr<byteStream> stream;
    std::string leftover;       // bytes already read past the request
    std::shared_ptr<void> guard;  // keeps onServerClose registered while held
  };
  // Takes the transport over (WebSocket, proxied upgrade). The server writes nothing
  // more on it; onServerClose runs (on any thread) if the server closes while the
  // guard is held. Call from the handler, on the connection's executor.
  virtual result<taken> hijack(std::function<void()> onServerClose) = 0;
  virtual bool isHijacked() const = 0;
};

}  // namespace tarno::net
