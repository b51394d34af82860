#pragma once
// What the worker's threads share: the requested bitrate, the key-frame request,
// the stop flag and the record writer with its lock. Nothing else crosses threads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "worker/clock.h"
#include "worker/io.h"
#include "worker/record.h"

namespace tarno::worker {

inline constexpr int32_t minBitrate = 250'000;
inline constexpr int32_t maxBitrate = 12'000'000;
inline constexpr int32_t defaultBitrate = 2'000'000;

inline int32_t clampBitrate(int64_t bps) {
  return static_cast<int32_t>(bps < minBitrate ? minBitrate : bps > maxBitrate ? maxBitrate : bps);
}

class workerState {
 public:
  workerState(byteSink& out, workerClock clock) : out_(out), clock_(clock) {}
  workerState(const workerState&) = delete;
  workerState& operator=(const workerState&) = delete;

  // Replaced by "rate" commands, read by the main loop before every encode.
  std::atomic<int32_t> requestedBitrate{defaultBitrate};
  // Set at start so the first picture is an IDR; set by "idr" and by the capture
  // whenever its picture source changes; taken by the encoder before every encode.
  std::atomic<bool> keyFrameRequest{true};
  // Once set, every loop winds down. Never cleared.
  std::atomic<bool> stop{false};

  void requestKeyFrame() { keyFrameRequest.store(true); }
  bool takeKeyFrameRequest() { return keyFrameRequest.exchange(false); }
  void requestStop() { stop.store(true); }
  bool stopping() const { return stop.load(); }

  const workerClock& clock() const { return clock_; }
  uint64_t nowMicros() const { return clock_.nowMicros(); }

  // Writes one record: the header, then (only if that worked) the payload, both
  // under the write lock so records of different threads never interleave. A failed
  // write sets the stop flag and returns false.
  bool writeRecord(recordKind kind, uint16_t flags, uint64_t micros, std::span<const uint8_t> payload);
  bool writeRecord(recordKind kind, uint16_t flags, uint64_t micros, std::string_view payload) {
    return writeRecord(kind, flags, micros,
                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }
  // A status or error document, stamped with the clock at the moment of writing.
  bool writeDocument(recordKind kind, std::string_view json);
  // The error document for message, then the stop flag.
  void writeError(std::string_view message);
  // Bytes as they are (the listing mode's output); false on a failed write.
  bool writeRaw(std::string_view bytes);

 private:
  byteSink& out_;
  workerClock clock_;
  std::mutex writeMu_;
};

}  // namespace tarno::worker
