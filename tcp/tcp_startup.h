#pragma once
// The broadcaster's TCP preflight and candidate decoration, as the publisher session
// uses them: the stage words of the `tcpPreflight` record and how each task's outcome
// becomes a stage, and the rewriting of passive TCP host candidates (trickled, listed
// and in answer SDP) with the public endpoints that a UPnP mapping or a stable natter
// observation found. All of it is plain functions of their inputs; the session holds
// the state, takes its locks and sends what these return.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/tcp_preflight.h"
#include "tcp/natter_tcp.h"
#include "tcp/tcp_mapping.h"
#include "tcp/tcp_reflection.h"

namespace tarno {

// ---- preflight ----

constexpr auto tcpPreflightCheckTimeout = std::chrono::seconds(6);
constexpr auto tcpPreflightMappingRefresh = std::chrono::seconds(5);
constexpr auto tcpPreflightNatterPoll = std::chrono::seconds(1);
constexpr auto tcpPreflightNatterRetry = std::chrono::seconds(15);
constexpr std::string_view tcpStartupFailureText = "TCP 端口检查暂不可用";
constexpr std::string_view tcpCheckReplyInvalidText = "TCP 检查响应无效";
constexpr std::string_view tcpPreflightMessageType = "tcp-preflight";

// How a check was made: through the chosen relay node, or by the cloud server itself.
std::string_view tcpCheckMethod(bool nodeSelected);  // "node-check" / "vps-check"
constexpr std::string_view tcpNatterCheckMethod = "natter-check";
constexpr std::string_view tcpStunCheckMethod = "tcp-stun-check";  // an older name of natter-check
constexpr std::string_view tcpMediaPortMethod = "media-port";
constexpr std::string_view tcpUPnPMethod = "upnp";

// The record published when the preflight starts.
tcpPreflight tcpPreflightInitial();

// A failed TCP check: the transport's error (status 0), or an answer other than 200
// (status set, text "TCP 端口检查暂不可用").
struct tcpCheckFailure {
  error err;
  int status = 0;
};
tcpCheckFailure tcpStartupFailure(int status);
// owner-expired (401, 403), old-node (404, 405), probe-rate-limit (429),
// tcp-map-unavailable (anything else).
std::string tcpCheckFailureReason(const tcpCheckFailure& f);
// The states a check reply may carry.
bool tcpCheckReplyState(std::string_view state);

using tcpCheckResult = std::expected<tcpCheckReply, tcpCheckFailure>;

// The "source" step: the cloud dialed the endpoint back (or could not be asked).
// Without an IP: unavailable / no-public-ip.
TCPStage tcpSourceStage(std::string_view method, bool haveIP, const tcpCheckResult& r);
// The "relay" task's stage when the check itself failed or its answer is unusable.
TCPStage tcpRelayUnavailableStage(const tcpCheckFailure* f);
// Whether a relay answer names an endpoint that can be probed.
bool tcpRelayEndpointUsable(const tcpCheckReply& r);

// The "ipv4" update step: a reachable stage is replaced only by a reachable one, and
// a reachable natter-check stage only by another natter check.
void tcpApplyIPv4Stage(tcpPreflight& p, const TCPStage& s);
// A natter-check "ipv4" stage whose natter ended while the session goes on.
void tcpNatterLost(tcpPreflight& p);
// The "reflection" stage that a natter state shows.
TCPStage tcpReflectionStage(const natterTCPState& s);
// The "mapping" stage after a failed preparation.
TCPStage tcpMappingFailedStage(const error& e);
TCPStage tcpMappingMappedStage(const tcpPortMapping& m);
// The periodic refresh while a lease exists: "mapping" follows the lease, and a
// failing lease takes a vps/node-check "ipv4" stage with it.
void updateTCPMappingPreflight(tcpPreflight& p, bool leaseFailing);

// The first public IPv4 and the first public IPv6 address of the machine.
struct tcpSourceAddrs {
  std::string v4, v6;
};
tcpSourceAddrs tcpSourceAddressesFrom(const std::vector<tcpMappingInterface>& ifaces);

// ---- candidate decoration ----

struct tcpPublicEndpoint {
  std::string ip;
  int port = 0;
};

// What decoration needs, read under the session lock: the direct-TCP port, and the
// healthy mapped endpoint and stable natter endpoint, when there are any.
struct tcpDecoration {
  int tcpPort = 0;
  std::optional<tcpPublicEndpoint> mapped;
  std::optional<tcpPublicEndpoint> natter;
};

// The candidates ("candidate:…" text) to send in place of one: empty for a non-TCP or
// malformed one; the candidate itself, then its mapped and natter copies.
std::vector<std::string> decoratedTCPCandidateTexts(std::string_view candidate, const tcpDecoration& d);
// Every "a=candidate:" line replaced by its decoration (non-TCP lines vanish).
std::string decoratedTCPSDPText(std::string_view sdp, const tcpDecoration& d);

// The copies to send to a viewer already connected, from its local description.
struct tcpCandidateCopy {
  std::string candidate;
  std::string mid;
  int mlineIndex = 0;
};
std::vector<tcpCandidateCopy> tcpRefreshCopies(std::string_view localSDP, const tcpDecoration& d);

}  // namespace tarno

// ---- the preflight's tasks ----

namespace tarno {

// What the preflight needs from the publishing session (the session implements it;
// tcp/ never includes the publisher).
class tcpPreflightHost {
 public:
  virtual ~tcpPreflightHost() = default;
  // The session's context: everything the preflight starts ends with it.
  virtual context sessionContext() = 0;
  virtual int tcpPort() = 0;
  virtual std::string probeToken() = 0;
  // The cloud origin ("https://host"), for the keepalive URL.
  virtual std::string central() = 0;
  virtual bool nodeSelected() = 0;
  // POST …/tcp-check through the session's cloud request, within 6 s, one "source"
  // check at a time; keeps track of whether the cloud supports the checks.
  virtual boost::asio::awaitable<tcpCheckResult> requestTCPCheck(tcpCheckRequest req) = 0;
  // Stores the record, shows it in the status and reports it to the cloud.
  virtual void publishTCPPreflight(const tcpPreflight& p) = 0;
  virtual void setTCPMapping(const tcpPortMapping& m) = 0;
  // Sets the running natter; nullptr clears it if it still is `was`.
  virtual void setTCPNatter(std::shared_ptr<natterTCP> n, const natterTCP* was = nullptr) = 0;
  // Keeps the last natter state (diagnostics) and records its event.
  virtual void natterStateChanged(const natterTCPState& s) = 0;
  virtual void refreshMappedTCPCandidates() = 0;
};

struct tcpPreflightOptions {
  std::function<result<std::vector<tcpMappingInterface>>()> interfaces = tcpMappingInterfaces;
  std::vector<STUNTCPServer> natterTargets;  // empty: the built-in list
  tcpMappingOptions mapping;
  std::chrono::steady_clock::duration natterPing = natterTCPPingPeriod;
  std::chrono::steady_clock::duration natterReobserve = natterTCPReobservePeriod;
  std::chrono::steady_clock::duration natterRetry = tcpPreflightNatterRetry;
  std::chrono::steady_clock::duration mappingRefresh = tcpPreflightMappingRefresh;
};

// Publishes the initial record and starts the four tasks (IPv6, relay, natter,
// mapping) on the caller's executor; they run until the session's context ends.
boost::asio::awaitable<void> prepareTCPPreflight(std::shared_ptr<tcpPreflightHost> host, tcpPreflightOptions opts = {});

}  // namespace tarno
