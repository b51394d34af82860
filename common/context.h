#pragma once
// Cancellable contexts in a tree. Cancelling a context (or reaching its deadline)
// ends it and every context derived from it; tasks wait on done() alongside their
// work and return quietly when it fires.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace tarno {

class context {
 public:
  using clock = std::chrono::steady_clock;

  // A new root that ends only when cancelled.
  context();
  static context background() { return context(); }

  // A child: ends with this context, or when cancelled itself.
  context child() const;
  // A child that also ends at the deadline (the earlier of its own and this context's).
  context withDeadline(clock::time_point deadline) const;
  context withTimeout(clock::duration d) const { return withDeadline(clock::now() + d); }

  // Ends this context and its children with "context canceled". Idempotent.
  void cancel() const;
  bool isDone() const;
  // Why the context ended: "context canceled" or "context deadline exceeded"; empty while live.
  std::optional<error> err() const;
  std::optional<clock::time_point> deadline() const;

  // Returns once the context has ended (or when the wait itself is cancelled).
  boost::asio::awaitable<void> done() const;

  // Runs fn once when the context ends (at once, on this thread, when it already has).
  // fn runs on whichever thread ends the context: keep it short and thread-safe.
  // Dropping the registration unregisters fn.
  class registration {
   public:
    registration() = default;
    registration(registration&&) noexcept = default;
    registration& operator=(registration&&) noexcept;
    registration(const registration&) = delete;
    registration& operator=(const registration&) = delete;
    ~registration();
    void release();

   private:
    friend class context;
    std::weak_ptr<void> st_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] registration onDone(std::function<void()> fn) const;

  struct state;

 private:
  explicit context(std::shared_ptr<state> s) : s_(std::move(s)) {}
  void end(const error& why) const;
  std::shared_ptr<state> s_;
};

}  // namespace tarno
