#include "server/disconnect_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarno {
namespace {

using namespace std::chrono_literals;
using rtc::peerConnectionState;

struct counter {
  std::atomic<int> n{0};
  std::function<void()> fn() {
    return [this] { n++; };
  }
};

TEST(DisconnectGuard, DisconnectedRunsTheActionOnceAfterTheDelay) {
  counter c;
  disconnectGuard g(150ms, c.fn());
  g.update(peerConnectionState::disconnected);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.n.load(), 0) << "fired before the delay";
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(c.n.load(), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c.n.load(), 1) << "fired more than once";
}

TEST(DisconnectGuard, AnyOtherStateCancels) {
  for (auto s : {peerConnectionState::connected, peerConnectionState::failed, peerConnectionState::closed,
                 peerConnectionState::connecting}) {
    counter c;
    disconnectGuard g(50ms, c.fn());
    g.update(peerConnectionState::disconnected);
    g.update(s);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(c.n.load(), 0) << "state " << static_cast<int>(s);
  }
}

TEST(DisconnectGuard, RepeatedDisconnectedRestartsTheDelay) {
  counter c;
  disconnectGuard g(300ms, c.fn());
  g.update(peerConnectionState::disconnected);
  std::this_thread::sleep_for(150ms);
  g.update(peerConnectionState::disconnected);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.n.load(), 0) << "the first timer was not stopped";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(c.n.load(), 1);
}

TEST(DisconnectGuard, StaleEpochDoesNothing) {
  counter c;
  disconnectGuard g(10s, c.fn());
  auto first = g.update(peerConnectionState::disconnected);
  auto second = g.update(peerConnectionState::disconnected);
  g.expire(first);
  EXPECT_EQ(c.n.load(), 0);
  g.expire(second);
  EXPECT_EQ(c.n.load(), 1);
  g.expire(second);  // expiring bumps the epoch: the same timer cannot act twice
  EXPECT_EQ(c.n.load(), 1);
  auto third = g.update(peerConnectionState::disconnected);
  g.update(peerConnectionState::connected);
  g.expire(third);
  EXPECT_EQ(c.n.load(), 1) << "a timer from before a Connected update acted";
}

TEST(DisconnectGuard, DestroyedGuardNeverFires) {
  counter c;
  {
    disconnectGuard g(30ms, c.fn());
    g.update(peerConnectionState::disconnected);
  }
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(c.n.load(), 0);
}

}  // namespace
}  // namespace tarno
