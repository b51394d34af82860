// The session's TCP reachability hooks: starting the preflight, resending its record
// after a reconnect, and what the session sends of its own TCP candidates. Until the
// session learns a public endpoint for its direct-TCP port (a port mapping or an
// observed NAT endpoint) there is nothing to add, so the decoration only filters:
// viewers reach the broadcaster over ICE-TCP alone, every other candidate is dropped.

#include "publisher/desktop.h"
#include "tcp/tcp_startup.h"

namespace tarno {

namespace {

// What decoration knows today: the direct-TCP port, and no public endpoint yet.
tcpDecoration currentDecoration(const desktopSession& s) {
  tcpDecoration d;
  d.tcpPort = s.h ? s.h->tcpPort : 0;
  return d;
}

}  // namespace

void desktopSession::prepareTCPPreflight() {
  // Once per session. The checks themselves come with the TCP reachability units;
  // until then a session publishes no record, so the snapshot below sends nothing.
  if (preflightStarted.exchange(true)) return;
}

void desktopSession::sendTCPPreflightSnapshot() {
  std::optional<tcpPreflight> record;
  bool supported = false;
  {
    std::lock_guard g(mu);
    record = tcpPreflightRecord;
    supported = tcpPreflightSupported;
  }
  // Nothing to repeat before a preflight has started, or to a cloud without TCP checks.
  if (!supported || !record || record->IPv6.State.empty()) return;
  signalMessage m;
  m.Type = "tcp-preflight";
  m.TCPPreflight = std::move(record);
  send(std::move(m));
}

std::vector<iceCandidateInit> desktopSession::decoratedTCPCandidates(const iceCandidateInit& c) {
  std::vector<iceCandidateInit> out;
  for (auto& text : decoratedTCPCandidateTexts(c.Candidate, currentDecoration(*this))) {
    auto copy = c;
    copy.Candidate = std::move(text);
    out.push_back(std::move(copy));
  }
  return out;
}

std::string desktopSession::decoratedTCPSDP(std::string_view sdp) {
  return decoratedTCPSDPText(sdp, currentDecoration(*this));
}

void desktopSession::refreshMappedTCPCandidates() {}

}  // namespace tarno
