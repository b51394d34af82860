// Candidate lines from signalling: parsing must never crash, and a parsed candidate
// formats to text that parses back to the same candidate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/ice/candidate.h"

using namespace tarno::rtc::ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = candidate::parse(text);
  if (!c) return 0;
  (void)c->resolved();
  (void)c->isMDNS();
  auto again = candidate::parse(c->format());
  if (!again || !(*again == *c)) __builtin_trap();
  return 0;
}
