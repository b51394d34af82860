#pragma once
// A media source offered to sending peer connections: the outgoing tracks, the
// video codec they carry, signals for "media is flowing" and "the source ended",
// and a way to ask for a key frame. The broadcaster's capture and a server room
// both produce one; direct viewer peers and relay publishing consume it.

#include <functional>
#include <memory>

#include "common/sync.h"
#include "rtc/pc/api.h"
#include "rtc/pc/track.h"

namespace tarno {

struct relaySource {
  std::shared_ptr<rtc::trackLocalStaticRTP> Video;
  std::shared_ptr<rtc::trackLocalStaticRTP> Audio;  // null when there is no audio
  rtc::codecCapability VideoCodec;
  event Ready;  // raised once media is flowing
  event Done;   // raised when the source ends
  bool Active = false;
  std::function<void()> PLI;  // asks the source for a key frame
};

}  // namespace tarno
