/*
 * Suspends the calling coroutine on a steady timer; sleepFor fixes its end time when called and
 * leaves the waiting to sleepUntil.
 */
#include "server/timing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarno {

namespace asio = boost::asio;

asio::awaitable<void> sleepUntil(steadyTime t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  // A cancelled wait comes back as an error value instead of an exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  return sleepUntil(std::chrono::steady_clock::now() + d);
}

}  // namespace tarno
