/*
 * Turns connected sockets and acceptors into connections and listeners with deadlines, and adds a
 * listener that caps how many connections are open at once. A socket listener gives each accepted
 * socket its own strand and wraps it; the limiting listener takes a permit first, delegates the
 * accept, and wraps the result again so that the permit comes back when the connection ends.
 * Closing sets an atomic flag at once and leaves the actual close to the socket's executor, so
 * operations consult the flag to tell a local close from other errors.
 */
#include "tcp/tcp_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>

#include "common/runtime.h"
#include "common/sync.h"

namespace tarno {

namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Deadlines are kept as plain 64-bit counts so that they fit in an atomic and can be changed from
// another thread. The conversion back is exact, so noDeadline still compares equal after the round
// trip.
int64_t ticks(tcpConn::clock::time_point t) { return t.time_since_epoch().count(); }
tcpConn::clock::time_point fromTicks(int64_t v) {
  return tcpConn::clock::time_point(tcpConn::clock::duration(v));
}

class socketConn final : public tcpConn, public std::enable_shared_from_this<socketConn> {
 public:
  explicit socketConn(tcp::socket s) : s_(std::move(s)) {
    // The endpoints are looked up once, because the lookup can fail after a disconnect or a close.
    // The getters then never touch the socket; an endpoint that cannot be read stays empty.
    boost::system::error_code ec;
    auto l = s_.local_endpoint(ec);
    if (!ec) local_ = l;
    auto r = s_.remote_endpoint(ec);
    if (!ec) remote_ = r;
  }

  asio::any_io_executor executor() const override { return const_cast<tcp::socket&>(s_).get_executor(); }

  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    // Keeps the object alive while the coroutine is suspended, even if the caller drops its last
    // reference.
    auto self = shared_from_this();
    if (closed_) co_return fail(closedError());
    // Read once per call, which is why a later change affects only the next operation.
    auto dl = fromTicks(readDeadline_.load());
    boost::system::error_code ec;
    size_t n = 0;
    if (dl == noDeadline) {
      std::tie(ec, n) = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    } else {
      // Checked before the race below: with data already waiting, the read could otherwise win
      // against a timer that has expired.
      if (clock::now() >= dl) co_return fail(timeoutError());
      asio::steady_timer t(s_.get_executor(), dl);
      // Whichever finishes first cancels the other. Errors arrive as values and not exceptions, so
      // a failed read also ends the wait at once instead of leaving it to the timer.
      auto r = co_await (s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable)) ||
                         t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return fail(timeoutError());
      std::tie(ec, n) = std::get<0>(r);
    }
    if (ec) co_return fail(mapError(ec));
    co_return n;
  }

  // Completes only when all the bytes are handed to the socket. On a timeout or error part of the
  // data may already have been sent, and the result does not say how much.
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) override {
    auto self = shared_from_this();
    if (closed_) co_return fail(closedError());
    auto dl = fromTicks(writeDeadline_.load());
    boost::system::error_code ec;
    if (dl == noDeadline) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    } else {
      if (clock::now() >= dl) co_return fail(timeoutError());
      asio::steady_timer t(s_.get_executor(), dl);
      auto r = co_await (
          asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable)) ||
          t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return fail(timeoutError());
      std::tie(ec, std::ignore) = std::get<0>(r);
    }
    if (ec) co_return fail(mapError(ec));
    co_return result<>{};
  }

  void shutdownWrite() override {
    // Runs on the socket's executor so that it does not touch the socket alongside a read or
    // write. Only the sending side ends; reading can go on.
    asio::dispatch(s_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->s_.shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  void close() override {
    // The flag is set before the close is dispatched, so new operations fail from here on. Those
    // already waiting end when the socket is closed and are reported as closed too.
    if (closed_.exchange(true)) return;
    asio::dispatch(s_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->s_.close(ec);
    });
  }

  void setReadDeadline(clock::time_point t) override { readDeadline_ = ticks(t); }
  void setWriteDeadline(clock::time_point t) override { writeDeadline_ = ticks(t); }
  std::optional<tcp::endpoint> localEndpoint() const override { return local_; }
  std::optional<tcp::endpoint> remoteEndpoint() const override { return remote_; }

 private:
  error mapError(const boost::system::error_code& ec) const {
    // The flag is tested first, so that after a local close even an end of stream or a reset is
    // reported as closed.
    if (closed_ || ec == asio::error::operation_aborted) return closedError();
    if (ec == asio::error::eof) return eofError();
    return error(ec.message());
  }

  tcp::socket s_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{ticks(noDeadline)};
  std::atomic<int64_t> writeDeadline_{ticks(noDeadline)};
  std::optional<tcp::endpoint> local_, remote_;
};

class socketListener final : public tcpListener, public std::enable_shared_from_this<socketListener> {
 public:
  explicit socketListener(tcp::acceptor a) : a_(std::move(a)) {
    boost::system::error_code ec;
    addr_ = a_.local_endpoint(ec);
  }

  asio::any_io_executor executor() const override { return const_cast<tcp::acceptor&>(a_).get_executor(); }

  asio::awaitable<result<tcpConnPtr>> accept() override {
    auto self = shared_from_this();
    if (closed_) co_return fail(listenerClosedError());
    // The new strand becomes the accepted socket's executor, so connections do not wait on each
    // other or on the acceptor.
    auto [ec, s] = co_await a_.async_accept(newStrand(), asio::as_tuple(asio::use_awaitable));
    // Tested again because the listener may have closed during the wait. A socket accepted at that
    // moment is closed when it goes out of scope.
    if (closed_) co_return fail(listenerClosedError());
    if (ec) co_return fail(error(ec.message()));
    co_return newTCPSocketConn(std::move(s));
  }

  result<> close() override {
    if (closed_.exchange(true)) return {};
    asio::dispatch(a_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->a_.close(ec);
    });
    return {};
  }

  tcp::endpoint addr() const override { return addr_; }

 private:
  tcp::acceptor a_;
  tcp::endpoint addr_;
  std::atomic<bool> closed_{false};
};

// Counting permits shared by the limit listener and the connections it handed out.
struct permitState : detail::waitState {
  // Both fields are guarded by the mutex of the wait state.
  size_t free = 0;
  bool closed = false;
  // Raises the count under the lock and wakes the waiters after leaving it; each waiter then
  // rechecks the count for itself.
  void release() {
    {
      std::lock_guard g(mu);
      ++free;
    }
    wakeAll();
  }
};

class limitedConn final : public tcpConn {
 public:
  limitedConn(tcpConnPtr c, std::shared_ptr<permitState> p) : c_(std::move(c)), p_(std::move(p)) {}
  // Returns the permit of a connection that was dropped without being closed.
  ~limitedConn() override { releaseOnce(); }
  asio::any_io_executor executor() const override { return c_->executor(); }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> b) override { return c_->readSome(b); }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> d) override { return c_->writeAll(d); }
  void shutdownWrite() override { c_->shutdownWrite(); }
  void close() override {
    c_->close();
    releaseOnce();
  }
  void setReadDeadline(clock::time_point t) override { c_->setReadDeadline(t); }
  void setWriteDeadline(clock::time_point t) override { c_->setWriteDeadline(t); }
  std::optional<tcp::endpoint> localEndpoint() const override { return c_->localEndpoint(); }
  std::optional<tcp::endpoint> remoteEndpoint() const override { return c_->remoteEndpoint(); }

 private:
  void releaseOnce() {
    // Close and the destructor both come here. Without the exchange, one connection would return
    // two permits and a limit of 10 would grow to 11.
    if (!released_.exchange(true)) p_->release();
  }
  tcpConnPtr c_;
  // Shared with the listener, so a permit can still be returned after the listener is gone.
  std::shared_ptr<permitState> p_;
  std::atomic<bool> released_{false};
};

class limitListener final : public tcpListener {
 public:
  limitListener(tcpListenerPtr inner, size_t limit) : inner_(std::move(inner)), p_(std::make_shared<permitState>()) {
    p_->free = limit;
  }
  asio::any_io_executor executor() const override { return inner_->executor(); }

  // Takes a permit before asking the inner listener. With a limit of 2, two accepts bring the free
  // count to 0 and a third waits here until one of those connections ends.
  asio::awaitable<result<tcpConnPtr>> accept() override {
    auto p = p_;
    // A wake is not a permit: another accept may have taken the one that was freed.
    for (;;) {
      auto ec = co_await detail::waitUntil(p, [&] { return p->free > 0 || p->closed; });
      // The guard ends with each pass of the loop, so the mutex is not held while the inner accept
      // is awaited.
      std::lock_guard g(p->mu);
      // A closed listener wins over a free permit, so nothing more is accepted after close.
      if (p->closed || ec) co_return fail(listenerClosedError());
      if (p->free > 0) {
        --p->free;
        break;
      }
    }
    auto c = co_await inner_->accept();
    if (!c) {
      // No connection exists to return the permit later, so it goes back here; otherwise each
      // failed accept would lower the limit by one.
      p->release();
      co_return fail(c.error());
    }
    co_return std::make_shared<limitedConn>(std::move(*c), p);
  }

  result<> close() override {
    {
      std::lock_guard g(p_->mu);
      p_->closed = true;
    }
    // Wakes accepts that wait for a permit. Closing the inner listener reaches only those already
    // waiting inside it.
    p_->wakeAll();
    return inner_->close();
  }
  tcp::endpoint addr() const override { return inner_->addr(); }

 private:
  tcpListenerPtr inner_;
  std::shared_ptr<permitState> p_;
};

}  // namespace

std::string tcpConn::remoteAddr() const {
  auto r = remoteEndpoint();
  if (!r) return {};
  auto ip = r->address().to_string();
  // The brackets keep the colons of an IPv6 address apart from the port: 2001:db8::1 with port 443
  // becomes [2001:db8::1]:443.
  if (r->address().is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(r->port());
}

error listenerClosedError() { return error("use of closed network connection", errc::closed); }

tcpConnPtr newTCPSocketConn(asio::ip::tcp::socket s) { return std::make_shared<socketConn>(std::move(s)); }

tcpListenerPtr newTCPSocketListener(asio::ip::tcp::acceptor a) { return std::make_shared<socketListener>(std::move(a)); }

tcpListenerPtr newTCPLimitListener(tcpListenerPtr inner, size_t limit) {
  return std::make_shared<limitListener>(std::move(inner), limit);
}

}  // namespace tarno
