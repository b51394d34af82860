// The connection's life: construction, transceivers, the combined connection state
// and close. Descriptions, transports and incoming media have files of their own
// (peer_connection_description.cpp, _transport.cpp, _media.cpp).

#include "rtc/pc/peer_connection.h"

#include "common/random.h"

namespace tarno::rtc {

namespace {

std::atomic<uint64_t> connectionCounter{0};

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

// ---- transceivers ------------------------------------------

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
