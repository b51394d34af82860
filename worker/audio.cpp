/*
 * Captures audio from up to two device endpoints, mixes them and writes Opus packets as audio
 * records until the worker state says to stop. Device packets are converted to float, folded down
 * to stereo and linearly resampled into a queue per source. On a fixed 10 ms schedule the loop
 * pulls from every source, sums the queues into one buffer, clamps it and encodes it. A format has
 * to pass the check before a stream is built on it, because the conversion trusts its sizes. The
 * first error ends the loop and is written to the worker state.
 */
#include "worker/audio.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "worker/platform.h"
#include "worker/state.h"
#include "worker/worker.h"

namespace tarno::worker {

namespace {
constexpr int maxAudioChannels = 32;
// Centre channel into both sides at -3 dB; surround channels at -6 dB into their side.
constexpr float centreGain = 0.7071f;
constexpr float surroundGain = 0.5f;
}  // namespace

// Accepts only whole-byte samples of 1 to 4 bytes, and float only at 4 bytes. blockAlign may
// exceed channels * bytes, since add() steps by blockAlign and so skips padding: 16-bit stereo
// needs at least 4.
result<> checkAudioFormat(const audioFormat& f) {
  int bytes = f.bitsPerSample / 8;
  bool ok = f.channels >= 1 && f.channels <= maxAudioChannels && f.sampleRate > 0 && f.bitsPerSample % 8 == 0 &&
            bytes >= 1 && bytes <= 4 && (!f.isFloat || bytes == 4) &&
            // Frames narrower than their channels would make the conversion read past a packet.
            f.blockAlign >= f.channels * bytes;
  if (!ok) return fail("不支持当前音频设备格式");
  return {};
}

float sampleToFloat(const uint8_t* p, int bytesPerSample, bool isFloat) {
  if (isFloat) {
    float v;
    std::memcpy(&v, p, sizeof v);
    // NaN has to be stopped here, as std::clamp would let it through to the encoder.
    return std::isfinite(v) ? v : 0.0f;
  }
  switch (bytesPerSample) {
    case 1:
      // 8-bit samples are unsigned with silence at 128, so 0 becomes -1.0 and 128 becomes 0.
      return static_cast<float>(static_cast<int>(p[0]) - 128) * (1.0f / 128);
    case 2: {
      auto v = static_cast<int16_t>(uint16_t{p[0]} | uint16_t{p[1]} << 8);
      return static_cast<float>(v) * (1.0f / 32768);
    }
    case 3: {
      // The three bytes go into the top of the word so that the shift back down extends the sign:
      // 00 00 80 gives -8388608, which scales to -1.0.
      int32_t v = static_cast<int32_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 24) >> 8;
      return static_cast<float>(v) * (1.0f / 8388608);
    }
    case 4: {
      auto v = static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
  }
  return 0.0f;
}

void audioStream::add(const audioPacket& p) {
  // Samples from before a gap are dropped, queued ones included, so nothing is interpolated across
  // it.
  if (p.discontinuity) {
    pending_.clear();
    position_ = 0;
    queue_.clear();
  }
  const int bps = format_.bytesPerSample();
  const int ch = format_.channels;
  pending_.reserve(pending_.size() + 2 * static_cast<size_t>(p.frames));
  for (uint32_t n = 0; n < p.frames; n++) {
    // Silent frames still enter as zeros, so the stream keeps its length in time.
    if (p.silent || p.data == nullptr) {
      pending_.push_back(0);
      pending_.push_back(0);
      continue;
    }
    const uint8_t* frame = p.data + static_cast<size_t>(n) * format_.blockAlign;
    auto x = [&](int i) { return sampleToFloat(frame + static_cast<size_t>(i) * bps, bps, format_.isFloat); };
    float l = x(0);
    float r = ch > 1 ? x(1) : l;
    if (ch > 2) {
      float c = centreGain * x(2);
      l += c;
      r += c;
    }
    // Channel 3 (low frequency) is left out.
    for (int i = 4; i < ch; i++) {
      // Even channels go left and odd ones right. The sums may pass 1.0 here; clamping waits until
      // all sources are mixed.
      if (i % 2 == 0) l += surroundGain * x(i);
      else r += surroundGain * x(i);
    }
    pending_.push_back(l);
    pending_.push_back(r);
  }
  resample();
  while (queue_.size() > audioQueueFloats) queue_.pop_front();
}

// Linear interpolation, with position_ counted in input frames and step_ the advance per output
// frame. With two frames pending, position_ 0 and step_ 0.5, it emits frames at 0 and 0.5, then
// stops at 1 because frame 2 has not arrived. One frame is erased, and the other stays as the left
// neighbour for the next packet.
void audioStream::resample() {
  size_t n = pending_.size() / 2;
  while (static_cast<double>(n) > position_ + 1) {
    auto i = static_cast<size_t>(position_);
    double f = position_ - static_cast<double>(i);
    for (int c = 0; c < 2; c++) {
      double a = pending_[2 * i + c], b = pending_[2 * (i + 1) + c];
      queue_.push_back(static_cast<float>(b * f + a * (1 - f)));
    }
    position_ += step_;
  }
  // A large step_ can carry position_ past the end. Only n frames can be erased, and the remainder
  // stays in position_ as input still to skip.
  size_t consumed = std::min(n, static_cast<size_t>(position_));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(2 * consumed));
  position_ -= static_cast<double>(consumed);
}

// n counts floats, not frames. When the queue runs short, the rest of mix is left as it was.
void audioStream::mixInto(float* mix, size_t n) {
  for (size_t i = 0; i < n && !queue_.empty(); i++) {
    mix[i] += queue_.front();
    queue_.pop_front();
  }
}

void clampMix(float* mix, size_t n) {
  for (size_t i = 0; i < n; i++) mix[i] = std::clamp(mix[i], -1.0f, 1.0f);
}

// Empty on purpose of type only: enc_ holds a libopus encoder pointer cast to this type, and it is
// cast back before each use.
struct opusEncoder::impl {};

result<std::unique_ptr<opusEncoder>> opusEncoder::create() {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(audioRate, audioChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
  if (e == nullptr || err != OPUS_OK) return fail("Opus 编码器初始化失败");
  opus_encoder_ctl(e, OPUS_SET_BITRATE(opusBitrate));
  opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(opusComplexity));
  opus_encoder_ctl(e, OPUS_SET_VBR(0));
  opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  std::unique_ptr<opusEncoder> out(new opusEncoder());
  out->enc_ = reinterpret_cast<impl*>(e);
  return out;
}

opusEncoder::~opusEncoder() {
  if (enc_ != nullptr) opus_encoder_destroy(reinterpret_cast<OpusEncoder*>(enc_));
}

result<size_t> opusEncoder::encode(const float* pcm, uint8_t* out, size_t outCapacity) {
  int n = opus_encode_float(reinterpret_cast<OpusEncoder*>(enc_), pcm, audioPeriodFrames, out,
                            static_cast<opus_int32>(outCapacity));
  if (n < 0) return fail("Opus 音频编码失败");
  return static_cast<size_t>(n);
}

// Zeroing first makes a source that has run dry, or an empty list, come out as silence.
void mixStreams(std::span<audioStream* const> streams, std::span<float> mix) {
  std::fill(mix.begin(), mix.end(), 0.0f);
  for (auto* s : streams) s->mixInto(mix.data(), mix.size());
  clampMix(mix.data(), mix.size());
}

// With period 10 and lateLimit 40, a deadline of 100 becomes 110 at now = 150, so the loop catches
// up without waiting. At now = 155 it is 45 behind and restarts from 155.
int64_t nextAudioDeadline(int64_t deadline, int64_t now, int64_t period, int64_t lateLimit) {
  deadline += period;
  return now - deadline > lateLimit ? now : deadline;
}

namespace {

struct openedSource {
  std::unique_ptr<audioSource> device;
  audioStream stream;
};

result<> audioLoop(workerState& state, bool systemSound, bool microphone, const workerBackends& backends) {
  if (!backends.openAudioDevices) return fail("音频线程初始化失败");
  auto devices = backends.openAudioDevices();
  if (!devices) return std::unexpected(devices.error());
  std::vector<openedSource> sources;
  for (auto [wanted, which] : {std::pair{systemSound, audioEndpoint::systemSound},
                               std::pair{microphone, audioEndpoint::microphone}}) {
    if (!wanted) continue;
    auto src = (*devices)->open(which);
    if (!src) return std::unexpected(src.error());
    if (auto ok = checkAudioFormat((*src)->format()); !ok) return ok;
    audioFormat f = (*src)->format();
    sources.push_back(openedSource{std::move(*src), audioStream(f)});
  }
  // Pointers are taken only once sources is complete, since a later push_back could move its
  // elements.
  std::vector<audioStream*> streams;
  for (auto& s : sources) streams.push_back(&s.stream);
  auto opus = opusEncoder::create();
  if (!opus) return std::unexpected(opus.error());
  auto timer = createFrameTimer();
  if (!timer) return std::unexpected(timer.error());

  const auto& clock = state.clock();
  const int64_t freq = clock.frequency;
  const int64_t period = freq / 100;
  const int64_t lateLimit = freq / 25;  // more than 40 ms behind: start again from now
  std::vector<float> mix(audioMixFloats);
  std::vector<uint8_t> packet(maxOpusPacket);
  int64_t deadline = counterNow();
  while (!state.stopping()) {
    int64_t remaining = deadline - counterNow();
    if (remaining > 0) (*timer)->wait(remaining);
    // The stop may have come during the wait.
    if (state.stopping()) break;
    for (auto& s : sources) {
      auto pulled = s.device->pull([&](const audioPacket& p) { s.stream.add(p); });
      if (!pulled) return pulled;
    }
    mixStreams(streams, mix);
    auto n = (*opus)->encode(mix.data(), packet.data(), packet.size());
    if (!n) return std::unexpected(n.error());
    // Stamped with the deadline rather than the current time, so wake-up jitter does not reach the
    // timestamps. Negative values become 0 before the unsigned cast.
    auto micros = static_cast<uint64_t>(std::max<int64_t>(0, clock.micros(deadline)));
    state.writeRecord(recordKind::audio, 0, micros, std::span<const uint8_t>(packet.data(), *n));
    deadline = nextAudioDeadline(deadline, counterNow(), period, lateLimit);
  }
  return {};
}

}  // namespace

void runAudio(workerState& state, bool systemSound, bool microphone, const workerBackends& backends) {
  auto scheduling = registerThreadTask("Pro Audio");
  if (auto r = audioLoop(state, systemSound, microphone, backends); !r) state.writeError(r.error().text());
}

}  // namespace tarno::worker
