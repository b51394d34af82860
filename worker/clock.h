#pragma once
// The worker's clock: a platform counter (the performance counter on Windows, the
// monotonic clock in nanoseconds on Linux) and the origin taken once at start.
// Record timestamps are microseconds since that origin.

#include <algorithm>
#include <cstdint>

namespace tarno::worker {

// Platform counter and its ticks per second (clock_*.cpp / platform_*.cpp).
int64_t counterNow();
int64_t counterFrequency();

// ticks × 1,000,000 ÷ frequency in integer arithmetic, without the overflow of
// the plain product (a nanosecond counter would overflow it after 2.5 hours).
inline int64_t ticksToMicros(int64_t ticks, int64_t frequency) {
  return ticks / frequency * 1'000'000 + ticks % frequency * 1'000'000 / frequency;
}

struct workerClock {
  int64_t origin = 0;
  int64_t frequency = 1;

  static workerClock start() {
    workerClock c;
    c.frequency = counterFrequency();
    c.origin = counterNow();
    return c;
  }
  int64_t now() const { return counterNow(); }
  // Microseconds of a counter value since the origin (negative before it).
  int64_t micros(int64_t counter) const { return ticksToMicros(counter - origin, frequency); }
  uint64_t nowMicros() const { return static_cast<uint64_t>(std::max<int64_t>(0, micros(now()))); }
};

// How long the frame and audio loops wait for a deadline that is `remaining` ticks
// away: the timer is due after dueIn100ns units of 100 ns, and the wait gives up
// after boundMs milliseconds so that a lost timer never stalls a loop for long.
struct timerWait {
  int64_t dueIn100ns = 1;
  int64_t boundMs = 10;
};
inline timerWait frameWait(int64_t remaining, int64_t frequency) {
  timerWait w;
  w.dueIn100ns = std::max<int64_t>(1, remaining * 10'000'000 / frequency);
  w.boundMs = std::min<int64_t>(100, remaining * 1000 / frequency + 10);
  return w;
}

}  // namespace tarno::worker
