/*
 * Holds the HTTP pieces that need no connection: the header list, request targets and query
 * lookup, URL parsing and escaping, and running a handler in memory. Decoding goes through
 * unescape, whose flags choose between path and query rules and between refusing and keeping bad
 * escapes. parseURL is the base for absolute request targets and for newRequest, which builds the
 * request that invoke passes to a handler together with a recorder.
 */
#include "net/http.h"

#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <charconv>

#include "net/http_internal.h"

namespace tarno::net {

namespace {

// Returns -1 for a character that is not a hex digit, which unescape takes as an invalid escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; plusIsSpace for query components. Invalid escapes are an
// error when strict, otherwise kept literally.
bool unescape(std::string_view s, bool plusIsSpace, bool strict, std::string& out) {
  // Cleared before s is read, so s must not be a view of out. After a strict failure, out holds
  // the part decoded so far.
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: in "%4" the index i + 2 equals the size, so the escape
      // counts as invalid.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (strict) return false;
        // Keeps only the percent sign and goes on with the next character, so "%zz" comes out
        // unchanged.
        out.push_back(c);
        continue;
      }
      // For "%2F" hi is 2 and lo is 15, which gives 0x2F, a slash.
      out.push_back(char(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

// ---- headers ----

std::string headers::get(std::string_view name) const {
  // The first match wins. An absent field and an empty one both give "", and has() tells them
  // apart.
  for (auto& [k, v] : items_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : items_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

bool headers::has(std::string_view name) const {
  for (auto& [k, v] : items_) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

// Overwrites the first match where it stands, keeping its position and spelling, and erases later
// ones. Setting "a" to 9 in A:1, B:2, a:3 leaves A:9, B:2.
void headers::set(std::string_view name, std::string_view value) {
  bool placed = false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (equalFold(it->first, name)) {
      if (!placed) {
        it->second.assign(value);
        placed = true;
        ++it;
      } else {
        it = items_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) items_.emplace_back(std::string(name), std::string(value));
}

// Appends without looking for an existing field, so repeated fields stay separate and values()
// returns them in order.
void headers::add(std::string_view name, std::string_view value) { items_.emplace_back(std::string(name), std::string(value)); }

void headers::del(std::string_view name) {
  std::erase_if(items_, [&](const field& f) { return equalFold(f.first, name); });
}

// ---- requests ----

std::string request::pathValue(std::string_view name) const {
  // Names are matched exactly, unlike header names; an unknown name gives "".
  for (auto& [k, v] : pathParams) {
    if (k == name) return v;
  }
  return {};
}

namespace {
// Calls fn(key, value) (both still escaped) for each "k=v" pair of a query; stops when fn returns true.
template <class Fn>
void forEachQueryPair(std::string_view q, Fn fn) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // Skips the gaps in a query like "a=1&&b", which yields (a, 1) and (b, "").
    if (pair.empty()) continue;
    // Only the first "=" splits, so "a=b=c" has the value "b=c".
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (fn(k, v)) return;
  }
}
}  // namespace

// Returns the first match, comparing names after decoding. A missing name and an empty value look
// the same here; hasQuery tells them apart.
std::string request::queryValue(std::string_view name) const {
  std::string out;
  std::string key;
  forEachQueryPair(rawQuery, [&](std::string_view k, std::string_view v) {
    unescape(k, true, false, key);
    if (key != name) return false;
    unescape(v, true, false, out);
    return true;
  });
  return out;
}

// A bare name without "=" counts as present.
bool request::hasQuery(std::string_view name) const {
  bool found = false;
  std::string key;
  forEachQueryPair(rawQuery, [&](std::string_view k, std::string_view) {
    unescape(k, true, false, key);
    found = key == name;
    return found;
  });
  return found;
}

// Fills target, path and rawQuery. On false, r may be partly filled, with target already replaced,
// so the caller must drop it or set the fields again as newRequest does.
bool parseRequestTarget(std::string_view target, request& r) {
  r.target.assign(target);
  std::string_view rest = target;
  if (rest == "*") {
    r.path = "*";
    r.rawQuery.clear();
    return true;
  }
  if (!rest.starts_with('/')) {
    // Absolute form ("http://host/path?q"), as proxies send it.
    auto u = parseURL(rest);
    if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return false;
    r.path = u->path.empty() ? "/" : u->path;
    r.rawQuery = u->rawQuery;
    // A host already known is kept; the one in the target only fills a gap.
    if (r.host.empty()) r.host = u->hostPort();
    return true;
  }
  auto q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (auto h = rawPath.find('#'); h != std::string_view::npos) return false;
  if (q != std::string_view::npos) r.rawQuery.assign(rest.substr(q + 1));
  else r.rawQuery.clear();
  if (rawPath.find('%') == std::string_view::npos) {
    r.path.assign(rawPath);
    return true;
  }
  // Strict, so a bad escape in the path refuses the whole target. A "+" stays a plus sign, since
  // it means a space only in queries.
  return unescape(rawPath, false, true, r.path);
}

// The result views r.target and is valid only while that string is unchanged. It is empty for "*"
// and the absolute form.
std::string_view rawPathOf(const request& r) {
  std::string_view t = r.target;
  if (t.empty() || !t.starts_with('/')) return {};
  return t.substr(0, t.find('?'));
}

request newRequest(std::string_view method, std::string_view target, std::string body) {
  request r;
  r.method.assign(method);
  if (!parseRequestTarget(target, r)) {
    // Keep what we can: the caller asked for this target, so route it as written.
    r.target.assign(target);
    auto q = target.find('?');
    // The lenient decoder keeps bad escapes, so "/a%zz", which the parser refuses, is routed as
    // "/a%zz".
    r.path = percentDecode(target.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery.assign(target.substr(q + 1));
  }
  if (!target.starts_with('/') && target != "*") {
    // Absolute URL: the target seen by handlers is the origin form.
    if (auto u = parseURL(target)) {
      r.target = u->rawPath.empty() ? "/" : u->rawPath;
      if (u->hasQuery) r.target += "?" + u->rawQuery;
      r.tls = u->scheme == "https";
    }
  }
  if (!r.host.empty()) r.header.set("Host", r.host);
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:0";
  return r;
}

request newRequest(std::string_view method, std::string_view target) { return newRequest(method, target, std::string()); }

// ---- plain errors, recording ----

void plainError(responseWriter& w, std::string_view text, int status) {
  auto& h = w.header();
  // A length set earlier for another body would not fit this one. Header changes are made before
  // writeHeader, as a writer may send them at that point.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(text.size() + 1);
  body.append(text);
  body.push_back('\n');
  w.write(body);
}

namespace {

// Writes straight into a recordedResponse that must outlive it. The first status wins, and a write
// or flush without one settles on 200. Header changes made after the status still show in the
// result, since no copy is taken.
class recorder final : public responseWriter {
 public:
  explicit recorder(recordedResponse& out) : out_(out) {}
  headers& header() override { return out_.header; }
  void writeHeader(int status) override {
    if (written_) return;
    written_ = true;
    out_.status = status;
  }
  void write(std::string_view data) override {
    if (!written_) writeHeader(200);
    out_.body.append(data);
  }
  int status() const override { return out_.status; }
  bool headerWritten() const override { return written_; }
  asio::awaitable<result<>> flush() override {
    if (!written_) writeHeader(200);
    co_return result<>{};
  }

 private:
  recordedResponse& out_;
  bool written_ = false;
};

}  // namespace

// req and out live in this coroutine's frame while the handler runs, but h is a reference and must
// stay alive until the await ends. A handler that writes nothing leaves the status at its initial
// value.
asio::awaitable<recordedResponse> invoke(const handlerFunc& h, request req) {
  recordedResponse out;
  recorder w(out);
  co_await h(w, req);
  co_return out;
}

// ---- URLs ----

std::string url::hostPort() const {
  std::string out;
  // host is stored without brackets, and a colon in it marks an IPv6 address: "::1" with port 8080
  // gives "[::1]:8080".
  bool v6 = host.find(':') != std::string::npos;
  if (v6) out.push_back('[');
  out += host;
  if (v6) out.push_back(']');
  if (!port.empty()) {
    out.push_back(':');
    out += port;
  }
  return out;
}

// Returns 0 when there is no usable port. The number is parsed into a wider type, so "70000" is
// refused instead of wrapping to 4464, and "80x" fails because the parse stops before the end.
uint16_t url::portOrDefault() const {
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec == std::errc{} && p == port.data() + port.size() && v <= 65535) return uint16_t(v);
    return 0;
  }
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

result<url> parseURL(std::string_view text) {
  // Boost.URL 1.81 fails an internal assertion on a scheme followed by an empty path
  // ("a:?", "a:#", "a:]"): such texts are read here or refused before it sees them.
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < text.size()) {
    auto scheme = text.substr(0, colon);
    bool isScheme = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme)
      isScheme = isScheme && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.');
    unsigned char next = static_cast<unsigned char>(text[colon + 1]);
    bool pathChar = std::isalnum(next) != 0 || std::string_view("-._~%!$&'()*+,;=:@/").find(char(next)) != std::string_view::npos;
    // "a:?x=1" is parsed again as "a:/?x=1"; the slash is a path character, so the recursion goes
    // one level deep. "a:]" is refused.
    if (isScheme && !pathChar) {
      if (next != '?' && next != '#') return fail("parse \"" + std::string(text) + "\": invalid URL");
      // The same query and fragment behind a one-character path, which is then dropped.
      auto u = parseURL(std::string(scheme) + ":/" + std::string(text.substr(colon + 1)));
      if (!u) return fail("parse \"" + std::string(text) + "\": invalid URL");
      u->rawPath.clear();
      u->path.clear();
      return u;
    }
  }
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fail("parse \"" + std::string(text) + "\": invalid URL");
  // The parsed view points into text, so each part is copied into u, which can then outlive it.
  const auto& v = *parsed;
  url u;
  // Lower-cased so that later comparisons with "http" or "wss" can be exact. A relative reference
  // has an empty scheme.
  u.scheme = asciiLower(std::string_view(v.scheme().data(), v.scheme().size()));
  u.hasUserinfo = v.has_userinfo();
  if (u.hasUserinfo) u.userinfo = std::string(v.encoded_userinfo());
  if (v.has_authority()) {
    if (v.host_type() == boost::urls::host_type::ipvfuture) return fail("parse \"" + std::string(text) + "\": invalid host");
    // Gives an IPv6 address without its brackets, the form that hostPort and the dialer expect.
    u.host = std::string(v.encoded_host_address());
    if (v.host_type() == boost::urls::host_type::name) u.host = percentDecode(u.host);
    if (v.has_port()) u.port = std::string(v.port());
  }
  u.rawPath = std::string(v.encoded_path());
  // Both forms are kept because decoding loses information: "/a%2Fb" and "/a/b" have the same path
  // but different rawPath.
  u.path = percentDecode(u.rawPath);
  // Tells "/x?" from "/x", whose rawQuery is empty in both cases, so that a rebuilt target keeps
  // its question mark.
  u.hasQuery = v.has_query();
  if (u.hasQuery) u.rawQuery = std::string(v.encoded_query());
  u.hasFragment = v.has_fragment();
  if (u.hasFragment) u.fragment = percentDecode(v.encoded_fragment());
  return u;
}

// Never fails, and leaves "+" alone; queryUnescape is the variant that turns it into a space.
std::string percentDecode(std::string_view s) {
  std::string out;
  unescape(s, false, false, out);
  return out;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  unescape(s, true, false, out);
  return out;
}

// Works byte by byte, so "a b&c" becomes "a+b%26c", and queryUnescape restores it.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127; a negative char would index
  // outside hex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace tarno::net
