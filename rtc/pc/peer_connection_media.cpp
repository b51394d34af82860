// Incoming media: RTP to remote tracks (created on their first packet) and RTCP to
// the interceptors and the senders it is about.

#include "rtc/pc/peer_connection.h"
#include "rtc/pc/peer_connection_internal.h"

namespace tarno::rtc {

namespace {

using pcdetail::receives;

}  // namespace

// Suspends until handleRTCP has queued a compound that concerns this sender, and returns all its
// packets together. An empty take is reported as end of stream, so a reading loop can stop on that
// error.
asio::awaitable<result<std::vector<rtcp::packet>>> rtpSender::readRTCP() {
  auto v = co_await rtcp_.take();
  if (!v) co_return fail(eofError());
  co_return std::move(*v);
}

// ---- media in ---------------------------------------------------------------------------

std::shared_ptr<rtpTransceiver> peerConnection::transceiverForRTP(uint32_t ssrc, uint8_t pt, std::span<const uint8_t> p) {
  // Caller holds mu_.
  if (auto it = ssrcToTransceiver_.find(ssrc); it != ssrcToTransceiver_.end()) return it->second;
  // The engine's id for video is just the starting value. A transceiver's negotiated extensions
  // replace it, and with several entries the last one visited wins: a default of 4 and a
  // negotiated 3 make the lookup use 3.
  uint8_t midID = media_->extensionID(sdesMidURI, mediaKind::video);
  for (auto& t : transceivers_) {
    for (auto& e : t->extensions_)
      if (e.uri == sdesMidURI) midID = e.id;
  }
  // Id 0 counts as no mid extension, which leaves the payload type as the only clue.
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
    // The transceiver's lock is taken inside mu_; handleRTP and bindSenders nest them in the same
    // order, which rules out a deadlock between them.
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
    // mu_ covers lookup and track creation, so two packets of a new SSRC cannot create two tracks.
    // It is released before interceptors, track and application callback run.
    std::lock_guard g(mu_);
    if (closed_) return;
    if (auto it = remoteTracks_.find(ssrc); it != remoteTracks_.end()) {
      track = it->second;
    } else {
      auto t = transceiverForRTP(ssrc, rtp::payloadTypeOf(p), p);
      if (!t) return;
      std::lock_guard tg(t->mu_);
      // Repeated here because a match by SSRC or mid skips the checks of the payload type search.
      // A receiver that has a track drops packets of a further unknown SSRC.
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
            // The msid holds the stream first, then the track: "stream audio" gives streamID
            // "stream" and trackID "audio". A missing part leaves its id empty.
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
  // Binding comes before incomingRTP so that the interceptors know the stream when its first
  // packet reaches them.
  if (bindInfo) chain_->bindRemoteStream(*bindInfo);
  chain_->incomingRTP(p, now);
  track->deliver(p);
  // Runs once per new track, after the first packet was delivered to it.
  if (newReceiver && cb) cb(track, newReceiver);
}

void peerConnection::handleRTCP(std::span<uint8_t> p) {
  auto now = interceptor::clock::now();
  bytesReceived_ += p.size();
  packetsReceived_++;
  auto pkts = rtcp::unmarshal(p);
  if (!pkts) return;
  chain_->incomingRTCP(*pkts, now);
  // Senders are copied under the lock and matched after it is released; the shared pointers keep
  // them alive meanwhile.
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
    // One matching destination SSRC is enough to queue the whole compound, once per sender. The
    // put does not wait, and a refused compound is dropped for that sender without holding up the
    // receive path.
    if (mine) (void)s->rtcp_.tryPut(*pkts);
  }
}

}  // namespace tarno::rtc
