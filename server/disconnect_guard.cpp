#include "server/disconnect_guard.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "common/runtime.h"

namespace tarno {

struct disconnectGuard::state {
  std::chrono::milliseconds delay;
  std::function<void()> onExpired;
  std::mutex mu;
  uint64_t epoch = 0;
  std::shared_ptr<asio::steady_timer> timer;
};

namespace {
// Timers live on a strand; cancelling goes through it so that it never races the wait.
void cancelTimer(std::shared_ptr<asio::steady_timer> t) {
  if (!t) return;
  auto ex = t->get_executor();
  asio::post(ex, [t = std::move(t)] { t->cancel(); });
}

void expireState(const std::shared_ptr<disconnectGuard::state>& st, uint64_t epoch) {
  std::function<void()> fn;
  {
    std::lock_guard g(st->mu);
    if (st->epoch != epoch) return;
    cancelTimer(std::move(st->timer));
    st->timer.reset();
    st->epoch++;
    fn = st->onExpired;
  }
  if (fn) fn();
}
}  // namespace

disconnectGuard::disconnectGuard(std::chrono::milliseconds delay, std::function<void()> onExpired)
    : st_(std::make_shared<state>()) {
  st_->delay = delay;
  st_->onExpired = std::move(onExpired);
}

disconnectGuard::~disconnectGuard() {
  std::lock_guard g(st_->mu);
  st_->epoch++;
  cancelTimer(std::move(st_->timer));
  st_->timer.reset();
}

uint64_t disconnectGuard::update(rtc::peerConnectionState s) {
  std::lock_guard g(st_->mu);
  uint64_t epoch = ++st_->epoch;
  cancelTimer(std::move(st_->timer));
  st_->timer.reset();
  if (s != rtc::peerConnectionState::disconnected) return epoch;
  auto t = std::make_shared<asio::steady_timer>(newStrand(), st_->delay);
  std::weak_ptr<state> weak = st_;
  // The handler holds the timer so it lives until the wait completes either way.
  t->async_wait([weak, epoch, t](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto st = weak.lock()) expireState(st, epoch);
  });
  st_->timer = std::move(t);
  return epoch;
}

void disconnectGuard::expire(uint64_t epoch) { expireState(st_, epoch); }

}  // namespace tarno
