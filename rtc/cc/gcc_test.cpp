#include "rtc/cc/gcc.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

namespace tarno::rtc::cc {
namespace {

using namespace std::chrono_literals;

// A drop-tail bottleneck holding 300 ms of its capacity, with a propagation delay
// each way; the receiver sends transport-wide feedback every 100 ms.
struct bottleneck {
  double capacityBps;
  recorder rec{1};
  std::deque<std::pair<uint16_t, size_t>> queue;
  size_t queuedBytes = 0;
  double drainCredit = 0;
  std::deque<std::pair<timePoint, uint16_t>> inFlight;  // after the bottleneck
  std::deque<std::pair<timePoint, rtcp::transportLayerCC>> feedback;
  timePoint nextFeedback{};
  static constexpr auto oneWay = 20ms;

  explicit bottleneck(double bps) : capacityBps(bps) {}
  bool fits(size_t n) const { return queuedBytes + n <= capacityBps / 8 * 0.3; }
  void enqueue(uint16_t seq, size_t n) {
    queue.emplace_back(seq, n);
    queuedBytes += n;
  }
  // One millisecond of the path, ending at `now`: drain, deliver, feed back.
  void advance(timePoint now, gccEstimator& gcc) {
    drainCredit += capacityBps / 8.0 / 1000.0;
    while (!queue.empty() && drainCredit >= queue.front().second) {
      drainCredit -= queue.front().second;
      queuedBytes -= queue.front().second;
      inFlight.emplace_back(now + oneWay, queue.front().first);
      queue.pop_front();
    }
    if (queue.empty()) drainCredit = std::min(drainCredit, 1200.0);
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
};

// A sender pacing at the estimator's target into the bottleneck. Time is simulated
// in 1 ms steps.
struct pathSim : bottleneck {
  timePoint now{};
  gccEstimator gcc;
  double randomLoss = 0;
  std::mt19937 rng{7};
  double sendCredit = 0;
  uint16_t seq = 0;
  static constexpr size_t packetSize = 1200;

  pathSim() : bottleneck(4e6) {}

  void step() {
    now += 1ms;
    sendCredit += gcc.targetBitrate() / 8.0 / 1000.0;
    while (sendCredit >= packetSize) {
      sendCredit -= packetSize;
      gcc.onPacketSent(seq, now, packetSize);
      std::uniform_real_distribution<double> u(0, 1);
      if (fits(packetSize) && u(rng) >= randomLoss) enqueue(seq, packetSize);
      seq++;
    }
    advance(now, gcc);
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

// An app-limited 60 fps video source (small delta frames, a key frame of 40 packets
// written at once every 2 s) over a path much faster than the source that hands
// packets over at `drainBps`, to a receiver that only gets to read now and then (a
// loaded machine, or a stream transport handing over what piled up): every packet
// waiting is stamped with the read time.
struct batchedReaderSim {
  timePoint now{};
  gccEstimator gcc;
  recorder rec{1};
  std::mt19937 rng{11};
  std::deque<uint16_t> waiting;    // sent, still on the path
  std::deque<uint16_t> delivered;  // through the path, not yet read by the receiver
  double drainBps = 1e9, drainCredit = 0;
  std::deque<std::pair<timePoint, rtcp::transportLayerCC>> feedback;
  uint16_t seq = 0;
  timePoint nextFrame{}, nextRead{}, nextFeedback{};
  int frame = 0;
  int maxReadGapMS = 40;
  size_t deltaFrameBytes = 900;

  void sendFrame() {
    size_t bytes = frame % 120 == 0 ? 40 * 1200 : deltaFrameBytes;
    frame++;
    while (bytes > 0) {
      size_t n = std::min<size_t>(bytes, 1200);
      bytes -= n;
      gcc.onPacketSent(seq, now, n);
      waiting.push_back(seq++);
    }
  }
  void step() {
    now += 1ms;
    if (now >= nextFrame) {
      sendFrame();
      nextFrame += std::chrono::microseconds(16'667);
    }
    // The path hands over `drainBps` worth of packets each millisecond.
    drainCredit += drainBps / 8.0 / 1000.0;
    while (!waiting.empty() && drainCredit >= 1200) {
      drainCredit -= 1200;
      delivered.push_back(waiting.front());
      waiting.pop_front();
    }
    if (waiting.empty()) drainCredit = std::min(drainCredit, 1200.0);
    if (now >= nextRead) {
      for (auto s : delivered) rec.record(2, s, now);
      delivered.clear();
      nextRead = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(1, maxReadGapMS)(rng));
    }
    if (now >= nextFeedback) {
      nextFeedback = now + 100ms;
      for (auto& p : rec.buildFeedback()) feedback.emplace_back(now + 1ms, std::get<rtcp::transportLayerCC>(p));
    }
    while (!feedback.empty() && feedback.front().first <= now) {
      gcc.onFeedback(feedback.front().second, now);
      feedback.pop_front();
    }
  }
  int lowestTarget = 1 << 30;
  void run(std::chrono::milliseconds d) {
    for (auto end = now + d; now < end;) {
      step();
      lowestTarget = std::min(lowestTarget, gcc.targetBitrate());
    }
  }
};

TEST(GCC, KeyFrameBurstsAndLateReadsOnAFastPathAreNotOveruse) {
  // A burst that drains within a few tens of milliseconds, and the frames held up
  // behind it arriving back to back, are not a queue growing with the rate: the
  // estimate must not back off (each back-off lands at 0.85 of what an app-limited
  // source happens to send).
  struct pathCase {
    int maxReadGapMS;
    double drainBps;
  };
  for (auto c : std::vector<pathCase>{{10, 1e9}, {40, 1e9}, {1, 10e6}, {20, 10e6}, {20, 5e6}, {40, 5e6}}) {
    batchedReaderSim sim;
    sim.maxReadGapMS = c.maxReadGapMS;
    sim.drainBps = c.drainBps;
    sim.run(20s);
    EXPECT_GT(sim.lowestTarget, 1'900'000) << "read gaps up to " << c.maxReadGapMS << " ms, path " << c.drainBps;
  }
}

// A screen encoder that follows the estimate (85 % of it less 80 kbit/s) but has
// little to say (`contentBps`, a quiet desktop), 50 audio packets a second, and
// the padding the estimator asks for after each video frame, over the
// bottleneck above.
struct appLimitedSim : bottleneck {
  timePoint now{};
  gccEstimator gcc;
  double contentBps = 200e3;
  bool pad = true;
  bool fillsTarget = false;  // an encoder with plenty to say, sending its whole target
  uint16_t seq = 0;
  timePoint nextFrame{}, nextAudio{};
  size_t paddingBytes = 0;
  size_t firstPadding = 0;
  static constexpr size_t paddingPacket = 275;  // 255 bytes of padding, header and extension

  explicit appLimitedSim(gccConfig cfg) : bottleneck(5e6), gcc(cfg) {}

  void send(size_t n) {
    gcc.onPacketSent(seq, now, n);
    if (fits(n)) enqueue(seq, n);
    seq++;
  }
  void step() {
    now += 1ms;
    if (now >= nextFrame) {
      nextFrame += std::chrono::microseconds(16'667);
      double rate = fillsTarget ? gcc.targetBitrate() : std::min(contentBps, std::max(250e3, gcc.targetBitrate() * 0.85 - 80e3));
      for (auto bytes = static_cast<size_t>(rate / 8 / 60); bytes > 0;) {
        size_t n = std::min<size_t>(bytes, 1200);
        bytes -= n;
        send(n);
      }
      if (size_t due = gcc.paddingDue(now); due > 0 && pad) {
        if (!firstPadding) firstPadding = due;
        for (size_t sent = 0; sent < due; sent += paddingPacket) send(paddingPacket);
        paddingBytes += due;
      }
    }
    if (now >= nextAudio) {
      nextAudio += 20ms;
      send(120);
    }
    advance(now, gcc);
  }
  void run(std::chrono::milliseconds d) {
    for (auto end = now + d; now < end;) step();
  }
};

TEST(GCC, AnAppLimitedEstimateThatFellLowClimbsBackByProbing) {
  // Without padding the estimate cannot run more than half again ahead of what a
  // quiet desktop sends: it is stuck, and so is the encoder rate that follows it.
  appLimitedSim stuck({300'000, 250'000, 12'000'000});
  stuck.pad = false;
  stuck.run(20s);
  EXPECT_LT(stuck.gcc.targetBitrate(), 500'000);

  appLimitedSim sim({300'000, 250'000, 12'000'000});
  sim.run(20s);
  EXPECT_GT(sim.gcc.targetBitrate(), 3'000'000) << "probes find the 5 Mbit/s path";
  EXPECT_LE(sim.gcc.targetBitrate(), 6'000'000);
  auto st = sim.gcc.stats();
  EXPECT_GE(st.probes, 3u);
  EXPECT_LE(st.probes, 21u) << "at most one probe a second";
  // The first cluster opens with 15 ms at twice the estimate; all the padding over
  // the run is a small part of the path.
  EXPECT_NEAR(double(sim.firstPadding), 600'000 / 8.0 * 0.015, 100);
  EXPECT_LT(sim.paddingBytes * 8.0 / 20.0, 0.1 * sim.capacityBps);
}

TEST(GCC, ProbesMeasureANarrowPathAndStopAtTheirCeiling) {
  struct probeCase {
    double capacityBps, contentBps;
    bool fillsTarget;
    int probeMax;
    int lowest, highest;  // where the target ends up
    bool probesAtTheEnd;
  };
  for (auto c : std::vector<probeCase>{
           // The probe arrives at the bottleneck's rate, not at the rate it was sent.
           {1.2e6, 200e3, false, 0, 900'000, 1'500'000, true},
           // Up to the ceiling the sender can use, then no more probes.
           {50e6, 200e3, false, 3'000'000, 3'000'000, 6'000'000, false},
           // A sender that fills its estimate needs no probes.
           {3e6, 0, true, 0, 1'500'000, 4'000'000, false},
       }) {
    appLimitedSim sim({300'000, 250'000, 12'000'000, c.probeMax});
    sim.capacityBps = c.capacityBps;
    sim.contentBps = c.contentBps;
    sim.fillsTarget = c.fillsTarget;
    sim.run(30s);
    auto probes = sim.gcc.stats().probes;
    sim.run(10s);
    int t = sim.gcc.targetBitrate();
    EXPECT_GE(t, c.lowest) << c.capacityBps << " / " << c.contentBps;
    EXPECT_LE(t, c.highest) << c.capacityBps << " / " << c.contentBps;
    EXPECT_EQ(sim.gcc.stats().probes > probes, c.probesAtTheEnd) << c.capacityBps << " / " << c.contentBps;
  }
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
