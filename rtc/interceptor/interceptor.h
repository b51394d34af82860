#pragma once
// Interceptors: per-connection processing between the tracks and the transport.
// Outgoing RTP passes through a chain of writers (each interceptor may wrap the
// next one: add a header extension, keep a copy for retransmission, pace); incoming
// RTP and RTCP are shown to every interceptor; a periodic tick lets them emit RTCP
// (reports, NACKs, transport-wide feedback). Sans-IO: callers pass the time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "rtc/rtcp/rtcp.h"
#include "rtc/rtp/buffer.h"
#include "rtc/rtp/rtp.h"

namespace tarno::rtc::interceptor {

using clock = std::chrono::steady_clock;
using timePoint = clock::time_point;

struct rtcpFeedback {
  std::string type;       // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;  // "pli", "fir" or ""
  bool operator==(const rtcpFeedback&) const = default;
};

struct headerExtension {
  std::string uri;
  uint8_t id = 0;
};

// What an interceptor learns about a stream when it is bound.
struct streamInfo {
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  std::string mimeType;
  uint32_t clockRate = 0;
  uint16_t channels = 0;
  std::vector<rtcpFeedback> feedback;
  std::vector<headerExtension> extensions;

  bool hasFeedback(std::string_view type, std::string_view parameter = "") const;
  uint8_t extensionID(std::string_view uri) const;  // 0 when not negotiated
};

// A marshalled RTP packet in a buffer with spare room (header extensions may grow it).
// `source`, when set, is the shared packet these bytes were made from by rewriting
// only SSRC, payload type and sequence number: a writer that keeps the packet for
// later (retransmission) can keep a reference to it instead of a copy. A writer that
// changes anything else in the bytes clears it.
struct outgoingPacket {
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  rtp::pooledBuffer* source = nullptr;
  std::span<uint8_t> bytes() const { return {data, length}; }
  uint32_t ssrc() const { return rtp::ssrcOf(bytes()); }
  uint16_t sequenceNumber() const { return rtp::sequenceOf(bytes()); }
};

class rtpWriter {
 public:
  virtual ~rtpWriter() = default;
  // Returns the bytes written (0 when the packet was dropped without error).
  virtual result<size_t> write(outgoingPacket& p, timePoint now) = 0;
};

class interceptor {
 public:
  virtual ~interceptor() = default;
  // An outgoing stream; returns the writer packets of that stream go to (next, or a
  // writer that wraps it).
  virtual std::shared_ptr<rtpWriter> bindLocalStream(const streamInfo&, std::shared_ptr<rtpWriter> next) {
    return next;
  }
  virtual void unbindLocalStream(const streamInfo&) {}
  virtual void bindRemoteStream(const streamInfo&) {}
  virtual void unbindRemoteStream(const streamInfo&) {}
  // A received, decrypted RTP packet (with its header extensions).
  virtual void incomingRTP(std::span<const uint8_t>, timePoint) {}
  // Received RTCP, parsed.
  virtual void incomingRTCP(std::span<const rtcp::packet>, timePoint) {}
  // RTCP the application writes (so statistics can count it).
  virtual void outgoingRTCP(std::span<const rtcp::packet>, timePoint) {}
  // Periodic work (every 100 ms or so): appends RTCP to send.
  virtual void tick(timePoint, std::vector<rtcp::packet>&) {}
  virtual void close() {}
};

class factory {
 public:
  virtual ~factory() = default;
  // One interceptor per peer connection, told the connection's id.
  virtual result<std::shared_ptr<interceptor>> newInterceptor(const std::string& connectionID) = 0;
};

// The chain of one connection, in registration order: the first registered writer
// is closest to the transport, the last registered sees packets first.
class chain final : public interceptor {
 public:
  explicit chain(std::vector<std::shared_ptr<interceptor>> items) : items_(std::move(items)) {}
  std::shared_ptr<rtpWriter> bindLocalStream(const streamInfo& info, std::shared_ptr<rtpWriter> next) override;
  void unbindLocalStream(const streamInfo& info) override;
  void bindRemoteStream(const streamInfo& info) override;
  void unbindRemoteStream(const streamInfo& info) override;
  void incomingRTP(std::span<const uint8_t> p, timePoint now) override;
  void incomingRTCP(std::span<const rtcp::packet> p, timePoint now) override;
  void outgoingRTCP(std::span<const rtcp::packet> p, timePoint now) override;
  void tick(timePoint now, std::vector<rtcp::packet>& out) override;
  void close() override;

 private:
  std::vector<std::shared_ptr<interceptor>> items_;
};

class registry {
 public:
  void add(std::shared_ptr<factory> f) { factories_.push_back(std::move(f)); }
  result<std::shared_ptr<chain>> build(const std::string& connectionID) const;
  bool empty() const { return factories_.empty(); }

 private:
  std::vector<std::shared_ptr<factory>> factories_;
};

// A factory from a function (most interceptors need nothing else).
std::shared_ptr<factory> makeFactory(std::function<result<std::shared_ptr<interceptor>>(const std::string&)> fn);

// ---- the stack's interceptors ----------------------------------------------

// NACK generation for received streams that negotiated "nack".
std::shared_ptr<factory> nackGeneratorFactory();
// Retransmission from a send history (per stream, the last 1,024 packets younger
// than a second), which shares the forwarded packets instead of copying them.
std::shared_ptr<factory> nackResponderFactory();
// Receiver reports for received streams, every second.
std::shared_ptr<factory> receiverReportFactory();
// Sender reports for sent streams, every second.
std::shared_ptr<factory> senderReportFactory();
// Transport-wide feedback for received streams that carry the sequence number extension.
std::shared_ptr<factory> twccReceiverFactory();
// Adds the transport-wide sequence number to sent packets (when negotiated).
std::shared_ptr<factory> twccHeaderExtensionFactory();

inline constexpr const char* playoutDelayURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// Adds the playout delay the receiver is to keep (bounds in milliseconds, kept in
// 10 ms units, at most 40,950) to sent video packets, when negotiated.
std::shared_ptr<factory> playoutDelayFactory(std::chrono::milliseconds min, std::chrono::milliseconds max);

// Statistics of one connection's streams.
struct streamStats {
  uint32_t ssrc = 0;
  std::string mimeType;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t nacks = 0;   // sent (inbound) or received (outbound)
  uint64_t plis = 0;
  uint64_t firs = 0;
  int64_t packetsLost = 0;  // inbound: from our sequence accounting; outbound: from the peer's reports
  double fractionLost = 0;
  double jitterSeconds = 0;
  double roundTripTimeSeconds = 0;  // outbound, from the peer's reports
  timePoint lastPacket{};
};
class statsGetter {
 public:
  virtual ~statsGetter() = default;
  virtual std::vector<streamStats> inbound() const = 0;
  virtual std::vector<streamStats> outbound() const = 0;
};
// The factory hands each new connection's getter to onNew (connection id, getter).
std::shared_ptr<factory> statsFactory(std::function<void(const std::string&, std::shared_ptr<statsGetter>)> onNew);

}  // namespace tarno::rtc::interceptor
