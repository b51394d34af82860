#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tcp/tcp_conn.h"
#include "tcp/tcp_probe.h"

namespace tarno {

namespace {

namespace transport = rtc::transport;

// A connection of ours as the multiplexer holds it: closed when the multiplexer lets go
// of it, and read and written on its own executor whichever executor awaits it.
class muxConn final : public byteStream {
 public:
  explicit muxConn(tcpConnPtr c) : c_(std::move(c)) {}
  ~muxConn() override { c_->close(); }
  asio::any_io_executor executor() const override { return c_->executor(); }

  // (Plain statements around each co_await: GCC 12 miscompiles co_await inside
  // conditions and return expressions.)
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    asio::any_io_executor here = co_await asio::this_coro::executor;
    result<size_t> r;
    if (here == c_->executor()) {
      r = co_await c_->readSome(buf);
    } else {
      r = co_await asio::co_spawn(c_->executor(), c_->readSome(buf), asio::use_awaitable);
    }
    co_return r;
  }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) override {
    asio::any_io_executor here = co_await asio::this_coro::executor;
    result<> r;
    if (here == c_->executor()) {
      r = co_await c_->writeAll(data);
    } else {
      r = co_await asio::co_spawn(c_->executor(), c_->writeAll(data), asio::use_awaitable);
    }
    co_return r;
  }
  void shutdownWrite() override { c_->shutdownWrite(); }
  void close() override { c_->close(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }

 private:
  tcpConnPtr c_;
};

class muxAcceptor final : public transport::tcpAcceptor {
 public:
  explicit muxAcceptor(tcpListenerPtr l) : l_(std::move(l)) {}
  asio::any_io_executor executor() const override { return l_->executor(); }
  asio::awaitable<result<transport::streamConn>> accept() override {
    auto c = co_await l_->accept();
    if (!c) co_return fail(c.error());
    transport::streamConn out;
    // A dual-stack listener reports IPv4 peers as v4-mapped IPv6 addresses; ICE knows
    // them (and pairs them) as IPv4.
    if (auto l = (*c)->localEndpoint()) out.local = toStunAddress(*l).unmapped();
    if (auto r = (*c)->remoteEndpoint()) out.remote = toStunAddress(*r).unmapped();
    out.stream = std::make_unique<muxConn>(std::move(*c));
    co_return out;
  }
  void close() override { l_->close(); }
  rtc::address localAddr() const override { return toStunAddress(l_->addr()); }

 private:
  tcpListenerPtr l_;
};

}  // namespace

std::shared_ptr<rtc::transport::tcpAcceptor> asMuxAcceptor(tcpListenerPtr l) {
  return std::make_shared<muxAcceptor>(std::move(l));
}

}  // namespace tarno
