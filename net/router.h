#pragma once
// Method-and-pattern routing. A pattern is "METHOD /path/{name}/more": `{name}`
// matches exactly one non-empty segment. GET routes also answer HEAD. Prefix
// routes take every path under a prefix. A path no route takes gets the plain
// "404 page not found" (404); a known path with another method gets 405.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace tarno::net {

class router {
 public:
  router();
  // Registers "METHOD /pattern". Exact and {name} routes are tried in registration order.
  void handle(std::string_view pattern, handlerFunc fn);
  // Registers every path that starts with prefix (e.g. "/relay/") for one method.
  // Prefix routes are tried after pattern routes, longest prefix first.
  void handlePrefix(std::string_view method, std::string_view prefix, handlerFunc fn);

  asio::awaitable<void> serve(responseWriter& w, request& r) const;
  // A handler bound to this router (shares its route table).
  handlerFunc handler() const;

 private:
  struct route;
  static asio::awaitable<void> serveTable(std::shared_ptr<const std::vector<route>> table, responseWriter& w,
                                          request& r);
  std::shared_ptr<std::vector<route>> routes_;
};

}  // namespace tarno::net
