#pragma once
// The server's decisions by the clock, as plain values that take `now` and answer (so
// their rules are tables on a made-up clock in the tests), and the waits of the server
// as one record per server that tests shorten instead of sleeping through the real ones.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <optional>

namespace tarno {

using steadyTime = std::chrono::steady_clock::time_point;

// ---- the waits ----

// A WHIP answer waits this long for the server's candidates.
inline constexpr auto whipGatherTimeout = std::chrono::seconds(5);
// A WHIP publisher must be connected this long after its answer went out.
inline constexpr auto whipConnectTimeout = std::chrono::seconds(30);
// A WHIP publisher that stays Disconnected this long is closed.
inline constexpr auto whipDisconnectDelay = std::chrono::seconds(10);
// A relayed viewer waits this long for the publisher's video before it is turned away.
inline constexpr std::chrono::milliseconds relayMediaWait{20000};
// A publisher or relayed viewer must complete its offer/answer this long after "ready".
inline constexpr std::chrono::milliseconds wsNegotiationTimeout{20000};
// How long a resumable viewer's session waits for its viewer after the WebSocket drops.
inline constexpr auto viewerResumeWindow = std::chrono::seconds(90);
// Key-frame requests reach a publisher at most this often.
inline constexpr auto keyFrameRequestInterval = std::chrono::seconds(1);
// Server-side WebSockets are pinged this often.
inline constexpr auto pingInterval = std::chrono::seconds(20);

// The waits one server uses: always the constants above in service. Atomic because a
// test may shorten one while the server runs.
struct serverWaits {
  std::atomic<std::chrono::milliseconds> whipGather{whipGatherTimeout};
  std::atomic<std::chrono::milliseconds> whipConnect{whipConnectTimeout};
  std::atomic<std::chrono::milliseconds> whipDisconnect{whipDisconnectDelay};
  std::atomic<std::chrono::milliseconds> relayMedia{relayMediaWait};
  std::atomic<std::chrono::milliseconds> negotiation{wsNegotiationTimeout};
  std::atomic<std::chrono::milliseconds> resume{viewerResumeWindow};
  std::atomic<std::chrono::milliseconds> ping{pingInterval};
};

// ---- decisions ----

// Messages counted in fixed windows: a window starts with the first message more than
// one window length after the previous window's start.
class messageWindow {
 public:
  messageWindow(int limit, std::chrono::steady_clock::duration length) : limit_(limit), length_(length) {}
  // True while the message that arrived at `now` is within the limit.
  bool allow(steadyTime now) {
    if (count_ == 0 || now - start_ > length_) {
      start_ = now;
      count_ = 0;
    }
    return ++count_ <= limit_;
  }

 private:
  int limit_;
  std::chrono::steady_clock::duration length_;
  steadyTime start_{};
  int count_ = 0;
};

// Key-frame requests to a publisher: at most one per interval. A request inside the
// interval is absorbed into one trailing request at the interval's end, so the last
// viewer to ask still gets its key frame.
class keyFrameThrottle {
 public:
  explicit keyFrameThrottle(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  struct decision {
    bool sendNow = false;
    std::optional<steadyTime> trailingAt;  // schedule one trailing request then
  };
  // A request at `now`; `trailingPending` says a trailing request is already scheduled.
  decision request(steadyTime now, bool trailingPending) {
    if (!sent_ || now - last_ >= interval_) {
      sent_ = true;
      last_ = now;
      return {true, std::nullopt};
    }
    if (trailingPending) return {};
    return {false, last_ + interval_};
  }

 private:
  std::chrono::steady_clock::duration interval_;
  bool sent_ = false;
  steadyTime last_{};
};

// Waits for d on the calling task's executor (cancellation ends it early).
boost::asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d);
boost::asio::awaitable<void> sleepUntil(steadyTime t);

}  // namespace tarno
