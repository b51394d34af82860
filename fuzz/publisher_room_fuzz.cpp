// What the cloud sends the broadcaster when a room is created, and the session
// descriptions it sends on to viewers: room replies decode or are refused without
// crashing, a decoded room keeps its own rules and stays inside one path segment,
// and the candidate filter leaves only TCP candidates behind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "publisher/desktop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto room = tarno::decodeDesktopRoom(text)) {
    if (room->ID.empty() || room->PublishToken.empty() || room->WHIPURL != "/api/whip/" + room->ID) __builtin_trap();
    if (tarno::roomPathSegment(room->ID).find_first_of("/?#") != std::string::npos) __builtin_trap();
  }
  static const auto session = std::make_shared<tarno::desktopSession>();
  std::string sdp = session->decoratedTCPSDP(text);
  if (sdp.size() > text.size()) __builtin_trap();
  // Filtering twice changes nothing more.
  if (session->decoratedTCPSDP(sdp) != sdp) __builtin_trap();
  return 0;
}
