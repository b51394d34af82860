#pragma once
// Send-side Google Congestion Control over transport-wide feedback: a delay-based
// controller (packet groups, trendline filter, adaptive over-use threshold, AIMD
// rate control) and a loss-based controller; the target is the lower of the two,
// kept between the configured minimum and maximum. Sans-IO: callers pass the time.

#include <deque>
#include <functional>
#include <optional>

#include "rtc/cc/twcc.h"

namespace tarno::rtc::cc {

struct gccConfig {
  int initialBitrate = 2'000'000;
  int minBitrate = 250'000;
  int maxBitrate = 12'000'000;
};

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

 private:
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
};

}  // namespace tarno::rtc::cc
