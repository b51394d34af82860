#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <cstring>

#include "worker/audio.h"

using namespace tarno::worker;

namespace {
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof v);
  out.insert(out.end(), b, b + sizeof b);
}
std::vector<float> drain(audioStream& s) {
  std::vector<float> out(s.queued(), 0.0f);
  s.mixInto(out.data(), out.size());
  return out;
}
}  // namespace

TEST(AudioFormat, Checks) {
  struct tc {
    audioFormat f;
    bool ok;
  };
  for (auto c : std::initializer_list<tc>{
           {{2, 48000, 8, 32, true}, true},
           {{1, 44100, 2, 16, false}, true},
           {{6, 48000, 24, 32, true}, true},
           {{2, 48000, 6, 24, false}, true},
           {{2, 96000, 2, 8, false}, true},
           {{2, 48000, 16, 64, true}, false},  // 64-bit floats
           {{2, 48000, 4, 16, true}, false},   // 2-byte floats
           {{0, 48000, 8, 32, true}, false},
           {{33, 48000, 132, 32, true}, false},
           {{2, 0, 8, 32, true}, false},
           {{2, 48000, 10, 40, false}, false},
           {{2, 48000, 4, 32, true}, false},  // frames narrower than their channels
       }) {
    auto r = checkAudioFormat(c.f);
    EXPECT_EQ(r.has_value(), c.ok) << c.f.channels << "ch " << c.f.bitsPerSample << "bit";
    if (!r) {
      EXPECT_EQ(r.error().text(), "不支持当前音频设备格式");
    }
  }
}

TEST(AudioFormat, SampleConversion) {
  const uint8_t u8[] = {128, 0, 255};
  EXPECT_EQ(sampleToFloat(&u8[0], 1, false), 0.0f);
  EXPECT_EQ(sampleToFloat(&u8[1], 1, false), -1.0f);
  EXPECT_FLOAT_EQ(sampleToFloat(&u8[2], 1, false), 127.0f / 128);
  const uint8_t s16[] = {0x00, 0x80, 0xFF, 0x7F};
  EXPECT_EQ(sampleToFloat(&s16[0], 2, false), -1.0f);
  EXPECT_FLOAT_EQ(sampleToFloat(&s16[2], 2, false), 32767.0f / 32768);
  const uint8_t s24[] = {0x00, 0x00, 0x80, 0x00, 0x00, 0x40};
  EXPECT_EQ(sampleToFloat(&s24[0], 3, false), -1.0f);
  EXPECT_EQ(sampleToFloat(&s24[3], 3, false), 0.5f);
  const uint8_t s32[] = {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xC0};
  EXPECT_EQ(sampleToFloat(&s32[0], 4, false), -1.0f);
  EXPECT_EQ(sampleToFloat(&s32[4], 4, false), -0.5f);
  for (float f : {0.25f, INFINITY, -INFINITY, NAN}) {
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    EXPECT_EQ(sampleToFloat(b, 4, true), std::isfinite(f) ? f : 0.0f);
  }
}

TEST(AudioStream, DownmixMonoAndSilence) {
  // 5.1 float: FL FR C LFE BL BR.
  audioFormat f51{6, 48000, 24, 32, true};
  std::vector<uint8_t> data;
  for (int n = 0; n < 3; n++) {
    for (float v : {0.1f, 0.2f, 0.4f, 0.9f, 0.3f, 0.5f}) put(data, v);
  }
  audioStream s(f51);
  s.add({data.data(), 3, false, false});
  auto out = drain(s);  // 48 kHz passes through; the newest frame waits for the next pull
  ASSERT_EQ(out.size(), 4u);
  EXPECT_NEAR(out[0], 0.1f + 0.7071f * 0.4f + 0.5f * 0.3f, 1e-6);
  EXPECT_NEAR(out[1], 0.2f + 0.7071f * 0.4f + 0.5f * 0.5f, 1e-6);

  audioFormat mono{1, 48000, 2, 16, false};
  std::vector<uint8_t> m;
  for (int16_t v : {16384, -16384, 8192}) put(m, v);
  audioStream ms(mono);
  ms.add({m.data(), 3, false, false});
  EXPECT_EQ(drain(ms), (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));

  audioStream silent(mono);
  silent.add({m.data(), 3, true, false});
  EXPECT_EQ(drain(silent), (std::vector<float>{0, 0, 0, 0}));
}

TEST(AudioStream, Resample44100KeepsFraction) {
  audioFormat f{2, 44100, 4, 16, false};
  audioStream s(f);
  std::vector<uint8_t> data;
  for (int i = 0; i < 441; i++) {
    put<int16_t>(data, static_cast<int16_t>(i));
    put<int16_t>(data, static_cast<int16_t>(-i));
  }
  size_t produced = 0;
  for (int period = 0; period < 100; period++) {
    s.add({data.data(), 441, false, false});
    produced += drain(s).size() / 2;
    EXPECT_LT(s.position(), 1.0 + 44100.0 / 48000);
  }
  // 44,100 frames in, ~48,000 out (one frame is always held back).
  EXPECT_NEAR(static_cast<double>(produced), 48000.0, 2.0);
  EXPECT_GT(s.position() - std::floor(s.position()), 0.0);
}

TEST(AudioStream, QueueBoundAndDiscontinuity) {
  audioFormat f{2, 48000, 8, 32, true};
  std::vector<uint8_t> data;
  for (int i = 0; i < 3000; i++) {
    put(data, static_cast<float>(i));
    put(data, static_cast<float>(i));
  }
  audioStream s(f);
  s.add({data.data(), 3000, false, false});
  EXPECT_EQ(s.queued(), audioQueueFloats);  // 40 ms: the oldest were dropped
  std::vector<float> mix(2, 0.0f);
  s.mixInto(mix.data(), 2);
  EXPECT_EQ(mix[0], static_cast<float>(2999 - 1920));
  s.add({data.data(), 10, false, true});
  EXPECT_EQ(s.queued(), 18u);  // emptied first, then 9 of the 10 frames

  // Too little data: the rest of the period stays as it was.
  std::vector<float> period(audioMixFloats, 0.25f);
  s.mixInto(period.data(), period.size());
  EXPECT_EQ(period[17], 0.25f + 8);
  EXPECT_EQ(period[18], 0.25f);
  std::vector<float> loud = {2.0f, -3.0f, 0.5f};
  clampMix(loud.data(), loud.size());
  EXPECT_EQ(loud, (std::vector<float>{1.0f, -1.0f, 0.5f}));
}

TEST(AudioOpus, EncodesTenMillisecondPacketsThatDecode) {
  auto enc = opusEncoder::create();
  ASSERT_TRUE(enc);
  std::vector<float> pcm(audioMixFloats);
  for (int i = 0; i < audioPeriodFrames; i++) {
    pcm[2 * i] = pcm[2 * i + 1] = 0.5f * std::sin(2 * M_PI * 1000 * i / 48000.0);
  }
  uint8_t out[maxOpusPacket];
  auto n = (*enc)->encode(pcm.data(), out, sizeof out);
  ASSERT_TRUE(n);
  EXPECT_GT(*n, 10u);
  EXPECT_EQ(opus_packet_get_samples_per_frame(out, 48000), 480);
  EXPECT_EQ(opus_packet_get_nb_channels(out), 2);
}

TEST(AudioMix, TwoSourcesAddUpAndClamp) {
  // System sound and microphone, both 48 kHz stereo 16-bit: each period adds what
  // both have queued, a source that runs dry adds nothing, and loud sums are clamped.
  audioFormat stereo{2, 48000, 4, 16, false};
  auto packet = [](std::initializer_list<int16_t> v) {
    std::vector<uint8_t> out;
    for (auto s : v) put(out, s);
    return out;
  };
  audioStream system(stereo), mic(stereo);
  // Three frames each (the newest waits for the next pull, so two are mixed).
  auto sys = packet({8192, -8192, 24576, 24576, 0, 0});   // 0.25, -0.25 | 0.75, 0.75
  auto voice = packet({4096, 4096, 16384, -32768, 0, 0});  // 0.125, 0.125 | 0.5, -1
  system.add({sys.data(), 3, false, false});
  mic.add({voice.data(), 3, false, false});
  std::vector<float> mix(6, 9.0f);  // the mix starts from silence, not from what it held
  std::vector<audioStream*> both{&system, &mic};
  mixStreams(both, mix);
  EXPECT_EQ(mix, (std::vector<float>{0.375f, -0.125f, 1.0f, -0.25f, 0.0f, 0.0f}));

  // Only the microphone has new data: the system sound contributes nothing.
  auto more = packet({8192, 8192, 0, 0});
  mic.add({more.data(), 2, false, false});
  mixStreams(both, mix);
  EXPECT_EQ(mix, (std::vector<float>{0.0f, 0.0f, 0.25f, 0.25f, 0.0f, 0.0f}));
}

TEST(AudioMix, DeadlinesStartAgainAfterAStall) {
  // Ticks of 1 µs: periods of 10 ms, a stall is more than 40 ms behind.
  const int64_t period = 10000, late = 40000;
  struct testCase {
    const char* name;
    int64_t deadline, now, next;
  } cases[] = {
      {"on time", 100000, 100500, 110000},
      {"a little late keeps the schedule", 100000, 140000, 110000},
      {"exactly 40 ms behind the next period", 100000, 150000, 110000},
      {"further behind starts from now", 100000, 150001, 150001},
      {"early (the wait ended early)", 100000, 95000, 110000},
  };
  for (auto& c : cases) EXPECT_EQ(nextAudioDeadline(c.deadline, c.now, period, late), c.next) << c.name;
}
