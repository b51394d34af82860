#include "common/retry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarno {

namespace asio = boost::asio;

asio::awaitable<bool> waitRetry(context ctx, std::chrono::steady_clock::duration d) {
  if (ctx.isDone()) co_return false;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.done());
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r)) && !ctx.isDone();
}

std::chrono::milliseconds retryBackoff(int attempt) {
  int k = std::clamp(attempt, 0, 4);
  return std::chrono::milliseconds(500 << k);
}

}  // namespace tarno
