#include "rtc/pc/peer_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

#include "common/random.h"
#include "common/runtime.h"
#include "rtc/cc/twcc.h"

namespace tarno::rtc {

namespace {

constexpr auto tickInterval = std::chrono::milliseconds(100);
std::atomic<uint64_t> connectionCounter{0};

direction parseDirection(std::string_view s) {
  if (s == "sendonly") return direction::sendonly;
  if (s == "recvonly") return direction::recvonly;
  if (s == "inactive") return direction::inactive;
  return direction::sendrecv;
}
bool sends(direction d) { return d == direction::sendrecv || d == direction::sendonly; }
bool receives(direction d) { return d == direction::sendrecv || d == direction::recvonly; }
direction makeDirection(bool send, bool recv) {
  if (send && recv) return direction::sendrecv;
  if (send) return direction::sendonly;
  if (recv) return direction::recvonly;
  return direction::inactive;
}

// The codecs a media section describes, in the order of its format list.
std::vector<codecParameters> sectionCodecs(const sdp::mediaDescription& m) {
  std::vector<codecParameters> out;
  std::map<uint8_t, codecParameters> byPT;
  for (auto& a : m.attributes) {
    if (a.key == "rtpmap") {
      if (auto r = sdp::parseRTPMap(a.value)) {
        auto& c = byPT[r->payloadType];
        c.payloadType = r->payloadType;
        c.capability.mimeType = std::string(m.media) + "/" + r->encoding;
        c.capability.clockRate = r->clockRate;
        c.capability.channels = r->channels;
      }
    }
  }
  for (auto& a : m.attributes) {
    if (a.key == "fmtp") {
      if (auto f = sdp::parseFmtp(a.value); f && byPT.count(f->payloadType)) byPT[f->payloadType].capability.sdpFmtpLine = f->parameters;
    } else if (a.key == "rtcp-fb") {
      if (auto f = sdp::parseRTCPFb(a.value)) {
        auto add = [&](codecParameters& c) { c.capability.feedback.push_back({f->type, f->parameter}); };
        if (f->payloadType == "*") {
          for (auto& [pt, c] : byPT) add(c);
        } else {
          unsigned pt = 0;
          try {
            pt = static_cast<unsigned>(std::stoul(f->payloadType));
          } catch (...) {
            continue;
          }
          if (pt < 128 && byPT.count(static_cast<uint8_t>(pt))) add(byPT[static_cast<uint8_t>(pt)]);
        }
      }
    }
  }
  for (auto& f : m.formats) {
    unsigned pt = 0;
    try {
      pt = static_cast<unsigned>(std::stoul(f));
    } catch (...) {
      continue;
    }
    if (pt < 128 && byPT.count(static_cast<uint8_t>(pt))) out.push_back(byPT[static_cast<uint8_t>(pt)]);
  }
  return out;
}

std::vector<interceptor::headerExtension> sectionExtensions(const sdp::mediaDescription& m) {
  std::vector<interceptor::headerExtension> out;
  for (auto& v : m.values("extmap"))
    if (auto e = sdp::parseExtMap(v); e && e->id <= 14) out.push_back({e->uri, static_cast<uint8_t>(e->id)});
  return out;
}

std::vector<rtcpFeedback> intersectFeedback(const std::vector<rtcpFeedback>& ours, const std::vector<rtcpFeedback>& theirs) {
  std::vector<rtcpFeedback> out;
  for (auto& f : ours)
    if (std::find(theirs.begin(), theirs.end(), f) != theirs.end()) out.push_back(f);
  return out;
}

// Whether a remote section carries media. Port 0 rejects a section, except that a
// max-bundle offerer writes port 0 with "bundle-only" on every section after the first
// it bundles (RFC 9143): those ride the bundle's transport and are as live as the first.
bool liveSection(const sdp::sessionDescription& d, const sdp::mediaDescription& m) {
  if (m.port != 0) return true;
  if (!m.has("bundle-only")) return false;
  auto group = d.bundle();
  return std::find(group.begin(), group.end(), m.mid()) != group.end();
}

void addCodecLines(sdp::mediaDescription& m, const std::vector<codecParameters>& codecs) {
  for (auto& c : codecs) m.formats.push_back(std::to_string(c.payloadType));
  for (auto& c : codecs) {
    auto pt = std::to_string(c.payloadType);
    auto slash = c.capability.mimeType.find('/');
    std::string enc = slash == std::string::npos ? c.capability.mimeType : c.capability.mimeType.substr(slash + 1);
    std::string map = pt + " " + enc + "/" + std::to_string(c.capability.clockRate);
    if (c.capability.channels) map += "/" + std::to_string(c.capability.channels);
    m.add("rtpmap", map);
    for (auto& f : c.capability.feedback) m.add("rtcp-fb", pt + " " + f.type + (f.parameter.empty() ? "" : " " + f.parameter));
    if (!c.capability.sdpFmtpLine.empty()) m.add("fmtp", pt + " " + c.capability.sdpFmtpLine);
  }
}

}  // namespace

std::string_view toString(peerConnectionState s) {
  switch (s) {
    case peerConnectionState::new_: return "new";
    case peerConnectionState::connecting: return "connecting";
    case peerConnectionState::connected: return "connected";
    case peerConnectionState::disconnected: return "disconnected";
    case peerConnectionState::failed: return "failed";
    case peerConnectionState::closed: return "closed";
  }
  return "unknown";
}

std::string_view toString(direction d) {
  switch (d) {
    case direction::sendrecv: return "sendrecv";
    case direction::sendonly: return "sendonly";
    case direction::recvonly: return "recvonly";
    case direction::inactive: return "inactive";
  }
  return "inactive";
}

// ---- senders, receivers, transceivers ------------------------------------------

asio::awaitable<result<std::vector<rtcp::packet>>> rtpSender::readRTCP() {
  auto v = co_await rtcp_.take();
  if (!v) co_return fail(eofError());
  co_return std::move(*v);
}

std::vector<codecParameters> rtpReceiver::codecs() const {
  std::lock_guard g(mu_);
  return codecs_;
}

std::shared_ptr<trackRemote> rtpReceiver::track() const {
  std::lock_guard g(mu_);
  return track_;
}

std::string rtpTransceiver::mid() const {
  std::lock_guard g(mu_);
  return mid_;
}

direction rtpTransceiver::currentDirection() const {
  std::lock_guard g(mu_);
  return negotiated_;
}

result<> rtpTransceiver::setCodecPreferences(std::vector<codecParameters> codecs) {
  for (auto& c : codecs)
    if (kindOfMime(c.capability.mimeType) != kind_) return fail("codec preference of the wrong media kind");
  std::lock_guard g(mu_);
  preferences_ = std::move(codecs);
  // After a remote offer, the answer carries what the preferences keep of the
  // offered codecs: an exact payload type match pins that one entry, otherwise
  // every offered codec that matches the preference.
  auto offered = receiver_ ? receiver_->codecs() : std::vector<codecParameters>{};
  if (offered.empty() || preferences_.empty()) return {};
  std::vector<codecParameters> kept;
  auto keep = [&](const codecParameters& c) {
    if (std::none_of(kept.begin(), kept.end(), [&](auto& k) { return k.payloadType == c.payloadType; })) kept.push_back(c);
  };
  for (auto& p : preferences_) {
    auto exact = std::find_if(offered.begin(), offered.end(), [&](auto& c) {
      return c.payloadType == p.payloadType && codecsMatch(p.capability, c.capability);
    });
    if (exact != offered.end()) {
      keep(*exact);
      continue;
    }
    for (auto& c : offered)
      if (codecsMatch(p.capability, c.capability)) keep(c);
  }
  negotiated_codecs_ = kept;
  if (kept.empty()) negotiated_ = direction::inactive;
  return {};
}

// ---- the transport end of each sent stream ------------------------------------------

class peerConnection::transportWriter final : public interceptor::rtpWriter {
 public:
  explicit transportWriter(std::weak_ptr<peerConnection> pc) : pc_(std::move(pc)) {}
  result<size_t> write(interceptor::outgoingPacket& p, interceptor::timePoint) override {
    auto pc = pc_.lock();
    if (!pc) return fail(closedError());
    std::shared_ptr<transport::dtlsTransport> d;
    {
      std::lock_guard g(pc->mu_);
      if (pc->closed_) return fail(closedError());
      if (pc->dtlsState_ != dtls::state::connected) return size_t(0);
      d = pc->dtls_;
    }
    auto r = d->writeRTP(p.bytes());
    if (!r) return fail(r.error());
    if (*r == 0) return size_t(0);  // the transport's buffer is full: accepted, not written
    pc->bytesSent_ += p.length;
    pc->packetsSent_++;
    return p.length;
  }

 private:
  std::weak_ptr<peerConnection> pc_;
};

// ---- construction -----------------------------------------------------------------------

result<std::shared_ptr<peerConnection>> peerConnection::create(const api& a, const configuration& cfg, dtls::certificate cert) {
  std::shared_ptr<peerConnection> pc(new peerConnection());
  auto rid = randomID(9);
  if (!rid) return fail(rid.error());
  pc->id_ = "pc-" + std::to_string(++connectionCounter) + "-" + *rid;
  auto cname = randomID(12);
  if (!cname) return fail(cname.error());
  pc->cname_ = *cname;
  auto sid = randomUint32();
  if (!sid) return fail(sid.error());
  pc->sessionID_ = *sid;
  pc->media_ = a.media();
  auto ch = a.interceptors()->build(pc->id_);
  if (!ch) return fail(ch.error());
  pc->chain_ = *ch;
  pc->settings_ = a.settings();
  pc->cfg_ = cfg;
  pc->cert_ = std::move(cert);
  return pc;
}

peerConnection::~peerConnection() {
  // close() needs shared_from_this for nothing; release what is left directly.
  std::shared_ptr<transport::iceTransport> ice;
  std::shared_ptr<transport::dtlsTransport> d;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    ice = ice_;
    d = dtls_;
  }
  ctx_.cancel();
  if (d) d->close();
  if (ice) ice->close();
  if (chain_) chain_->close();
}

result<std::shared_ptr<rtpSender>> peerConnection::addTrack(std::shared_ptr<trackLocalStaticRTP> track) {
  if (!track) return fail("addTrack: no track");
  auto ssrc = randomUint32();
  if (!ssrc) return fail(ssrc.error());
  std::lock_guard g(mu_);
  if (closed_) return fail(closedError());
  for (auto& t : transceivers_) {
    if (t->kind_ == track->kind() && t->sender_ && t->sender_->track_ == track) return fail("addTrack: track already added");
  }
  auto s = std::make_shared<rtpSender>();
  s->track_ = track;
  s->ssrc_ = *ssrc;
  // Reuse a transceiver a remote offer created for this kind and nobody sends on.
  for (auto& t : transceivers_) {
    std::lock_guard tg(t->mu_);
    if (t->kind_ == track->kind() && !t->sender_->track_ && !t->stopped_) {
      t->sender_ = s;
      if (t->dir_ == direction::recvonly) t->dir_ = direction::sendrecv;
      if (t->dir_ == direction::inactive) t->dir_ = direction::sendonly;
      return s;
    }
  }
  auto t = std::make_shared<rtpTransceiver>();
  t->kind_ = track->kind();
  t->dir_ = direction::sendrecv;
  t->sender_ = s;
  t->receiver_ = std::make_shared<rtpReceiver>();
  transceivers_.push_back(t);
  return s;
}

result<std::shared_ptr<rtpTransceiver>> peerConnection::addTransceiver(mediaKind kind, direction dir) {
  auto ssrc = randomUint32();
  if (!ssrc) return fail(ssrc.error());
  std::lock_guard g(mu_);
  if (closed_) return fail(closedError());
  auto t = std::make_shared<rtpTransceiver>();
  t->kind_ = kind;
  t->dir_ = dir;
  t->sender_ = std::make_shared<rtpSender>();
  t->sender_->ssrc_ = *ssrc;
  t->receiver_ = std::make_shared<rtpReceiver>();
  transceivers_.push_back(t);
  return t;
}

std::vector<std::shared_ptr<rtpTransceiver>> peerConnection::transceivers() const {
  std::lock_guard g(mu_);
  return transceivers_;
}

// ---- transports -----------------------------------------------------------------------

result<> peerConnection::ensureTransports(bool offerer) {
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    if (ice_) return {};
  }
  auto ice = transport::iceTransport::create(settings_.ice, offerer ? ice::role::controlling : ice::role::controlled);
  if (!ice) return fail(ice.error());
  std::weak_ptr<peerConnection> weak = weak_from_this();
  (*ice)->onStateChange([weak](ice::state s) {
    if (auto pc = weak.lock()) {
      {
        std::lock_guard g(pc->mu_);
        pc->iceState_ = s;
      }
      pc->updateState();
    }
  });
  std::lock_guard g(mu_);
  if (!ice_) {
    ice_ = *ice;
    offerer_ = offerer;
  } else {
    (*ice)->close();
  }
  return {};
}

result<> peerConnection::startTransports() {
  std::shared_ptr<transport::iceTransport> ice;
  dtls::config dc;
  std::string ufrag, pwd;
  std::vector<ice::candidate> remoteCands;
  bool remoteComplete = false;
  {
    std::lock_guard g(mu_);
    if (started_ || !local_ || !remote_ || !ice_) return {};
    started_ = true;
    ice = ice_;
    const sdp::mediaDescription* first = nullptr;
    for (auto& m : remote_->media)
      if (liveSection(*remote_, m)) {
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
    if (offerer_) {
      dc.role = remoteSetup == "passive" ? dtls::dtlsRole::client : dtls::dtlsRole::server;
    } else {
      std::string ourSetup = local_->media.empty() ? "" : sdp::mediaSetup(*local_, local_->media.front());
      dc.role = ourSetup == "passive" ? dtls::dtlsRole::server : dtls::dtlsRole::client;
    }
    for (auto& m : remote_->media)
      for (auto& v : m.values("candidate"))
        if (auto c = ice::candidate::parse(v)) remoteCands.push_back(*c);
    for (auto& c : pendingRemote_) remoteCands.push_back(c);
    pendingRemote_.clear();
    remoteComplete = remoteComplete_ || first->has("end-of-candidates");
  }
  if (ufrag.empty() || pwd.empty()) return fail("remote description has no ICE credentials");
  auto d = transport::dtlsTransport::create(ice, dc);
  if (!d) return fail(d.error());
  std::weak_ptr<peerConnection> weak = weak_from_this();
  transport::dtlsTransport::callbacks cb;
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
    std::lock_guard g(mu_);
    if (closed_) {
      (*d)->close();
      return fail(closedError());
    }
    dtls_ = *d;
  }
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
      auto pc = weak.lock();
      if (!pc) co_return;
      std::shared_ptr<transport::dtlsTransport> d;
      {
        std::lock_guard g(pc->mu_);
        if (pc->closed_) co_return;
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

void peerConnection::setState(peerConnectionState s) {
  std::function<void(peerConnectionState)> cb;
  {
    std::lock_guard g(mu_);
    if (state_ == s) return;
    if (state_ == peerConnectionState::closed) return;
    state_ = s;
    cb = onState_;
  }
  if (cb) cb(s);
}

void peerConnection::updateState() {
  // The ICE and DTLS transports report on their own strands, so two updates can run
  // at once: the state is computed and stored under one lock, so that a late writer
  // cannot put back an older state, and a state already replaced is not reported.
  peerConnectionState s;
  std::function<void(peerConnectionState)> cb;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    using is = ice::state;
    // A DTLS session ends only by its peer's close_notify (our own close() returned
    // above): that connection is over even though ICE still answers, and saying
    // "connecting" would make its owner wait for the ICE time-outs to learn it.
    if (iceState_ == is::failed || dtlsState_ == dtls::state::failed || dtlsState_ == dtls::state::closed)
      s = peerConnectionState::failed;
    else if (iceState_ == is::disconnected) s = peerConnectionState::disconnected;
    else if ((iceState_ == is::connected || iceState_ == is::completed) && dtlsState_ == dtls::state::connected)
      s = peerConnectionState::connected;
    else if (iceState_ == is::checking || iceState_ == is::connected || iceState_ == is::completed)
      s = peerConnectionState::connecting;
    // An ICE transport that ended under us ends the connection too ("closed" is only
    // ever the result of our own close()).
    else if (iceState_ == is::closed) s = peerConnectionState::failed;
    else s = peerConnectionState::new_;
    if (state_ == s || state_ == peerConnectionState::closed) return;
    state_ = s;
    cb = onState_;
  }
  if (cb && connectionState() == s) cb(s);
}

peerConnectionState peerConnection::connectionState() const {
  std::lock_guard g(mu_);
  return state_;
}

// ---- descriptions ---------------------------------------------------------------------

result<sdp::sessionDescription> peerConnection::buildDescription(bool offer) {
  // Caller holds mu_.
  sdp::sessionDescription d;
  d.fields = {{'v', "0"},
              {'o', "- " + std::to_string(sessionID_) + " " + std::to_string(sessionVersion_++) + " IN IP4 0.0.0.0"},
              {'s', "-"},
              {'t', "0 0"}};
  auto creds = ice_->localCredentials();
  std::string setup = offer ? "actpass" : (settings_.answeringRole == dtls::dtlsRole::server ? "passive" : "active");
  if (!offer && remote_) {
    // Honour a peer that already picked its role.
    for (auto& m : remote_->media) {
      auto rs = sdp::mediaSetup(*remote_, m);
      if (rs == "active") setup = "passive";
      else if (rs == "passive") setup = "active";
      break;
    }
  }
  std::vector<std::string> bundle;

  auto common = [&](sdp::mediaDescription& m, const std::string& mid) {
    m.fields.push_back({'c', "IN IP4 0.0.0.0"});
    m.add("ice-ufrag", creds.ufrag);
    m.add("ice-pwd", creds.pwd);
    m.add("ice-options", "trickle");
    m.add("fingerprint", std::string(dtls::certificate::fingerprintAlgorithm) + " " + cert_.fingerprint());
    m.add("setup", setup);
    m.add("mid", mid);
  };
  auto sendLines = [&](sdp::mediaDescription& m, rtpTransceiver& t) {
    auto& s = t.sender_;
    if (!s || !s->track_) return;
    m.add("msid", s->track_->streamID() + " " + s->track_->id());
    m.add("ssrc", std::to_string(s->ssrc_) + " cname:" + cname_);
    m.add("ssrc", std::to_string(s->ssrc_) + " msid:" + s->track_->streamID() + " " + s->track_->id());
  };

  if (offer) {
    int next = 0;
    auto midTaken = [&](const std::string& mid) {
      for (auto& t : transceivers_)
        if (t->mid_ == mid) return true;
      return false;
    };
    for (auto& t : transceivers_) {
      std::lock_guard tg(t->mu_);
      if (t->stopped_) continue;
      if (t->mid_.empty()) {
        while (midTaken(std::to_string(next))) next++;
        t->mid_ = std::to_string(next++);
      }
      sdp::mediaDescription m;
      m.media = std::string(toString(t->kind_));
      m.port = 9;
      m.proto = "UDP/TLS/RTP/SAVPF";
      common(m, t->mid_);
      for (auto& e : media_->headerExtensions())
        if (t->kind_ == mediaKind::audio ? e.audio : e.video) m.add("extmap", std::to_string(e.id) + " " + e.uri);
      direction dir = t->dir_;
      if (sends(dir) && !(t->sender_ && t->sender_->track_)) dir = receives(dir) ? direction::recvonly : direction::inactive;
      m.add(std::string(toString(dir)));
      m.add("rtcp-mux");
      m.add("rtcp-rsize");
      auto codecs = media_->codecs(t->kind_);
      if (!t->preferences_.empty()) {
        std::vector<codecParameters> kept;
        for (auto& p : t->preferences_)
          for (auto& c : codecs)
            if (c.payloadType == p.payloadType || codecsMatch(c.capability, p.capability)) {
              if (std::none_of(kept.begin(), kept.end(), [&](auto& k) { return k.payloadType == c.payloadType; })) kept.push_back(c);
            }
        codecs = kept;
      }
      if (codecs.empty()) return fail("no codecs for the " + std::string(toString(t->kind_)) + " section");
      addCodecLines(m, codecs);
      sendLines(m, *t);
      bundle.push_back(t->mid_);
      d.media.push_back(std::move(m));
    }
  } else {
    for (auto& rm : remote_->media) {
      std::shared_ptr<rtpTransceiver> t;
      auto mid = rm.mid();
      for (auto& x : transceivers_)
        if (x->mid_ == mid) t = x;
      sdp::mediaDescription m;
      m.media = rm.media;
      m.proto = rm.proto;
      if (!t) {
        // Rejected: data channels and kinds we do not carry.
        m.port = 0;
        m.formats = rm.formats;
        m.fields.push_back({'c', "IN IP4 0.0.0.0"});
        m.add("mid", mid);
        d.media.push_back(std::move(m));
        continue;
      }
      std::lock_guard tg(t->mu_);
      if (t->negotiated_codecs_.empty()) {
        m.port = 0;
        m.formats = rm.formats;
        m.fields.push_back({'c', "IN IP4 0.0.0.0"});
        m.add("mid", mid);
        d.media.push_back(std::move(m));
        continue;
      }
      m.port = 9;
      common(m, mid);
      for (auto& e : t->extensions_) m.add("extmap", std::to_string(e.id) + " " + e.uri);
      m.add(std::string(toString(t->negotiated_)));
      m.add("rtcp-mux");
      if (rm.has("rtcp-rsize")) m.add("rtcp-rsize");
      addCodecLines(m, t->negotiated_codecs_);
      if (sends(t->negotiated_)) sendLines(m, *t);
      bundle.push_back(mid);
      d.media.push_back(std::move(m));
    }
  }
  std::string group = "BUNDLE";
  for (auto& b : bundle) group += " " + b;
  d.add("group", group);
  d.add("extmap-allow-mixed");
  d.add("msid-semantic", " WMS *");
  return d;
}

result<sessionDescriptionInit> peerConnection::createOffer() {
  if (auto e = ensureTransports(true); !e) return fail(e.error());
  std::lock_guard g(mu_);
  if (closed_) return fail(closedError());
  if (remote_ || local_) return fail("renegotiation is not supported");
  if (transceivers_.empty()) return fail("createOffer: nothing to negotiate");
  auto d = buildDescription(true);
  if (!d) return fail(d.error());
  return sessionDescriptionInit{sdpType::offer, d->marshal()};
}

result<sessionDescriptionInit> peerConnection::createAnswer() {
  if (auto e = ensureTransports(false); !e) return fail(e.error());
  std::lock_guard g(mu_);
  if (closed_) return fail(closedError());
  if (!remote_ || remoteType_ != sdpType::offer) return fail("createAnswer: no remote offer");
  if (local_) return fail("renegotiation is not supported");
  auto d = buildDescription(false);
  if (!d) return fail(d.error());
  return sessionDescriptionInit{sdpType::answer, d->marshal()};
}

result<> peerConnection::applyRemote(const sdp::sessionDescription& d, sdpType type) {
  // Caller holds mu_.
  if (d.media.empty()) return fail("remote description has no media sections");
  ssrcToTransceiver_.clear();
  std::set<rtpTransceiver*> used;
  for (auto& rm : d.media) {
    auto mid = rm.mid();
    if (mid.empty()) return fail("remote media section without mid");
    bool av = rm.media == "audio" || rm.media == "video";
    std::shared_ptr<rtpTransceiver> t;
    for (auto& x : transceivers_)
      if (x->mid_ == mid) t = x;
    if (!av || !liveSection(d, rm)) {
      if (t) {
        std::lock_guard tg(t->mu_);
        t->negotiated_codecs_.clear();
        t->negotiated_ = direction::inactive;
      }
      continue;
    }
    mediaKind kind = rm.media == "audio" ? mediaKind::audio : mediaKind::video;
    if (type == sdpType::answer && !t) return fail("answer names an unknown mid " + mid);
    if (!t) {
      for (auto& x : transceivers_) {
        if (x->kind_ == kind && x->mid_.empty() && !x->stopped_ && !used.count(x.get())) {
          t = x;
          break;
        }
      }
    }
    if (!t) {
      auto ssrc = randomUint32();
      if (!ssrc) return fail(ssrc.error());
      t = std::make_shared<rtpTransceiver>();
      t->kind_ = kind;
      t->dir_ = direction::recvonly;
      t->sender_ = std::make_shared<rtpSender>();
      t->sender_->ssrc_ = *ssrc;
      t->receiver_ = std::make_shared<rtpReceiver>();
      transceivers_.push_back(t);
    }
    used.insert(t.get());
    std::lock_guard tg(t->mu_);
    t->mid_ = mid;
    if (kind != t->kind_) return fail("media section " + mid + " changed its kind");
    auto ours = media_->codecs(kind);
    std::vector<codecParameters> accepted;
    for (auto& rc : sectionCodecs(rm)) {
      for (auto& oc : ours) {
        if (!codecsMatch(oc.capability, rc.capability)) continue;
        codecParameters c = rc;
        c.capability.mimeType = oc.capability.mimeType;
        c.capability.feedback = intersectFeedback(oc.capability.feedback, rc.capability.feedback);
        accepted.push_back(c);
        break;
      }
    }
    {
      std::lock_guard rg(t->receiver_->mu_);
      if (type == sdpType::offer) t->receiver_->codecs_ = accepted;
    }
    if (type == sdpType::offer && !t->preferences_.empty()) {
      std::vector<codecParameters> kept;
      for (auto& p : t->preferences_)
        for (auto& c : accepted)
          if (codecsMatch(p.capability, c.capability) &&
              std::none_of(kept.begin(), kept.end(), [&](auto& k) { return k.payloadType == c.payloadType; }))
            kept.push_back(c);
      accepted = kept;
    }
    t->negotiated_codecs_ = accepted;
    t->extensions_.clear();
    for (auto& e : sectionExtensions(rm))
      if (media_->extensionID(e.uri, kind)) t->extensions_.push_back(e);
    direction remoteDir = parseDirection(rm.direction());
    bool haveTrack = t->sender_ && t->sender_->track_;
    bool weSend = haveTrack && sends(t->dir_) && receives(remoteDir);
    bool weRecv = receives(t->dir_) && sends(remoteDir);
    t->negotiated_ = accepted.empty() ? direction::inactive : makeDirection(weSend, weRecv);
    for (auto& v : rm.values("ssrc"))
      if (auto s = sdp::parseSSRC(v)) ssrcToTransceiver_[s->ssrc] = t;
  }
  return {};
}

result<> peerConnection::setRemoteDescription(const sessionDescriptionInit& in) {
  auto d = sdp::parse(in.sdp);
  if (!d) return fail(d.error());
  bool start = false;
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    if (remote_) return fail("renegotiation is not supported");
    if (in.type == sdpType::answer && (!local_ || localType_ != sdpType::offer))
      return fail("setRemoteDescription: answer without a local offer");
    if (in.type == sdpType::offer && local_) return fail("setRemoteDescription: offer while an offer is pending");
    if (auto e = applyRemote(*d, in.type); !e) return e;
    remote_ = std::move(*d);
    remoteType_ = in.type;
    start = local_.has_value();
  }
  if (start) {
    if (auto e = startTransports(); !e) return e;
    bindSenders();
  }
  return {};
}

result<> peerConnection::setLocalDescription(const sessionDescriptionInit& in) {
  auto d = sdp::parse(in.sdp);
  if (!d) return fail(d.error());
  bool start = false;
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    if (!ice_) return fail("setLocalDescription: create an offer or answer first");
    if (local_) return fail("renegotiation is not supported");
    if (in.type == sdpType::answer && (!remote_ || remoteType_ != sdpType::offer))
      return fail("setLocalDescription: answer without a remote offer");
    local_ = std::move(*d);
    localType_ = in.type;
    start = remote_.has_value();
  }
  if (start) {
    if (auto e = startTransports(); !e) return e;
    bindSenders();
  }
  emitCandidates();
  return {};
}

std::optional<sessionDescriptionInit> peerConnection::localDescription() const {
  std::lock_guard g(mu_);
  if (!local_) return std::nullopt;
  auto d = *local_;
  if (ice_ && !d.media.empty()) {
    for (auto& m : d.media) {
      if (m.port == 0) continue;
      if (!m.has("candidate")) {
        for (auto& c : ice_->localCandidates()) m.add("candidate", c.format().substr(10));
        m.add("end-of-candidates");
      }
      break;  // one transport: the first bundled section carries the candidates
    }
  }
  return sessionDescriptionInit{*localType_, d.marshal()};
}

std::optional<sessionDescriptionInit> peerConnection::remoteDescription() const {
  std::lock_guard g(mu_);
  if (!remote_) return std::nullopt;
  return sessionDescriptionInit{*remoteType_, remote_->marshal()};
}

void peerConnection::emitCandidates() {
  std::vector<iceCandidateInit> cands;
  {
    std::lock_guard g(mu_);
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
      cb(std::nullopt);
    }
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
      if (!s || !s->track_ || s->binding_ || !sends(t->negotiated_)) continue;
      const codecParameters* chosen = nullptr;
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
      b->writer = chain_->bindLocalStream(info, writer);
      s->binding_ = b;
      s->info_ = info;
      binds.emplace_back(s->track_, b);
    }
  }
  for (auto& [track, b] : binds) track->bind(b);
}

result<> peerConnection::addICECandidate(const iceCandidateInit& c) {
  if (sdp::trim(c.candidate).empty()) {
    // End of candidates: checking can finish (state completed).
    std::shared_ptr<transport::iceTransport> ice;
    {
      std::lock_guard g(mu_);
      if (closed_) return fail(closedError());
      if (!started_) {
        remoteComplete_ = true;
        return {};
      }
      ice = ice_;
    }
    ice->setRemoteCandidatesComplete();
    return {};
  }
  auto cand = ice::candidate::parse(c.candidate);
  if (!cand) return fail(cand.error());
  std::shared_ptr<transport::iceTransport> ice;
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    if (!remote_) return fail("addICECandidate: no remote description");
    if (c.usernameFragment && !c.usernameFragment->empty()) {
      std::string ufrag;
      for (auto& m : remote_->media) {
        ufrag = sdp::iceUfrag(*remote_, m);
        break;
      }
      if (!ufrag.empty() && *c.usernameFragment != ufrag) return fail("addICECandidate: candidate of another ICE generation");
    }
    if (!started_) {
      pendingRemote_.push_back(*cand);
      return {};
    }
    ice = ice_;
  }
  ice->addRemoteCandidate(*cand);
  return {};
}

void peerConnection::onICECandidate(std::function<void(std::optional<iceCandidateInit>)> fn) {
  std::lock_guard g(mu_);
  onCandidate_ = std::move(fn);
}
void peerConnection::onConnectionStateChange(std::function<void(peerConnectionState)> fn) {
  std::lock_guard g(mu_);
  onState_ = std::move(fn);
}
void peerConnection::onTrack(std::function<void(std::shared_ptr<trackRemote>, std::shared_ptr<rtpReceiver>)> fn) {
  std::lock_guard g(mu_);
  onTrack_ = std::move(fn);
}

// ---- media in ---------------------------------------------------------------------------

std::shared_ptr<rtpTransceiver> peerConnection::transceiverForRTP(uint32_t ssrc, uint8_t pt, std::span<const uint8_t> p) {
  // Caller holds mu_.
  if (auto it = ssrcToTransceiver_.find(ssrc); it != ssrcToTransceiver_.end()) return it->second;
  uint8_t midID = media_->extensionID(sdesMidURI, mediaKind::video);
  for (auto& t : transceivers_) {
    for (auto& e : t->extensions_)
      if (e.uri == sdesMidURI) midID = e.id;
  }
  if (midID) {
    auto ext = rtp::findExtension(p, midID);
    if (!ext.empty()) {
      std::string mid(ext.begin(), ext.end());
      for (auto& t : transceivers_)
        if (t->mid_ == mid) return t;
    }
  }
  // Otherwise the first receiving transceiver that negotiated the payload type and has no track.
  for (auto& t : transceivers_) {
    std::lock_guard tg(t->mu_);
    if (!receives(t->negotiated_) || t->receiver_->track_) continue;
    for (auto& c : t->negotiated_codecs_)
      if (c.payloadType == pt) return t;
  }
  return nullptr;
}

void peerConnection::handleRTP(std::span<uint8_t> p) {
  if (p.size() < rtp::fixedHeaderSize) return;
  auto now = interceptor::clock::now();
  bytesReceived_ += p.size();
  packetsReceived_++;
  uint32_t ssrc = rtp::ssrcOf(p);
  std::shared_ptr<trackRemote> track;
  std::shared_ptr<rtpReceiver> newReceiver;
  std::function<void(std::shared_ptr<trackRemote>, std::shared_ptr<rtpReceiver>)> cb;
  std::optional<interceptor::streamInfo> bindInfo;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    if (auto it = remoteTracks_.find(ssrc); it != remoteTracks_.end()) {
      track = it->second;
    } else {
      auto t = transceiverForRTP(ssrc, rtp::payloadTypeOf(p), p);
      if (!t) return;
      std::lock_guard tg(t->mu_);
      if (!receives(t->negotiated_) || t->receiver_->track_) return;
      const codecParameters* codec = nullptr;
      for (auto& c : t->negotiated_codecs_)
        if (c.payloadType == rtp::payloadTypeOf(p)) codec = &c;
      if (!codec) return;
      std::string trackID, streamID;
      if (remote_) {
        for (auto& m : remote_->media) {
          if (m.mid() != t->mid_) continue;
          if (auto ms = m.value("msid")) {
            auto parts = sdp::splitFields(*ms);
            if (parts.size() >= 1) streamID = std::string(parts[0]);
            if (parts.size() >= 2) trackID = std::string(parts[1]);
          }
        }
      }
      track = std::make_shared<trackRemote>(trackID, streamID, t->kind_, ssrc, *codec);
      {
        std::lock_guard rg(t->receiver_->mu_);
        t->receiver_->track_ = track;
      }
      remoteTracks_[ssrc] = track;
      interceptor::streamInfo info;
      info.ssrc = ssrc;
      info.payloadType = codec->payloadType;
      info.mimeType = codec->capability.mimeType;
      info.clockRate = codec->capability.clockRate;
      info.channels = codec->capability.channels;
      info.feedback = codec->capability.feedback;
      info.extensions = t->extensions_;
      bindInfo = info;
      newReceiver = t->receiver_;
      cb = onTrack_;
    }
  }
  if (bindInfo) chain_->bindRemoteStream(*bindInfo);
  chain_->incomingRTP(p, now);
  track->deliver(p);
  if (newReceiver && cb) cb(track, newReceiver);
}

void peerConnection::handleRTCP(std::span<uint8_t> p) {
  auto now = interceptor::clock::now();
  bytesReceived_ += p.size();
  packetsReceived_++;
  auto pkts = rtcp::unmarshal(p);
  if (!pkts) return;
  chain_->incomingRTCP(*pkts, now);
  std::vector<std::shared_ptr<rtpSender>> senders;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    for (auto& t : transceivers_)
      if (t->sender_ && t->sender_->track_) senders.push_back(t->sender_);
  }
  for (auto& s : senders) {
    bool mine = false;
    for (auto& pk : *pkts) {
      for (auto ssrc : rtcp::destinationSSRCs(pk))
        if (ssrc == s->ssrc_) mine = true;
      if (mine) break;
    }
    if (mine) (void)s->rtcp_.tryPut(*pkts);
  }
}

result<> peerConnection::writeRTCP(std::span<const rtcp::packet> pkts) {
  std::shared_ptr<transport::dtlsTransport> d;
  {
    std::lock_guard g(mu_);
    if (closed_) return fail(closedError());
    if (dtlsState_ != dtls::state::connected) return fail("peer connection is not connected");
    d = dtls_;
  }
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
  if (!ice) return std::nullopt;
  auto sel = ice->selected();
  if (!sel) return std::nullopt;
  candidatePairStats s;
  s.local = sel->local;
  s.remote = sel->remote;
  s.bytesSent = bytesSent_;
  s.bytesReceived = bytesReceived_;
  s.packetsSent = packetsSent_;
  s.packetsReceived = packetsReceived_;
  s.currentRoundTripTime = std::chrono::duration<double>(sel->currentRoundTripTime).count();
  s.totalRoundTripTime = std::chrono::duration<double>(sel->totalRoundTripTime).count();
  s.requestsSent = sel->requestsSent;
  s.responsesReceived = sel->responsesReceived;
  s.requestsReceived = sel->requestsReceived;
  s.responsesSent = sel->responsesSent;
  s.nominated = sel->nominated;
  return s;
}

void peerConnection::close() {
  std::shared_ptr<transport::iceTransport> ice;
  std::shared_ptr<transport::dtlsTransport> d;
  std::vector<std::shared_ptr<rtpSender>> senders;
  std::vector<std::shared_ptr<trackRemote>> tracks;
  std::function<void(peerConnectionState)> cb;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    ice = ice_;
    d = dtls_;
    for (auto& t : transceivers_)
      if (t->sender_) senders.push_back(t->sender_);
    for (auto& [ssrc, t] : remoteTracks_) tracks.push_back(t);
    state_ = peerConnectionState::closed;
    cb = onState_;
  }
  for (auto& s : senders) {
    if (s->binding_) {
      s->binding_->closed = true;
      if (s->track_) s->track_->unbind(s->binding_->id);
      if (s->info_) chain_->unbindLocalStream(*s->info_);
    }
    s->rtcp_.close();
  }
  for (auto& t : tracks) t->close();
  ctx_.cancel();
  chain_->close();
  if (d) d->close();
  if (ice) ice->close();
  if (!gathered_.fired()) gathered_.fire();
  if (cb) cb(peerConnectionState::closed);
}

}  // namespace tarno::rtc
