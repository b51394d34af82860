#pragma once
// The live server's configuration and what clients are told from it: the ICE server
// list with time-limited TURN credentials, and the rewriting of the server's own
// candidates to the addresses the outside world reaches.

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "relay/relay.h"

namespace tarno {

// One STUN or TURN server as handed to browsers and the publisher client.
struct iceServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  std::string CredentialType = "password";

  static constexpr auto jsonFields() {
    return std::tuple{json::field("urls", &iceServer::URLs), json::omitEmpty("username", &iceServer::Username),
                      json::omitEmpty("credential", &iceServer::Credential),
                      json::field("credentialType", &iceServer::CredentialType)};
  }
  bool operator==(const iceServer&) const = default;
};

struct config {
  std::string listenAddr;
  int udpPort = 0;
  int tcpPort = 0;
  int stunPort = 0;
  std::string publicIP;
  int publicUDPPort = 0;
  int publicTCPPort = 0;
  bool tcpOnly = false;
  bool mediaLoopback = false;
  std::string publicOrigin;
  std::vector<std::string> stunURLs;
  std::vector<std::string> turnURLs;
  std::string turnUsername;
  std::string turnPassword;
  std::string turnSecret;
  int maxRooms = 0;
  std::chrono::milliseconds pendingTTL{0};
  std::vector<relayNode> relayNodes;
  std::string relayFile;
  std::string relayPairToken;
  std::string diagnosticsDir;

  // The STUN and TURN servers for clients at `now` (at most two entries).
  std::vector<iceServer> iceServers(wallClock::time_point now) const;
  // The server's own candidate as the outside world reaches it; "" drops it.
  std::string advertisedCandidate(std::string_view candidate) const;
  // Every candidate line of an SDP rewritten (or removed) as above.
  std::string advertisedSDP(std::string_view sdp) const;
};

inline constexpr int defaultMaxRooms = 32;
inline constexpr std::chrono::seconds defaultPendingTTL{120};
inline constexpr std::chrono::seconds turnCredentialLifetime{12 * 3600};

// The configuration of the server embedded in the broadcaster: reached in-process only,
// TCP media on a free port, one room.
config embeddedConfig();

// TURN URLs that run over TCP ("turn:"/"turns:" with "?transport=tcp"), as written.
std::vector<std::string> tcpOnlyTURNURLs(const std::vector<std::string>& urls);
// The same filter over a server list; servers left without URLs are dropped.
std::vector<iceServer> tcpOnlyICEServers(const std::vector<iceServer>& servers);

}  // namespace tarno
