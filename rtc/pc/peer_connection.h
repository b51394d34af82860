#pragma once
// Peer connections: JSEP offer/answer with max-bundle and rtcp-mux over one ICE
// transport and one DTLS-SRTP association, transceivers with local static tracks
// and remote tracks, trickled candidates, connection states, RTCP per sender.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/sync.h"
#include "rtc/interceptor/interceptor.h"
#include "rtc/pc/api.h"
#include "rtc/pc/track.h"
#include "rtc/sdp/sdp.h"
#include "rtc/transport/dtls_transport.h"
#include "rtc/transport/ice_transport.h"

namespace tarno::rtc {

enum class peerConnectionState { new_, connecting, connected, disconnected, failed, closed };
std::string_view toString(peerConnectionState s);  // "new", "connecting", …

enum class direction { sendrecv, sendonly, recvonly, inactive };
std::string_view toString(direction d);

enum class sdpType { offer, answer };
struct sessionDescriptionInit {
  sdpType type = sdpType::offer;
  std::string sdp;
};

// A trickled candidate as the browser API writes it.
struct iceCandidateInit {
  std::string candidate;  // "candidate:…" (empty: end of candidates)
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

struct candidatePairStats {
  ice::candidate local;
  ice::candidate remote;
  uint64_t bytesSent = 0, bytesReceived = 0;
  uint64_t packetsSent = 0, packetsReceived = 0;
  double currentRoundTripTime = 0;  // seconds
  double totalRoundTripTime = 0;
  uint64_t requestsSent = 0, responsesReceived = 0, requestsReceived = 0, responsesSent = 0;
  bool nominated = false;
};

class peerConnection;

class rtpSender {
 public:
  static constexpr size_t rtcpQueueBatches = 64;
  std::shared_ptr<trackLocalStaticRTP> track() const { return track_; }
  uint32_t ssrc() const { return ssrc_; }
  // The next batch of RTCP about this sender's stream (reports, NACK, PLI, FIR,
  // REMB, transport-wide feedback); an error once the connection closed.
  asio::awaitable<result<std::vector<rtcp::packet>>> readRTCP();

 private:
  friend class peerConnection;
  std::shared_ptr<trackLocalStaticRTP> track_;
  uint32_t ssrc_ = 0;
  std::shared_ptr<trackBinding> binding_;
  std::optional<interceptor::streamInfo> info_;
  boundedQueue<std::vector<rtcp::packet>> rtcp_{rtcpQueueBatches};
};

class rtpReceiver {
 public:
  // The codecs this receiver accepts: after a remote offer, the offered codecs that
  // the media engine supports, in the offer's order with the offer's payload types.
  std::vector<codecParameters> codecs() const;
  std::shared_ptr<trackRemote> track() const;

 private:
  friend class peerConnection;
  mutable std::mutex mu_;
  std::vector<codecParameters> codecs_;
  std::shared_ptr<trackRemote> track_;
};

class rtpTransceiver {
 public:
  mediaKind kind() const { return kind_; }
  std::string mid() const;
  direction currentDirection() const;
  std::shared_ptr<rtpSender> sender() const { return sender_; }
  std::shared_ptr<rtpReceiver> receiver() const { return receiver_; }
  // Restricts and orders the codecs this transceiver negotiates (empty: all). Set
  // after a remote offer and before the answer, it narrows what the answer carries.
  result<> setCodecPreferences(std::vector<codecParameters> codecs);

 private:
  friend class peerConnection;
  mutable std::mutex mu_;
  mediaKind kind_ = mediaKind::video;
  std::string mid_;
  direction dir_ = direction::sendrecv;
  direction negotiated_ = direction::inactive;
  std::vector<codecParameters> preferences_;
  std::vector<codecParameters> negotiated_codecs_;  // remote payload types
  std::vector<interceptor::headerExtension> extensions_;
  std::shared_ptr<rtpSender> sender_;
  std::shared_ptr<rtpReceiver> receiver_;
  bool stopped_ = false;
};

class peerConnection : public std::enable_shared_from_this<peerConnection> {
 public:
  static result<std::shared_ptr<peerConnection>> create(const api& a, const configuration& cfg, dtls::certificate cert);
  ~peerConnection();

  // Unique per connection for the process's life.
  const std::string& id() const { return id_; }

  // A sending transceiver for the track (sendrecv); reused by a later remote offer.
  result<std::shared_ptr<rtpSender>> addTrack(std::shared_ptr<trackLocalStaticRTP> track);
  result<std::shared_ptr<rtpTransceiver>> addTransceiver(mediaKind kind, direction dir);
  std::vector<std::shared_ptr<rtpTransceiver>> transceivers() const;

  result<sessionDescriptionInit> createOffer();
  result<sessionDescriptionInit> createAnswer();
  result<> setLocalDescription(const sessionDescriptionInit& d);
  result<> setRemoteDescription(const sessionDescriptionInit& d);
  // The local description with every gathered candidate (what to send the peer).
  std::optional<sessionDescriptionInit> localDescription() const;
  std::optional<sessionDescriptionInit> remoteDescription() const;
  result<> addICECandidate(const iceCandidateInit& c);

  // Callbacks: set before use; they run on the connection's tasks, never under its lock.
  void onICECandidate(std::function<void(std::optional<iceCandidateInit>)> fn);
  void onConnectionStateChange(std::function<void(peerConnectionState)> fn);
  void onTrack(std::function<void(std::shared_ptr<trackRemote>, std::shared_ptr<rtpReceiver>)> fn);
  // Fires once every local candidate has been gathered (after setLocalDescription).
  event gatheringComplete() const { return gathered_; }

  peerConnectionState connectionState() const;
  std::optional<candidatePairStats> selectedCandidatePair() const;

  // Sends RTCP through the interceptors.
  result<> writeRTCP(std::span<const rtcp::packet> pkts);
  // Ends the connection: transports closed, tracks unbound, readers ended. Idempotent.
  void close();

  struct stateMachine;

 private:
  peerConnection() = default;
  friend class rtpTransceiver;

  result<> ensureTransports(bool offerer);
  result<> startTransports();
  void setState(peerConnectionState s);
  void updateState();
  void handleRTP(std::span<uint8_t> p);
  void handleRTCP(std::span<uint8_t> p);
  result<sdp::sessionDescription> buildDescription(bool offer);
  result<> applyRemote(const sdp::sessionDescription& d, sdpType type);
  void bindSenders();
  void emitCandidates();
  std::shared_ptr<rtpTransceiver> transceiverForRTP(uint32_t ssrc, uint8_t pt, std::span<const uint8_t> p);

  std::string id_;
  std::shared_ptr<mediaEngine> media_;
  std::shared_ptr<interceptor::chain> chain_;
  settingEngine settings_;
  configuration cfg_;
  dtls::certificate cert_;
  context ctx_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<rtpTransceiver>> transceivers_;
  std::optional<sdp::sessionDescription> local_, remote_;
  std::optional<sdpType> localType_, remoteType_;
  bool offerer_ = false;
  std::shared_ptr<transport::iceTransport> ice_;
  std::shared_ptr<transport::dtlsTransport> dtls_;
  bool started_ = false;
  ice::state iceState_ = ice::state::new_;
  dtls::state dtlsState_ = dtls::state::new_;
  peerConnectionState state_ = peerConnectionState::new_;
  bool closed_ = false;
  std::map<uint32_t, std::shared_ptr<rtpTransceiver>> ssrcToTransceiver_;  // remote SSRCs from the description
  std::map<uint32_t, std::shared_ptr<trackRemote>> remoteTracks_;
  std::vector<ice::candidate> pendingRemote_;
  bool remoteComplete_ = false;  // end of candidates arrived before the transports started
  uint64_t sessionVersion_ = 1;
  uint64_t sessionID_ = 0;
  std::string cname_;

  std::function<void(std::optional<iceCandidateInit>)> onCandidate_;
  std::function<void(peerConnectionState)> onState_;
  std::function<void(std::shared_ptr<trackRemote>, std::shared_ptr<rtpReceiver>)> onTrack_;
  event gathered_;
  bool candidatesEmitted_ = false;

  std::atomic<uint64_t> bytesSent_{0}, bytesReceived_{0}, packetsSent_{0}, packetsReceived_{0};
  class transportWriter;
};

}  // namespace tarno::rtc
