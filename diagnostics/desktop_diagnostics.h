#pragma once
// The broadcaster's event log: a short, bounded list of notable events (cloud
// requests, signaling and relay retries, ICE states, relay failures, TCP
// observations, a failed start). Recording is a short append under a lock that
// guards nothing else, so it may be called on every response and state change;
// the newest entries become a diagnostic report's error list.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"
#include "diagnostics/diagnostics.h"

namespace tarno {

inline constexpr size_t diagnosticEventCapacity = 32;
inline constexpr size_t diagnosticEventsReported = 16;

class diagnosticEventLog {
 public:
  // Appends one event stamped with the current time, dropping the oldest when full.
  void record(std::string_view stage, std::string_view code, std::string_view reason, int httpStatus);
  // The newest `diagnosticEventsReported` events (all when fewer), oldest first.
  std::vector<diagnosticError> newest() const;
  // Every held event, oldest first.
  std::vector<diagnosticError> all() const;

  // The clock (tests move it).
  std::function<wallClock::time_point()> now = [] { return wallClock::now(); };

 private:
  mutable std::mutex mu_;
  std::vector<diagnosticError> events_;  // oldest first, at most diagnosticEventCapacity
};

// The stage word of a cloud request (relay prefix included in the path).
std::string diagnosticHTTPStage(std::string_view method, std::string_view path);

}  // namespace tarno
