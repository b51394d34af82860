#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp/sdp.h"

using namespace tarno::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = sdp::parse(text);
  if (!d) return 0;
  // What we serialise must parse again to the same lines.
  auto again = sdp::parse(d->marshal());
  if (!again || again->marshal() != d->marshal()) __builtin_trap();
  for (auto& m : d->media) {
    for (auto& a : m.attributes) {
      if (a.key == "rtpmap") (void)sdp::parseRTPMap(a.value);
      else if (a.key == "fmtp") (void)sdp::parseFmtp(a.value);
      else if (a.key == "rtcp-fb") (void)sdp::parseRTCPFb(a.value);
      else if (a.key == "extmap") (void)sdp::parseExtMap(a.value);
      else if (a.key == "ssrc") (void)sdp::parseSSRC(a.value);
      else if (a.key == "fingerprint") (void)sdp::parseFingerprint(a.value);
    }
    (void)sdp::iceUfrag(*d, m);
    (void)sdp::mediaSetup(*d, m);
  }
  (void)d->bundle();
  return 0;
}
