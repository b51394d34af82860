#include "common/sync.h"

#include <boost/asio/post.hpp>

namespace tarno::detail {

void waitState::wakeAll() {
  std::vector<std::shared_ptr<waiter>> woken;
  {
    std::lock_guard g(mu);
    woken.swap(waiting);
    for (auto& w : woken) w->woken = true;
  }
  // Timers are not thread-safe: cancel each on its own executor. That executor is a
  // strand (every task runs on one, mainExecutor's included), so the cancel runs after
  // the step of the task that parked the waiter and started its timer, never beside it.
  for (auto& w : woken) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

}  // namespace tarno::detail
