#pragma once
// Encoding telemetry of the capture: video bytes and records as received from the
// worker, sampled into a bitrate and frame rate on the broadcaster's tick.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "diagnostics/diagnostics.h"

namespace tarno {

// A sample period longer than this gives an empty sample.
inline constexpr std::chrono::seconds telemetryMaxPeriod{2};
// A sample older than this is no longer reported in the sender statistics.
inline constexpr std::chrono::seconds telemetryMaxSampleAge{604'800};  // 7 days

class captureEncodingTelemetry {
 public:
  using clock = std::chrono::steady_clock;

  // One video record of `length` payload bytes (counted before any gate or drop).
  void record(uint64_t length);
  void sample(clock::time_point now);
  // Copies the last sample into the sender statistics at `now`: the output bitrate,
  // frame rate, period and the sample's age. Without a valid sample, or with one
  // older than telemetryMaxSampleAge, those four fields are left as they are.
  void appendTo(diagnosticSender& out, clock::time_point now) const;

  struct snapshot {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    clock::time_point sampledAt{};  // zero when the last sample was invalid
    int bitrate = 0;
    double fps = 0;
    int64_t periodMS = 0;
  };
  snapshot last() const;

 private:
  mutable std::mutex mu;
  uint64_t bytes = 0;
  uint64_t frames = 0;
  uint64_t previousBytes = 0;
  uint64_t previousFrames = 0;
  clock::time_point previousAt{};
  clock::time_point sampledAt{};
  int bitrate = 0;
  double fps = 0;
  int64_t periodMS = 0;
};

}  // namespace tarno
