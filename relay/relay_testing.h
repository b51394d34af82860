#pragma once
// In-memory WebSockets, byte streams and listeners for exercising relay tunnels
// without sockets (tests, the fuzz target). Header-only so that nothing of it ends
// up in the library.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/runtime.h"
#include "common/sync.h"
#include "net/websocket.h"
#include "relay/relay.h"
#include "relay/relay_tunnel.h"

namespace tarno::relaytest {

namespace asio = boost::asio;
inline constexpr size_t memoryQueueCapacity = 1 << 20;

// ---- WebSocket pair ----

struct wsItem {
  enum kind { message, ping, pong } k = message;
  net::wsMessage m;
};

class memoryWebSocket : public net::websocket {
 public:
  memoryWebSocket() : inbox_(memoryQueueCapacity), ex_(newStrand()) {}

  static std::pair<std::shared_ptr<memoryWebSocket>, std::shared_ptr<memoryWebSocket>> pair() {
    auto a = std::make_shared<memoryWebSocket>();
    auto b = std::make_shared<memoryWebSocket>();
    a->peer_ = b->inbox_;
    b->peer_ = a->inbox_;
    return {a, b};
  }

  // false: pings are read but never answered (a node that has gone silent).
  std::atomic<bool> answerPings{true};
  // true: every write fails.
  std::atomic<bool> failWrites{false};
  std::atomic<int> pingsSeen{0};

  asio::awaitable<result<net::wsMessage>> read() override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      if (aborted_) co_return fail(closedError());
      std::optional<wsItem> item;
      auto dl = deadline();
      if (dl) {
        if (*dl <= std::chrono::steady_clock::now()) co_return fail(timeoutError());
        asio::steady_timer timer(co_await asio::this_coro::executor, *dl);
        auto r = co_await (inbox_.take() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (r.index() == 1) {
          if (deadline() != dl) continue;  // moved while waiting
          co_return fail(timeoutError());
        }
        item = std::move(std::get<0>(r));
      } else {
        item = co_await inbox_.take();
      }
      if (!item || aborted_) co_return fail(closedError());
      switch (item->k) {
        case wsItem::ping:
          ++pingsSeen;
          if (answerPings) peer_.tryPut(wsItem{wsItem::pong, {}});
          continue;
        case wsItem::pong: {
          std::function<void()> fn;
          {
            std::lock_guard g(mu_);
            fn = onPong_;
          }
          if (fn) fn();
          continue;
        }
        case wsItem::message:
          if (item->m.data.size() > readLimit_) {
            abort();
            co_return fail("websocket: read limit exceeded", errc::too_large);
          }
          co_return std::move(item->m);
      }
    }
  }
  asio::awaitable<result<>> write(std::string_view data, bool binary) override {
    if (aborted_ || failWrites || !peer_.tryPut(wsItem{wsItem::message, {binary, std::string(data)}}))
      co_return fail(closedError());
    co_return result<>{};
  }
  asio::awaitable<result<>> ping(std::string_view) override {
    if (aborted_ || failWrites || !peer_.tryPut(wsItem{wsItem::ping, {}})) co_return fail(closedError());
    co_return result<>{};
  }
  asio::awaitable<void> close(int, std::string_view) override {
    abort();
    co_return;
  }
  void abort() override {
    aborted_ = true;
    inbox_.close();
    peer_.close();
  }
  void setReadLimit(size_t bytes) override { readLimit_ = bytes; }
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> at) override {
    std::lock_guard g(mu_);
    deadline_ = at;
  }
  void onPong(std::function<void()> fn) override {
    std::lock_guard g(mu_);
    onPong_ = std::move(fn);
  }
  void setWriteTimeout(net::duration) override {}
  std::string subprotocol() const override { return "tarno-relay-v1"; }
  std::string remoteAddr() const override { return "memory"; }
  int closeCode() const override { return 0; }
  asio::any_io_executor executor() const override { return ex_; }
  bool aborted() const { return aborted_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> deadline() {
    std::lock_guard g(mu_);
    return deadline_;
  }
  boundedQueue<wsItem> inbox_;
  boundedQueue<wsItem> peer_{1};
  asio::any_io_executor ex_;
  std::atomic<bool> aborted_{false};
  std::atomic<size_t> readLimit_{SIZE_MAX};
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> onPong_;
};

// ---- byte stream pair ----

class memoryStream : public net::byteStream {
 public:
  memoryStream() : inbox_(memoryQueueCapacity), ex_(newStrand()) {}

  static std::pair<std::unique_ptr<memoryStream>, std::unique_ptr<memoryStream>> pair() {
    auto a = std::make_unique<memoryStream>();
    auto b = std::make_unique<memoryStream>();
    a->peer_ = b->inbox_;
    b->peer_ = a->inbox_;
    a->closedFlag_ = std::make_shared<std::atomic<bool>>(false);
    b->closedFlag_ = std::make_shared<std::atomic<bool>>(false);
    return {std::move(a), std::move(b)};
  }

  // While set, writeAll waits (a connection that does not drain). Firing the returned
  // event (from any thread) lets the writes go on.
  std::shared_ptr<event> blockWrites() {
    blocked_ = std::make_shared<event>();
    return blocked_;
  }
  void unblockWrites() {
    if (blocked_) blocked_->fire();
  }
  // Fires when a write first waits on blockWrites.
  event writeWaiting;

  asio::any_io_executor executor() const override { return ex_; }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (*closedFlag_) co_return fail(closedError());
    if (rest_.empty()) {
      auto chunk = co_await inbox_.take();
      if (*closedFlag_) co_return fail(closedError());
      if (!chunk) co_return fail(eofError());
      rest_ = std::move(*chunk);
    }
    size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.erase(0, n);
    co_return n;
  }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) override {
    if (blocked_) {
      writeWaiting.fire();
      auto b = blocked_;
      co_await b->wait();
      blocked_.reset();
    }
    if (*closedFlag_ || !peer_.tryPut(std::string(reinterpret_cast<const char*>(data.data()), data.size())))
      co_return fail(closedError());
    co_return result<>{};
  }
  void shutdownWrite() override { peer_.close(); }
  void close() override {
    closedFlag_->store(true);
    inbox_.close();
    peer_.close();
    if (blocked_) blocked_->fire();
    closed.fire();
  }
  std::string remoteAddr() const override { return "memory"; }
  // Fires when close() was called on this end.
  event closed;

 private:
  boundedQueue<std::string> inbox_;
  boundedQueue<std::string> peer_{1};
  asio::any_io_executor ex_;
  std::shared_ptr<std::atomic<bool>> closedFlag_ = std::make_shared<std::atomic<bool>>(false);
  std::string rest_;
  std::shared_ptr<event> blocked_;
};

// Reads from s until n bytes arrived or the stream ends.
inline asio::awaitable<std::string> readN(net::byteStream& s, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  while (out.size() < n) {
    auto r = co_await s.readSome(buf);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

// Reads until the stream ends; returns what came and the ending error.
inline asio::awaitable<std::pair<std::string, error>> readToEnd(net::byteStream& s) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await s.readSome(buf);
    if (!r) co_return std::pair{out, r.error()};
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

inline asio::awaitable<result<>> writeString(net::byteStream& s, std::string_view data) {
  co_return co_await s.writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// ---- listener ----

class memoryListener : public relayListener {
 public:
  memoryListener() : pending_(memoryQueueCapacity) {}
  // Makes a connection: the listener's side is accepted, the other is returned.
  std::unique_ptr<memoryStream> connect() {
    auto [a, b] = memoryStream::pair();
    if (!pending_.tryPut(std::move(b))) a->close();
    return std::move(a);
  }
  asio::awaitable<result<std::unique_ptr<net::byteStream>>> accept() override {
    auto c = co_await pending_.take();
    if (!c) co_return fail(closedError());
    co_return std::unique_ptr<net::byteStream>(std::move(*c));
  }
  void close() override {
    pending_.close();
    closed.fire();
  }
  std::string address() const override { return "127.0.0.1:1"; }
  event closed;

 private:
  boundedQueue<std::unique_ptr<net::byteStream>> pending_;
};

// ---- a live server's relay state, for the relay routes alone ----

struct fakeRelayHost : relayHost {
  std::mutex mu;
  relayState st;
  bool closed = false;
  std::string file;
  std::string token = "s3cret";
  std::string publicOrigin;  // "" = only requests without an Origin are allowed
  event doneEvent;

  std::mutex& relayLock() override { return mu; }
  relayState& relayStateLocked() override { return st; }
  bool relayClosedLocked() const override { return closed; }
  std::string relayFile() const override { return file; }
  std::string relayPairToken() const override { return token; }
  bool relayOriginAllowed(const net::request& r) const override {
    auto o = r.header.get("Origin");
    return o.empty() || (!publicOrigin.empty() && o == publicOrigin);
  }
  event relayDone() const override { return doneEvent; }

  std::vector<relayNode> nodes() {
    std::lock_guard g(mu);
    return st.relayNodes;
  }
  std::shared_ptr<relayTunnel> tunnel(const std::string& id) {
    std::lock_guard g(mu);
    auto it = st.relayTunnels.find(id);
    return it == st.relayTunnels.end() ? nullptr : it->second;
  }
  // Shutdown as the server does it: done fires, every tunnel closes.
  void shutdown() {
    std::vector<std::shared_ptr<relayTunnel>> all;
    {
      std::lock_guard g(mu);
      closed = true;
      for (auto& [id, t] : st.relayTunnels) all.push_back(t);
    }
    doneEvent.fire();
    for (auto& t : all) t->close();
  }
};

}  // namespace tarno::relaytest
