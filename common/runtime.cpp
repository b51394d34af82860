#include "common/runtime.h"
#include "common/runtime_threads.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace tarno {

namespace {

struct runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mu;
  bool stopped = false;
};

// 0 until a program chooses: then TARNO_THREADS decides, else one thread.
std::atomic<unsigned> wantedThreads{0};
thread_local bool isRuntimeThread = false;

runtime& rt() {
  // Never destroyed: detached tasks may still hold executors at process exit.
  static runtime* r = [] {
    auto* r = new runtime();
    unsigned n = wantedThreads.load();
    if (n == 0) n = runtimeThreadsFromEnv().value_or(1);
    for (unsigned i = 0; i < n; ++i) {
      r->threads.emplace_back([r] {
        isRuntimeThread = true;
        r->io.run();
      });
    }
    return r;
  }();
  return *r;
}

}  // namespace

asio::io_context& ioContext() { return rt().io; }
// A strand of its own, not the bare io_context: with several runtime threads, handlers
// posted to a bare executor run side by side, and what runs there (runBlocking's tasks,
// their waits, whatever is posted for them) is written for one at a time. A waiter's
// wake-up, for one, is posted to the waiter's executor and must not overtake the wait.
executor mainExecutor() {
  static const executor main = asio::make_strand(rt().io);
  return main;
}
executor newStrand() { return asio::make_strand(rt().io); }
// Clamped: 0 would leave the runtime without a thread.
void setRuntimeThreads(unsigned n) { wantedThreads = std::clamp(n, 1u, maxRuntimeThreads); }

std::optional<unsigned> parseRuntimeThreads(std::string_view s) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 1 || n > maxRuntimeThreads) return std::nullopt;
  return n;
}

std::optional<unsigned> runtimeThreadsFromEnv() {
  const char* v = std::getenv(runtimeThreadsEnv);
  if (!v) return std::nullopt;
  return parseRuntimeThreads(v);
}

bool onRuntimeThread() { return isRuntimeThread; }

void stopRuntime() {
  auto& r = rt();
  std::lock_guard g(r.mu);
  if (r.stopped) return;
  r.stopped = true;
  r.guard.reset();
  r.io.stop();
  for (auto& t : r.threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

namespace {
// co_spawn's entry point awaits once more after the task and once before it, outside
// any handler of ours: a cancellation that is pending at either point would throw out of
// it and end the process. So cancellation is only emitted once the task runs, and it
// stops throwing once the task is over.
asio::awaitable<void> unlessDone(context ctx, std::shared_ptr<std::atomic<bool>> started,
                                 asio::awaitable<void> task) {
  // A task never starts inside its spawner's call: the spawner may hold locks or be in
  // the middle of a once-only step (closing a session) that the task would re-enter.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  started->store(true);
  std::exception_ptr failed;
  if (!ctx.isDone()) {
    try {
      co_await std::move(task);
    } catch (...) {
      failed = std::current_exception();
    }
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (failed) std::rethrow_exception(failed);
}
}  // namespace

void spawn(const context& ctx, executor ex, asio::awaitable<void> task) {
  auto sig = std::make_shared<asio::cancellation_signal>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Cancellation is emitted on the task's own executor: signals are not thread-safe.
  // Before the task started there is nothing to cancel: it sees the ended context itself.
  auto reg = std::make_shared<context::registration>(ctx.onDone([sig, ex, started] {
    asio::post(ex, [sig, started] {
      if (started->load()) sig->emit(asio::cancellation_type::terminal);
    });
  }));
  asio::co_spawn(ex, unlessDone(ctx, started, std::move(task)),
                 asio::bind_cancellation_slot(sig->slot(), [sig, reg, ctx](std::exception_ptr e) {
                   reg->release();
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& se) {
                     if (se.code() == asio::error::operation_aborted && ctx.isDone()) return;
                     std::fprintf(stderr, "task failed: %s\n", se.what());
                   } catch (const std::exception& ex) {
                     std::fprintf(stderr, "task failed: %s\n", ex.what());
                   } catch (...) {
                     std::fprintf(stderr, "task failed\n");
                   }
                 }));
}

}  // namespace tarno
