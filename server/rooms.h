#pragma once
// A room: one live broadcast with its credential, publisher, owner, viewers and
// outgoing tracks. Every mutable field is guarded by the server lock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "common/context.h"
#include "common/json.h"
#include "common/sync.h"
#include "common/tcp_preflight.h"
#include "common/time.h"
#include "rtc/pc/api.h"
#include "server/timing.h"

namespace tarno {

namespace rtc {
class trackLocalStaticRTP;
}

class session;

inline constexpr size_t maxTitleChars = 80;
inline constexpr const char* defaultTitle = "塔诺的直播";
inline constexpr std::chrono::seconds directPendingTTL{900};

struct room {
  std::string id;
  std::string title;
  std::string token;
  std::string mode;  // "browser", "whip" or "direct"
  wallClock::time_point createdAt{};
  wallClock::time_point startedAt{};  // zero while pending

  // Outgoing tracks: video appears with the first publisher video track; audio is
  // created with the room.
  std::shared_ptr<rtc::trackLocalStaticRTP> video;
  std::shared_ptr<rtc::trackLocalStaticRTP> audio;
  rtc::codecCapability videoCodec;  // the codec `video` carries
  event codecReady;  // fired when `video` becomes available

  std::chrono::milliseconds pendingTTL{0};

  std::shared_ptr<session> owner;
  bool resumable = false;
  uint64_t ownerEpoch = 0;
  std::optional<context> ownerTimeout;  // cancel() stops the 300 s grace timer
  bool rateControl = false;
  std::map<std::string, std::shared_ptr<session>> directPeers;
  bool relayRequested = false;

  std::shared_ptr<session> publisher;
  std::set<std::shared_ptr<session>> viewers;

  uint32_t videoSSRC = 0;
  bool hasVideo = false;
  bool hasAudio = false;
  keyFrameThrottle pliThrottle{keyFrameRequestInterval};
  std::optional<context> pendingPLI;
  uint64_t pliEpoch = 0;  // tells the current trailing request from a replaced one

  event done;  // fired when the room is removed

  std::optional<tcpPreflight> preflight;  // the owner's latest TCP reachability snapshot
  wallClock::time_point tcpProbeAt{};
  bool tcpProbeActive = false;
  int tcpProbeCount = 0;
  bool tcpReflectionActive = false;
};

struct createRoomRequest {
  std::string Title;
  std::string Mode;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("title", &createRoomRequest::Title), json::field("mode", &createRoomRequest::Mode)};
  }
};

struct createRoomReply {
  std::string ExpiresAt;
  std::string ID;
  std::string PublishToken;
  std::string Title;
  std::string WHIPURL;
  static constexpr auto jsonFields() {
    return std::tuple{json::omitEmpty("expiresAt", &createRoomReply::ExpiresAt), json::field("id", &createRoomReply::ID),
                      json::field("publishToken", &createRoomReply::PublishToken),
                      json::field("title", &createRoomReply::Title),
                      json::omitEmpty("whipURL", &createRoomReply::WHIPURL)};
  }
};

inline constexpr size_t maxCreateRoomBody = 1024;
inline constexpr int createLimitPerWindow = 10;
inline constexpr std::chrono::seconds createLimitWindow{60};
inline constexpr size_t createLimitTableSize = 1024;
inline constexpr std::chrono::seconds janitorLimitAge{120};

}  // namespace tarno
