// WHIP offers and trickle fragments come straight from encoders on the internet.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "server/whip.h"

using namespace tarno;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = parseWHIPOffer(text);
  if (offer) {
    // An accepted offer always names its credentials, a video section and bundled mids.
    if (offer->ufrag.empty() || offer->pwd.empty() || offer->mids.empty() || offer->mids.size() > 2) __builtin_trap();
    for (auto& [mid, index] : offer->mids) {
      if (mid.empty() || index >= offer->description.media.size()) __builtin_trap();
    }
  }
  static const std::map<std::string, uint16_t> mids = {{"0", 0}, {"1", 1}};
  auto frag = parseICEFragment(text, "EsAw", "P2uYro0UCOQ4zxjKXaWCBui1", mids);
  if (frag) {
    if (frag->empty() || frag->size() > maxWHIPCandidates + 1) __builtin_trap();
    for (auto& c : *frag) {
      if (!c.sdpMid || !mids.contains(*c.sdpMid) || c.sdpMLineIndex != mids.at(*c.sdpMid)) __builtin_trap();
      if (!c.candidate.empty() && !c.candidate.starts_with("candidate:")) __builtin_trap();
    }
  }
  return 0;
}
