#pragma once
// The ICE agent (RFC 8445 full agent, RFC 7675 consent freshness, RFC 6544 for TCP) as
// a sans-IO state machine: it owns no sockets and reads no clock. Its driver feeds it
// received packets and the current time, and sends what pollTransmit() returns.
//
// A packet's "path" is (protocol, local base address, remote address). The driver
// reports for every received packet the local base it arrived on (the socket's own
// address for UDP and for accepted TCP connections; the active candidate's base,
// port 0, for connections it dialed) and sends each transmit from that base. For TCP
// the driver keeps one connection per path and dials out when asked to send on a
// path from an active candidate that has none yet.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/ice/candidate.h"
#include "rtc/stun/address.h"

namespace tarno::rtc::ice {

using clock = std::chrono::steady_clock;
using timePoint = clock::time_point;

enum class role { controlling, controlled };
enum class state { new_, checking, connected, completed, disconnected, failed, closed };
std::string_view toString(state s);  // "new", "checking", …, "closed"

struct credentials {
  std::string ufrag;
  std::string pwd;
  // A random ufrag of 4 characters' worth of entropy (16 characters) and a 24-byte
  // password, both from the ICE character set.
  static credentials random();
};

struct path {
  transportProto proto = transportProto::udp;
  rtc::address local;
  rtc::address remote;
  auto operator<=>(const path&) const = default;
  bool operator==(const path&) const = default;
};

struct transmit {
  path via;
  std::vector<uint8_t> data;
};

struct agentConfig {
  role initialRole = role::controlled;
  credentials local;
  uint64_t tieBreaker = 0;  // 0: pick a random one
  // Pacing of ordinary checks (RFC 8445 Ta).
  clock::duration checkInterval = std::chrono::milliseconds(50);
  // Retransmissions of a check before the pair fails, and the first retransmission delay.
  int maxCheckAttempts = 7;
  clock::duration initialRTO = std::chrono::milliseconds(250);
  // Consent: a request on the selected pair this often (randomised ±20 %)...
  clock::duration keepaliveInterval = std::chrono::seconds(2);
  // ...and with no response or traffic for this long the state is disconnected...
  clock::duration disconnectedTimeout = std::chrono::seconds(5);
  // ...and after this much longer, failed (consent expired).
  clock::duration failedTimeout = std::chrono::seconds(25);
  // Checking with nothing to check and no success ends as failed after this long.
  clock::duration checkingTimeout = std::chrono::seconds(25);
  // The controlling side nominates the first valid pair once it has waited this long
  // for a better one (regular nomination).
  clock::duration nominationDelay = std::chrono::milliseconds(0);
};

struct pairInfo {
  candidate local;
  candidate remote;
  path via;
  bool nominated = false;
  uint64_t requestsSent = 0;
  uint64_t responsesReceived = 0;
  uint64_t requestsReceived = 0;
  uint64_t responsesSent = 0;
  clock::duration currentRoundTripTime{};
  clock::duration totalRoundTripTime{};
};

struct event {
  enum class kind {
    stateChanged,      // newState
    selectedChanged,   // selected pair changed (selected() tells which)
    roleChanged,       // a role conflict flipped our role
    remotePrflx,       // a peer-reflexive remote candidate was learned (candidate)
  };
  kind what;
  state newState = state::new_;
  std::optional<candidate> cand;
};

class agent {
 public:
  explicit agent(agentConfig cfg);
  ~agent();
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  const credentials& localCredentials() const;
  role currentRole() const;
  uint64_t tieBreaker() const;
  state currentState() const;

  // The peer's ufrag and password (from its description). Checks start only once these
  // are known; incoming checks before that are answered and remembered.
  void setRemoteCredentials(std::string ufrag, std::string pwd);
  // A local candidate and the base the driver sends it from (for TCP active: the
  // interface address with port 0). Its priority is used as given.
  void addLocalCandidate(const candidate& c, const rtc::address& base);
  // A remote candidate. Candidates whose address is not an IP literal (mDNS names)
  // are ignored: the peer's checks will reveal them as peer-reflexive.
  void addRemoteCandidate(const candidate& c);
  // The peer has signalled all its candidates (end-of-candidates): once checking is
  // over with a pair in use, the state becomes completed.
  void setRemoteCandidatesComplete(timePoint now);
  std::vector<candidate> localCandidates() const;
  std::vector<candidate> remoteCandidates() const;

  // True when the packet was STUN for this agent (consumed); false for anything else
  // (DTLS, SRTP), which the driver passes on. Malformed STUN is dropped (true).
  bool handleReceive(timePoint now, const path& from, std::span<const uint8_t> data);
  // Non-STUN traffic received on a path also proves the peer alive for consent.
  void noteTraffic(timePoint now, const path& from);
  void handleTimeout(timePoint now);
  std::optional<timePoint> pollTimeout() const;
  std::optional<transmit> pollTransmit();
  std::optional<event> pollEvent();

  // The pair media goes over, once one is selected.
  std::optional<pairInfo> selected() const;
  std::vector<pairInfo> pairs() const;
  // Ends the agent: state closed, no further transmits.
  void close();

  // Starts gathering-independent work at `now` (sets the clock origin). Call once
  // after the first candidates and credentials are in; calling again is harmless.
  void start(timePoint now);

  struct impl;

 private:
  std::unique_ptr<impl> p_;
};

}  // namespace tarno::rtc::ice
