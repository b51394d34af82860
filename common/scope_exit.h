#pragma once
// Runs an action when a scope ends, on every way out: return, exception, or a
// coroutine destroyed while it waits (a cancelled task).

#include <functional>
#include <utility>

namespace tarno {

class scopeExit {
 public:
  scopeExit() = default;
  explicit scopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  ~scopeExit() {
    if (fn_) fn_();
  }
  // Sets (or replaces) the action.
  void set(std::function<void()> fn) { fn_ = std::move(fn); }
  // Drops the action: nothing runs at the end.
  void release() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace tarno
