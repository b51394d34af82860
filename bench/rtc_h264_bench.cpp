// H.264 packetizer throughput: one 720p-sized access unit (SPS, PPS, a large IDR
// slice) and a typical P-frame, packetized into RTP packets of at most 1,180 bytes.
#include <benchmark/benchmark.h>

#include <random>

#include "rtc/media/packetizer.h"

using namespace tarno::rtc;

namespace {

std::vector<uint8_t> accessUnit(size_t sliceBytes, bool key) {
  std::mt19937 rng(1);
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x09, 0xf0};
  if (key) {
    au.insert(au.end(), {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01, 0x40, 0x16, 0xe8});
    au.insert(au.end(), {0, 0, 0, 1, 0x68, 0xce, 0x0f, 0xc8});
  }
  au.insert(au.end(), {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)});
  for (size_t i = 0; i < sliceBytes; i++) {
    uint8_t b = static_cast<uint8_t>(rng() | 0x01);  // never forms a start code
    au.push_back(b);
  }
  return au;
}

void packetize(benchmark::State& state, bool key, size_t size) {
  auto au = accessUnit(size, key);
  media::packetizer pk(media::defaultMaxPacketSize, 96, 1, std::make_unique<media::h264Payloader>(), 0, 90000);
  uint32_t ts = 0;
  for (auto _ : state) {
    auto pkts = pk.packetize(au, ts += 3000);
    benchmark::DoNotOptimize(pkts.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
}

void BM_H264PacketizeKeyFrame(benchmark::State& s) { packetize(s, true, 120'000); }
void BM_H264PacketizeDeltaFrame(benchmark::State& s) { packetize(s, false, 12'000); }

}  // namespace

BENCHMARK(BM_H264PacketizeKeyFrame);
BENCHMARK(BM_H264PacketizeDeltaFrame);
BENCHMARK_MAIN();
