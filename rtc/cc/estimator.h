#pragma once
// The send-side bandwidth estimator as the congestion-control interceptor uses it,
// the pacer it sends through, and the interceptor factory that creates one
// estimator per peer connection.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/cc/gcc.h"
#include "rtc/interceptor/interceptor.h"

namespace tarno::rtc::cc {

using interceptor::outgoingPacket;
using interceptor::rtpWriter;

// Decides when sent packets leave. Streams are added with the writer their packets
// finally go to; Write hands one packet over.
class pacer {
 public:
  virtual ~pacer() = default;
  virtual void AddStream(uint32_t ssrc, std::shared_ptr<rtpWriter> writer) = 0;
  virtual void SetTargetBitrate(int bitsPerSecond) = 0;
  // Returns the bytes written (0 with no error: accepted but not written).
  virtual result<size_t> Write(outgoingPacket& p, interceptor::timePoint now) = 0;
  virtual void Close() = 0;
};

// A pacer that does not pace: every packet goes to its stream's writer at once.
std::shared_ptr<pacer> newNoOpPacer();

// Padding for probes on a video stream's own SSRC (nothing else is negotiated for
// it). Padding can only go between frames (a gap inside a frame would break it
// apart at the receiver): after a packet with the marker bit, `due` says how many
// bytes to add, and padding-only packets with the frame's timestamp follow it. Every
// packet after them has its sequence number moved on by the padding sent so far,
// so the receiver sees one unbroken sequence.
std::shared_ptr<rtpWriter> newPaddingWriter(std::shared_ptr<rtpWriter> next,
                                            std::function<size_t(interceptor::timePoint)> due);
// Bytes of padding in one padding-only packet (the most its one-byte count can say).
inline constexpr size_t paddingPerPacket = 255;

class bandwidthEstimator {
 public:
  virtual ~bandwidthEstimator() = default;
  // Wraps a sent stream's writer: packets are recorded for feedback matching and
  // handed to the pacer.
  virtual std::shared_ptr<rtpWriter> addStream(const interceptor::streamInfo& info,
                                               std::shared_ptr<rtpWriter> next) = 0;
  virtual void writeRTCP(std::span<const rtcp::packet> pkts, interceptor::timePoint now) = 0;
  virtual int getTargetBitrate() const = 0;
  // fn runs (without locks held) whenever the target changes.
  virtual void onTargetBitrateChange(std::function<void(int)> fn) = 0;
  virtual gccStats getStats() const = 0;
  virtual result<> close() = 0;
};

// Send-side GCC over transport-wide feedback, sending through the given pacer
// (a no-op pacer when none is given).
class sendSideBWE final : public bandwidthEstimator {
 public:
  explicit sendSideBWE(gccConfig cfg, std::shared_ptr<pacer> p = nullptr);
  std::shared_ptr<rtpWriter> addStream(const interceptor::streamInfo& info, std::shared_ptr<rtpWriter> next) override;
  void writeRTCP(std::span<const rtcp::packet> pkts, interceptor::timePoint now) override;
  int getTargetBitrate() const override;
  void onTargetBitrateChange(std::function<void(int)> fn) override;
  gccStats getStats() const override;
  result<> close() override;

 private:
  mutable std::mutex mu_;
  gccEstimator gcc_;
  std::shared_ptr<pacer> pacer_;
  std::function<void(int)> onChange_;
  bool closed_ = false;
};

using estimatorFactory = std::function<result<std::shared_ptr<bandwidthEstimator>>()>;
// Called once per new connection with its id and its estimator.
using newEstimatorCallback = std::function<void(const std::string& connectionID, std::shared_ptr<bandwidthEstimator>)>;

// The congestion-control interceptor: one estimator per connection from `make`,
// reported through `onNew`; sent streams go through the estimator, transport-wide
// feedback and other RTCP are given to it.
std::shared_ptr<interceptor::factory> congestionControlFactory(estimatorFactory make, newEstimatorCallback onNew);

}  // namespace tarno::rtc::cc
