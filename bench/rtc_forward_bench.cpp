// The forwarding path of the server: one incoming SRTP video packet is unprotected,
// stripped of its header extensions and written to a local track bound to 10
// connections; each binding rewrites SSRC and payload type, runs the connection's
// interceptors (transport-wide sequence number, NACK buffer, reports, statistics)
// and protects the packet for its connection. Reports packets per second on one
// core and heap allocations per incoming packet in steady state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

#include "bench/alloc_counter.h"
#include "rtc/cc/twcc.h"
#include "rtc/pc/api.h"
#include "rtc/pc/track.h"
#include "rtc/srtp/srtp.h"

using namespace tarno;
using namespace tarno::rtc;

namespace {

constexpr int connections = 10;
constexpr size_t batch = 4096;

std::vector<uint8_t> key(size_t n, uint8_t seed) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; i++) k[i] = static_cast<uint8_t>(seed * 31 + i);
  return k;
}

// The transport end of one connection: protect and "send" (count the bytes).
class protectingWriter final : public interceptor::rtpWriter {
 public:
  protectingWriter(std::unique_ptr<srtp::context> c, bool crypto) : ctx_(std::move(c)), crypto_(crypto) {}
  result<size_t> write(interceptor::outgoingPacket& p, interceptor::timePoint) override {
    if (!crypto_) {
      sent += p.length;
      return p.length;
    }
    auto n = ctx_->protectRTP({p.data, p.capacity}, p.length);
    if (!n) return fail(n.error());
    sent += *n;
    return p.length;
  }
  uint64_t sent = 0;

 private:
  std::unique_ptr<srtp::context> ctx_;
  bool crypto_;
};

// state.range(0): 1 with SRTP (the real path), 0 without (our code alone).
void BM_ForwardToTenConnections(benchmark::State& state) {
  bool crypto = state.range(0) != 0;
  auto profile = dtls::srtpProfile::aeadAes128Gcm;
  size_t kl = dtls::srtpKeyLength(profile), sl = dtls::srtpSaltLength(profile);
  auto publisher = srtp::context::create(profile, key(kl, 1), key(sl, 2), srtp::direction::outbound);
  auto inbound = srtp::context::create(profile, key(kl, 1), key(sl, 2), srtp::direction::inbound);
  if (!publisher || !inbound) {
    state.SkipWithError("srtp");
    return;
  }

  // The interceptors a server connection runs.
  mediaEngine me;
  interceptor::registry reg;
  (void)registerDefaultInterceptors(me, reg);
  (void)configureTWCCHeaderExtensionSender(me, reg);

  codecCapability h264{mimeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
  trackLocalStaticRTP track(h264, "video", "room");
  std::vector<std::shared_ptr<interceptor::chain>> chains;
  std::vector<std::shared_ptr<protectingWriter>> writers;
  for (int i = 0; i < connections; i++) {
    auto ch = reg.build("bench-" + std::to_string(i));
    auto out = srtp::context::create(profile, key(kl, uint8_t(10 + i)), key(sl, uint8_t(40 + i)), srtp::direction::outbound);
    if (!ch || !out) {
      state.SkipWithError("setup");
      return;
    }
    auto w = std::make_shared<protectingWriter>(std::move(*out), crypto);
    interceptor::streamInfo info;
    info.ssrc = 1000 + uint32_t(i);
    info.payloadType = 102;
    info.mimeType = mimeH264;
    info.clockRate = 90000;
    info.feedback = {{"nack", ""}, {"nack", "pli"}};
    info.extensions = {{cc::transportCCURI, 3}};
    auto b = std::make_shared<trackBinding>();
    b->id = "b" + std::to_string(i);
    b->ssrc = info.ssrc;
    b->payloadType = 102;
    b->writer = (*ch)->bindLocalStream(info, w);
    track.bind(b);
    chains.push_back(*ch);
    writers.push_back(w);
  }

  // Incoming packets as the publisher's SRTP sends them: 1,100-byte payload, mid
  // and transport-wide sequence extensions.
  std::vector<std::vector<uint8_t>> wire(batch, std::vector<uint8_t>(1500 + srtp::maxTrailer));
  std::vector<size_t> wireLen(batch), plainLen(batch);
  uint16_t seq = 0;
  auto refill = [&] {
    for (size_t i = 0; i < batch; i++) {
      rtp::packet p;
      p.h.payloadType = 102;
      p.h.ssrc = 0xabcdef;
      p.h.sequenceNumber = seq++;
      p.h.timestamp = seq * 3000u;
      p.payload.assign(1100, 0x5a);
      uint8_t tw[2] = {uint8_t(seq >> 8), uint8_t(seq)};
      (void)p.h.setExtension(3, tw);
      (void)p.h.setExtension(4, std::vector<uint8_t>{'0'});
      auto n = p.marshalTo(wire[i]);
      plainLen[i] = *n;
      wireLen[i] = *n;
      if (crypto) wireLen[i] = *(*publisher)->protectRTP(wire[i], *n);
    }
  };
  refill();
  std::vector<uint8_t> rx(1500 + srtp::maxTrailer);
  size_t idx = 0;
  uint64_t packets = 0;
  // Warm-up: fill the NACK buffers so their slots have their capacity.
  for (size_t i = 0; i < 1100 && i < batch; i++, idx++) {
    std::copy(wire[idx].begin(), wire[idx].begin() + ptrdiff_t(wireLen[idx]), rx.begin());
    auto n = crypto ? (*inbound)->unprotectRTP(std::span(rx.data(), wireLen[idx])) : result<size_t>(plainLen[idx]);
    auto s = rtp::stripExtensions(std::span(rx.data(), *n));
    (void)track.write(std::span(rx.data(), *s));
  }
  allocations = 0;
  allocCounting = true;
  for (auto _ : state) {
    if (idx == batch) {
      allocCounting = false;
      state.PauseTiming();
      refill();
      idx = 0;
      state.ResumeTiming();
      allocCounting = true;
    }
    // Receive (the socket read is a copy into the connection's buffer).
    std::copy(wire[idx].begin(), wire[idx].begin() + ptrdiff_t(wireLen[idx]), rx.begin());
    auto n = crypto ? (*inbound)->unprotectRTP(std::span(rx.data(), wireLen[idx])) : result<size_t>(plainLen[idx]);
    if (!n) {
      state.SkipWithError(n.error().text().c_str());
      break;
    }
    auto s = rtp::stripExtensions(std::span(rx.data(), *n));
    auto w = track.write(std::span(rx.data(), *s));
    benchmark::DoNotOptimize(w);
    idx++;
    packets++;
  }
  allocCounting = false;
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["allocs_per_packet"] = packets ? double(allocations) / double(packets) : 0;
  state.counters["out_packets_per_s"] =
      benchmark::Counter(double(packets) * connections, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ForwardToTenConnections)->Arg(1)->Arg(0);
BENCHMARK_MAIN();
