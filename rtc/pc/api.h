#pragma once
// The media engine (codecs and header extensions), the setting engine (transport
// and DTLS choices) and the api that builds peer connections from them and an
// interceptor registry.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/cc/estimator.h"
#include "rtc/dtls/dtls.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/transport/settings.h"

namespace tarno::rtc {

enum class mediaKind { audio, video };
std::string_view toString(mediaKind k);

using interceptor::rtcpFeedback;

struct codecCapability {
  std::string mimeType;  // "video/H264", "audio/opus"
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::string sdpFmtpLine;
  std::vector<rtcpFeedback> feedback;
};

struct codecParameters {
  codecCapability capability;
  uint8_t payloadType = 0;
};

// Lower-cased keys and values of a format parameter line ("a=b;c=d").
std::vector<std::pair<std::string, std::string>> parseFmtpLine(std::string_view line);
// The H.264 profile of a profile-level-id: its first four hex digits (profile and
// constraint flags) in lower case, with constrained baseline as encoders such as x264
// write it (42c0: constraint sets 0 and 1) folded onto the form browsers offer (42e0);
// both name the same decodable profile. Empty unless the id has six characters.
std::string h264Profile(std::string_view profileLevelID);
// Whether two codecs are the same codec for negotiation: same MIME type (ignoring
// case) and clock rate, and for H.264 the same packetization mode and profile
// (h264Profile; the level may differ).
bool codecsMatch(const codecCapability& a, const codecCapability& b);
mediaKind kindOfMime(std::string_view mime);

inline constexpr const char* mimeH264 = "video/H264";
inline constexpr const char* mimeVP8 = "video/VP8";
inline constexpr const char* mimeOpus = "audio/opus";
inline constexpr const char* sdesMidURI = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr const char* sdesRidURI = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* sdesRepairedRidURI = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

class mediaEngine {
 public:
  // Payload types must be unique per engine.
  result<> registerCodec(const codecParameters& c, mediaKind k);
  // Extension ids are assigned in registration order (one id per URI for both kinds).
  result<> registerHeaderExtension(const std::string& uri, mediaKind k);
  // Adds a feedback type to every codec of the kind (already registered or later).
  void registerFeedback(const rtcpFeedback& fb, mediaKind k);

  std::vector<codecParameters> codecs(mediaKind k) const;
  struct extension {
    std::string uri;
    uint8_t id = 0;
    bool audio = false, video = false;
  };
  std::vector<extension> headerExtensions() const;
  uint8_t extensionID(const std::string& uri, mediaKind k) const;

 private:
  mutable std::mutex mu_;
  std::vector<codecParameters> audio_, video_;
  std::vector<rtcpFeedback> extraAudioFB_, extraVideoFB_;
  std::vector<extension> exts_;
};

class settingEngine {
 public:
  // The DTLS role taken when answering an offer with setup "actpass" (client by default).
  void setAnsweringDTLSRole(dtls::dtlsRole r) { answeringRole = r; }
  void setNetworkTypes(std::vector<transport::networkType> t) { ice.networkTypes = std::move(t); }
  void setIncludeLoopbackCandidate(bool b) { ice.includeLoopback = b; }
  void setLoopbackOnly(bool b) { ice.loopbackOnly = b; }
  void setNAT1To1IPs(std::vector<std::string> ips) { ice.natIPs = std::move(ips); }
  void setUDPMux(std::shared_ptr<transport::udpMux> m) { ice.udp = std::move(m); }
  void setICETCPMux(std::shared_ptr<transport::tcpMux> m) { ice.tcp = std::move(m); }
  void setICETimeouts(std::chrono::milliseconds disconnected, std::chrono::milliseconds failed,
                      std::chrono::milliseconds keepalive) {
    ice.disconnectedTimeout = disconnected;
    ice.failedTimeout = failed;
    ice.keepaliveInterval = keepalive;
  }

  dtls::dtlsRole answeringRole = dtls::dtlsRole::client;
  transport::iceSettings ice;
};

struct iceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct configuration {
  std::vector<iceServer> iceServers;
};

class peerConnection;

class api {
 public:
  api(std::shared_ptr<mediaEngine> m, std::shared_ptr<interceptor::registry> r, settingEngine s);
  result<std::shared_ptr<peerConnection>> newPeerConnection(const configuration& cfg) const;

  const std::shared_ptr<mediaEngine>& media() const { return media_; }
  const std::shared_ptr<interceptor::registry>& interceptors() const { return registry_; }
  const settingEngine& settings() const { return settings_; }

 private:
  std::shared_ptr<mediaEngine> media_;
  std::shared_ptr<interceptor::registry> registry_;
  settingEngine settings_;
  mutable std::mutex mu_;
  mutable std::optional<dtls::certificate> cert_;
};

// ---- interceptor configuration -------------------------------------------------

// NACK generator for received streams and responder for sent ones, with the "nack"
// and "nack pli" feedback on video.
result<> configureNack(mediaEngine& m, interceptor::registry& r);
result<> configureRTCPReports(interceptor::registry& r);
// The mid / rid / repaired-rid header extensions on video and audio.
result<> configureSimulcastExtensionHeaders(mediaEngine& m);
result<> configureStats(interceptor::registry& r,
                        std::function<void(const std::string&, std::shared_ptr<interceptor::statsGetter>)> onNew = {});
// Transport-wide feedback for received media: the header extension, the
// "transport-cc" feedback and the feedback generator.
result<> configureTWCCSender(mediaEngine& m, interceptor::registry& r);
// The transport-wide sequence number on sent media.
result<> configureTWCCHeaderExtensionSender(mediaEngine& m, interceptor::registry& r);
// NACK, reports, simulcast extensions, statistics and transport-wide feedback.
result<> registerDefaultInterceptors(mediaEngine& m, interceptor::registry& r);
// The playout-delay extension on sent video: min = max = 0 asks the receiver to
// show each frame as soon as it is decoded.
result<> configurePlayoutDelay(mediaEngine& m, interceptor::registry& r, std::chrono::milliseconds min,
                               std::chrono::milliseconds max);
// The congestion-control interceptor with an estimator per connection.
result<> configureCongestionControl(interceptor::registry& r, cc::estimatorFactory make, cc::newEstimatorCallback onNew);

}  // namespace tarno::rtc
