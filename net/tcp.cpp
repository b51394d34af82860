/*
 * Implements plain TCP streams, dialing, listening and address parsing on Asio, with I/O failures
 * returned as results. dialTCP checks the port, has resolveHost turn the name into endpoints and
 * passes them to dialFirst, which tries them one after another. A dial from a fixed local endpoint
 * goes through dialTCPFrom, which sets the same port-sharing options as listenSharedTCP so that
 * both can hold one port. Connects are tied to the caller's context by a ctxCanceller, so the
 * dialing coroutine has to run on the executor it passes in.
 */
#include "net/tcp.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/sync.h"
#include "net/awaitable.h"
#include "net/socket_peek.h"
#include "net/stream.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace tarno::net {

using namespace asio::experimental::awaitable_operators;

error ioError(const boost::system::error_code& ec, const context* ctx) {
  // A cancelled operation reports only operation_aborted, so the context is asked first for the
  // real reason.
  if (ctx) {
    if (auto e = ctx->err()) return *e;
  }
  if (ec == asio::error::eof) return eofError();
  if (ec == asio::error::operation_aborted) return closedError();
  if (ec == asio::error::timed_out) return timeoutError();
  return error(ec.message());
}

// "[::1]:443" has its bracket at 4 and a colon at 5, giving host "::1" and port "443"; ":7089"
// gives an empty host. The port must not be empty, but whether it is a number is left to the
// caller.
bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.starts_with('[')) {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host.assign(hp.substr(1, close - 1));
    port.assign(hp.substr(close + 2));
    return !port.empty();
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  host.assign(hp.substr(0, colon));
  port.assign(hp.substr(colon + 1));
  return !port.empty();
}

namespace {

std::string endpointText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  return formatEndpoint(ep);
}

class tcpByteStream final : public socketStream {
 public:
  // The peer's address is taken now because a closed socket can no longer tell it; it stays empty
  // if the socket is not connected.
  explicit tcpByteStream(tcp::socket s) : sock_(std::move(s)) { remote_ = endpointText(sock_); }
  asio::any_io_executor executor() const override { return const_cast<tcp::socket&>(sock_).get_executor(); }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    // Bytes that did arrive are handed over even with an error; end of stream comes back as
    // eofError, not as a count of 0.
    if (ec && n == 0) co_return std::unexpected(ioError(ec));
    co_return n;
  }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) override {
    // async_write loops over partial writes, so data must stay valid until this completes. After
    // an error the caller cannot tell how much was sent.
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(data.data(), data.size()), tuple_awaitable);
    if (ec) co_return std::unexpected(ioError(ec));
    co_return result<>{};
  }
  // Ends only the sending side: the peer sees end of stream, and its remaining bytes can still be
  // read.
  void shutdownWrite() override {
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() override {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  std::string remoteAddr() const override { return remote_; }
  tcp::socket& lowest() override { return sock_; }

 private:
  tcp::socket sock_;
  std::string remote_;
};

}  // namespace

bool socketStream::peerGoneOrTalking() {
  auto& s = lowest();
  // A closed socket has no valid handle to peek at.
  if (!s.is_open()) return true;
  return net::peekSocket(s.native_handle()) != net::peekState::nothing;  // gone, or unsolicited bytes
}

std::unique_ptr<socketStream> makeTCPStream(tcp::socket s) { return std::make_unique<tcpByteStream>(std::move(s)); }
std::unique_ptr<byteStream> tcpStream(tcp::socket s) { return makeTCPStream(std::move(s)); }

// Has to run between open and bind, as the options take effect at bind. On POSIX each socket
// sharing the port needs both of them; Winsock has no SO_REUSEPORT.
result<> setSharedPortOptions(tcp::socket::native_handle_type fd) {
  int one = 1;
#ifdef _WIN32
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return fail("setsockopt SO_REUSEADDR failed");
#else
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(std::string("setsockopt SO_REUSEADDR: ") + std::strerror(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(std::string("setsockopt SO_REUSEPORT: ") + std::strerror(errno));
#endif
  return {};
}

result<tcp::acceptor> listenSharedTCP(asio::any_io_executor ex, const tcp::endpoint& ep, int backlog) {
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) return fail("listen tcp " + formatEndpoint(ep) + ": " + ec.message());
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (auto r = setSharedPortOptions(a.native_handle()); !r) return std::unexpected(r.error());
  a.bind(ep, ec);
  if (ec) return fail("listen tcp " + formatEndpoint(ep) + ": bind: " + ec.message());
  a.listen(backlog, ec);
  if (ec) return fail("listen tcp " + formatEndpoint(ep) + ": " + ec.message());
  return a;
}

asio::awaitable<result<tcp::socket>> dialTCPFrom(context ctx, asio::any_io_executor ex, const tcp::endpoint& local,
                                                 const tcp::endpoint& remote) {
  if (auto e = ctx.err()) co_return std::unexpected(*e);
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(remote.protocol(), ec);
  if (ec) co_return fail("dial tcp " + formatEndpoint(remote) + ": " + ec.message());
  if (auto r = setSharedPortOptions(s.native_handle()); !r) co_return std::unexpected(r.error());
  // Binding before the connect fixes the source port, so the remote sees the connection come from
  // local.
  s.bind(local, ec);
  if (ec) co_return fail("dial tcp " + formatEndpoint(local) + "->" + formatEndpoint(remote) + ": bind: " + ec.message());
  // Declared after s and so destroyed before it: a cancel posted late finds the slot cleared.
  ctxCanceller cc(ctx, ex);
  auto [cec] = co_await s.async_connect(remote, asio::bind_cancellation_slot(cc.slot(), tuple_awaitable));
  if (cec) {
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    co_return fail("dial tcp " + formatEndpoint(remote) + ": " + cec.message());
  }
  // The result is ignored: without no_delay the connection still works, only small writes may
  // wait.
  s.set_option(tcp::no_delay(true), ec);
  co_return s;
}

asio::awaitable<result<tcp::socket>> dialTCP(context ctx, asio::any_io_executor ex, std::string_view host,
                                             std::string_view port) {
  if (auto e = ctx.err()) co_return std::unexpected(*e);
  std::string target = std::string(host.find(':') != std::string_view::npos ? "[" : "") + std::string(host) +
                       (host.find(':') != std::string_view::npos ? "]" : "") + ":" + std::string(port);
  unsigned portNum = 0;
  // The number must use up the whole text: "80x" stops at the x and is refused, as are an empty
  // port and service names like "http".
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (pec != std::errc{} || pe != port.data() + port.size() || portNum > 65535)
    co_return fail("dial tcp " + target + ": invalid port");

  auto eps = co_await resolveHost(ctx, ex, std::string(host), uint16_t(portNum));
  if (!eps) co_return fail("dial tcp " + target + ": " + eps.error().text());
  co_return co_await dialFirst(ctx, ex, *eps, std::nullopt);
}

asio::awaitable<result<std::vector<tcp::endpoint>>> resolveHost(context ctx, asio::any_io_executor ex,
                                                                std::string host, uint16_t port) {
  std::vector<tcp::endpoint> eps;
  boost::system::error_code aec;
  // A numeric address needs no lookup and yields exactly one endpoint.
  auto addr = asio::ip::make_address(host, aec);
  if (!aec) {
    eps.emplace_back(addr, port);
    co_return eps;
  }
  // getaddrinfo runs on asio's resolver thread and cannot be interrupted, so the
  // wait for it races the context instead.
  struct resolved {
    boost::system::error_code ec;
    tcp::resolver::results_type res;
    event done;
  };
  // Shared with the callback, which can run after this coroutine has returned on a cancelled
  // context.
  auto st = std::make_shared<resolved>();
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(host, std::to_string(port),
                          [st, resolver](boost::system::error_code ec, tcp::resolver::results_type res) {
                            st->ec = ec;
                            st->res = std::move(res);
                            st->done.fire();
                          });
  co_await (st->done.wait() || ctx.done());
  // Asks whether the lookup finished, not which side won the race, so a result that arrived
  // together with the cancel is still used.
  if (!st->done.fired()) {
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    co_return fail("lookup " + host + ": canceled");
  }
  if (st->ec) co_return fail("lookup " + host + ": " + st->ec.message());
  for (auto& e : st->res) eps.push_back(e.endpoint());
  if (eps.empty()) co_return fail("lookup " + host + ": no such host");
  co_return eps;
}

// Tries the endpoints in list order, one at a time, and returns the first that connects. If none
// does, the error is that of the last attempt, or "no addresses" when nothing was tried.
asio::awaitable<result<tcp::socket>> dialFirst(context ctx, asio::any_io_executor ex, const std::vector<tcp::endpoint>& eps,
                                               const std::optional<tcp::endpoint>& local) {
  error last("dial tcp: no addresses");
  for (auto& ep : eps) {
    if (local) {
      if (local->address().is_v4() != ep.address().is_v4() && !local->address().is_unspecified()) continue;
      auto s = co_await dialTCPFrom(ctx, ex, *local, ep);
      if (s) co_return std::move(*s);
      last = s.error();
    } else {
      tcp::socket s(ex);
      ctxCanceller cc(ctx, ex);
      auto [ec] = co_await s.async_connect(ep, asio::bind_cancellation_slot(cc.slot(), tuple_awaitable));
      if (!ec) {
        boost::system::error_code ig;
        s.set_option(tcp::no_delay(true), ig);
        co_return s;
      }
      last = error("dial tcp " + formatEndpoint(ep) + ": " + ec.message());
    }
    // An ended context would fail the remaining addresses too, so the loop stops with the
    // context's own error.
    if (auto e = ctx.err()) co_return std::unexpected(*e);
  }
  co_return std::unexpected(last);
}

result<tcp::endpoint> parseEndpoint(std::string_view hostPort) {
  std::string host, port;
  if (!splitHostPort(hostPort, host, port)) return fail("address " + std::string(hostPort) + ": missing port");
  unsigned p = 0;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (pec != std::errc{} || pe != port.data() + port.size() || p > 65535)
    return fail("address " + std::string(hostPort) + ": invalid port");
  if (host.empty() || host == "0.0.0.0") return tcp::endpoint(tcp::v4(), uint16_t(p));
  if (host == "::") return tcp::endpoint(tcp::v6(), uint16_t(p));
  if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), uint16_t(p));
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return fail("address " + std::string(hostPort) + ": not a numeric address");
  return tcp::endpoint(a, uint16_t(p));
}

// IPv6 gets brackets so that the port's colon stands apart and parseEndpoint can split the text
// again, as in "[::1]:443".
std::string formatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string out;
  if (a.is_v6()) {
    out = "[" + a.to_string() + "]";
  } else {
    out = a.to_string();
  }
  out += ":" + std::to_string(ep.port());
  return out;
}

}  // namespace tarno::net
