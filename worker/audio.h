#pragma once
// Audio capture as the audio thread sees it (WASAPI on Windows, PulseAudio on
// Linux) and the shared processing: any device format converted to stereo floats,
// resampled to 48 kHz, queued (at most 40 ms), mixed and encoded as 10 ms Opus
// packets.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"

namespace tarno::worker {

class workerState;
struct workerBackends;

inline constexpr int audioRate = 48'000;
inline constexpr int audioChannels = 2;
inline constexpr int audioPeriodFrames = 480;                  // 10 ms at 48 kHz
inline constexpr size_t audioMixFloats = audioPeriodFrames * 2;  // 960
inline constexpr size_t audioQueueFloats = 3'840;              // 40 ms of stereo
inline constexpr size_t maxOpusPacket = 1'500;
inline constexpr int opusBitrate = 64'000;
inline constexpr int opusComplexity = 4;

enum class audioEndpoint { systemSound, microphone };

// A device's shared-mode format.
struct audioFormat {
  int channels = 2;
  int sampleRate = 48'000;
  int blockAlign = 8;  // bytes from one frame to the next
  int bitsPerSample = 32;
  bool isFloat = true;
  int bytesPerSample() const { return bitsPerSample / 8; }
};
// 1 to 32 channels, a sample rate, 1 to 4 bytes per sample (floats exactly 4), and
// frames wide enough for their channels; otherwise "不支持当前音频设备格式".
result<> checkAudioFormat(const audioFormat& f);

// One sample as a float: floats as they are (non-finite → 0), 8-bit unsigned,
// 16/24/32-bit signed little-endian.
float sampleToFloat(const uint8_t* p, int bytesPerSample, bool isFloat);

// What a device hands over in one packet: `frames` frames `blockAlign` bytes apart.
struct audioPacket {
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  bool silent = false;         // the frames are silence, whatever data holds
  bool discontinuity = false;  // the device lost data before this packet
};

// One source's conversion state: stereo pairs waiting to be resampled, the
// fractional resample position, and the 48 kHz output queue.
class audioStream {
 public:
  explicit audioStream(const audioFormat& f) : format_(f), step_(static_cast<double>(f.sampleRate) / audioRate) {}
  // Converts, resamples and queues one packet (a discontinuity empties everything first).
  void add(const audioPacket& p);
  // Adds up to n queued floats (oldest first) into mix; positions without data get nothing.
  void mixInto(float* mix, size_t n);
  size_t queued() const { return queue_.size(); }
  size_t pendingFrames() const { return pending_.size() / 2; }
  double position() const { return position_; }
  const audioFormat& format() const { return format_; }

 private:
  void resample();
  audioFormat format_;
  double step_;
  std::vector<float> pending_;  // L, R, L, R … at the device rate
  double position_ = 0;
  std::deque<float> queue_;     // L, R, L, R … at 48 kHz
};

// Clamps every value to -1…1.
void clampMix(float* mix, size_t n);

// One period of the audio thread: mix is zeroed, every stream's oldest queued floats
// are added in, and the sum is clamped to -1…1.
void mixStreams(std::span<audioStream* const> streams, std::span<float> mix);

// The deadline of the period after the one due at `deadline`, seen at `now` (all in
// counter ticks): one period later, or `now` once the thread fell more than
// `lateLimit` behind (after a stall it starts again instead of bursting to catch up).
int64_t nextAudioDeadline(int64_t deadline, int64_t now, int64_t period, int64_t lateLimit);

// The Opus encoder: 48 kHz stereo, restricted low delay, 64 kbit/s constant
// bitrate, complexity 4, music.
class opusEncoder {
 public:
  static result<std::unique_ptr<opusEncoder>> create();  // "Opus 编码器初始化失败"
  ~opusEncoder();
  // Encodes 480 stereo frames; "Opus 音频编码失败" on failure.
  result<size_t> encode(const float* pcm, uint8_t* out, size_t outCapacity);

 private:
  opusEncoder() = default;
  struct impl;
  impl* enc_ = nullptr;
};

// ---- platform ----

class audioSource {
 public:
  virtual ~audioSource() = default;
  virtual const audioFormat& format() const = 0;
  // Hands every packet the device has ready to fn, oldest first.
  virtual result<> pull(const std::function<void(const audioPacket&)>& fn) = 0;
};

// Per audio thread: COM and the device enumerator on Windows, the PulseAudio
// connection on Linux. Opens the default endpoints.
class audioDevices {
 public:
  virtual ~audioDevices() = default;
  virtual result<std::unique_ptr<audioSource>> open(audioEndpoint which) = 0;
};

// The audio thread: opens the wanted sources, then every 10 ms pulls them, mixes
// and writes one Opus audio record stamped with the period's scheduled time.
// Any failure becomes an error record and sets the stop flag.
void runAudio(workerState& state, bool systemSound, bool microphone, const workerBackends& backends);

}  // namespace tarno::worker
