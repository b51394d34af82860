#include "net/wire.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <ctime>
#include <optional>

#include "net/http_internal.h"

namespace tarno::net {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

std::string_view sv(string_view s) { return {s.data(), s.size()}; }

// Stores the body, stopping at the limit (Beast checks Content-Length up front and
// counts chunked bodies as they arrive).
struct bodySink {
  std::string* body = nullptr;
  void init(const boost::optional<std::uint64_t>& len, size_t limit) {
    if (len && *len <= limit) body->reserve(*len);
  }
  size_t append(string_view data) {
    body->append(data.data(), data.size());
    return data.size();
  }
};

parseStep mapResult(size_t n, const error_code& ec, bool done) {
  parseStep s;
  s.consumed = n;
  if (!ec || ec == http::error::need_more) {
    s.state = done ? parseState::done : parseState::needMore;
  } else if (ec == http::error::header_limit) {
    s.state = parseState::headerTooLarge;
  } else if (ec == http::error::body_limit) {
    s.state = parseState::bodyTooLarge;
  } else {
    s.state = parseState::bad;
  }
  return s;
}

}  // namespace

struct requestParser::impl : http::basic_parser<true> {
  request* r = nullptr;
  bodySink body;
  size_t bodyLimit = 0;
  bool expectContinue = false;
  bool badTarget = false;
  bool hostSeen = false;
  bool codingSeen = false;
  bool unsupportedCoding = false;
  size_t trailerBytes = 0;
  size_t trailerLimit = 0;

  int version = 11;

  void on_request_impl(http::verb, string_view method, string_view target, int v, error_code& ec) override {
    version = v;
    r->method.assign(method.data(), method.size());
    if (!parseRequestTarget(sv(target), *r)) {
      badTarget = true;
      ec = http::error::bad_target;
    }
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field f, string_view name, string_view value, error_code& ec) override {
    if (is_header_done()) {
      // A trailer after a chunked body: not kept, and bounded like the header.
      trailerBytes += name.size() + value.size() + 4;
      if (trailerBytes > trailerLimit) ec = http::error::header_limit;
      return;
    }
    if (f == http::field::expect && headerHasToken(sv(value), "100-continue")) expectContinue = true;
    if (f == http::field::host) {
      // Two Host fields let a proxy and this server route one request differently.
      if (hostSeen) {
        ec = http::error::bad_value;
        return;
      }
      hostSeen = true;
      r->host.assign(value.data(), value.size());
    }
    if (f == http::field::transfer_encoding) {
      // Only a lone "chunked" frames a body the way every party reads it; anything
      // else (unknown or stacked codings) would leave the body to be read as the
      // next request.
      if (codingSeen) {
        ec = http::error::bad_transfer_encoding;
        return;
      }
      codingSeen = true;
      if (!equalFold(trimOWS(sv(value)), "chunked")) {
        unsupportedCoding = true;
        ec = http::error::bad_transfer_encoding;
        return;
      }
    }
    r->header.add(sv(name), sv(value));
  }
  static std::string_view trimOWS(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& len, error_code&) override { body.init(len, bodyLimit); }
  size_t on_body_impl(string_view data, error_code&) override { return body.append(data); }
  void on_chunk_header_impl(std::uint64_t, string_view ext, error_code& ec) override {
    // Chunk extensions are header-like text that nobody reads: bounded the same way.
    if (ext.size() > trailerLimit) ec = http::error::header_limit;
  }
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override { return body.append(data); }
  void on_finish_impl(error_code&) override {}
};

requestParser::requestParser(size_t maxHeaderBytes, size_t maxBodyBytes, size_t maxHeaderLines)
    : maxHeader_(maxHeaderBytes), maxBody_(maxBodyBytes), maxLines_(maxHeaderLines) {}
requestParser::~requestParser() = default;

void requestParser::start(request* r) {
  fed_ = scanned_ = lines_ = lineLen_ = 0;
  lastCR_ = headerEnd_ = false;
  p_ = std::make_unique<impl>();
  p_->r = r;
  p_->body.body = &r->body;
  p_->bodyLimit = maxBody_;
  p_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeader_, UINT32_MAX)));
  p_->body_limit(maxBody_);
  p_->eager(true);
}

// Beast's own header limit only bounds the bytes of one call that it has not
// consumed yet: a header block of many short lines, fed in pieces, would never reach
// it. So the block is scanned here, once per byte, before Beast sees it.
parseState requestParser::scanHeader(std::string_view data) {
  if (headerEnd_) return parseState::needMore;
  // data starts at message offset fed_; skip what an earlier call scanned.
  size_t from = scanned_ - fed_;
  for (size_t i = from; i < data.size(); ++i) {
    char c = data[i];
    if (++scanned_ > maxHeader_) return parseState::headerTooLarge;
    if (c == '\n') {
      bool empty = lineLen_ == 0 || (lineLen_ == 1 && lastCR_);
      if (empty && lines_ > 0) {
        headerEnd_ = true;
        return parseState::needMore;
      }
      if (++lines_ > maxLines_ + 1) return parseState::headerTooLarge;
      lineLen_ = 0;
      lastCR_ = false;
      continue;
    }
    // A field line that starts with white space continues the previous one
    // (obsolete folding): parties that unfold and parties that don't disagree.
    if (lineLen_ == 0 && lines_ > 0 && (c == ' ' || c == '\t')) return parseState::bad;
    ++lineLen_;
    lastCR_ = c == '\r';
  }
  return parseState::needMore;
}

parseStep requestParser::put(std::string_view data) {
  if (!headerEnd_) {
    // Bytes offered again after a partial consume were scanned already.
    if (scanned_ < fed_ || scanned_ - fed_ > data.size()) return {parseState::bad, 0};
    if (auto st = scanHeader(data); st != parseState::needMore) return {st, 0};
  }
  // Beast asserts that a chunk line after the last chunk arrives with at least five
  // bytes ("0\r\n" then "a" in two reads trips it); every chunked message still to
  // come holds that many, so wait for them.
  if (p_->is_header_done() && !p_->is_done() && p_->chunked() && data.size() < 5) return {parseState::needMore, 0};
  error_code ec;
  size_t n = p_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (!p_->is_header_done()) {
    fed_ += n;
    // The whole block was in hand and Beast still wants more: it reads the lines
    // differently (a bare LF, say) and the bound above no longer holds.
    if (headerEnd_ && (!ec || ec == http::error::need_more)) return {parseState::bad, n};
  }
  if (ec && p_->unsupportedCoding) return {parseState::notImplemented, n};
  // Past the header only chunk-size lines and trailers are held back unconsumed,
  // and Beast bounds neither: they get the header's bound.
  if ((!ec || ec == http::error::need_more) && p_->is_header_done() && !p_->is_done() && data.size() - n > maxHeader_)
    return {parseState::headerTooLarge, n};
  return mapResult(n, ec, p_->is_done());
}

parseStep requestParser::putEOF() {
  error_code ec;
  // The end of a stream that sent nothing is a partial message too (Beast asserts
  // that put_eof follows some input).
  if (p_->got_some()) p_->put_eof(ec);
  if (!ec && !p_->is_done()) ec = http::error::partial_message;
  return mapResult(0, ec, p_->is_done());
}

bool requestParser::headerDone() const { return p_ && p_->is_header_done(); }
bool requestParser::keepAlive() const { return p_->keep_alive(); }
bool requestParser::expectsContinue() const { return p_->expectContinue; }
int requestParser::version() const { return p_->version; }
bool requestParser::upgrade() const { return p_->upgrade(); }

struct responseParser::impl : http::basic_parser<false> {
  responseHead* r = nullptr;
  bodySink body;
  size_t bodyLimit = 0;

  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int version, error_code&) override {
    r->status = code;
    r->version = version;
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    r->header.add(sv(name), sv(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& len, error_code&) override { body.init(len, bodyLimit); }
  size_t on_body_impl(string_view data, error_code&) override { return body.append(data); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override { return body.append(data); }
  void on_finish_impl(error_code&) override {}
};

responseParser::responseParser(size_t maxHeaderBytes, size_t maxBodyBytes) : maxHeader_(maxHeaderBytes), maxBody_(maxBodyBytes) {}
responseParser::~responseParser() = default;

void responseParser::start(responseHead* r, bool headRequest) {
  p_ = std::make_unique<impl>();
  p_->r = r;
  p_->body.body = &r->body;
  p_->bodyLimit = maxBody_;
  p_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeader_, UINT32_MAX)));
  p_->body_limit(maxBody_);
  p_->eager(true);
  if (headRequest) p_->skip(true);
}

parseStep responseParser::put(std::string_view data) {
  error_code ec;
  size_t n = p_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  auto s = mapResult(n, ec, p_->is_done());
  // A 101 answer ends at its header: what follows belongs to the new protocol.
  if (s.state == parseState::needMore && p_->is_header_done() && p_->r->status == 101) s.state = parseState::done;
  return s;
}

parseStep responseParser::putEOF() {
  error_code ec;
  // The end of a stream that sent nothing is a partial message too (Beast asserts
  // that put_eof follows some input).
  if (p_->got_some()) p_->put_eof(ec);
  if (!ec && !p_->is_done()) ec = http::error::partial_message;
  return mapResult(0, ec, p_->is_done());
}

bool responseParser::headerDone() const { return p_ && p_->is_header_done(); }
bool responseParser::done() const {
  return p_ && (p_->is_done() || (p_->is_header_done() && p_->r->status == 101));
}
bool responseParser::keepAlive() const { return p_->keep_alive(); }

std::string_view statusText(int status) {
  auto t = http::obsolete_reason(static_cast<http::status>(status));
  if (t == "<unknown-status>") return {};
  return sv(t);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  size_t start = out.size();
  out.append(value);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalFold(t, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isHopByHop(std::string_view name, const headers& h) {
  static constexpr std::string_view fixed[] = {"Connection",          "Proxy-Connection", "Keep-Alive",
                                               "Proxy-Authenticate",  "Proxy-Authorization", "Te",
                                               "Trailer",             "Transfer-Encoding", "Upgrade"};
  for (auto f : fixed) {
    if (equalFold(f, name)) return true;
  }
  for (auto& [k, v] : h.items()) {
    if (equalFold(k, "Connection") && headerHasToken(v, name)) return true;
  }
  return false;
}

std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char buf[32];
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cachedSecond) {
    cachedSecond = now;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return buf;
}

}  // namespace tarno::net
