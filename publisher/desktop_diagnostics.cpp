/*
 * Adapts the helper to the interface that the diagnostics report reads from. readHelper copies the
 * helper's fields and its current session under the helper's lock, and returns a closure that
 * reads the session only when the caller runs it, under the session's own lock. Both the running
 * observer's snapshot and the state a session keeps go through diagnosticNatterFromTCP, so the
 * report sees one shape.
 */
#include "publisher/desktop_diagnostics.h"

#include "publisher/desktop.h"

namespace tarno {

namespace {

class helperDiagnostics final : public diagnosticHost {
 public:
  explicit helperDiagnostics(std::shared_ptr<desktopHelper> h) : h_(std::move(h)) {}

  diagnosticHelperView readHelper() override {
    diagnosticHelperView v;
    std::shared_ptr<desktopSession> s;
    {
      std::lock_guard g(h_->mu);
      v.state = h_->status.State;
      v.client = h_->diagnosticClient;
      v.node = h_->diagnosticNode;
      s = h_->current;
    }
    // The closure owns a reference to the session, so it stays usable after the helper has moved
    // on to another one. With no current session it is left empty, and a caller must test it
    // before calling.
    if (s) v.session = [s] { return readSession(*s); };
    return v;
  }

  std::optional<diagnosticSender> senderStatistics() override {
    return h_->diagnosticSenderSource ? h_->diagnosticSenderSource() : std::nullopt;
  }
  std::vector<diagnosticError> newestEvents() override { return h_->diagEvents.newest(); }
  int directTCPPort() override { return h_->tcpPort; }
  std::string cloudOrigin() override { return h_->central; }
  std::shared_ptr<net::httpClient> httpClient() override { return h_->client; }
  std::string localDir() override { return h_->diagnosticLocalDir; }

 private:
  static diagnosticSessionView readSession(desktopSession& s) {
    diagnosticSessionView v;
    std::lock_guard g(s.mu);
    v.node = s.node;
    v.stages = s.tcpPreflightRecord;
    // The running observer's snapshot (its own lock, after the session's), else the
    // last state the session kept.
    if (s.tcpNatter) {
      v.natter = diagnosticNatterFromTCP(s.tcpNatter->Snapshot());
      v.observerPublicPort = s.tcpNatter->Port;
    } else if (s.natterState) {
      v.natter = diagnosticNatterFromTCP(*s.natterState);
    }
    // A peer can be a placeholder that has joined but has no connection yet; those are left out.
    for (const auto& [id, p] : s.peers)
      if (p && p->pc) v.media.emplace_back("direct", p->pc);
    if (s.relay) v.media.emplace_back("upstream", s.relay);
    return v;
  }

  std::shared_ptr<desktopHelper> h_;
};

}  // namespace

diagnosticNatterState diagnosticNatterFromTCP(const natterTCPState& s) {
  diagnosticNatterState d;
  d.state = s.State;
  d.reason = s.Reason;
  d.stable = s.Stable;
  d.keepalive = s.Keepalive;
  d.matchedTargets = s.MatchedTargets;
  d.distinctIPs = s.DistinctIPs;
  for (const auto& o : s.Observations) d.targets.push_back({o.Server, o.State, o.LocalPort});
  return d;
}

std::shared_ptr<diagnosticHost> desktopDiagnosticHost(std::shared_ptr<desktopHelper> h) {
  return std::make_shared<helperDiagnostics>(std::move(h));
}

}  // namespace tarno
