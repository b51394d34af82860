/*
 * Sends a frame's packets in groups set apart in time. paceCaptureFrame supplies the real clock
 * and a cancellable wait, then hands over to paceCaptureFrameClock, which picks the group count
 * and spread, waits for each group's due time and calls write packet by packet, in order. A failed
 * write does not stop the frame, but an ended context or a failed wait does. The reference
 * arguments must outlive the coroutine.
 */
#include "capture/capture_pacing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarno {

namespace asio = boost::asio;

namespace {
// The first write error, with the error that stopped the frame joined to it.
error joinErrors(const std::optional<error>& first, const error& stop) {
  if (!first) return stop;
  // The stop error's code is kept, so callers can still recognise a cancellation or deadline.
  return error(first->text() + "\n" + stop.text(), stop.code());
}
}  // namespace

asio::awaitable<result<>> paceCaptureFrameClock(const context& ctx, const std::vector<rtc::rtp::packet>& packets,
                                                int fps, int64_t bitrate, const paceWrite& write,
                                                const std::function<paceClock::time_point()>& clock,
                                                const paceWaitUntil& waitUntil) {
  if (auto e = ctx.err()) co_return fail(*e);
  const int64_t n = static_cast<int64_t>(packets.size());
  if (n == 0) co_return result<>{};
  int64_t total = 0;
  for (const auto& p : packets) total += static_cast<int64_t>(p.marshalSize());

  int64_t groups = 1;
  int64_t spread = 0;
  if (n >= static_cast<int64_t>(paceMinPackets) && total >= 1) {
    if (fps < 1) fps = paceDefaultFPS;
    if (bitrate < 1) bitrate = paceDefaultBitrate;
    int64_t framePeriod = 1'000'000'000 / fps;
    // total × 8e9 overflows 64 bits only beyond 1 GB frames; records are at most 8 MiB.
    int64_t sendTime = total * 8'000'000'000 / bitrate;
    spread = std::min({framePeriod, sendTime, paceMaxSpreadNanos});
    // With 50 packets, 60,000 bytes, 60 fps and 2 Mbit/s the spread is 16 ms, and min(9, 13, 8)
    // gives 8 groups.
    groups = std::min({spread / paceGroupNanos + 1, (n + 3) / 4, paceMaxGroups});
    if (groups <= 1) {
      groups = 1;
      spread = 0;
    }
  }

  auto start = clock();
  std::optional<error> firstWriteError;
  int64_t sent = 0;
  for (int64_t k = 0; k < groups; k++) {
    if (k > 0) {
      // Due times count from start, so a late group does not delay the later ones. The last group
      // falls exactly at start + spread; groups is at least 2 here, so the divisor is not zero.
      auto at = start + std::chrono::nanoseconds(spread * k / (groups - 1));
      auto waited = co_await waitUntil(at);
      if (!waited) co_return fail(joinErrors(firstWriteError, waited.error()));
    }
    // Rounding up makes the last end equal n: 10 packets in 3 groups end at 4, 7 and 10.
    int64_t end = (groups + n * (k + 1) - 1) / groups;
    for (; sent < end; sent++) {
      if (auto e = ctx.err()) co_return fail(joinErrors(firstWriteError, *e));
      if (auto w = write(packets[static_cast<size_t>(sent)]); !w && !firstWriteError) firstWriteError = w.error();
    }
  }
  if (firstWriteError) co_return fail(*firstWriteError);
  co_return result<>{};
}

asio::awaitable<result<>> paceCaptureFrame(const context& ctx, const std::vector<rtc::rtp::packet>& packets, int fps,
                                           int64_t bitrate, const paceWrite& write) {
  auto wait = [&ctx](paceClock::time_point at) -> asio::awaitable<result<>> {
    using namespace asio::experimental::awaitable_operators;
    if (auto e = ctx.err()) co_return fail(*e);
    if (at <= paceClock::now()) co_return result<>{};
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.done());
    // Either side can end the wait, so the context is asked again.
    if (auto e = ctx.err()) co_return fail(*e);
    co_return result<>{};
  };
  co_return co_await paceCaptureFrameClock(ctx, packets, fps, bitrate, write, [] { return paceClock::now(); }, wait);
}

}  // namespace tarno
