#pragma once
// Acts on a peer connection that stays Disconnected for a while. ICE often
// recovers from a short Disconnected spell on its own, so the action (closing a
// publisher, republishing) waits for `delay`; any later state change cancels it.

#include <chrono>
#include <functional>
#include <memory>

#include "rtc/pc/peer_connection.h"

namespace tarno {

class disconnectGuard {
 public:
  disconnectGuard(std::chrono::milliseconds delay, std::function<void()> onExpired);
  ~disconnectGuard();
  disconnectGuard(const disconnectGuard&) = delete;
  disconnectGuard& operator=(const disconnectGuard&) = delete;

  // A new connection state: Disconnected (re)arms the timer, anything else disarms it.
  // Returns the new epoch (what the armed timer will pass to expire).
  uint64_t update(rtc::peerConnectionState s);
  // The timer of `epoch` fired: runs onExpired once, unless a later update made it stale.
  void expire(uint64_t epoch);

  struct state;

 private:
  std::shared_ptr<state> st_;
};

}  // namespace tarno
