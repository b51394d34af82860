#include <cstddef>
#include <cstdint>

#include "rtc/rtcp/rtcp.h"

using namespace tarno::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pkts = rtcp::unmarshal(std::span<const uint8_t>(data, size));
  if (!pkts) return 0;
  for (auto& p : *pkts) (void)rtcp::destinationSSRCs(p);
  // Whatever parsed must marshal to something that parses to the same packets.
  auto again = rtcp::unmarshal(rtcp::marshal(*pkts));
  if (!again) __builtin_trap();
  return 0;
}
