// The session's TCP reachability: the preflight that runs once the media source is
// live (UPnP mapping, NAT observation and the cloud's checks, in tcp/), the record it
// keeps publishing, and what the session sends of its own TCP candidates. Viewers
// reach the broadcaster over ICE-TCP alone, so every other candidate is dropped, and
// a passive host candidate on the direct-TCP port is followed by copies carrying the
// public endpoints the preflight found: in trickled candidates, in the answer SDP,
// and, when an endpoint appears during the broadcast, sent at once to every viewer
// already connected.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime.h"
#include "net/client.h"
#include "publisher/desktop.h"
#include "tcp/tcp_startup.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// At most this much of a check's reply is read.
constexpr size_t tcpCheckReplyMaxBytes = 2048;
// How long the end of a session waits for the router to drop its mapping: the
// removal's own limit and a little more.
constexpr auto mappingRemovalWait = tcpMappingRemoveTimeout + std::chrono::milliseconds(400);

// The mapped and observed endpoints the session may advertise now. The references are
// read under the session lock, their health after releasing it.
tcpDecoration currentDecoration(desktopSession& s) {
  tcpDecoration d;
  d.tcpPort = s.h ? s.h->tcpPort : 0;
  std::shared_ptr<const tcpPortMapping> mapping;
  std::shared_ptr<natterTCP> natter;
  {
    std::lock_guard g(s.mu);
    mapping = s.tcpMapping;
    natter = s.tcpNatter;
  }
  if (mapping && !mapping->Err()) d.mapped = tcpPublicEndpoint{mapping->PublicIP, mapping->PublicPort};
  if (natter && !natter->Err() && natter->Stable) d.natter = tcpPublicEndpoint{natter->IP, natter->Port};
  return d;
}

// What the preflight's tasks see of the session.
class sessionPreflightHost final : public tcpPreflightHost {
 public:
  explicit sessionPreflightHost(std::shared_ptr<desktopSession> s) : s_(std::move(s)) {}

  context sessionContext() override { return s_->ctx; }
  int tcpPort() override { return s_->h->tcpPort; }
  std::string probeToken() override { return s_->h->probeToken; }
  std::string central() override { return s_->h->central; }
  bool nodeSelected() override { return !s_->node.empty(); }

  asio::awaitable<tcpCheckResult> requestTCPCheck(tcpCheckRequest req) override {
    co_return co_await s_->requestTCPCheck(std::move(req));
  }

  void publishTCPPreflight(const tcpPreflight& p) override { s_->publishTCPPreflight(p); }

  void setTCPMapping(const tcpPortMapping& m) override {
    std::lock_guard g(s_->mu);
    s_->tcpMapping = std::make_shared<const tcpPortMapping>(m);
  }

  void setTCPNatter(std::shared_ptr<natterTCP> n, const natterTCP* was) override {
    std::lock_guard g(s_->mu);
    if (n || s_->tcpNatter.get() == was) s_->tcpNatter = std::move(n);
  }

  void natterStateChanged(const natterTCPState& st) override {
    {
      std::lock_guard g(s_->mu);
      s_->natterState = std::make_shared<const natterTCPState>(st);
    }
    s_->h->diagnosticEvent("tcp-check", "natter", st.Reason, 0);
  }

  void refreshMappedTCPCandidates() override { s_->refreshMappedTCPCandidates(); }

 private:
  std::shared_ptr<desktopSession> s_;
};

// One check through the session's cloud request (its relay prefix, its publish token).
asio::awaitable<tcpCheckResult> checkOnce(std::shared_ptr<desktopSession> s, tcpCheckRequest req) {
  auto [room, epoch] = s->centralSnapshot();
  auto ctx = s->ctx.withTimeout(tcpPreflightCheckTimeout);
  auto body = json::encode(req);
  auto res = co_await s->centralRequest(ctx, "POST", "/api/direct/" + roomPathSegment(room.ID) + "/tcp-check",
                                         room.PublishToken, "application/json", body);
  if (!res) co_return std::unexpected(tcpCheckFailure{res.error(), 0});
  if (res->status == 404 || res->status == 405) {
    std::lock_guard g(s->mu);
    if (s->centralEpoch == epoch && s->centralRoom.ID == room.ID) s->tcpPreflightSupported = false;
  }
  if (res->status != 200) co_return std::unexpected(tcpStartupFailure(res->status));

  json::options o;
  o.allowUnknown = true;
  std::string_view text = res->body;
  auto reply = json::decode<tcpCheckReply>(text.substr(0, std::min(text.size(), tcpCheckReplyMaxBytes)), o);
  if (!reply || !tcpCheckReplyState(reply->Stage.State))
    co_return std::unexpected(tcpCheckFailure{error(std::string(tcpCheckReplyInvalidText)), 0});
  bool nowSupported = false;
  {
    std::lock_guard g(s->mu);
    if (s->centralEpoch == epoch && s->centralRoom.ID == room.ID && !s->tcpPreflightSupported) {
      s->tcpPreflightSupported = true;
      nowSupported = true;
    }
  }
  // A cloud that just proved it takes the checks gets the record at once.
  if (nowSupported) s->sendTCPPreflightSnapshot();
  co_return *reply;
}

asio::awaitable<void> runPreflight(std::shared_ptr<tcpPreflightHost> host, tcpPreflightOptions opts) {
  co_await prepareTCPPreflight(std::move(host), std::move(opts));
}

}  // namespace

asio::awaitable<tcpCheckResult> desktopSession::requestTCPCheck(tcpCheckRequest req) {
  // "source" checks take turns (the cloud runs one per room at a time); the relay
  // check asks for nothing to be dialed and goes alongside.
  bool serial = req.Kind != "relay";
  if (serial) {
    auto token = co_await (tcpCheckMu.take() || ctx.done());
    if (token.index() != 0 || !std::get<0>(token)) co_return std::unexpected(tcpCheckFailure{canceledError(), 0});
  }
  auto r = co_await checkOnce(shared_from_this(), std::move(req));
  if (serial) (void)tcpCheckMu.tryPut(true);
  co_return r;
}

void desktopSession::prepareTCPPreflight() {
  if (preflightStarted.exchange(true)) return;
  tcpPreflightOptions opts;
  if (h && h->preflightOptions) opts = *h->preflightOptions;
  auto host = std::make_shared<sessionPreflightHost>(shared_from_this());
  spawn(ctx, runPreflight(std::move(host), std::move(opts)));
}

void desktopSession::publishTCPPreflight(const tcpPreflight& p) {
  bool supported = false;
  {
    std::lock_guard g(mu);
    tcpPreflightRecord = p;
    supported = tcpPreflightSupported;
  }
  if (h) h->updateStatusIfCurrent(this, [&](desktopStatus& st) { st.TCPPreflight = p; });
  if (!supported) return;
  signalMessage m;
  m.Type = std::string(tcpPreflightMessageType);
  m.TCPPreflight = p;
  send(std::move(m));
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
  m.Type = std::string(tcpPreflightMessageType);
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

void desktopSession::refreshMappedTCPCandidates() {
  std::vector<std::pair<std::string, std::shared_ptr<rtc::peerConnection>>> viewers;
  {
    std::lock_guard g(mu);
    for (auto& [id, p] : peers)
      if (p && p->pc) viewers.emplace_back(id, p->pc);
  }
  if (viewers.empty()) return;
  auto d = currentDecoration(*this);
  for (auto& [id, pc] : viewers) {
    auto local = pc->localDescription();
    if (!local) continue;
    for (auto& copy : tcpRefreshCopies(local->sdp, d)) {
      signalMessage m;
      m.Type = "candidate";
      m.PeerID = id;
      m.Candidate = iceCandidateInit{copy.candidate, copy.mid, static_cast<uint16_t>(copy.mlineIndex), std::nullopt};
      send(std::move(m));
    }
  }
}

asio::awaitable<void> desktopSession::waitTCPMappingRemoved() {
  std::shared_ptr<const tcpPortMapping> mapping;
  {
    std::lock_guard g(mu);
    mapping = tcpMapping;
  }
  if (!mapping || !mapping->lease) co_return;
  auto done = mapping->lease->done;
  co_await (done.wait() || waitRetry(context(), mappingRemovalWait));
}

}  // namespace tarno
