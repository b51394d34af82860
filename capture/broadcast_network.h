#pragma once
// Encoder rate control. One encoder feeds every viewer, so its bitrate has to suit
// the weakest path that is receiving right now: per connected peer a send-side GCC
// estimate and caps from its RTCP (REMB, receiver-report loss) and from local send
// pressure, plus the budgets viewers report over signaling, fold into one target.
// The target drops at once when a limit falls well below it and climbs in slow steps.
//
// captureRateState holds every decision and reads no clock and touches no peer
// connection: callers pass `now` and what they know of each peer, so its rules are
// tables on a fake clock. captureRateControl is the locked shell around it that the
// WebRTC stack, signaling and the broadcaster's tick talk to.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/cc/estimator.h"
#include "rtc/pc/api.h"
#include "rtc/rtcp/rtcp.h"

namespace tarno {

namespace rtc {
class peerConnection;
}

using captureClock = std::chrono::steady_clock;
using captureTime = captureClock::time_point;

// Bitrates in bits per second.
inline constexpr int captureInitialTarget = 2'000'000;
inline constexpr int captureInitialCeiling = 4'000'000;
// The floor every cap and target respects.
inline constexpr int captureMinBitrate = 250'000;
// What a broadcast settles at while nobody is connected (below the ceiling).
inline constexpr int captureIdleTarget = 2'000'000;
// The per-connection GCC estimator.
inline constexpr int captureGCCInitial = 2'000'000;
inline constexpr int captureGCCMin = 250'000;
inline constexpr int captureGCCMax = 12'000'000;
// A path's estimate is used with headroom: 85 % of it less 80 kbit/s (audio,
// RTCP and transport overhead ride beside the video).
inline constexpr int captureHeadroomPercent = 85;
inline constexpr int captureHeadroomBits = 80'000;
// REMB values outside [captureMinREMB, 2 × ceiling) are noise.
inline constexpr int captureMinREMB = 80'000;
inline constexpr auto captureREMBCapTime = std::chrono::seconds(3);
// Receiver-report loss in 256ths: above light, 80 % of the target; from heavy on, 60 %.
inline constexpr int captureLossLight = 12;
inline constexpr int captureLossHeavy = 38;
inline constexpr int captureLossLightPercent = 80;
inline constexpr int captureLossHeavyPercent = 60;
inline constexpr auto captureLossCapTime = std::chrono::seconds(6);
// Send pressure halves a peer's allowance for a while, at most once per gap.
inline constexpr auto capturePressureCapTime = std::chrono::seconds(3);
inline constexpr auto capturePressureGap = std::chrono::milliseconds(250);
// Viewer budgets: bounds, how long one counts, how many viewers are tracked.
inline constexpr int captureMinViewerBudget = 250'000;
inline constexpr int captureMaxViewerBudget = 12'000'000;
inline constexpr size_t captureMaxViewerID = 128;
inline constexpr size_t captureMaxViewerCaps = 20;
inline constexpr auto captureViewerBudgetTime = std::chrono::seconds(8);
// Changes within ±10 % are ignored; a rise is 10 % plus 50 kbit/s, at most every 2 s.
inline constexpr int captureDeadbandPercent = 10;
inline constexpr int captureRiseBits = 50'000;
inline constexpr auto captureRiseInterval = std::chrono::seconds(2);
// The estimate at which the headroom rule lets the target reach `ceiling`; estimators
// do not probe beyond it.
int captureProbeCeiling(int ceiling);
// Closed peers kept for diagnostics.
inline constexpr size_t captureRecentClosed = 2;

// A temporary cap; it counts only while `until` is after now.
struct captureLossCap {
  int bitrate = 0;
  captureTime until{};
  bool activeAt(captureTime now) const { return until > now; }
};

// Packets the transport accepted without writing, and the actions taken on them.
struct captureSendPressure {
  uint64_t zeroWrites = 0;
  uint64_t events = 0;
  captureTime lastZeroAt{};    // meaningful once zeroWrites > 0
  captureTime lastActionAt{};  // meaningful once events > 0
};

struct capturePeerRateSnapshot {
  int GCCBitrate = 0;  // the estimator's own target, before headroom
  int CapBitrate = 0;  // the unexpired loss cap, else 0
  int64_t CapRemainingMS = 0;
  uint64_t ZeroWrites = 0;
  uint64_t PressureEvents = 0;
  std::optional<int64_t> PressureAgeMS;  // since the last zero write, if any
  bool operator==(const capturePeerRateSnapshot&) const = default;
};

struct captureClosedPeerRateSnapshot : capturePeerRateSnapshot {
  int EncoderBitrate = 0;  // the target when the peer closed
  int64_t ClosedAgeMS = 0;
};

struct captureClosedRate {
  captureClosedPeerRateSnapshot snapshot;
  captureTime closedAt{};
};

struct captureRateSnapshot {
  int Target = 0;
  int Ceiling = 0;
  std::map<std::string, capturePeerRateSnapshot> Peers;  // one per live estimate
  int ViewerBudget = 0;  // the lowest unexpired viewer budget, 0 if none
  int LastViewerBudgetBitrate = 0;
  std::optional<int64_t> LastViewerBudgetAgeMS;  // absent if none was ever received
  uint64_t ViewerBudgetReceived = 0;
  std::vector<captureClosedPeerRateSnapshot> RecentClosed;  // oldest first
};

// One recorded peer connection as a target decision sees it.
struct captureRatePeer {
  std::string id;
  bool connected = false;
  std::optional<int> gccBitrate;  // set when the connection has an estimate
};

// The decisions, without locks, clock or connections.
class captureRateState {
 public:
  // A broadcast starts at `bitrate`: the ceiling is twice that, viewer budgets of an
  // earlier broadcast no longer count.
  void reset(int bitrate, captureTime now);

  // REMB and receiver-report loss of one connection become its loss cap.
  void feedback(const std::string& id, std::span<const rtc::rtcp::packet> pkts, captureTime now);
  // Returns whether the budget was accepted.
  bool viewerBudget(std::string_view viewer, int64_t bitrate, captureTime now);
  // A packet of connection id was accepted but not written.
  void applySendPressure(const std::string& id, captureSendPressure& pressure, captureTime now);
  // The lowest unexpired cap wins; a higher one replaces a lower one only once that expired.
  void setLossCap(const std::string& id, int bitrate, captureTime until, captureTime now);

  // The encoder target for the recorded peers at now.
  int target(std::span<const captureRatePeer> peers, captureTime now);

  capturePeerRateSnapshot peerSnapshot(const std::string& id, int gccBitrate, const captureSendPressure& pressure,
                                       captureTime now) const;
  // The connection closed; `last` is its final snapshot when it still had a live estimate.
  void closePeer(const std::string& id, const std::optional<capturePeerRateSnapshot>& last, captureTime now);
  // Everything but the live peers, which the caller adds.
  captureRateSnapshot snapshot(captureTime now) const;

  int current() const { return current_; }
  int ceiling() const { return ceiling_; }
  std::optional<captureLossCap> lossCap(const std::string& id) const;

 private:
  std::map<std::string, captureLossCap> lossCaps_;
  std::map<std::string, captureLossCap, std::less<>> viewerCaps_;
  int current_ = captureInitialTarget;
  int ceiling_ = captureInitialCeiling;
  captureTime lastRise_{};
  int lastViewerBudgetBitrate_ = 0;
  captureTime lastViewerBudgetAt_{};
  uint64_t viewerBudgetReceived_ = 0;
  std::deque<captureClosedRate> recentClosed_;
};

class captureRateControl;

// The pacer handed to each estimator. It does not pace (the capture paces video
// itself); it writes through at once and reports packets the transport could not
// take, which is the earliest sign that a viewer's path is full.
class capturePacer final : public rtc::cc::pacer {
 public:
  void AddStream(uint32_t ssrc, std::shared_ptr<rtc::interceptor::rtpWriter> writer) override;
  void SetTargetBitrate(int) override {}
  result<size_t> Write(rtc::interceptor::outgoingPacket& p, rtc::interceptor::timePoint now) override;
  void Close() override;
  void bind(std::weak_ptr<captureRateControl> control, std::string id);

 private:
  std::shared_mutex mu;
  std::map<uint32_t, std::shared_ptr<rtc::interceptor::rtpWriter>> writers;
  std::weak_ptr<captureRateControl> control;
  std::string id;
};

// The estimator of one peer connection: the stack's send-side GCC, whose closing
// also files the connection's last figures with the controller.
class captureEstimate final : public rtc::cc::bandwidthEstimator {
 public:
  captureEstimate(std::weak_ptr<captureRateControl> control, std::shared_ptr<capturePacer> pacer,
                  std::shared_ptr<rtc::cc::bandwidthEstimator> estimator);

  std::shared_ptr<rtc::interceptor::rtpWriter> addStream(const rtc::interceptor::streamInfo& info,
                                                         std::shared_ptr<rtc::interceptor::rtpWriter> next) override {
    return estimator_->addStream(info, std::move(next));
  }
  void writeRTCP(std::span<const rtc::rtcp::packet> pkts, rtc::interceptor::timePoint now) override {
    estimator_->writeRTCP(pkts, now);
  }
  int getTargetBitrate() const override { return estimator_->getTargetBitrate(); }
  void onTargetBitrateChange(std::function<void(int)> fn) override { estimator_->onTargetBitrateChange(std::move(fn)); }
  rtc::cc::gccStats getStats() const override { return estimator_->getStats(); }
  result<> close() override;

  const std::weak_ptr<captureRateControl> control;
  const std::shared_ptr<capturePacer> pacer;
  std::string id;                // set once when the stack binds the estimate; guarded by the controller's mu
  captureSendPressure pressure;  // guarded by the controller's mu

 private:
  std::shared_ptr<rtc::cc::bandwidthEstimator> estimator_;
};

class captureRateControl : public std::enable_shared_from_this<captureRateControl> {
 public:
  using nowFunction = std::function<captureTime()>;
  // `now` is read for RTCP batches and viewer budgets (the other calls take the time).
  static std::shared_ptr<captureRateControl> create(nowFunction now = captureClock::now);

  // Installs a congestion-control interceptor with one captureEstimate per connection
  // and the sender's transport-wide sequence numbers. Fits mediaConfigurator.
  result<> configure(rtc::mediaEngine& m, rtc::interceptor::registry& r);

  // A publishing connection (direct viewer or relay upstream).
  void addPeer(const std::shared_ptr<rtc::peerConnection>& pc);
  // A batch of RTCP read from one of pc's senders.
  void feedback(const rtc::peerConnection& pc, std::span<const rtc::rtcp::packet> pkts);
  void viewerBudget(std::string_view viewer, int64_t bitrate);
  void observeSendPressure(const std::string& id, captureTime now);
  int target(captureTime now);
  captureRateSnapshot rateSnapshot(captureTime now);

  // Start of a broadcast at `bitrate`.
  void reset(int bitrate, captureTime now);
  int current() const;
  int ceiling() const;
  // The live estimate of a connection (none once it closed).
  std::shared_ptr<captureEstimate> estimate(const std::string& id) const;

  explicit captureRateControl(nowFunction now) : now_(std::move(now)) {}

 private:
  friend class captureEstimate;
  void bindEstimate(const std::string& id, const std::shared_ptr<captureEstimate>& e);
  void closeEstimate(const captureEstimate& e);
  // The connections are locked into `hold`, which the caller releases after mu: the
  // last reference to a connection closes it, and closing its estimate takes mu.
  std::vector<captureRatePeer> peersLocked(std::vector<std::shared_ptr<rtc::peerConnection>>& hold) const;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<captureEstimate>> estimates;
  // Weak: a connection is closed and released by its session; the rate control only
  // asks it for its state while it lives.
  std::map<std::string, std::weak_ptr<rtc::peerConnection>> peers;
  captureRateState state;
  nowFunction now_;
};

}  // namespace tarno
