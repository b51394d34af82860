// The worker's per-picture work on Linux without a display: CPU composition of a
// 1920×1080 desktop (scale, pointer, BT.709 conversion) and the x264 encode, on
// content that keeps changing. x264 encodes on threads of its own (sliced threads),
// so the CPU time is the whole process's: the CPU column is per picture, and
// cpu_s_per_s_at_60 is that × 60, the worker's CPU seconds per second at 60 fps
// (without the screen grab, which the capture latency benchmark's process run
// includes); encode_p50_us / encode_p99_us are the encode call alone (what the
// worker reports as encode_us).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include <time.h>

#include "worker/compose_cpu.h"
#include "worker/encoder_x264.h"
#include "worker/state.h"

using namespace tarno::worker;
using tarno::result;

namespace {

class discardSink final : public byteSink {
 public:
  bool writeAll(const uint8_t*, size_t n) override {
    bytes += n;
    return true;
  }
  size_t bytes = 0;
};

class syntheticCapture final : public captureSource {
 public:
  explicit syntheticCapture(frameSize out) : composer(out) {}
  result<bool> acquire() override { return true; }
  result<> compose() override { return {}; }
  frameSize outputSize() const override { return composer.size(); }
  const std::string& adapterName() const override { return name; }
  bool lost() const override { return false; }
  composedOutput output() const override { return composer.output(); }
  cpuComposer composer;
  std::string name = "bench";
};

void BM_ComposeEncode(benchmark::State& st) {
  const int srcW = 1920, srcH = 1080;
  auto size = captureOutputSize(srcW, srcH, static_cast<int>(st.range(0)));
  std::vector<uint8_t> desktop(static_cast<size_t>(srcW) * srcH * 4);
  std::mt19937 rng(1);
  for (size_t i = 0; i < desktop.size(); i += 4) {
    size_t px = i / 4;
    desktop[i] = static_cast<uint8_t>(px % 251);
    desktop[i + 1] = static_cast<uint8_t>((px / srcW) % 241);
    desktop[i + 2] = static_cast<uint8_t>(rng());
    desktop[i + 3] = 255;
  }
  pointerImage arrow;
  arrow.width = arrow.height = 32;
  arrow.texels.assign(32 * 32, pointerOpaqueWhite);
  discardSink sink;
  workerState state(sink, workerClock::start());
  syntheticCapture cap(size);
  auto enc = openX264Encoder(cap, encoderSettings{size.width, size.height, 60, 4'000'000}, state);
  if (!enc) {
    st.SkipWithError(enc.error().text().c_str());
    return;
  }
  std::vector<int64_t> encodeUS;
  int frame = 0;
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  double cpu0 = cpuNow();
  for (auto _ : st) {
    // A window of new content moves across the screen every picture.
    int x0 = (frame * 37) % (srcW - 400), y0 = (frame * 23) % (srcH - 300);
    for (int y = y0; y < y0 + 300; y++) {
      uint8_t* row = desktop.data() + (static_cast<size_t>(y) * srcW + x0) * 4;
      for (int x = 0; x < 400 * 4; x++) row[x] = static_cast<uint8_t>(row[x] + 7 + frame);
    }
    pointerState p{&arrow, (frame * 13) % srcW, (frame * 7) % srcH, true};
    cap.composer.compose(bgraImage{desktop.data(), srcW * 4, srcW, srcH}, 1, p);
    auto us = (*enc)->encode(static_cast<uint64_t>(frame) * 16'667);
    if (!us) {
      st.SkipWithError(us.error().text().c_str());
      return;
    }
    encodeUS.push_back(*us);
    frame++;
  }
  double cpu = cpuNow() - cpu0;
  st.counters["cpu_s_per_s_at_60"] = cpu / std::max(1, frame) * 60;
  std::sort(encodeUS.begin(), encodeUS.end());
  if (!encodeUS.empty()) {
    st.counters["encode_p50_us"] = static_cast<double>(encodeUS[encodeUS.size() / 2]);
    st.counters["encode_p99_us"] = static_cast<double>(encodeUS[encodeUS.size() * 99 / 100]);
  }
  st.counters["kbit_per_s_at_60"] =
      benchmark::Counter(static_cast<double>(sink.bytes) * 8 * 60 / 1000 / std::max(1, frame));
}
BENCHMARK(BM_ComposeEncode)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond)->MinTime(3.0)->MeasureProcessCPUTime();

void BM_ConvertBT709(benchmark::State& st) {
  int w = static_cast<int>(st.range(0)), h = w * 9 / 16;
  std::vector<uint8_t> src(static_cast<size_t>(w) * h * 4, 128), y(static_cast<size_t>(w) * h),
      u(static_cast<size_t>(w / 2) * (h / 2)), v(u.size());
  for (auto _ : st) {
    bgraToI420BT709(src.data(), w * 4, w, h, y.data(), w, u.data(), w / 2, v.data(), w / 2);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_ConvertBT709)->Arg(1280)->Arg(1920)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
