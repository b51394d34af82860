#pragma once
// One-shot events and bounded queues that coroutines can wait on. Waits are
// cancellable (awaitable operators such as `a || b` cancel the loser), and
// firing/putting is safe from any thread and never blocks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarno {

namespace asio = boost::asio;

namespace detail {

// Waiters parked on some condition guarded by `mu`. Each waiter sleeps on its own
// timer; waking posts a cancel to the timer's executor, so waking is safe from any
// thread and a waiter cancelled from outside (e.g. the loser of `a || b`) just
// leaves the list.
struct waitState {
  struct waiter {
    explicit waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool woken = false;  // guarded by the owning waitState's mu
  };
  std::mutex mu;
  std::vector<std::shared_ptr<waiter>> waiting;

  virtual ~waitState() = default;
  // Wakes every parked waiter. Call without holding mu.
  void wakeAll();
};

// Waits until ready() (evaluated under st->mu) is true. Returns operation_aborted
// when the wait itself was cancelled.
template <class Pred>
asio::awaitable<boost::system::error_code> waitUntil(std::shared_ptr<waitState> st, Pred ready) {
  auto w = std::make_shared<waitState::waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard g(st->mu);
    if (ready()) co_return boost::system::error_code{};
    st->waiting.push_back(w);
  }
  auto [ec] = co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard g(st->mu);
  std::erase(st->waiting, w);
  if (w->woken) co_return boost::system::error_code{};
  co_return ec ? ec : boost::system::error_code(asio::error::operation_aborted);
}

}  // namespace detail

// A one-shot event: fire() once, every waiter (present and future) wakes.
class event {
 public:
  event() : s_(std::make_shared<state>()) {}
  void fire() const {
    {
      std::lock_guard g(s_->mu);
      if (s_->fired) return;
      s_->fired = true;
    }
    s_->wakeAll();
  }
  bool fired() const {
    std::lock_guard g(s_->mu);
    return s_->fired;
  }
  // Returns when fired; returns early (quietly) when the wait is cancelled.
  asio::awaitable<void> wait() const {
    auto s = s_;
    co_await detail::waitUntil(s, [&] { return s->fired; });
  }

 private:
  struct state : detail::waitState {
    bool fired = false;
  };
  std::shared_ptr<state> s_;
};

// A bounded FIFO. tryPut never waits (a full queue refuses); take waits for an item.
template <class T>
class boundedQueue {
 public:
  explicit boundedQueue(size_t capacity) : s_(std::make_shared<state>()) { s_->capacity = capacity; }

  // False when the queue is full or closed.
  bool tryPut(T v) const {
    {
      std::lock_guard g(s_->mu);
      if (s_->closed || s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(v));
    }
    s_->wakeAll();
    return true;
  }
  std::optional<T> tryTake() const {
    std::lock_guard g(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  // Everything queued now, oldest first.
  std::vector<T> takeAll() const {
    std::lock_guard g(s_->mu);
    std::vector<T> out;
    out.reserve(s_->items.size());
    for (auto& v : s_->items) out.push_back(std::move(v));
    s_->items.clear();
    return out;
  }
  // Waits for the next item; nullopt once the queue is closed and drained, or when cancelled.
  asio::awaitable<std::optional<T>> take() const {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard g(s->mu);
        if (!s->items.empty()) {
          T v = std::move(s->items.front());
          s->items.pop_front();
          co_return v;
        }
        if (s->closed) co_return std::nullopt;
      }
      auto ec = co_await detail::waitUntil(s, [&] { return !s->items.empty() || s->closed; });
      if (ec) co_return std::nullopt;
    }
  }
  // Refuses further puts and wakes takers; queued items can still be taken.
  void close() const {
    {
      std::lock_guard g(s_->mu);
      s_->closed = true;
    }
    s_->wakeAll();
  }
  bool closed() const {
    std::lock_guard g(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard g(s_->mu);
    return s_->items.size();
  }
  size_t capacity() const { return s_->capacity; }

 private:
  struct state : detail::waitState {
    std::deque<T> items;
    size_t capacity = 0;
    bool closed = false;
  };
  std::shared_ptr<state> s_;
};

}  // namespace tarno
