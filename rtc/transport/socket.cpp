/*
 * Wraps Asio TCP sockets as the byte streams and acceptors that the multiplexer works with, and
 * converts between Asio endpoints and rtc::address. listenTCP opens an acceptor, whose accept()
 * turns an incoming socket into a streamConn through socketConn; dialTCP goes through socketConn
 * too and keeps just the stream. Connections and acceptors each have their own strand, and close()
 * posts the actual closing there, since an Asio socket may not be used from two threads at once.
 */
#include "rtc/transport/socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "common/runtime.h"

namespace tarno::rtc::transport {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Both sides hold the bytes in network order, so a plain copy is enough; IPv4 uses the first 4
// bytes of ip.
asio::ip::address toAsio(const rtc::address& a) {
  if (a.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.ip.data(), 16);
    return asio::ip::address_v6(b);
  }
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), a.ip.data(), 4);
  return asio::ip::address_v4(b);
}

tcp::endpoint toTCP(const rtc::address& a) { return {toAsio(a), a.port}; }
asio::ip::udp::endpoint toUDP(const rtc::address& a) { return {toAsio(a), a.port}; }

rtc::address fromAsio(const asio::ip::address& ip, uint16_t port) {
  rtc::address a;
  a.port = port;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::memcpy(a.ip.data(), b.data(), 4);
    return a;
  }
  auto b = ip.to_v6().to_bytes();
  std::memcpy(a.ip.data(), b.data(), 16);
  a.v6 = true;
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; we speak of them as IPv4.
  return a.unmapped();
}

namespace {

// The socket lives in a shared state block, so a read, write or posted close in progress keeps it
// alive after the sockConn is destroyed.
class sockConn final : public byteStream {
 public:
  explicit sockConn(tcp::socket s) : st_(std::make_shared<state>(std::move(s))) {
    boost::system::error_code ec;
    auto r = st_->sock.remote_endpoint(ec);
    // Read once here, because a socket that is no longer connected cannot report its peer; on
    // failure the text stays empty.
    if (!ec) remote_ = fromEndpoint(r).toString();
    st_->sock.set_option(tcp::no_delay(true), ec);
  }

  asio::any_io_executor executor() const override { return st_->strand; }

  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (st_->closed) co_return fail(closedError());
    auto st = st_;
    auto [ec, n] = co_await st->sock.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return fail(eofError());
    if (ec) co_return fail(error(ec.message()));
    co_return n;
  }

  // async_write repeats partial writes until all of data is sent, so two calls must not overlap or
  // their bytes could interleave. The memory behind data must stay valid until the call completes.
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) override {
    if (st_->closed) co_return fail(closedError());
    auto st = st_;
    auto [ec, n] = co_await asio::async_write(st->sock, asio::buffer(data.data(), data.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(error(ec.message()));
    co_return result<>{};
  }

  void close() override {
    if (st_->closed.exchange(true)) return;
    asio::post(st_->strand, [st = st_] {
      boost::system::error_code ec;
      st->sock.shutdown(tcp::socket::shutdown_both, ec);
      st->sock.close(ec);
    });
  }

  std::string remoteAddr() const override { return remote_; }

 private:
  struct state {
    // strand is declared before sock and so is initialised first, while s still owns its socket.
    explicit state(tcp::socket s) : strand(asio::make_strand(s.get_executor())), sock(std::move(s)) {}
    asio::strand<asio::any_io_executor> strand;
    tcp::socket sock;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<state> st_;
  std::string remote_;
};

class sockAcceptor final : public tcpAcceptor, public std::enable_shared_from_this<sockAcceptor> {
 public:
  explicit sockAcceptor(tcp::acceptor a) : strand_(asio::make_strand(a.get_executor())), acc_(std::move(a)) {
    boost::system::error_code ec;
    auto l = acc_.local_endpoint(ec);
    if (!ec) local_ = fromEndpoint(l);
  }

  asio::awaitable<result<streamConn>> accept() override {
    auto self = shared_from_this();
    if (closed_) co_return fail(closedError());
    auto [ec, s] = co_await acc_.async_accept(asio::as_tuple(asio::use_awaitable));
    // close() sets closed_ before it posts the closing, so an accept that it interrupts reports
    // closedError here rather than Asio's text.
    if (ec) co_return fail(closed_ ? closedError() : error(ec.message()));
    co_return socketConn(std::move(s));
  }

  void close() override {
    closed_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acc_.close(ec);
    });
  }

  rtc::address localAddr() const override { return local_; }
  asio::any_io_executor executor() const override { return strand_; }

 private:
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acc_;
  std::atomic<bool> closed_{false};
  rtc::address local_;
};

}  // namespace

streamConn socketConn(tcp::socket sock) {
  streamConn c;
  boost::system::error_code ec;
  // Both endpoints are read before the socket is moved into the stream.
  auto l = sock.local_endpoint(ec);
  if (!ec) c.local = fromEndpoint(l);
  auto r = sock.remote_endpoint(ec);
  if (!ec) c.remote = fromEndpoint(r);
  c.stream = std::make_unique<sockConn>(std::move(sock));
  return c;
}

std::shared_ptr<tcpAcceptor> socketAcceptor(tcp::acceptor acc) { return std::make_shared<sockAcceptor>(std::move(acc)); }

result<std::shared_ptr<tcpAcceptor>> listenTCP(const rtc::address& addr) {
  boost::system::error_code ec;
  tcp::acceptor a(ioContext());
  auto ep = toTCP(addr);
  // Each step runs only if the ones before it succeeded, so ec ends up holding the first failure.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(error(ec.message()));
  return socketAcceptor(std::move(a));
}

asio::awaitable<result<std::unique_ptr<byteStream>>> dialTCP(const rtc::address& addr, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  asio::steady_timer t(ex, timeout);
  // Whichever finishes first cancels the other. as_tuple returns errors as values, so a refused
  // connect counts as finished and is reported at once instead of waiting for the timer.
  auto r = co_await (s.async_connect(toTCP(addr), asio::as_tuple(asio::use_awaitable)) ||
                     t.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return fail(timeoutError());
  auto [ec] = std::get<0>(r);
  if (ec) co_return fail(error(ec.message()));
  co_return std::move(socketConn(std::move(s)).stream);
}

}  // namespace tarno::rtc::transport
