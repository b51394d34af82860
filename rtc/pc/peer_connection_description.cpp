// Descriptions: building offers and answers, applying the remote description to the
// transceivers, and the codec negotiation that both rest on.

#include <algorithm>
#include <map>
#include <set>

#include "common/random.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/peer_connection_internal.h"

namespace tarno::rtc {

namespace {

using pcdetail::liveSection;
using pcdetail::receives;
using pcdetail::sends;

direction parseDirection(std::string_view s) {
  if (s == "sendonly") return direction::sendonly;
  if (s == "recvonly") return direction::recvonly;
  if (s == "inactive") return direction::inactive;
  return direction::sendrecv;
}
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

}  // namespace tarno::rtc
