#pragma once
// "natter": making the direct-TCP port reachable through a NAT without port mapping.
// Outbound TCP connections leave from the very port the direct-TCP listener accepts
// on (shared through the shared-port socket option) to several public STUN servers;
// when three or more distinct destinations see the same public endpoint, the NAT maps
// the port independently of the destination and that endpoint can be advertised. A
// long-lived HTTP(S) connection from the same port to the cloud keeps the mapping
// alive: a HEAD request every 15 s and a fresh sweep every 5 minutes confirm it.
//
// The decisions (reading a STUN answer, agreement of a sweep, the final state, when
// the next sweep is due) are plain functions of their inputs; the coroutines below
// them dial, read and write.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"
#include "rtc/stun/stun.h"

namespace tarno {

// Limits and times of the observation.
constexpr auto natterTCPDialTimeout = std::chrono::seconds(3);
constexpr auto natterTCPObserveTimeout = std::chrono::seconds(3);
constexpr auto natterTCPLingerRead = std::chrono::milliseconds(250);
constexpr size_t natterTCPMaxSTUNBody = 4096;
constexpr size_t natterTCPSweepParallel = 4;
constexpr size_t natterTCPMaxTargets = 12;
constexpr size_t natterTCPMinAgreeing = 3;
constexpr auto natterTCPStartTimeout = std::chrono::seconds(16);
constexpr auto natterTCPPingTimeout = std::chrono::seconds(5);
constexpr size_t natterTCPPingBudget = 32768;
constexpr size_t natterTCPReadBuffer = 4096;
constexpr auto natterTCPPingPeriod = std::chrono::seconds(15);
constexpr auto natterTCPReobservePeriod = std::chrono::seconds(300);

constexpr std::string_view natterTCPMethod = "natter-tcp";
constexpr std::string_view natterTCPUserAgent = "tarno-tcp-keepalive";

// Observation states of one server.
constexpr std::string_view natterObserved = "observed";
constexpr std::string_view natterFailed = "failed";
constexpr std::string_view natterTimeout = "timeout";
constexpr std::string_view natterSourceMismatch = "source-mismatch";
constexpr std::string_view natterInvalidResponse = "invalid-response";
constexpr std::string_view natterNonPublic = "non-public";

// Errors of this unit.
constexpr std::string_view natterFixedPortText = "natter TCP source port must be fixed";
constexpr std::string_view natterSourceIPv4Text = "natter TCP source must be IPv4";
constexpr std::string_view natterTooManyTargetsText = "too many TCP STUN targets";
constexpr std::string_view natterNoObservationText = "no usable TCP STUN observation";
constexpr std::string_view natterKeepaliveUnavailableText = "same-port HTTP keepalive unavailable";
constexpr std::string_view natterKeepaliveURLText = "natter keepalive URL must be HTTP or HTTPS";
constexpr std::string_view natterHeadersTooLargeText = "HTTP keepalive headers too large";
constexpr std::string_view natterPeerClosesText = "HTTP keepalive peer requires connection close";
constexpr std::string_view natterDisagreeText = "TCP mapping differs across destinations";
constexpr std::string_view natterTooFewText = "three independent TCP STUN destinations are required";
constexpr std::string_view natterChangedAtStartText = "TCP endpoint changed after keepalive began";
constexpr std::string_view natterChangedText = "TCP public endpoint changed";

struct STUNTCPServer {
  std::string Address;  // host:port
  std::string Name;     // a short label
  bool operator==(const STUNTCPServer&) const = default;
};

// Seven public servers that answer STUN over TCP, six on 3478 and one on 80. Only the
// broadcaster's own preflight uses them; tests always pass servers of their own.
const std::vector<STUNTCPServer>& natterTCPBuiltinTargets();

struct natterTCPObservation {
  std::string Server;
  std::string Destination;  // "ip:port"
  std::string LocalIP;
  int LocalPort = 0;
  std::string IP;
  int Port = 0;
  std::string State;
  bool operator==(const natterTCPObservation&) const = default;
};

struct natterTCPState {
  std::string State;
  std::string Reason;
  std::string Method;
  std::string LocalIP;
  std::string IP;
  int LocalPort = 0;
  int Port = 0;
  bool Stable = false;
  bool Keepalive = false;
  int MatchedTargets = 0;
  int DistinctIPs = 0;
  std::vector<natterTCPObservation> Observations;
  bool operator==(const natterTCPState&) const = default;
};

// ---- decisions ----

// The body length announced by a STUN-over-TCP header, or nullopt when the header
// cannot start a usable answer (length over 4096 or not a multiple of 4, wrong
// magic cookie).
std::optional<size_t> natterTCPAnswerLength(std::span<const uint8_t> header);

// What one whole answer (header and body) says for the request tid: state "observed"
// with the public endpoint, "invalid-response" or "non-public".
struct natterTCPAnswer {
  std::string State;
  std::string IP;
  int Port = 0;
};
natterTCPAnswer natterTCPReadAnswer(std::span<const uint8_t> message, const rtc::stun::transactionID& tid);

// Whether a connection's local end is the one asked for: IPv4, exactly localPort, and
// localIP unless that is empty. Anything else is a "source-mismatch".
bool natterTCPSourceMatches(const boost::asio::ip::tcp::endpoint& local, std::string_view localIP, int localPort);

// Agreement of a sweep from localIP: the state and, unless stable, the error.
struct natterTCPOutcome {
  natterTCPState state;
  std::optional<error> err;
};
natterTCPOutcome natterTCPAgreement(const std::vector<natterTCPObservation>& sweep, std::string_view localIP);

// The state a running observation ends in, from its last computed state, the error
// that ended it, and whether its owner ended it.
natterTCPState natterTCPFinalState(natterTCPState last, const error& err, bool ownerEnded);

// When the running observation sweeps again: pings tick every P, a sweep is due at
// the first tick not earlier than the due time, and the next is R after that tick.
class natterTCPSchedule {
 public:
  using clock = std::chrono::steady_clock;
  natterTCPSchedule(clock::time_point start, clock::duration reobserve) : due_(start + reobserve), r_(reobserve) {}
  bool sweepDue(clock::time_point tick) const { return tick >= due_; }
  void swept(clock::time_point tick) { due_ = tick + r_; }
  clock::time_point due() const { return due_; }

 private:
  clock::time_point due_;
  clock::duration r_;
};

// ---- the running observation ----

using natterTCPCallback = std::function<void(const natterTCPState&)>;

class natterTCP {
 public:
  std::string IP;
  std::string LocalIP;
  int Port = 0;
  bool Stable = false;

  // A copy of the current state (observations copied).
  natterTCPState Snapshot() const;
  // The error that ended the observation; nullopt while it runs.
  std::optional<error> Err() const;
  // Ends the observation (the state becomes "stopped").
  void cancel() const { life_.cancel(); }
  const event& done() const { return done_; }

  struct internals;

 private:
  friend struct internals;
  mutable std::mutex mu_;
  natterTCPState state_;
  std::optional<error> err_;
  context life_;
  event done_;
};

// Starts an observation from localPort. Empty targets mean the built-in list. The
// callback gets "checking", the outcome of the start and, later, the final state.
boost::asio::awaitable<result<std::shared_ptr<natterTCP>>> startNatterTCPWithTiming(
    context ctx, int localPort, std::vector<STUNTCPServer> targets, std::string keepaliveURL,
    natterTCPCallback onState, std::chrono::steady_clock::duration pingPeriod,
    std::chrono::steady_clock::duration reobservePeriod);

// An outbound IPv4 TCP connection from localPort (and localIP unless empty) to
// destination ("host:port"), sharing the port with the listener.
boost::asio::awaitable<result<boost::asio::ip::tcp::socket>> natterTCPDial(context ctx, std::string localIP,
                                                                          int localPort, std::string destination);

// One server's answer, from localIP (any when empty) and localPort.
boost::asio::awaitable<natterTCPObservation> observeNatterTCP(context ctx, std::string localIP, int localPort,
                                                              STUNTCPServer target);
// Every target, at most four at a time; results in the order of the targets.
boost::asio::awaitable<std::vector<natterTCPObservation>> observeNatterTCPBatch(context ctx, std::string localIP,
                                                                                int localPort,
                                                                                std::vector<STUNTCPServer> targets);

// Closes with a reset (linger 0), so the shared port keeps no waiting state.
void closeNatterTCPObserver(boost::asio::ip::tcp::socket& s);

}  // namespace tarno
