#include "rtc/cc/gcc.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace tarno::rtc::cc {
namespace {

using namespace std::chrono_literals;

// A sender pacing at the estimator's target into a drop-tail bottleneck with a
// propagation delay each way; the receiver sends transport-wide feedback every
// 100 ms. Time is simulated in 1 ms steps.
struct pathSim {
  timePoint now{};
  gccEstimator gcc;
  recorder rec{1};
  double capacityBps = 4e6;
  double randomLoss = 0;
  std::mt19937 rng{7};
  std::deque<std::pair<uint16_t, size_t>> queue;  // bottleneck queue
  size_t queuedBytes = 0;
  double drainCredit = 0, sendCredit = 0;
  std::deque<std::pair<timePoint, uint16_t>> inFlight;  // after the bottleneck
  std::deque<std::pair<timePoint, rtcp::transportLayerCC>> feedback;
  uint16_t seq = 0;
  timePoint nextFeedback{};
  static constexpr size_t packetSize = 1200;
  static constexpr auto oneWay = 20ms;

  void step() {
    now += 1ms;
    sendCredit += gcc.targetBitrate() / 8.0 / 1000.0;
    while (sendCredit >= packetSize) {
      sendCredit -= packetSize;
      gcc.onPacketSent(seq, now, packetSize);
      std::uniform_real_distribution<double> u(0, 1);
      // Drop-tail at 300 ms worth of queue.
      if (queuedBytes + packetSize <= capacityBps / 8 * 0.3 && u(rng) >= randomLoss) {
        queue.emplace_back(seq, packetSize);
        queuedBytes += packetSize;
      }
      seq++;
    }
    drainCredit += capacityBps / 8.0 / 1000.0;
    while (!queue.empty() && drainCredit >= queue.front().second) {
      drainCredit -= queue.front().second;
      queuedBytes -= queue.front().second;
      inFlight.emplace_back(now + oneWay, queue.front().first);
      queue.pop_front();
    }
    if (queue.empty()) drainCredit = std::min(drainCredit, double(packetSize));
    while (!inFlight.empty() && inFlight.front().first <= now) {
      rec.record(2, inFlight.front().second, now);
      inFlight.pop_front();
    }
    if (now >= nextFeedback) {
      nextFeedback = now + 100ms;
      for (auto& p : rec.buildFeedback()) feedback.emplace_back(now + oneWay, std::get<rtcp::transportLayerCC>(p));
    }
    while (!feedback.empty() && feedback.front().first <= now) {
      gcc.onFeedback(feedback.front().second, now);
      feedback.pop_front();
    }
  }
  void run(std::chrono::milliseconds d) {
    for (auto end = now + d; now < end;) step();
  }
};

TEST(GCC, FollowsABandwidthDropDownAndClimbsBack) {
  pathSim sim;
  sim.run(30s);
  int before = sim.gcc.targetBitrate();
  EXPECT_GT(before, 2'500'000);
  EXPECT_LT(before, 5'000'000);

  sim.capacityBps = 1e6;
  sim.run(4s);
  int afterDrop = sim.gcc.targetBitrate();
  EXPECT_LT(afterDrop, 1'100'000) << "the target must follow the drop within a few seconds";
  EXPECT_GE(afterDrop, 250'000);
  sim.run(16s);
  EXPECT_LT(sim.gcc.targetBitrate(), 1'300'000);
  EXPECT_GT(sim.gcc.targetBitrate(), 500'000) << "and settle near the new capacity";

  sim.capacityBps = 4e6;
  sim.run(40s);
  EXPECT_GT(sim.gcc.targetBitrate(), 2'500'000) << "and climb back once the path recovers";
}

TEST(GCC, RandomLossAboveTenPercentLowersTheTarget) {
  pathSim sim;
  sim.capacityBps = 20e6;
  sim.run(10s);
  int clean = sim.gcc.targetBitrate();
  sim.randomLoss = 0.2;
  sim.run(5s);
  EXPECT_LT(sim.gcc.targetBitrate(), clean * 0.6);
  EXPECT_GT(sim.gcc.stats().lossRatio, 0.1);
}

TEST(GCC, StaysWithinConfiguredBounds) {
  pathSim sim;
  sim.gcc = gccEstimator({1'000'000, 400'000, 1'500'000});
  sim.capacityBps = 50e6;
  sim.run(20s);
  EXPECT_EQ(sim.gcc.targetBitrate(), 1'500'000);
  sim.capacityBps = 100e3;
  sim.run(20s);
  EXPECT_EQ(sim.gcc.targetBitrate(), 400'000);
}

TEST(TWCC, RecorderFeedbackMatchesSendHistory) {
  recorder rec(9);
  sendHistory hist;
  timePoint t0{};
  // Sequence numbers wrap; 65534 is lost.
  std::vector<uint16_t> seqs = {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2};
  for (size_t i = 0; i < seqs.size(); i++) hist.sent(seqs[i], t0 + std::chrono::milliseconds(i), 1000 + i);
  for (size_t i = 0; i < seqs.size(); i++)
    if (seqs[i] != 65534) rec.record(5, seqs[i], t0 + std::chrono::milliseconds(50 + 3 * i));
  auto fbs = rec.buildFeedback();
  ASSERT_EQ(fbs.size(), 1u);
  auto& fb = std::get<rtcp::transportLayerCC>(fbs[0]);
  EXPECT_EQ(fb.mediaSSRC, 5u);
  EXPECT_EQ(fb.baseSequenceNumber, 65530);
  // Through the wire and back.
  auto parsed = rtcp::unmarshal(rtcp::marshal(fbs[0]));
  ASSERT_TRUE(parsed);
  auto results = hist.onFeedback(std::get<rtcp::transportLayerCC>((*parsed)[0]));
  ASSERT_EQ(results.size(), seqs.size());
  for (size_t i = 0; i < results.size(); i++) {
    EXPECT_EQ(results[i].received, seqs[i] != 65534) << i;
    EXPECT_EQ(results[i].size, 1000 + i);
  }
  EXPECT_EQ(results[3].arrivalUS - results[0].arrivalUS, 9000);
  EXPECT_EQ(results[8].arrivalUS - results[5].arrivalUS, 9000);
  EXPECT_TRUE(rec.buildFeedback().empty());
}

}  // namespace
}  // namespace tarno::rtc::cc
