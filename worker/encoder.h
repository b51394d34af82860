#pragma once
// The H.264 encoder as the main loop sees it (NVENC on Windows, x264 on Linux),
// and the rate-control values both derive from the same settings.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/error.h"

namespace tarno::worker {

class captureSource;
class workerState;

struct encoderSettings {
  int width = 0;
  int height = 0;
  int fps = 60;
  int bitrate = 2'000'000;
};

// A key frame every two seconds: GOP length and IDR period in pictures.
inline int gopLength(int fps) { return 2 * fps; }
// Constant bitrate with a buffer of one frame's worth of bits (also the initial delay).
inline int vbvBufferBits(int bitrate, int fps) { return std::max(1, bitrate / fps); }
// Duration of one picture in microseconds.
inline int64_t frameDurationMicros(int fps) { return 1'000'000 / fps; }

class videoEncoder {
 public:
  virtual ~videoEncoder() = default;
  // Applies a new bitrate to the running stream: no reset, no forced IDR.
  virtual result<> reconfigure(int bitrate) = 0;
  // Encodes the capture's current output with timestamp `micros`. Takes the
  // key-frame request first (an IDR with parameter sets when it was set), writes
  // the access unit as a video record and returns the encode duration in
  // microseconds (measured around the encode and output only).
  virtual result<int64_t> encode(uint64_t micros) = 0;
  virtual int bitrate() const = 0;
};

}  // namespace tarno::worker
