// SRTP protect + unprotect of 1,200-byte RTP packets: our contexts against direct
// libsrtp2 calls with the same policy, in one run, with the heap allocations per
// packet of each.
#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "bench/alloc_counter.h"
#include "rtc/srtp/srtp.h"

using namespace tarno::rtc;

namespace {

constexpr size_t packetSize = 1200;

// Deterministic bytes that wrap modulo 256: seed 1 gives 1, 14, 27 and so on. Sender and receiver
// are keyed from the same calls, so they agree without any exchange.
std::vector<uint8_t> material(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 13);
  return v;
}

// Rebuilds the whole packet, since protect and unprotect both work in place on the buffer. The
// 12-byte header has no CSRCs or extension. The low 16 bits of seq become the sequence number and
// the high 16 bits the timestamp's upper half: seq 0x00012345 gives sequence number 0x2345 and
// timestamp 0x00010000. The sequence number must advance on each call, or the receiver's replay
// check rejects the packet.
void fillPacket(std::vector<uint8_t>& buf, uint32_t seq) {
  buf[0] = 0x80;
  buf[1] = 96;
  buf[2] = uint8_t(seq >> 8);
  buf[3] = uint8_t(seq);
  buf[4] = uint8_t(seq >> 24), buf[5] = uint8_t(seq >> 16), buf[6] = 0, buf[7] = 0;  // timestamp
  buf[8] = 0x12, buf[9] = 0x34, buf[10] = 0x56, buf[11] = 0x78;
  std::memset(buf.data() + 12, 0xAB, packetSize - 12);
}

dtls::srtpProfile profileOf(int64_t arg) {
  return arg == 0 ? dtls::srtpProfile::aeadAes128Gcm : dtls::srtpProfile::aes128CmSha1_80;
}

// One iteration times the refill, protect and unprotect together. direct() does the same three
// steps, so the refill cost is in both results.
void ours(benchmark::State& state) {
  auto prof = profileOf(state.range(0));
  auto key = material(dtls::srtpKeyLength(prof), 1), salt = material(dtls::srtpSaltLength(prof), 7);
  auto out = srtp::context::create(prof, key, salt, srtp::direction::outbound);
  auto in = srtp::context::create(prof, key, salt, srtp::direction::inbound);
  if (!out || !in) {
    state.SkipWithError("create failed");
    return;
  }
  // The extra room takes the authentication tag that protecting appends behind the payload.
  std::vector<uint8_t> buf(packetSize + srtp::maxTrailer);
  uint32_t seq = 0;
  // The first packet of a stream sets up its state; steady state is what follows.
  fillPacket(buf, seq++);
  (void)(*in)->unprotectRTP(std::span(buf.data(), *(*out)->protectRTP(buf, packetSize)));
  allocations = 0;
  allocCounting = true;
  for (auto _ : state) {
    fillPacket(buf, seq++);
    auto n = (*out)->protectRTP(buf, packetSize);
    auto m = (*in)->unprotectRTP(std::span(buf.data(), *n));
    if (!m) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  allocCounting = false;
  state.counters["allocs_per_packet"] = state.iterations() ? double(allocations) / double(state.iterations()) : 0;
  state.SetItemsProcessed(state.iterations());
  // Counts the plain packet size once per iteration, without the trailer.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packetSize));
}

// libsrtp reads one contiguous buffer through pol.key, so keyAndSalt must hold the key followed
// directly by the salt. Returns nullptr when the session can't be created.
srtp_t directSession(dtls::srtpProfile prof, std::vector<uint8_t>& keyAndSalt, srtp_ssrc_type_t type) {
  srtp_policy_t pol;
  // Zeroing also leaves the policy's next pointer null, which ends libsrtp's policy list after
  // this entry.
  std::memset(&pol, 0, sizeof pol);
  if (prof == dtls::srtpProfile::aeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
  }
  pol.key = keyAndSalt.data();
  // A wildcard type matches any SSRC; the stream's own state is created when its first packet
  // arrives.
  pol.ssrc.type = type;
  pol.window_size = srtp::replayWindow;
  pol.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  if (srtp_create(&s, &pol) != srtp_err_status_ok) return nullptr;
  return s;
}

void direct(benchmark::State& state) {
  auto prof = profileOf(state.range(0));
  srtp_init();  // libsrtp's own set-up (ours needs none)
  auto ks = material(dtls::srtpKeyLength(prof), 1);
  auto salt = material(dtls::srtpSaltLength(prof), 7);
  ks.insert(ks.end(), salt.begin(), salt.end());
  srtp_t out = directSession(prof, ks, ssrc_any_outbound), in = directSession(prof, ks, ssrc_any_inbound);
  if (!out || !in) {
    state.SkipWithError("create failed");
    return;
  }
  std::vector<uint8_t> buf(packetSize + srtp::maxTrailer);
  uint32_t seq = 0;
  fillPacket(buf, seq++);
  // The length is an in/out argument: protect grows it by the tag, and unprotect needs that grown
  // value and shrinks it back.
  int first = int(packetSize);
  srtp_protect(out, buf.data(), &first);
  srtp_unprotect(in, buf.data(), &first);
  allocations = 0;
  allocCounting = true;
  for (auto _ : state) {
    fillPacket(buf, seq++);
    int n = int(packetSize);
    srtp_protect(out, buf.data(), &n);
    if (srtp_unprotect(in, buf.data(), &n) != srtp_err_status_ok) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(buf.data());
  }
  srtp_dealloc(out);
  srtp_dealloc(in);
  allocCounting = false;
  state.counters["allocs_per_packet"] = state.iterations() ? double(allocations) / double(state.iterations()) : 0;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packetSize));
}

}  // namespace

// Argument 0: AEAD_AES_128_GCM, 1: AES128_CM_HMAC_SHA1_80.
BENCHMARK(direct)->Arg(0)->Arg(1);
BENCHMARK(ours)->Arg(0)->Arg(1);
// Repeats the baseline after ours, so the gap between the two direct results shows how much the
// machine drifted during the run.
BENCHMARK(direct)->Arg(0)->Arg(1)->Name("direct_again");

BENCHMARK_MAIN();
