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

void gccEstimator::onPacketSent(uint16_t seq, timePoint at, size_t size) {
  if (!firstSent_) firstSent_ = at;
  sent_.emplace_back(at, size);
  sentBytes_ += size;
  while (!sent_.empty() && at - sent_.front().first > std::chrono::seconds(1)) {
    sentBytes_ -= sent_.front().second;
    sent_.pop_front();
  }
  // A cluster takes every packet from its start to its last padding, media included.
  if (probe_ && probe_->endAt && at > *probe_->endAt) finishProbe();
  int cluster = -1;
  if (probe_) {
    cluster = probe_->id;
    probe_->bytes += size;
    probe_->packets++;
  }
  history_.sent(seq, at, size, cluster);
}

bool gccEstimator::probeAllowed(timePoint now) const {
  int cap = cfg_.probeMaxBitrate > 0 ? cfg_.probeMaxBitrate : cfg_.maxBitrate;
  if (target_ >= std::min(cap, cfg_.maxBitrate)) return false;
  // Only once the path has answered, and never into a queue that is building.
  if (ackedRate_ <= 0 || !firstSent_ || now - *firstSent_ < std::chrono::seconds(1)) return false;
  if (lastUsage_ == usage::overusing) return false;
  if (lastDecrease_ && now - *lastDecrease_ < std::chrono::seconds(1)) return false;
  if (lossRatio_ > lowLoss) return false;
  if (lastProbeAt_ && now - *lastProbeAt_ < (lastProbeGotThrough_ ? probeFollowUpInterval : probeInterval)) return false;
  // A sender that fills its estimate shows the path what it carries without help.
  double sentRate = static_cast<double>(sentBytes_) * 8.0;  // over the last second
  return sentRate < probeAppLimitedRatio * target_;
}

size_t gccEstimator::paddingDue(timePoint now) {
  if (probe_ && probe_->endAt) finishProbe();
  if (!probe_) {
    if (!probeAllowed(now)) return 0;
    // Never faster than the most the sender could use: a probe fills the path for a
    // moment, and on a loaded machine a burst too large is a delay of its own.
    int cap = std::min(cfg_.probeMaxBitrate > 0 ? cfg_.probeMaxBitrate : cfg_.maxBitrate, cfg_.maxBitrate);
    probe_ = probeCluster{nextProbeID_++, static_cast<int>(std::min(probeScale * target_, double(cap))), now};
    probes_++;
    lastProbeAt_ = now;
    lastProbeGotThrough_ = false;
  }
  auto elapsed = std::min<clock::duration>(now - probe_->start, probeDuration);
  double want = probe_->bitrate / 8.0 * std::chrono::duration<double>(elapsed + probeLead).count();
  if (now - probe_->start >= probeDuration) probe_->endAt = now;
  return want > double(probe_->bytes) ? static_cast<size_t>(want - double(probe_->bytes)) : 0;
}

void gccEstimator::finishProbe() {
  auto& f = probeResults_[probe_->id];
  f.bitrate = probe_->bitrate;
  f.packets = probe_->packets;
  f.endedAt = probe_->endAt.value_or(probe_->start);
  probe_.reset();
}

void gccEstimator::updateProbes(const std::vector<packetResult>& results, timePoint now) {
  for (auto& r : results) {
    if (!r.received || r.probeCluster < 0) continue;
    auto& f = probeResults_[r.probeCluster];
    if (f.received == 0 || r.sendTime < f.firstSend) {
      f.firstSend = r.sendTime;
      f.bytesAtFirstSend = 0;
    }
    if (r.sendTime == f.firstSend) f.bytesAtFirstSend += r.size;
    if (f.received == 0 || r.arrivalUS < f.firstArrivalUS) {
      f.firstArrivalUS = r.arrivalUS;
      f.bytesAtFirstArrival = 0;
    }
    if (r.arrivalUS == f.firstArrivalUS) f.bytesAtFirstArrival += r.size;
    f.lastSend = f.received == 0 ? r.sendTime : std::max(f.lastSend, r.sendTime);
    f.lastArrivalUS = f.received == 0 ? r.arrivalUS : std::max(f.lastArrivalUS, r.arrivalUS);
    f.received++;
    f.bytes += r.size;
  }
  for (auto it = probeResults_.begin(); it != probeResults_.end();) {
    auto& f = it->second;
    bool sending = probe_ && probe_->id == it->first;
    bool complete = !sending && f.packets > 0 && f.received >= f.packets;
    bool stale = !sending && f.packets > 0 && now - f.endedAt > probeResultWait;
    if (!complete && !stale) {
      ++it;
      continue;
    }
    applyProbe(f, now);
    it = probeResults_.erase(it);
  }
}

// The cluster's rate is the lower of the rate it left at and the rate it arrived at,
// each counted from its first packet (a burst at the start counts as one instant).
void gccEstimator::applyProbe(const probeFeedback& f, timePoint now) {
  if (f.received < probeMinPackets * 4 / 5) return;
  double sendSpan = std::chrono::duration<double>(f.lastSend - f.firstSend).count();
  if (sendSpan <= 0 || f.bytes <= f.bytesAtFirstSend) return;
  double sendRate = double(f.bytes - f.bytesAtFirstSend) * 8.0 / sendSpan;
  double rate = sendRate;
  double arrivalSpan = double(f.lastArrivalUS - f.firstArrivalUS) / 1e6;
  if (arrivalSpan > 0 && f.bytes > f.bytesAtFirstArrival)
    rate = std::min(rate, double(f.bytes - f.bytesAtFirstArrival) * 8.0 / arrivalSpan);
  lastProbeBitrate_ = static_cast<int>(rate);
  lastProbeJudgedAt_ = now;
  lastProbeGotThrough_ = rate >= probeSuccessRatio * f.bitrate;
  if (lastUsage_ == usage::overusing || rate <= delayRate_) return;
  delayRate_ = std::min(rate, double(cfg_.maxBitrate));
  // The path carried it without loss: the loss-based bound does not hold it back.
  if (lossRatio_ < lowLoss) lossRate_ = std::max(lossRate_, delayRate_);
}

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
      // What arrived lately is what the path carries; a probe judged just now saw more
      // of it than an application-limited sender shows.
      double carried = acked;
      if (lastProbeJudgedAt_ && now - *lastProbeJudgedAt_ < probeMemory) carried = std::max(carried, double(lastProbeBitrate_));
      double next = carried > 0 ? decreaseFactor * carried : delayRate_ * decreaseFactor;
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
  // Probes are judged first: a probe that filled a narrow path is also what the
  // delay-based controller may find over-use in, and the probe knows that path's rate.
  updateProbes(results, now);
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
  s.probes = probes_;
  s.lastProbeBitrate = lastProbeBitrate_;
  return s;
}

}  // namespace tarno::rtc::cc
