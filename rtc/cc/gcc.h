#pragma once
// Send-side Google Congestion Control over transport-wide feedback: a delay-based
// controller (packet groups, trendline filter, adaptive over-use threshold, AIMD
// rate control) and a loss-based controller; the target is the lower of the two,
// kept between the configured minimum and maximum. Sans-IO: callers pass the time.

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "rtc/cc/twcc.h"

namespace tarno::rtc::cc {

struct gccConfig {
  int initialBitrate = 2'000'000;
  int minBitrate = 250'000;
  int maxBitrate = 12'000'000;
  // No probing once the target reaches this (0: maxBitrate): what the sender could
  // never use is not worth finding out.
  int probeMaxBitrate = 0;
};

// Probing. A sender that is application limited only ever shows the path what it
// sends, and the delay-based increase is held to a multiple of that, so an estimate
// that fell low (and the encoder rate that follows it) could never climb back. Now
// and then, while the sender leaves the estimate unused, a short cluster is sent at
// twice the estimate, made up with padding, and the rate the receiver saw it arrive
// at becomes the estimate when it is higher.
inline constexpr auto probeDuration = std::chrono::milliseconds(50);
// The first padding of a cluster covers this much time at the probe rate, so that
// the rate measured from the first packet on is the probe's own.
inline constexpr auto probeLead = std::chrono::milliseconds(15);
inline constexpr auto probeInterval = std::chrono::seconds(5);
// After a probe that got through at close to its rate, the next one (from the new
// estimate up) follows sooner.
inline constexpr auto probeFollowUpInterval = std::chrono::seconds(1);
inline constexpr double probeScale = 2.0;
inline constexpr double probeSuccessRatio = 0.7;
// The sender is application limited while it sends less than this share of the target.
inline constexpr double probeAppLimitedRatio = 0.9;
inline constexpr int probeMinPackets = 5;
// A cluster whose feedback is not complete by then is judged on what arrived.
inline constexpr auto probeResultWait = std::chrono::milliseconds(1000);
// For this long after a probe was judged, a back-off starts from its rate when that is
// above the acknowledged rate.
inline constexpr auto probeMemory = std::chrono::milliseconds(1000);

enum class usage { normal, overusing, underusing };

struct gccStats {
  int targetBitrate = 0;
  int delayBasedBitrate = 0;
  int lossBasedBitrate = 0;
  int ackedBitrate = 0;
  double lossRatio = 0;
  double trend = 0;
  double threshold = 0;
  usage state = usage::normal;
  uint64_t probes = 0;       // clusters started
  int lastProbeBitrate = 0;  // the rate the last judged cluster arrived at (0: none)
};

class trendlineEstimator {
 public:
  // One packet group's deltas (ms) at its arrival time (ms); returns the detector state.
  usage update(double sendDeltaMS, double arrivalDeltaMS, double arrivalMS);
  double trend() const { return trend_; }
  double threshold() const { return threshold_; }

 private:
  void adaptThreshold(double modifiedTrend, double nowMS);
  static constexpr size_t window = 20;
  static constexpr double smoothing = 0.9;
  static constexpr double gain = 4.0;
  std::deque<std::pair<double, double>> points_;
  double accumulated_ = 0, smoothed_ = 0;
  std::optional<double> firstArrival_;
  double trend_ = 0, prevTrend_ = 0;
  double threshold_ = 12.5;
  std::optional<double> lastThresholdUpdate_;
  double overuseTime_ = -1;
  int overuseCount_ = 0;
  size_t deltas_ = 0;
  usage state_ = usage::normal;
};

class gccEstimator {
 public:
  explicit gccEstimator(gccConfig cfg = {});
  void onPacketSent(uint16_t transportSeq, timePoint at, size_t size);
  // Feeds one feedback packet received at `now`. Returns true when the target changed.
  bool onFeedback(const rtcp::transportLayerCC& fb, timePoint now);
  int targetBitrate() const { return target_; }
  gccStats stats() const;

  // Bytes of padding to send now so that what leaves during a probe cluster keeps up
  // with the cluster's rate; 0 while no probe runs. Asked where padding may go (after
  // the last packet of a video frame); starts a cluster when one is due. Padding
  // sent for it is reported through onPacketSent like any packet.
  size_t paddingDue(timePoint now);

 private:
  struct probeCluster {
    int id = 0;
    int bitrate = 0;
    timePoint start{};
    std::optional<timePoint> endAt;  // the last padding of the cluster leaves at this time
    size_t bytes = 0;
    int packets = 0;
  };
  // What feedback has told of one cluster.
  struct probeFeedback {
    int bitrate = 0;
    int packets = 0;  // sent
    timePoint endedAt{};
    int received = 0;
    size_t bytes = 0;
    timePoint firstSend{}, lastSend{};
    size_t bytesAtFirstSend = 0;
    int64_t firstArrivalUS = 0, lastArrivalUS = 0;
    size_t bytesAtFirstArrival = 0;
  };
  bool probeAllowed(timePoint now) const;
  void finishProbe();
  void updateProbes(const std::vector<packetResult>& results, timePoint now);
  void applyProbe(const probeFeedback& p, timePoint now);

  void updateDelayBased(const std::vector<packetResult>& results, timePoint now);
  void updateLossBased(const std::vector<packetResult>& results, timePoint now);
  void updateAcked(const std::vector<packetResult>& results);
  bool belongsToBurst(const packetResult& r) const;

  gccConfig cfg_;
  sendHistory history_;
  trendlineEstimator trendline_;
  // Current packet group.
  struct group {
    timePoint firstSend{}, lastSend{};
    int64_t firstArrivalUS = 0, lastArrivalUS = 0;
    bool valid = false;
  };
  group cur_, prev_;
  double delayRate_, lossRate_;
  int target_;
  usage lastUsage_ = usage::normal;
  std::optional<timePoint> lastIncrease_, lastDecrease_, lastLossUpdate_;
  std::optional<int64_t> firstArrivalUS_;
  // Acknowledged throughput over a sliding window of arrivals.
  std::deque<std::pair<int64_t, size_t>> acked_;
  double ackedRate_ = 0;
  double lossRatio_ = 0;
  // Loss accounting accumulated between loss-based updates.
  size_t lostSinceUpdate_ = 0, countSinceUpdate_ = 0;
  // What was handed to the transport over the last second (send time, bytes).
  std::deque<std::pair<timePoint, size_t>> sent_;
  size_t sentBytes_ = 0;
  std::optional<timePoint> firstSent_;
  std::optional<probeCluster> probe_;
  std::map<int, probeFeedback> probeResults_;
  int nextProbeID_ = 0;
  uint64_t probes_ = 0;
  std::optional<timePoint> lastProbeAt_;
  bool lastProbeGotThrough_ = false;
  int lastProbeBitrate_ = 0;
  std::optional<timePoint> lastProbeJudgedAt_;
};

}  // namespace tarno::rtc::cc
