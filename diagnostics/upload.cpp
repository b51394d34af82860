/*
 * Turns one uploaded report into a stored file by passing the request through a chain of gates,
 * each of which ends the coroutine with its own JSON error. The body is decoded only after the
 * media type and size have passed, and the store is called last, so a refused report never reaches
 * it. The store also gets a client address, taken from the socket unless a loopback peer supplies
 * a valid X-Real-IP.
 */
#include "diagnostics/upload.h"

#include <boost/asio/ip/address.hpp>

#include "net/json_reply.h"

namespace tarno {

namespace {

// True when the Content-Type's media type (parameters ignored) is application/json.
bool isJSONContentType(const net::request& r) {
  std::string v = r.header.get("Content-Type");
  if (auto semi = v.find(';'); semi != std::string::npos) v.resize(semi);
  auto b = v.find_first_not_of(" \t");
  auto e = v.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  return net::equalFold(std::string_view(v).substr(b, e - b + 1), "application/json");
}

// Splits "host:port" / "[v6]:port"; false when there is no port.
bool splitHostPort(std::string_view addr, std::string& host) {
  // For "[::1]:4000" the bracket closes at index 4, so three characters from index 1 give "::1".
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    return true;
  }
  auto colon = addr.rfind(':');
  // A second colon means a bare IPv6 address, whose port could not be told apart, so "::1" is
  // refused.
  if (colon == std::string_view::npos || addr.find(':') != colon) return false;
  host = std::string(addr.substr(0, colon));
  return true;
}

}  // namespace

std::string diagnosticRemoteIP(const net::request& r) {
  std::string host;
  if (!splitHostPort(r.remoteAddr, host)) return "unknown";
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  if (!ec && ip.is_loopback()) {
    auto real = r.header.get("X-Real-IP");
    // An absent or unparsable header falls through to the socket's host.
    auto forwarded = boost::asio::ip::make_address(real, ec);
    if (!real.empty() && !ec) {
      if (forwarded.is_v6() && forwarded.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, forwarded.to_v6()).to_string();
      }
      return forwarded.to_string();
    }
  }
  return host;
}

boost::asio::awaitable<void> uploadDiagnostics(diagnosticStore* store, net::responseWriter& w, net::request& r) {
  if (!store) {
    net::jsonError(w, 503, "诊断上传暂不可用");
    co_return;
  }
  if (!isJSONContentType(r)) {
    net::jsonError(w, 415, "诊断必须使用 JSON");
    co_return;
  }
  if (net::bodyExceeds(r, maxDiagnosticBodyBytes)) {
    net::jsonError(w, 413, "诊断数据过大");
    co_return;
  }
  auto report = json::decode<diagnosticReport>(r.body, json::options{.maxBytes = maxDiagnosticBodyBytes});
  if (!report) {
    net::jsonError(w, report.error().code() == errc::too_large ? 413 : 400,
                   report.error().code() == errc::too_large ? "诊断数据过大" : "诊断格式无效");
    co_return;
  }
  if (!sanitizeDiagnostic(*report)) {
    net::jsonError(w, 400, "诊断字段无效");
    co_return;
  }
  auto saved = store->save(diagnosticRemoteIP(r), *report);
  // The store picks the status, for example 429 when its rate limit is hit.
  if (saved.err) {
    net::jsonError(w, saved.status, "诊断未保存，请稍后再试");
    co_return;
  }
  net::jsonReply(w, 201, diagnosticReceipt{saved.id, saved.path});
  co_return;
}

}  // namespace tarno
