#include "net/router.h"

#include <algorithm>
#include <stdexcept>

#include "net/http_internal.h"

namespace tarno::net {

struct router::route {
  std::string method;  // "" = every method
  bool isPrefix = false;
  std::string prefix;
  struct segment {
    std::string text;  // literal, or the parameter's name
    bool param = false;
  };
  std::vector<segment> segments;
  handlerFunc fn;
};

namespace {

// Splits "/a/b" into {"a","b"}; "/" gives {""}.
template <class Out>
void splitSegments(std::string_view path, Out& out) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

bool methodMatches(const std::string& routeMethod, std::string_view m) { return routeMethod.empty() || routeMethod == m; }

// The path with "." and ".." segments resolved and repeated slashes collapsed;
// a trailing slash is kept.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view s = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(s);
  }
  std::string out;
  for (auto s : segs) {
    out.push_back('/');
    out.append(s);
  }
  bool trailing = p.ends_with('/') || p.ends_with("/.") || p.ends_with("/..");
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

bool isCleanPath(std::string_view p) {
  if (!p.starts_with('/')) return false;
  if (p.find("//") != std::string_view::npos) return false;
  if (p.find("/./") != std::string_view::npos || p.find("/../") != std::string_view::npos) return false;
  if (p.ends_with("/.") || p.ends_with("/..")) return false;
  return true;
}

}  // namespace

router::router() : routes_(std::make_shared<std::vector<route>>()) {}

void router::handle(std::string_view pattern, handlerFunc fn) {
  route r;
  auto sp = pattern.find(' ');
  std::string_view path = pattern;
  if (sp != std::string_view::npos) {
    r.method.assign(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (path.starts_with(' ')) path.remove_prefix(1);
  }
  if (!path.starts_with('/')) throw std::invalid_argument("router: pattern must begin with \"/\": " + std::string(pattern));
  std::vector<std::string_view> segs;
  splitSegments(path, segs);
  for (auto s : segs) {
    route::segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.param = true;
      seg.text.assign(s.substr(1, s.size() - 2));
      if (seg.text.empty()) throw std::invalid_argument("router: empty parameter name in " + std::string(pattern));
    } else {
      seg.text.assign(s);
    }
    r.segments.push_back(std::move(seg));
  }
  r.fn = std::move(fn);
  routes_->push_back(std::move(r));
}

void router::handlePrefix(std::string_view method, std::string_view prefix, handlerFunc fn) {
  route r;
  r.method.assign(method);
  r.isPrefix = true;
  r.prefix.assign(prefix);
  r.fn = std::move(fn);
  routes_->push_back(std::move(r));
  // Pattern routes keep their registration order; prefix routes go behind them,
  // longest prefix first.
  std::stable_sort(routes_->begin(), routes_->end(), [](const route& a, const route& b) {
    if (a.isPrefix != b.isPrefix) return !a.isPrefix;
    if (a.isPrefix) return a.prefix.size() > b.prefix.size();
    return false;
  });
}

asio::awaitable<void> router::serve(responseWriter& w, request& r) const { return serveTable(routes_, w, r); }

asio::awaitable<void> router::serveTable(std::shared_ptr<const std::vector<route>> table, responseWriter& w, request& r) {
  const auto& routes = *table;
  std::string_view raw = rawPathOf(r);
  if (raw.empty()) raw = r.path;

  if (r.method != "CONNECT" && !raw.empty() && raw != "*" && !isCleanPath(raw)) {
    // Requests for "/a/../b" or "//x" are sent to the canonical path rather than
    // matched as written, so that a prefix never hides a path outside it.
    std::string loc = cleanPath(raw);
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    w.header().set("Location", loc);
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(301);
    co_return;
  }

  // Segments, percent-decoded only when needed.
  std::vector<std::string_view> segs;
  segs.reserve(8);
  splitSegments(raw, segs);
  std::vector<std::string> decoded;
  if (raw.find('%') != std::string_view::npos) {
    decoded.reserve(segs.size());
    for (auto& s : segs) {
      decoded.push_back(percentDecode(s));
      s = decoded.back();
    }
  }

  auto pathMatches = [&](const route& rt) {
    if (rt.isPrefix) return r.path.starts_with(rt.prefix);
    if (rt.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
      const auto& p = rt.segments[i];
      if (p.param) {
        if (segs[i].empty()) return false;
      } else if (p.text != segs[i]) {
        return false;
      }
    }
    return true;
  };

  auto find = [&](std::string_view method) -> const route* {
    for (const auto& rt : routes) {
      if (methodMatches(rt.method, method) && pathMatches(rt)) return &rt;
    }
    return nullptr;
  };

  const route* hit = find(r.method);
  if (!hit && r.method == "HEAD") hit = find("GET");
  if (hit) {
    r.pathParams.clear();
    if (!hit->isPrefix) {
      for (size_t i = 0; i < segs.size(); ++i) {
        if (hit->segments[i].param) r.pathParams.emplace_back(hit->segments[i].text, std::string(segs[i]));
      }
    }
    co_await hit->fn(w, r);
    co_return;
  }

  std::vector<std::string> allowed;
  for (const auto& rt : routes) {
    if (!pathMatches(rt)) continue;
    allowed.push_back(rt.method);
    if (rt.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    plainError(w, "404 page not found", 404);
    co_return;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (auto& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.header().set("Allow", allow);
  plainError(w, "Method Not Allowed", 405);
}

handlerFunc router::handler() const {
  auto table = std::shared_ptr<const std::vector<route>>(routes_);
  return [table](responseWriter& w, request& r) { return serveTable(table, w, r); };
}

}  // namespace tarno::net
