// Transports: the ICE and DTLS-SRTP transports' set-up, candidates both ways, the
// binding of local tracks to the transport and RTCP out.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/peer_connection_internal.h"

namespace tarno::rtc {

namespace {

using pcdetail::liveSection;
using pcdetail::sends;

// The pause between two rounds of interceptor work, so about ten rounds a second. It also bounds
// how long the loop in startTransports outlives its connection.
constexpr auto tickInterval = std::chrono::milliseconds(100);

}  // namespace

// ---- the transport end of each sent stream ------------------------------------------

class peerConnection::transportWriter final : public interceptor::rtpWriter {
 public:
  // The reference is weak so that a binding still held by a track does not prolong the
  // connection's life; write then reports closed.
  explicit transportWriter(std::weak_ptr<peerConnection> pc) : pc_(std::move(pc)) {}
  // Ends the path of an outgoing packet after the interceptors. A closed connection is an error,
  // while 0 means the packet was accepted but not sent, either before DTLS is connected or with a
  // full buffer. A track can thus write before the connection is up without seeing failures.
  result<size_t> write(interceptor::outgoingPacket& p, interceptor::timePoint) override {
    auto pc = pc_.lock();
    if (!pc) return fail(closedError());
    std::shared_ptr<transport::dtlsTransport> d;
    {
      // The lock covers the state check and the copy of the pointer. The write itself runs without
      // it, and the copy keeps the transport alive even if the connection lets go of its own.
      std::lock_guard g(pc->mu_);
      if (pc->closed_) return fail(closedError());
      if (pc->dtlsState_ != dtls::state::connected) return size_t(0);
      d = pc->dtls_;
    }
    auto r = d->writeRTP(p.bytes());
    if (!r) return fail(r.error());
    if (*r == 0) return size_t(0);  // the transport's buffer is full: accepted, not written
    // Reached only by packets that were really written, so dropped ones do not count in
    // selectedCandidatePair.
    pc->bytesSent_ += p.length;
    pc->packetsSent_++;
    return p.length;
  }

 private:
  std::weak_ptr<peerConnection> pc_;
};

// ---- transports -----------------------------------------------------------------------

result<> peerConnection::ensureTransports(bool offerer) {
  {
    // Later calls end here once a transport exists, so the role given by the call that installed
    // it stays.
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    if (ice_) return {};
  }
  // The offerer takes the controlling role, which in ICE is the side that nominates the pair.
  auto ice = transport::iceTransport::create(settings_.ice, offerer ? ice::role::controlling : ice::role::controlled);
  if (!ice) return fail(ice.error());
  // The connection owns the transport that stores this callback, so a strong pointer in it would
  // form a cycle and neither would be freed.
  std::weak_ptr<peerConnection> weak = weak_from_this();
  (*ice)->onStateChange([weak](ice::state s) {
    if (auto pc = weak.lock()) {
      {
        // The guard's scope ends before updateState is called, so that call runs without mu_ held.
        std::lock_guard g(pc->mu_);
        pc->iceState_ = s;
      }
      pc->updateState();
    }
  });
  // The transport was created without the lock, so another call may have installed one meanwhile.
  // The first stays and the later one is closed; offerer_ is set only together with the transport
  // it describes.
  std::lock_guard g(mu_);
  if (!ice_) {
    ice_ = *ice;
    offerer_ = offerer;
  } else {
    (*ice)->close();
  }
  return {};
}

// Can be called after either description is set: it succeeds without doing anything until both
// descriptions and the ICE transport exist. It gathers the remote parameters under the lock, then
// creates and starts the transports outside it.
result<> peerConnection::startTransports() {
  std::shared_ptr<transport::iceTransport> ice;
  dtls::config dc;
  std::string ufrag, pwd;
  std::vector<ice::candidate> remoteCands;
  bool remoteComplete = false;
  {
    std::lock_guard g(mu_);
    if (started_ || !local_ || !remote_ || !ice_) return {};
    // Set under the same lock as the check, so of two concurrent calls only one goes on. From here
    // addICECandidate goes straight to ICE instead of filling pendingRemote_.
    started_ = true;
    ice = ice_;
    const sdp::mediaDescription* first = nullptr;
    for (auto& m : remote_->media)
      if (liveSection(*remote_, m)) {
        // The first live section speaks for the whole connection, since one ICE and one DTLS
        // transport carry all media. Its credentials, fingerprint and setup are the ones used.
        first = &m;
        break;
      }
    if (!first) return fail("remote description has no usable media section");
    ufrag = sdp::iceUfrag(*remote_, *first);
    pwd = sdp::icePwd(*remote_, *first);
    auto fp = sdp::mediaFingerprint(*remote_, *first);
    if (!fp) return fail("remote description has no DTLS fingerprint");
    dc.cert = cert_;
    dc.remoteFingerprintAlgorithm = fp->algorithm;
    dc.remoteFingerprint = fp->value;
    std::string remoteSetup = sdp::mediaSetup(*remote_, *first);
    // The ends must take opposite DTLS roles. An offerer follows the answer: "passive" makes it
    // the client, "active" the server. An answerer follows the setup in its own first section, so
    // with "active" there it is the client.
    if (offerer_) {
      dc.role = remoteSetup == "passive" ? dtls::dtlsRole::client : dtls::dtlsRole::server;
    } else {
      std::string ourSetup = local_->media.empty() ? "" : sdp::mediaSetup(*local_, local_->media.front());
      dc.role = ourSetup == "passive" ? dtls::dtlsRole::server : dtls::dtlsRole::client;
    }
    // Candidates are collected from every section, and those that do not parse are skipped without
    // failing the start.
    for (auto& m : remote_->media)
      for (auto& v : m.values("candidate"))
        if (auto c = ice::candidate::parse(v)) remoteCands.push_back(*c);
    // Candidates that arrived before the start join those from the description, and the queue is
    // emptied so none is added twice.
    for (auto& c : pendingRemote_) remoteCands.push_back(c);
    pendingRemote_.clear();
    // The end may have been signalled by an empty candidate before the start or by the attribute
    // in the chosen section.
    remoteComplete = remoteComplete_ || first->has("end-of-candidates");
  }
  if (ufrag.empty() || pwd.empty()) return fail("remote description has no ICE credentials");
  auto d = transport::dtlsTransport::create(ice, dc);
  if (!d) return fail(d.error());
  std::weak_ptr<peerConnection> weak = weak_from_this();
  transport::dtlsTransport::callbacks cb;
  // The callbacks hold the connection weakly for the same reason as the ICE one, and do nothing
  // once it is gone.
  cb.onState = [weak](dtls::state s) {
    if (auto pc = weak.lock()) {
      {
        std::lock_guard g(pc->mu_);
        pc->dtlsState_ = s;
      }
      pc->updateState();
    }
  };
  cb.onRTP = [weak](std::span<uint8_t> p) {
    if (auto pc = weak.lock()) pc->handleRTP(p);
  };
  cb.onRTCP = [weak](std::span<uint8_t> p) {
    if (auto pc = weak.lock()) pc->handleRTCP(p);
  };
  (*d)->setCallbacks(std::move(cb));
  {
    // The connection may have been closed while the DTLS transport was being created. Storing it
    // then would leave it running after close.
    std::lock_guard g(mu_);
    if (closed_) {
      (*d)->close();
      return fail(closedError());
    }
    dtls_ = *d;
  }
  // Credentials, candidates and the end mark are in place before ICE starts, and DTLS starts last
  // because it runs over ICE.
  ice->setRemoteCredentials(ufrag, pwd);
  for (auto& c : remoteCands) ice->addRemoteCandidate(c);
  if (remoteComplete) ice->setRemoteCandidatesComplete();
  ice->start();
  (*d)->start();

  // Periodic interceptor work: reports, NACKs, transport-wide feedback.
  spawn(ctx_, [](std::weak_ptr<peerConnection> weak) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<rtcp::packet> out;
    for (;;) {
      timer.expires_after(tickInterval);
      co_await timer.async_wait(asio::use_awaitable);
      // Locked only after the wait, so the sleeping loop does not keep the connection alive.
      auto pc = weak.lock();
      if (!pc) co_return;
      std::shared_ptr<transport::dtlsTransport> d;
      {
        std::lock_guard g(pc->mu_);
        if (pc->closed_) co_return;
        // No tick before DTLS is connected, as its packets could not be sent.
        if (pc->dtlsState_ != dtls::state::connected) continue;
        d = pc->dtls_;
      }
      out.clear();
      pc->chain_->tick(interceptor::clock::now(), out);
      if (out.empty()) continue;
      auto wire = rtcp::marshal(out);
      (void)d->writeRTCP(wire);
    }
  }(weak));
  return {};
}

void peerConnection::emitCandidates() {
  std::vector<iceCandidateInit> cands;
  {
    std::lock_guard g(mu_);
    // Emits once; a call made before the transport or the local description exists leaves the flag
    // down, so a later call can still do it.
    if (candidatesEmitted_ || !ice_ || !local_) return;
    candidatesEmitted_ = true;
    std::string mid;
    for (auto& m : local_->media)
      if (m.port != 0) {
        mid = m.mid();
        break;
      }
    for (auto& c : ice_->localCandidates())
      cands.push_back({c.format(), mid, uint16_t(0), ice_->localCredentials().ufrag});
  }
  std::weak_ptr<peerConnection> weak = weak_from_this();
  // Posting keeps application callbacks off the caller's stack and outside its locks. The handler
  // is read when the task runs, so one set in between still gets the candidates.
  asio::post(mainExecutor(), [weak, cands = std::move(cands)] {
    auto pc = weak.lock();
    if (!pc) return;
    std::function<void(std::optional<iceCandidateInit>)> cb;
    {
      std::lock_guard g(pc->mu_);
      cb = pc->onCandidate_;
    }
    if (cb) {
      for (auto& c : cands) cb(c);
      // An empty optional after the last candidate marks the end of gathering.
      cb(std::nullopt);
    }
    // Fires after the callbacks, and also when no handler is set, so waiting for gathering does
    // not depend on one.
    pc->gathered_.fire();
  });
}

void peerConnection::bindSenders() {
  std::vector<std::pair<std::shared_ptr<trackLocalStaticRTP>, std::shared_ptr<trackBinding>>> binds;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    auto writer = std::make_shared<transportWriter>(weak_from_this());
    for (auto& t : transceivers_) {
      std::lock_guard tg(t->mu_);
      auto& s = t->sender_;
      // A sender with a binding is skipped, so repeated calls after renegotiation bind only what
      // is new.
      if (!s || !s->track_ || s->binding_ || !sends(t->negotiated_)) continue;
      const codecParameters* chosen = nullptr;
      // The negotiated order decides: the first entry that matches the track's codec supplies the
      // payload type.
      for (auto& c : t->negotiated_codecs_)
        if (codecsMatch(c.capability, s->track_->codec())) {
          chosen = &c;
          break;
        }
      if (!chosen) continue;  // the peer takes none of the track's codec: nothing is sent
      interceptor::streamInfo info;
      info.ssrc = s->ssrc_;
      info.payloadType = chosen->payloadType;
      info.mimeType = chosen->capability.mimeType;
      info.clockRate = chosen->capability.clockRate;
      info.channels = chosen->capability.channels;
      info.feedback = chosen->capability.feedback;
      info.extensions = t->extensions_;
      auto b = std::make_shared<trackBinding>();
      b->id = id_ + "/" + t->mid_;
      b->ssrc = s->ssrc_;
      b->payloadType = chosen->payloadType;
      b->codec = *chosen;
      // The chain returns the writer the track will use. Packets pass through the interceptors
      // before they end in transportWriter.
      b->writer = chain_->bindLocalStream(info, writer);
      s->binding_ = b;
      s->info_ = info;
      binds.emplace_back(s->track_, b);
    }
  }
  // Tracks are told after the locks are released, so their code does not run under mu_ or a
  // transceiver's lock.
  for (auto& [track, b] : binds) track->bind(b);
}

result<> peerConnection::addICECandidate(const iceCandidateInit& c) {
  if (sdp::trim(c.candidate).empty()) {
    // End of candidates: checking can finish (state completed).
    std::shared_ptr<transport::iceTransport> ice;
    {
      std::lock_guard g(mu_);
      if (closed_) return fail(closedError());
      // Without a start there is no checking to finish yet; startTransports picks the flag up.
      if (!started_) {
        remoteComplete_ = true;
        return {};
      }
      ice = ice_;
    }
    ice->setRemoteCandidatesComplete();
    return {};
  }
  // Parsed before any state is looked at, so malformed text is refused with the parser's error.
  auto cand = ice::candidate::parse(c.candidate);
  if (!cand) return fail(cand.error());
  std::shared_ptr<transport::iceTransport> ice;
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    if (!remote_) return fail("addICECandidate: no remote description");
    // A candidate naming ufrag "abcd" is refused when the first remote section has "efgh". If
    // either is missing there is nothing to compare, and the candidate is accepted.
    if (c.usernameFragment && !c.usernameFragment->empty()) {
      std::string ufrag;
      for (auto& m : remote_->media) {
        ufrag = sdp::iceUfrag(*remote_, m);
        break;
      }
      if (!ufrag.empty() && *c.usernameFragment != ufrag) return fail("addICECandidate: candidate of another ICE generation");
    }
    if (!started_) {
      // Held until startTransports hands it to ICE.
      pendingRemote_.push_back(*cand);
      return {};
    }
    ice = ice_;
  }
  ice->addRemoteCandidate(*cand);
  return {};
}

result<> peerConnection::writeRTCP(std::span<const rtcp::packet> pkts) {
  std::shared_ptr<transport::dtlsTransport> d;
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    // An error here, unlike in transportWriter: the caller learns that the packets were not sent.
    if (dtlsState_ != dtls::state::connected) return fail("peer connection is not connected");
    d = dtls_;
  }
  // The interceptors see the packets before they are serialized.
  chain_->outgoingRTCP(pkts, interceptor::clock::now());
  auto wire = rtcp::marshal(pkts);
  return d->writeRTCP(wire);
}

std::optional<candidatePairStats> peerConnection::selectedCandidatePair() const {
  std::shared_ptr<transport::iceTransport> ice;
  {
    std::lock_guard g(mu_);
    ice = ice_;
  }
  // Empty both before ICE exists and while no pair is selected.
  if (!ice) return std::nullopt;
  auto sel = ice->selected();
  if (!sel) return std::nullopt;
  candidatePairStats s;
  s.local = sel->local;
  s.remote = sel->remote;
  // Traffic counts come from the connection's own counters, kept by handleRTP, handleRTCP and
  // transportWriter; the remaining figures are those of the ICE pair.
  s.bytesSent = bytesSent_;
  s.bytesReceived = bytesReceived_;
  s.packetsSent = packetsSent_;
  s.packetsReceived = packetsReceived_;
  // Converted to seconds as a fraction: 25 ms becomes 0.025.
  s.currentRoundTripTime = std::chrono::duration<double>(sel->currentRoundTripTime).count();
  s.totalRoundTripTime = std::chrono::duration<double>(sel->totalRoundTripTime).count();
  s.requestsSent = sel->requestsSent;
  s.responsesReceived = sel->responsesReceived;
  s.requestsReceived = sel->requestsReceived;
  s.responsesSent = sel->responsesSent;
  s.nominated = sel->nominated;
  return s;
}

}  // namespace tarno::rtc
