#pragma once
// Running a handful of coroutines side by side and waiting for all of them (the
// per-network discovery tasks, the workers of an observation sweep).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "common/sync.h"

namespace tarno {

// Runs every task on the caller's executor until all have ended. The tasks must own
// (or share) whatever they use: a cancelled caller stops waiting, the tasks go on to
// their own ends.
inline asio::awaitable<void> runAllTasks(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto left = std::make_shared<std::atomic<size_t>>(tasks.size());
  event allDone;
  for (auto& t : tasks) {
    asio::co_spawn(ex, std::move(t), [left, allDone](std::exception_ptr) {
      if (left->fetch_sub(1) == 1) allDone.fire();
    });
  }
  co_await allDone.wait();
}

}  // namespace tarno
