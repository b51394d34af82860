#pragma once
// The signaling message of every WebSocket of the live server, and the room
// description it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/tcp_preflight.h"
#include "server/config.h"

namespace tarno {

// Largest message a server WebSocket reads.
inline constexpr size_t maxSignalMessageBytes = 65536;

// One ICE candidate in the browser's candidate-init form; all four members are
// always written (null when absent).
struct iceCandidateInit {
  std::string Candidate;
  std::optional<std::string> SDPMid;
  std::optional<uint16_t> SDPMLineIndex;
  std::optional<std::string> UsernameFragment;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("candidate", &iceCandidateInit::Candidate),
                      json::field("sdpMid", &iceCandidateInit::SDPMid),
                      json::field("sdpMLineIndex", &iceCandidateInit::SDPMLineIndex),
                      json::field("usernameFragment", &iceCandidateInit::UsernameFragment)};
  }
  bool operator==(const iceCandidateInit&) const = default;
};

// The key under which a candidate is remembered: its text, and "|" + sdpMid when set.
std::string candidateKey(const iceCandidateInit& c);

// The public description of a room.
struct roomInfo {
  std::string ID;
  std::string Title;
  int Viewers = 0;
  std::string StartedAt;  // RFC 3339 in whole seconds, "" while pending
  std::string Mode;
  int DirectViewers = 0;
  int RelayViewers = 0;
  bool RelayActive = false;
  bool RateControl = false;
  bool OwnerRecovering = false;
  bool RelayRecovering = false;
  std::optional<tcpPreflight> TCPPreflight;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &roomInfo::ID),
                      json::field("title", &roomInfo::Title),
                      json::field("viewers", &roomInfo::Viewers),
                      json::field("startedAt", &roomInfo::StartedAt),
                      json::omitEmpty("mode", &roomInfo::Mode),
                      json::omitEmpty("directViewers", &roomInfo::DirectViewers),
                      json::omitEmpty("relayViewers", &roomInfo::RelayViewers),
                      json::omitEmpty("relayActive", &roomInfo::RelayActive),
                      json::omitEmpty("rateControl", &roomInfo::RateControl),
                      json::omitEmpty("ownerRecovering", &roomInfo::OwnerRecovering),
                      json::omitEmpty("relayRecovering", &roomInfo::RelayRecovering),
                      json::omitEmpty("tcpPreflight", &roomInfo::TCPPreflight)};
  }
};

struct signalMessage {
  std::string Type;
  std::string SDP;
  std::optional<iceCandidateInit> Candidate;
  std::optional<roomInfo> Room;
  std::string Message;
  std::string Mode;
  std::string PeerID;
  std::vector<iceServer> ICEServers;
  int64_t Bitrate = 0;
  std::vector<std::string> Peers;
  std::string ResumeToken;
  bool OfferNeeded = false;
  std::optional<tcpPreflight> TCPPreflight;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &signalMessage::Type),
                      json::omitEmpty("sdp", &signalMessage::SDP),
                      json::omitEmpty("candidate", &signalMessage::Candidate),
                      json::omitEmpty("room", &signalMessage::Room),
                      json::omitEmpty("message", &signalMessage::Message),
                      json::omitEmpty("mode", &signalMessage::Mode),
                      json::omitEmpty("peerID", &signalMessage::PeerID),
                      json::omitEmpty("iceServers", &signalMessage::ICEServers),
                      json::omitEmpty("bitrate", &signalMessage::Bitrate),
                      json::omitEmpty("peers", &signalMessage::Peers),
                      json::omitEmpty("resumeToken", &signalMessage::ResumeToken),
                      json::omitEmpty("offerNeeded", &signalMessage::OfferNeeded),
                      json::omitEmpty("tcpPreflight", &signalMessage::TCPPreflight)};
  }
};

// Compact JSON with the members in their fixed order.
std::string encodeSignal(const signalMessage& m);
// Lenient: unknown members are ignored, missing ones stay empty. Refuses text over
// 65,536 bytes, malformed JSON, members of the wrong type and trailing data.
result<signalMessage> decodeSignal(std::string_view text);

signalMessage errorSignal(std::string_view message);
signalMessage endedSignal();

}  // namespace tarno
