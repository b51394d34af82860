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
  void on_field_impl(http::field f, string_view name, string_view value, error_code&) override {
    if (f == http::field::expect && headerHasToken(sv(value), "100-continue")) expectContinue = true;
    if (f == http::field::host && r->host.empty()) r->host.assign(value.data(), value.size());
    r->header.add(sv(name), sv(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& len, error_code&) override { body.init(len, bodyLimit); }
  size_t on_body_impl(string_view data, error_code&) override { return body.append(data); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code&) override { return body.append(data); }
  void on_finish_impl(error_code&) override {}
};

requestParser::requestParser(size_t maxHeaderBytes, size_t maxBodyBytes) : maxHeader_(maxHeaderBytes), maxBody_(maxBodyBytes) {}
requestParser::~requestParser() = default;

void requestParser::start(request* r) {
  p_ = std::make_unique<impl>();
  p_->r = r;
  p_->body.body = &r->body;
  p_->bodyLimit = maxBody_;
  p_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeader_, UINT32_MAX)));
  p_->body_limit(maxBody_);
  p_->eager(true);
}

parseStep requestParser::put(std::string_view data) {
  error_code ec;
  size_t n = p_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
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
