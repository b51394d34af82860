#pragma once
// The process's executor: one io_context run by a small pool of threads (one by
// default). Tasks are coroutines spawned on it; objects that belong to one
// connection live on a strand from newStrand() so the pool can grow safely.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <future>
#include <optional>

#include "common/context.h"

namespace tarno {

namespace asio = boost::asio;
using executor = asio::any_io_executor;

// The process-wide io_context. Its threads start on first use and run until stopRuntime.
asio::io_context& ioContext();
executor mainExecutor();
executor newStrand();
// Number of threads for the runtime; only effective before the first use.
void setRuntimeThreads(unsigned n);
// Stops the runtime and joins its threads (end of main). Safe to call more than once.
void stopRuntime();
// True when the calling thread is one of the runtime's threads.
bool onRuntimeThread();

// Starts a task on ex, never inside this call (even from a runtime thread), so the
// caller may hold locks the task takes. Cancelling ctx cancels whatever the task is waiting on;
// a task ended by cancellation finishes quietly. Any other escaping exception is a
// bug and is reported on stderr.
void spawn(const context& ctx, executor ex, asio::awaitable<void> task);
inline void spawn(const context& ctx, asio::awaitable<void> task) { spawn(ctx, newStrand(), std::move(task)); }

// Runs a task to completion from a thread that is not a runtime thread (main, tests).
template <class T>
T runBlocking(asio::awaitable<T> task, executor ex = mainExecutor()) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e, auto... v) {
    if (e) p.set_exception(e);
    else p.set_value(std::move(v)...);
  });
  return f.get();
}
inline void runBlocking(asio::awaitable<void> task, executor ex = mainExecutor()) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr e) {
    if (e) p.set_exception(e);
    else p.set_value();
  });
  f.get();
}

}  // namespace tarno
