#include "net/router.h"

#include <gtest/gtest.h>

#include "common/runtime.h"

namespace tarno::net {
namespace {

handlerFunc tagged(std::string tag) {
  return [tag](responseWriter& w, request& r) -> asio::awaitable<void> {
    std::string out = tag;
    for (auto& [k, v] : r.pathParams) out += " " + k + "=" + v;
    w.write(out);
    co_return;
  };
}

recordedResponse call(const router& rt, std::string_view method, std::string_view target) {
  return runBlocking(invoke(rt.handler(), newRequest(method, target)));
}

TEST(Router, Table) {
  router rt;
  rt.handle("GET /healthz", tagged("health"));
  rt.handle("GET /api/rooms/{id}", tagged("room"));
  rt.handle("DELETE /api/rooms/{id}", tagged("delete"));
  rt.handle("POST /api/rooms", tagged("create"));
  rt.handle("HEAD /api/head-only", tagged("head-only"));
  rt.handle("GET /api/whip/{id}/{session}", tagged("whip"));
  rt.handle("GET /api/rooms/{id}/exact", tagged("exact"));
  rt.handle("/any", tagged("any"));
  rt.handlePrefix("GET", "/relay/", tagged("relay"));
  rt.handlePrefix("GET", "/relay/special/", tagged("relay-special"));
  rt.handlePrefix("POST", "/relay/", tagged("relay-post"));

  struct tc {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow;
  };
  const tc cases[] = {
      {"GET", "/healthz", 200, "health", ""},
      {"HEAD", "/healthz", 200, "health", ""},  // GET routes answer HEAD
      {"HEAD", "/api/head-only", 200, "head-only", ""},
      {"GET", "/api/rooms/abc", 200, "room id=abc", ""},
      {"GET", "/api/rooms/a%20b?x=1", 200, "room id=a b", ""},
      {"GET", "/api/rooms/a%2Fb", 200, "room id=a/b", ""},  // an escaped slash stays inside the segment
      {"DELETE", "/api/rooms/abc", 200, "delete id=abc", ""},
      {"GET", "/api/whip/r1/s2", 200, "whip id=r1 session=s2", ""},
      {"GET", "/api/rooms/r1/exact", 200, "exact id=r1", ""},
      {"PUT", "/any", 200, "any", ""},
      {"GET", "/relay/n1/api/rooms", 200, "relay", ""},
      {"GET", "/relay/special/x", 200, "relay-special", ""},
      {"POST", "/relay/n1/x", 200, "relay-post", ""},
      // Unknown paths.
      {"GET", "/api/rooms/", 404, "404 page not found\n", ""},  // {id} needs a non-empty segment
      {"GET", "/api/rooms/a/b", 404, "404 page not found\n", ""},
      {"GET", "/nope", 404, "404 page not found\n", ""},
      {"GET", "/healthz/", 404, "404 page not found\n", ""},
      {"GET", "/relay", 404, "404 page not found\n", ""},
      // Known paths, other methods.
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/rooms/abc", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"GET", "/api/rooms", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/api/head-only", 405, "Method Not Allowed\n", "HEAD"},
      {"DELETE", "/relay/x", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = call(rt, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.header.get("Allow"), c.allow);
    if (c.status >= 400) {
      EXPECT_EQ(res.header.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, RegistrationOrderDecidesBetweenPatterns) {
  router rt;
  rt.handle("GET /api/rooms/{id}", tagged("param"));
  rt.handle("GET /api/rooms/new", tagged("literal"));
  EXPECT_EQ(call(rt, "GET", "/api/rooms/new").body, "param id=new");
}

TEST(Router, UncleanPathsRedirectToCanonical) {
  router rt;
  rt.handlePrefix("GET", "/relay/", tagged("relay"));
  rt.handle("GET /api/rooms", tagged("rooms"));
  struct tc {
    const char* target;
    const char* location;
  };
  for (auto c : {tc{"/relay/../api/rooms?x=1", "/api/rooms?x=1"}, tc{"//api//rooms", "/api/rooms"},
                 tc{"/relay/./a/", "/relay/a/"}, tc{"/a/..", "/"}}) {
    SCOPED_TRACE(c.target);
    auto res = call(rt, "GET", c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header.get("Location"), c.location);
    EXPECT_EQ(res.body, "");
  }
}

TEST(Invoke, RecordsStatusHeadersAndBody) {
  // Status starts at 200 and only the first writeHeader counts.
  auto untouched = runBlocking(invoke([](responseWriter&, request&) -> asio::awaitable<void> { co_return; },
                                      newRequest("GET", "/")));
  EXPECT_EQ(untouched.status, 200);
  EXPECT_EQ(untouched.body, "");

  auto h = [](responseWriter& w, request& r) -> asio::awaitable<void> {
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.headerWritten());
    w.header().set("X-Method", r.method);
    w.header().set("X-Host", r.host);
    w.writeHeader(201);
    w.writeHeader(500);
    w.write(r.path + "|" + r.queryValue("q") + "|" + r.queryValue("missing") + "|" + r.body);
    w.write("!");
    co_return;
  };
  auto res = runBlocking(invoke(h, newRequest("POST", "http://127.0.0.1:7089/api/x%20y?q=a+b%26c", "payload")));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header.get("x-method"), "POST");
  EXPECT_EQ(res.header.get("X-Host"), "127.0.0.1:7089");
  EXPECT_EQ(res.body, "/api/x y|a b&c||payload!");
}

TEST(Headers, CaseInsensitiveSetAddDel) {
  headers h;
  h.add("X-A", "1");
  h.add("x-a", "2");
  h.add("Other", "o");
  EXPECT_EQ(h.get("X-a"), "1");
  EXPECT_EQ(h.values("X-A"), (std::vector<std::string>{"1", "2"}));
  h.set("X-A", "3");
  EXPECT_EQ(h.values("x-a"), (std::vector<std::string>{"3"}));
  h.del("X-A");
  EXPECT_FALSE(h.has("x-a"));
  EXPECT_EQ(h.items().size(), 1u);
  EXPECT_EQ(h.get("missing"), "");
}

TEST(URL, Parse) {
  auto u = parseURL("HTTPS://user:pw@[::1]:8443/a%20b/c?x=1&y=%41#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->hostPort(), "[::1]:8443");
  EXPECT_EQ(u->portOrDefault(), 8443);
  EXPECT_EQ(u->path, "/a b/c");
  EXPECT_EQ(u->rawPath, "/a%20b/c");
  EXPECT_EQ(u->rawQuery, "x=1&y=%41");
  EXPECT_TRUE(u->hasFragment);
  EXPECT_EQ(u->fragment, "frag");

  auto o = parseURL("http://example.com");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->path, "");
  EXPECT_FALSE(o->hasQuery);
  EXPECT_FALSE(o->hasUserinfo);
  EXPECT_EQ(o->portOrDefault(), 80);
  EXPECT_EQ(parseURL("wss://h")->portOrDefault(), 443);
  // A scheme and an empty path, then an empty query or fragment or a character no URL
  // may hold there (an assertion inside Boost.URL).
  EXPECT_FALSE(parseURL("a:]").has_value());
  EXPECT_FALSE(parseURL("ltqlseh5E1UnajepC:]").has_value());
  EXPECT_FALSE(parseURL("a:\"").has_value());
  EXPECT_EQ(parseURL("a:?x#y")->rawQuery, "x");
  EXPECT_EQ(parseURL("a:?x#y")->fragment, "y");
  EXPECT_TRUE(parseURL("a:?x#y")->path.empty());
  for (const char* text : {"httpC:#", "http:?", "a:#"}) {
    auto e = parseURL(text);
    ASSERT_TRUE(e.has_value()) << text;
    EXPECT_TRUE(e->path.empty() && e->host.empty()) << text;
    EXPECT_EQ(e->hasQuery, std::string_view(text).back() == '?') << text;
    EXPECT_EQ(e->hasFragment, std::string_view(text).back() == '#') << text;
  }
  EXPECT_EQ(parseURL("httpC:#")->scheme, "httpc");
  EXPECT_FALSE(parseURL("http://a b/").has_value());
  EXPECT_FALSE(parseURL("http://[::1/").has_value());

  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(percentDecode("%41%zz%4"), "A%zz%4");
}

}  // namespace
}  // namespace tarno::net
