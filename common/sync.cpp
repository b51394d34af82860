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
  // Timers are not thread-safe: cancel each on its own executor.
  for (auto& w : woken) {
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
}

}  // namespace tarno::detail
