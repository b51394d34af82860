#pragma once
// The media API every peer connection of the server and the broadcaster is built
// from: the fixed codec table, the RTCP feedback and interceptors of the server and
// sender policies, and the codec pinning that keeps a relayed viewer on exactly the
// publisher's video codec (nothing is transcoded).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/pc/api.h"
#include "rtc/pc/peer_connection.h"

namespace tarno {

inline constexpr const char* h264FmtpPrefix = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
inline constexpr const char* opusFmtp = "minptime=10;useinbandfec=1";
inline constexpr const char* viewerCodecError = "viewer does not support the source video codec";

// Video feedback: the server retransmits ("nack"); the sender does not.
std::vector<rtc::rtcpFeedback> videoFeedback(bool senderPolicy);

// The codec table in registration order: VP8, four H.264 profiles, Opus.
struct tableCodec {
  rtc::codecParameters codec;
  rtc::mediaKind kind;
};
std::vector<tableCodec> codecTable(bool senderPolicy);

// Extra setup of the media engine and interceptor registry (congestion control,
// statistics hooks); an error aborts building the API.
using mediaConfigurator = std::function<result<>(rtc::mediaEngine&, rtc::interceptor::registry&)>;

// Server policy: the stack's default interceptors (NACK both ways, reports,
// simulcast header extensions, statistics, transport-wide feedback). Sender
// policy: the same without any NACK handling.
result<> configureMediaInterceptors(rtc::mediaEngine& m, rtc::interceptor::registry& r, bool senderPolicy);

result<std::shared_ptr<rtc::api>> mediaAPIWithPolicy(bool senderPolicy, const std::vector<mediaConfigurator>& configurators,
                                                     rtc::settingEngine settings);

// Lower-cased keys and values of a format parameter line; parts without "=" are skipped.
std::map<std::string, std::string> fmtpValues(std::string_view line);

// Whether candidate can carry the source stream unchanged: same MIME type, and for
// H.264 packetization mode 1 on both sides with the same profile and constraint
// flags (the level may differ).
bool videoCompatible(const rtc::codecCapability& source, const rtc::codecCapability& candidate);

// Pins the first video transceiver that accepts a compatible codec (remote offer
// already applied) to that one codec, so the answer offers exactly it.
result<> preferVideoCodec(rtc::peerConnection& pc, const rtc::codecCapability& source);

}  // namespace tarno
