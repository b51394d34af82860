#include "rtc/cc/gcc.h"

#include <algorithm>
#include <cmath>

namespace tarno::rtc::cc {

namespace {
constexpr auto groupSpan = std::chrono::milliseconds(5);
constexpr int64_t burstDeltaUS = 5'000, maxBurstUS = 100'000;
constexpr int64_t ackedWindowUS = 500'000;
constexpr double decreaseFactor = 0.85;
constexpr double increasePerSecond = 0.08;
constexpr auto lossUpdateInterval = std::chrono::milliseconds(300);
constexpr double lowLoss = 0.02, highLoss = 0.10;
constexpr double thresholdUp = 0.0087, thresholdDown = 0.039;

double ms(clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

usage trendlineEstimator::update(double sendDeltaMS, double arrivalDeltaMS, double arrivalMS) {
  double delta = arrivalDeltaMS - sendDeltaMS;
  deltas_++;
  accumulated_ += delta;
  smoothed_ = smoothing * smoothed_ + (1 - smoothing) * accumulated_;
  if (!firstArrival_) firstArrival_ = arrivalMS;
  points_.emplace_back(arrivalMS - *firstArrival_, smoothed_);
  if (points_.size() > window) points_.pop_front();
  if (points_.size() == window) {
    double sx = 0, sy = 0;
    for (auto& p : points_) {
      sx += p.first;
      sy += p.second;
    }
    double mx = sx / window, my = sy / window;
    double num = 0, den = 0;
    for (auto& p : points_) {
      num += (p.first - mx) * (p.second - my);
      den += (p.first - mx) * (p.first - mx);
    }
    if (den != 0) trend_ = num / den;
  }
  double modified = static_cast<double>(std::min<size_t>(deltas_, 60)) * trend_ * gain;
  if (modified > threshold_) {
    if (overuseTime_ < 0) overuseTime_ = sendDeltaMS / 2;
    else overuseTime_ += sendDeltaMS;
    overuseCount_++;
    if (overuseTime_ > 10 && overuseCount_ > 1 && trend_ >= prevTrend_) {
      overuseTime_ = 0;
      overuseCount_ = 0;
      state_ = usage::overusing;
    }
  } else if (modified < -threshold_) {
    overuseTime_ = -1;
    overuseCount_ = 0;
    state_ = usage::underusing;
  } else {
    overuseTime_ = -1;
    overuseCount_ = 0;
    state_ = usage::normal;
  }
  prevTrend_ = trend_;
  adaptThreshold(modified, arrivalMS);
  return state_;
}

void trendlineEstimator::adaptThreshold(double modified, double nowMS) {
  if (!lastThresholdUpdate_) lastThresholdUpdate_ = nowMS;
  double absTrend = std::fabs(modified);
  if (absTrend > threshold_ + 15) {  // a spike: do not let it drag the threshold
    lastThresholdUpdate_ = nowMS;
    return;
  }
  double k = absTrend < threshold_ ? thresholdDown : thresholdUp;
  double dt = std::min(nowMS - *lastThresholdUpdate_, 100.0);
  threshold_ += k * (absTrend - threshold_) * dt;
  threshold_ = std::clamp(threshold_, 6.0, 600.0);
  lastThresholdUpdate_ = nowMS;
}

gccEstimator::gccEstimator(gccConfig cfg)
    : cfg_(cfg), delayRate_(cfg.initialBitrate), lossRate_(cfg.initialBitrate), target_(cfg.initialBitrate) {}

void gccEstimator::onPacketSent(uint16_t seq, timePoint at, size_t size) { history_.sent(seq, at, size); }

void gccEstimator::updateAcked(const std::vector<packetResult>& results) {
  for (auto& r : results) {
    if (!r.received) continue;
    acked_.emplace_back(r.arrivalUS, r.size);
  }
  if (acked_.empty()) return;
  std::sort(acked_.begin(), acked_.end());
  int64_t newest = acked_.back().first;
  while (!acked_.empty() && acked_.front().first < newest - ackedWindowUS) acked_.pop_front();
  size_t bytes = 0;
  for (auto& a : acked_) bytes += a.second;
  int64_t span = std::max<int64_t>(newest - acked_.front().first, 100'000);
  ackedRate_ = static_cast<double>(bytes) * 8e6 / static_cast<double>(span);
}

// A packet that reaches the receiver hard on the heels of the current group, sooner
// after it than it was sent, was held up together with that group (a burst that
// drained from some queue on the way, or a receiver that read late) and belongs
// to it: split apart, the hold-up would count as a delay increase followed by a
// decrease, and the increase alone can trip the over-use detector.
bool gccEstimator::belongsToBurst(const packetResult& r) const {
  int64_t arrivalDeltaUS = r.arrivalUS - cur_.lastArrivalUS;
  int64_t sendDeltaUS = std::chrono::duration_cast<std::chrono::microseconds>(r.sendTime - cur_.lastSend).count();
  if (sendDeltaUS == 0) return true;
  return arrivalDeltaUS - sendDeltaUS < 0 && arrivalDeltaUS <= burstDeltaUS && r.arrivalUS - cur_.firstArrivalUS < maxBurstUS;
}

void gccEstimator::updateDelayBased(const std::vector<packetResult>& results, timePoint now) {
  usage u = lastUsage_;
  for (auto& r : results) {
    if (!r.received) continue;
    if (!cur_.valid) {
      cur_ = {r.sendTime, r.sendTime, r.arrivalUS, r.arrivalUS, true};
      continue;
    }
    if (r.sendTime < cur_.firstSend) continue;  // reordered into an older group
    if (r.sendTime - cur_.firstSend <= groupSpan || belongsToBurst(r)) {
      cur_.lastSend = std::max(cur_.lastSend, r.sendTime);
      cur_.lastArrivalUS = std::max(cur_.lastArrivalUS, r.arrivalUS);
      continue;
    }
    // The current group is complete.
    if (prev_.valid) {
      double sendDelta = ms(cur_.lastSend - prev_.lastSend);
      double arrivalDelta = static_cast<double>(cur_.lastArrivalUS - prev_.lastArrivalUS) / 1000.0;
      if (!firstArrivalUS_) firstArrivalUS_ = cur_.lastArrivalUS;
      u = trendline_.update(sendDelta, arrivalDelta, static_cast<double>(cur_.lastArrivalUS - *firstArrivalUS_) / 1000.0);
    }
    prev_ = cur_;
    cur_ = {r.sendTime, r.sendTime, r.arrivalUS, r.arrivalUS, true};
  }
  lastUsage_ = u;

  // AIMD.
  double acked = ackedRate_;
  if (u == usage::overusing) {
    // Back off once per round trip at most (approximated as 200 ms).
    if (!lastDecrease_ || now - *lastDecrease_ > std::chrono::milliseconds(200)) {
      double next = acked > 0 ? decreaseFactor * acked : delayRate_ * decreaseFactor;
      if (next < delayRate_) delayRate_ = next;
      lastDecrease_ = now;
    }
    lastIncrease_ = now;
  } else if (u == usage::normal) {
    if (lastIncrease_) {
      double dt = std::min(std::chrono::duration<double>(now - *lastIncrease_).count(), 1.0);
      double next = delayRate_ * std::pow(1 + increasePerSecond, dt);
      next = std::max(next, delayRate_ + 1000 * dt);
      // Never run far ahead of what the path has shown it carries.
      if (acked > 0) next = std::min(next, 1.5 * acked + 10'000);
      if (next > delayRate_) delayRate_ = next;
    }
    lastIncrease_ = now;
  } else {
    lastIncrease_ = now;  // hold
  }
  delayRate_ = std::clamp(delayRate_, double(cfg_.minBitrate), double(cfg_.maxBitrate));
}

void gccEstimator::updateLossBased(const std::vector<packetResult>& results, timePoint now) {
  for (auto& r : results) {
    countSinceUpdate_++;
    if (!r.received) lostSinceUpdate_++;
  }
  if (lastLossUpdate_ && now - *lastLossUpdate_ < lossUpdateInterval) return;
  if (countSinceUpdate_ < 20 && lastLossUpdate_) return;
  double dt = lastLossUpdate_ ? std::chrono::duration<double>(now - *lastLossUpdate_).count() : 0;
  lastLossUpdate_ = now;
  lossRatio_ = countSinceUpdate_ ? double(lostSinceUpdate_) / double(countSinceUpdate_) : 0;
  countSinceUpdate_ = lostSinceUpdate_ = 0;
  if (lossRatio_ > highLoss) {
    lossRate_ = std::min(lossRate_, double(target_)) * (1 - 0.5 * lossRatio_);
  } else if (lossRatio_ < lowLoss) {
    lossRate_ = lossRate_ * std::pow(1.08, std::min(dt, 1.0)) + 1000;
  }
  lossRate_ = std::clamp(lossRate_, double(cfg_.minBitrate), double(cfg_.maxBitrate));
}

bool gccEstimator::onFeedback(const rtcp::transportLayerCC& fb, timePoint now) {
  auto results = history_.onFeedback(fb);
  if (results.empty()) return false;
  updateAcked(results);
  updateDelayBased(results, now);
  updateLossBased(results, now);
  // The loss-based bound never sits far above the delay-based rate, so that it does
  // not mask a later drop.
  lossRate_ = std::min(lossRate_, std::max(delayRate_ * 1.5, double(cfg_.minBitrate)));
  int next = static_cast<int>(std::clamp(std::min(delayRate_, lossRate_), double(cfg_.minBitrate), double(cfg_.maxBitrate)));
  bool changed = next != target_;
  target_ = next;
  return changed;
}

gccStats gccEstimator::stats() const {
  gccStats s;
  s.targetBitrate = target_;
  s.delayBasedBitrate = static_cast<int>(delayRate_);
  s.lossBasedBitrate = static_cast<int>(lossRate_);
  s.ackedBitrate = static_cast<int>(ackedRate_);
  s.lossRatio = lossRatio_;
  s.trend = trendline_.trend();
  s.threshold = trendline_.threshold();
  s.state = lastUsage_;
  return s;
}

}  // namespace tarno::rtc::cc
