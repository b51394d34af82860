#include "server/timing.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarno;
using namespace std::chrono_literals;

namespace {

const steadyTime t0 = steadyTime{} + 1000s;

TEST(MessageWindow, CountsInFixedWindowsFromTheFirstMessage) {
  // Three messages per 5 s: a window opens with the first message after the previous
  // window ran out (strictly more than 5 s after its start), not on a fixed grid.
  struct step {
    std::chrono::milliseconds at;
    bool allowed;
  } steps[] = {
      {0ms, true},     {1000ms, true},  {2000ms, true},
      {4999ms, false},                  // fourth in the window
      {5000ms, false},                  // exactly 5 s after the start is still inside
      {5001ms, true},                   // a new window starts here…
      {6000ms, true},  {7000ms, true},
      {10001ms, false},                 // …so it lasts until 10.001 s
      {10002ms, true},
  };
  messageWindow w(3, 5s);
  for (auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(w.allow(t0 + s.at), s.allowed);
  }
}

TEST(MessageWindow, RefusedMessagesStillCount) {
  // A flood keeps being refused until its window passes; refusals do not reset it.
  messageWindow w(1, 5s);
  EXPECT_TRUE(w.allow(t0));
  for (int i = 1; i <= 50; i++) EXPECT_FALSE(w.allow(t0 + i * 100ms)) << i;
  EXPECT_TRUE(w.allow(t0 + 5001ms));
}

TEST(KeyFrameThrottle, OneRequestPerSecondAndOneTrailingRequest) {
  struct step {
    std::chrono::milliseconds at;
    bool trailingPending;
    bool sendNow;
    std::optional<std::chrono::milliseconds> trailingAt;
  } steps[] = {
      {0ms, false, true, std::nullopt},       // the first request goes at once
      {200ms, false, false, 1000ms},          // absorbed: one trailing request at 1 s
      {500ms, true, false, std::nullopt},     // one is pending already
      {1000ms, true, true, std::nullopt},     // the trailing request itself goes out
      {1999ms, false, false, 2000ms},
      {3500ms, false, true, std::nullopt},    // long after: at once again
      {3500ms, false, false, 4500ms},
  };
  keyFrameThrottle t(1s);
  for (auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    auto d = t.request(t0 + s.at, s.trailingPending);
    EXPECT_EQ(d.sendNow, s.sendNow);
    ASSERT_EQ(d.trailingAt.has_value(), s.trailingAt.has_value());
    if (s.trailingAt) {
      EXPECT_EQ(*d.trailingAt, t0 + *s.trailingAt);
    }
  }
}

}  // namespace
