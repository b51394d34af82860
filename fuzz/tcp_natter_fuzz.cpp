// The NAT observer's reader of STUN answers over TCP: arbitrary bytes from a server
// must never crash it, and only a well-formed answer to our own request with a
// public IPv4 endpoint counts as an observation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tcp/natter_tcp.h"
#include "tcp/tcp_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno;
  std::span<const uint8_t> in(data, size);
  // The transaction ID the fuzzer most often hits: bytes 8..19 of its own input, so
  // that matching answers are explored too.
  rtc::stun::transactionID tid{};
  for (size_t i = 0; i < tid.size() && 8 + i < size; ++i) tid[i] = data[8 + i];
  auto len = natterTCPAnswerLength(in);
  if (len && (*len > natterTCPMaxSTUNBody || *len % 4 != 0)) __builtin_trap();
  auto a = natterTCPReadAnswer(in, tid);
  if (a.State == natterObserved) {
    if (!len || in.size() != rtc::stun::headerSize + *len) __builtin_trap();
    if (a.Port < 1 || a.Port > 65535 || !tcpProbePublicIP(a.IP) || a.IP.find(':') != std::string::npos) __builtin_trap();
  } else if (a.State != natterInvalidResponse && a.State != natterNonPublic) {
    __builtin_trap();
  }
  return 0;
}
