/*
 * Lets tests drive the server without a network: call runs a handler to completion and returns its
 * recorded response, eventually polls for effects that other threads bring about, and
 * fakeWebSocket takes the place of a connection. In the fake, the aborted event stands for the end
 * of the connection: it releases a waiting read or a stalled write, and later reads and writes
 * fail. The mutex guards the recorded messages and the read deadline, since the server and the
 * test may use them from different threads.
 */
#pragma once
// Test helpers of the server's unit tests: in-process requests and a scripted WebSocket.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "common/sync.h"
#include "net/websocket.h"
#include "server/server.h"

namespace tarno::testing {

inline net::recordedResponse call(const net::handlerFunc& h, std::string method, std::string target, std::string body = {},
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string remote = "192.0.2.10:5000") {
  auto req = net::newRequest(method, target, std::move(body));
  for (auto& [k, v] : headers) req.header.set(k, v);
  // Looked up after the headers are copied, so a Host header passed by the test fills in a missing
  // host.
  if (req.host.empty()) req.host = req.header.get("Host");
  req.remoteAddr = remote;
  return runBlocking(net::invoke(h, std::move(req)));
}

// Polls cond for up to `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check counts a condition that came true during the final sleep, and a limit of zero
  // still gets one check.
  return cond();
}

// A WebSocket whose peer is the test: it records what the server writes, can stall
// writes and fail pings, and hands the server what the test puts into `inbox`.
class fakeWebSocket final : public net::websocket {
 public:
  asio::awaitable<result<net::wsMessage>> read() override {
    using namespace boost::asio::experimental::awaitable_operators;
    auto next = co_await (inbox.take() || aborted.wait());
    // The abort is checked again even when a message was taken, so a message that arrives together
    // with it is not delivered. An empty item is reported as closed too.
    if (next.index() == 1 || !std::get<0>(next) || aborted.fired()) co_return fail("closed", errc::closed);
    co_return net::wsMessage{false, std::move(*std::get<0>(next))};
  }
  asio::awaitable<result<>> write(std::string_view data, bool) override {
    if (stallWrites) {
      // Counted before the wait, so a test can tell that a write is stuck. Clearing stallWrites
      // does not release it; only an abort does, and the write then fails without being recorded.
      ++stalled;
      co_await aborted.wait();
      co_return fail("closed", errc::closed);
    }
    if (aborted.fired()) co_return fail("closed", errc::closed);
    std::lock_guard g(mu);
    written.emplace_back(data);
    co_return result<>{};
  }
  asio::awaitable<result<>> ping(std::string_view) override {
    // Pings that are made to fail are counted as well.
    ++pings;
    if (failPings) co_return fail("ping failed");
    co_return result<>{};
  }
  asio::awaitable<void> close(int, std::string_view) override {
    abort();
    co_return;
  }
  void abort() override { aborted.fire(); }
  void setReadLimit(size_t bytes) override { readLimit = bytes; }
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> at) override {
    std::lock_guard g(mu);
    readDeadline = at;
  }
  // Kept for the test to call when it wants to simulate a pong.
  void onPong(std::function<void()> fn) override { pong = std::move(fn); }
  void setWriteTimeout(net::duration) override {}
  std::string subprotocol() const override { return {}; }
  std::string remoteAddr() const override { return "192.0.2.10:5000"; }
  int closeCode() const override { return 0; }
  asio::any_io_executor executor() const override { return mainExecutor(); }

  std::vector<std::string> messages() {
    // Returns a copy made under the lock, so the test can examine it while the server goes on
    // writing.
    std::lock_guard g(mu);
    return written;
  }

  boundedQueue<std::string> inbox{64};
  std::atomic<bool> failPings{false};
  std::atomic<int> pings{0};
  std::atomic<bool> stallWrites{false};
  std::atomic<int> stalled{0};  // writes that stalled so far
  event aborted;
  size_t readLimit = 0;
  std::optional<std::chrono::steady_clock::time_point> readDeadline;  // guarded by mu
  std::function<void()> pong;
  std::mutex mu;
  std::vector<std::string> written;
};

}  // namespace tarno::testing
