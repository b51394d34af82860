/*
 * Counts the bytes and frames passed to record() and turns them into rates when sample() is
 * called. Each sample measures the difference from the previous call's totals, so the totals are
 * never reset. appendTo() and last() hand out the stored result, and one mutex guards all the
 * state.
 */
#include "capture/capture_diagnostics.h"

#include <algorithm>

namespace tarno {

void captureEncodingTelemetry::record(uint64_t length) {
  std::lock_guard g(mu);
  bytes += length;
  frames++;
}

void captureEncodingTelemetry::sample(clock::time_point now) {
  std::lock_guard g(mu);
  if (previousAt != clock::time_point{} && now > previousAt && now - previousAt <= telemetryMaxPeriod) {
    double x = std::chrono::duration<double>(now - previousAt).count();
    // 250,000 bytes in 0.5 s give 4,000,000 bit/s.
    bitrate = static_cast<int>(static_cast<double>(bytes - previousBytes) * 8 / x);
    fps = static_cast<double>(frames - previousFrames) / x;
    periodMS = std::chrono::duration_cast<std::chrono::milliseconds>(now - previousAt).count();
    sampledAt = now;
  } else {
    bitrate = 0;
    fps = 0;
    periodMS = 0;
    sampledAt = {};
  }
  // Moved on even after an empty sample, so the next period starts here and a long gap spoils only
  // one sample.
  previousBytes = bytes;
  previousFrames = frames;
  previousAt = now;
}

void captureEncodingTelemetry::appendTo(diagnosticSender& out, clock::time_point now) const {
  std::lock_guard g(mu);
  if (sampledAt == clock::time_point{} || now - sampledAt > telemetryMaxSampleAge) return;
  out.EncodedOutputBitrate = bitrate;
  out.EncodedFPS = fps;
  out.SampleMilliseconds = periodMS;
  // A sample taken after `now` (the caller read its clock first) counts as fresh.
  out.SampleAgeMilliseconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - sampledAt).count());
}

captureEncodingTelemetry::snapshot captureEncodingTelemetry::last() const {
  std::lock_guard g(mu);
  return snapshot{bytes, frames, sampledAt, bitrate, fps, periodMS};
}

}  // namespace tarno
