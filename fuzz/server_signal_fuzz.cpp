// Signaling messages from browsers, viewers and owners: decoding must never crash,
// and whatever decodes encodes to text that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tarno::decodeSignal(text);
  if (!m) return 0;
  if (size > tarno::maxSignalMessageBytes) __builtin_trap();
  std::string once = tarno::encodeSignal(*m);
  auto again = tarno::decodeSignal(once);
  if (!again) __builtin_trap();
  if (tarno::encodeSignal(*again) != once) __builtin_trap();
  if (m->Candidate) (void)tarno::candidateKey(*m->Candidate);
  return 0;
}
