/*
 * Pins down the encoder rate rules with exact integers on a fake clock, then drives the locked
 * controller over real loopback connections. The table tests feed captureRateState peers, RTCP
 * packets or caps at offsets from one base time and compare the target or the stored cap. State
 * carries over from call to call within a test, because a target depends on the previous target
 * and on when it last rose, so the order and times of the calls are part of what is tested. The
 * controller tests set up peer connections and follow an estimate from binding through send
 * pressure and RTCP to closing.
 */
#include "capture/broadcast_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "rtc/pc/peer_connection.h"
#include "server/media_api.h"
#include "server/test_support.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
namespace rtcp = rtc::rtcp;

// One hour past the clock's epoch, so a default-constructed time such as an unset `until` or last
// rise lies well in the past. A state that was never reset can therefore rise without waiting.
const captureTime t0 = captureTime{} + 1h;

captureTime at(std::chrono::milliseconds ms) { return t0 + ms; }

// A nullopt estimate means a peer that is up but has no estimate yet, which is different from a
// low one: it leaves the limit at the ceiling.
captureRatePeer connected(std::string id, std::optional<int> gcc) { return {std::move(id), true, gcc}; }
captureRatePeer disconnected(std::string id, std::optional<int> gcc) { return {std::move(id), false, gcc}; }

// The fraction is in 256ths, as RTCP carries it: 40 is about 15.6 % loss, not 40 %.
rtcp::packet lossReport(uint8_t fractionLost) {
  rtcp::receiverReport rr;
  rr.reports.push_back({.ssrc = 1, .fractionLost = fractionLost});
  return rr;
}

// The bitrate is a float, which is why NaN and infinity can reach the rule and need cases below.
// The whole numbers used here are small enough for a float to hold exactly, so the edge cases test
// the edge itself.
rtcp::packet remb(float bps) {
  rtcp::receiverEstimatedMaximumBitrate r;
  r.bitrate = bps;
  return r;
}

// ---- target -----------------------------------------------------------------------------

struct tick {
  // Counted from t0, not from the previous tick.
  std::chrono::milliseconds at;
  // The complete peer list at that moment. A peer left out of a tick is gone for that decision.
  std::vector<captureRatePeer> peers;
  // Compared exactly, so it includes integer truncation: from 1,359,407 a rise adds 135,940 (not
  // 135,940.7) and 50,000, giving 1,545,347.
  int want;
};

struct targetCase {
  // Becomes the suffix of the generated test name, so it must be unique in its table and made of
  // letters, digits or underscores.
  const char* name;
  int start;  // the broadcast's start bitrate (ceiling twice that)
  // In time order; the ticks of one case share one state.
  std::vector<tick> ticks;
};

class TargetTable : public ::testing::TestWithParam<targetCase> {};

// Ticks are checked with EXPECT, so a run goes on after a mismatch. As each target builds on the
// one before, the first failing tick is the one to look at.
TEST_P(TargetTable, FollowsTheWeakestConnectedPath) {
  auto& c = GetParam();
  captureRateState s;
  // The reset also starts the 2 s wait for a rise. In CeilingBoundsAFastPath the limit is
  // 2,000,000 from the first tick, yet the target stays at 1,000,000 until 2000 ms and only then
  // becomes 1,150,000.
  s.reset(c.start, t0);
  for (size_t i = 0; i < c.ticks.size(); i++) {
    auto& k = c.ticks[i];
    // target() changes the state it reports on, so it must run exactly once per tick; a second
    // call would be a further decision.
    EXPECT_EQ(s.target(k.peers, at(k.at)), k.want) << "tick " << i << " at " << k.at.count() << " ms";
  }
}

// An estimate of 2,211,765 gives 1,880,000 at 85 %, less 80,000 is 1,800,000: exactly 90 % of
// 2,000,000, so the target holds. One bit per second less gives 1,799,999 and the target drops.
// The deadband is also why a climb may stop short: 1,915,765 stays put under a 2,000,000 ceiling
// because the gap is under 10 %.
INSTANTIATE_TEST_SUITE_P(
    RateControl, TargetTable,
    ::testing::Values(
        // 1,000,000 × 85 % − 80,000: dropped at once.
        targetCase{"OneViewerEstimate", 2'000'000, {{0ms, {connected("a", 1'000'000)}, 770'000}}},
        // The estimate recovers to 4,000,000 (limit 3,320,000): 10 % + 50 kbit/s per step,
        // one step per 2 s, never earlier.
        targetCase{"ClimbsInStepsEvery2s",
                   2'000'000,
                   {{0ms, {connected("a", 1'000'000)}, 770'000},
                    {500ms, {connected("a", 4'000'000)}, 770'000},
                    {1999ms, {connected("a", 4'000'000)}, 770'000},
                    {2000ms, {connected("a", 4'000'000)}, 897'000},
                    {3000ms, {connected("a", 4'000'000)}, 897'000},
                    {4000ms, {connected("a", 4'000'000)}, 1'036'700}}},
        // The climb stops at the limit, not one step past it.
        targetCase{"ClimbStopsAtTheLimit",
                   2'000'000,
                   {{0ms, {connected("a", 1'000'000)}, 770'000}, {2000ms, {connected("a", 1'100'000)}, 855'000}}},
        // Within ±10 % nothing moves, either way: 90 % and 110 % themselves included.
        targetCase{"DeadbandBothWays",
                   2'000'000,
                   {{0ms, {connected("a", 2'211'765)}, 2'000'000},     // limit 1,800,000
                    {3000ms, {connected("a", 2'682'353)}, 2'000'000},  // limit 2,200,000
                    {3500ms, {connected("a", 2'211'764)}, 1'799'999}}},
        // The weakest connected viewer decides; a disconnected one does not count.
        targetCase{"WeakestConnectedWins",
                   2'000'000,
                   {{0ms, {connected("a", 3'000'000), connected("b", 1'500'000), disconnected("c", 500'000)}, 1'195'000}}},
        // A connected peer without an estimate yet leaves the ceiling as the limit.
        targetCase{"ConnectedWithoutEstimate", 2'000'000, {{0ms, {connected("a", std::nullopt)}, 2'000'000}}},
        // The GCC floor (250,000) less headroom is below the floor: the floor holds.
        targetCase{"FloorHolds", 2'000'000, {{0ms, {connected("a", 250'000)}, 250'000}}},
        // Nobody connected and a ceiling of 8,000,000: down to 2,000,000 at once...
        targetCase{"IdleDropsTo2M", 4'000'000, {{0ms, {}, 2'000'000}, {100ms, {disconnected("a", 12'000'000)}, 2'000'000}}},
        // ...or up towards it in steps once the last viewer left, settling within 10 %.
        targetCase{"IdleClimbsTo2M",
                   4'000'000,
                   {{0ms, {connected("a", 1'000'000)}, 770'000},
                    {500ms, {}, 770'000},
                    {2000ms, {}, 897'000},
                    {4000ms, {}, 1'036'700},
                    {6000ms, {}, 1'190'370},
                    {8000ms, {}, 1'359'407},
                    {10000ms, {}, 1'545'347},
                    {12000ms, {}, 1'749'881},
                    {14000ms, {}, 1'974'869},
                    {16000ms, {}, 1'974'869}}},
        // However fast the path, the target stops at the ceiling (twice the start bitrate).
        targetCase{"CeilingBoundsAFastPath",
                   1'000'000,
                   {{0ms, {connected("a", 12'000'000)}, 1'000'000},
                    {2000ms, {connected("a", 12'000'000)}, 1'150'000},
                    {4000ms, {connected("a", 12'000'000)}, 1'315'000},
                    {6000ms, {connected("a", 12'000'000)}, 1'496'500},
                    {8000ms, {connected("a", 12'000'000)}, 1'696'150},
                    {10000ms, {connected("a", 12'000'000)}, 1'915'765},
                    {12000ms, {connected("a", 12'000'000)}, 1'915'765}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- loss caps from RTCP ------------------------------------------------------------------

struct feedbackCase {
  const char* name;
  rtcp::packet packet;
  int wantCap;  // 0: no cap
  // The cap's lifetime from t0: 3 s for a REMB, 6 s for reported loss. Not checked when no cap is
  // expected.
  std::chrono::seconds wantFor;
};

class FeedbackTable : public ::testing::TestWithParam<feedbackCase> {};

// Each case starts from a fresh state, so a cap left by another packet cannot hide or replace the
// one under test.
TEST_P(FeedbackTable, CapsThePeer) {
  auto& c = GetParam();
  captureRateState s;  // current 2,000,000, ceiling 4,000,000
  std::vector<rtcp::packet> batch{c.packet};
  s.feedback("a", batch, t0);
  auto cap = s.lossCap("a");
  if (c.wantCap == 0) {
    // The message is built only when the check fails, that is when a cap exists, so the
    // dereference is not reached with an empty optional.
    EXPECT_FALSE(cap) << "capped at " << cap->bitrate;
    return;
  }
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->bitrate, c.wantCap);
  EXPECT_EQ(cap->until, t0 + c.wantFor);
}

// REMB caps use the same headroom as estimates: 300,000 gives 255,000 less 80,000, or 175,000,
// which the floor lifts to 250,000. The upper bound is exclusive at twice the 4,000,000 ceiling. A
// value just below it yields 6,719,999, so a stored cap may lie above the ceiling; the ceiling is
// applied when the target is computed.
INSTANTIATE_TEST_SUITE_P(
    RateControl, FeedbackTable,
    ::testing::Values(feedbackCase{"Loss40", lossReport(40), 1'200'000, 6s},
                      feedbackCase{"Loss38IsHeavy", lossReport(38), 1'200'000, 6s},
                      feedbackCase{"Loss37IsLight", lossReport(37), 1'600'000, 6s},
                      feedbackCase{"Loss13", lossReport(13), 1'600'000, 6s},
                      feedbackCase{"Loss12Ignored", lossReport(12), 0, 0s},
                      feedbackCase{"REMB1M", remb(1'000'000), 770'000, 3s},
                      feedbackCase{"REMB300kFloor", remb(300'000), 250'000, 3s},
                      feedbackCase{"REMB80kFloor", remb(80'000), 250'000, 3s},
                      feedbackCase{"REMBBelow80kIgnored", remb(79'999), 0, 0s},
                      feedbackCase{"REMBJustBelowTwiceCeiling", remb(7'999'999), 6'719'999, 3s},
                      feedbackCase{"REMBTwiceCeilingIgnored", remb(8'000'000), 0, 0s},
                      feedbackCase{"REMBNaNIgnored", remb(std::numeric_limits<float>::quiet_NaN()), 0, 0s},
                      feedbackCase{"REMBInfinityIgnored", remb(std::numeric_limits<float>::infinity()), 0, 0s},
                      feedbackCase{"PictureLossIgnored", rtcp::pictureLossIndication{1, 2}, 0, 0s},
                      // Loss inside a sender report is not a viewer's report.
                      feedbackCase{"SenderReportIgnored", rtcp::senderReport{.reports = {{.fractionLost = 200}}}, 0, 0s}),
    [](const auto& info) { return std::string(info.param.name); });

// The loss percentages apply to the current target, not to the ceiling: at 300,000 heavy loss
// would give 180,000.
TEST(RateControl, LossCapFollowsTheCurrentTargetAndKeepsTheFloor) {
  captureRateState s;
  s.reset(300'000, t0);
  std::vector<rtcp::packet> batch{lossReport(200)};
  s.feedback("a", batch, t0);
  EXPECT_EQ(s.lossCap("a")->bitrate, 250'000);  // 60 % of 300,000 is below the floor
}

// The batch yields caps of 2,470,000 (REMB, 3 s), 1,600,000 (20/256 lost) and 1,200,000 (90/256
// lost). Each is lower than the one before and replaces it, and the last brings its own 6 s
// expiry.
TEST(RateControl, EveryReportOfABatchCountsAndTheLowestCapWins) {
  captureRateState s;
  rtcp::receiverReport rr;
  rr.reports = {{.ssrc = 1, .fractionLost = 20}, {.ssrc = 2, .fractionLost = 90}};
  std::vector<rtcp::packet> batch{remb(3'000'000), rr};
  s.feedback("a", batch, t0);
  EXPECT_EQ(s.lossCap("a")->bitrate, 1'200'000);
  EXPECT_EQ(s.lossCap("a")->until, t0 + 6s);
}

// ---- cap replacement ---------------------------------------------------------------------

struct capCase {
  const char* name;
  int firstBitrate;
  // Counted from t0.
  std::chrono::milliseconds firstFor;
  std::chrono::milliseconds secondAt;
  int secondBitrate;
  // Counted from secondAt, not from t0: a cap set at 1000 ms for 3000 ms ends at 4000 ms.
  std::chrono::milliseconds secondFor;
  int wantBitrate;
  std::chrono::milliseconds wantUntil;  // from t0
};

class CapTable : public ::testing::TestWithParam<capCase> {};

// The second call passes its own time as `now`, and that is the moment at which the first cap is
// judged active or expired.
TEST_P(CapTable, LowestActiveCapWins) {
  auto& c = GetParam();
  captureRateState s;
  s.setLossCap("a", c.firstBitrate, t0 + c.firstFor, t0);
  s.setLossCap("a", c.secondBitrate, at(c.secondAt) + c.secondFor, at(c.secondAt));
  auto cap = s.lossCap("a");
  ASSERT_TRUE(cap);
  EXPECT_EQ(cap->bitrate, c.wantBitrate);
  EXPECT_EQ(cap->until, at(c.wantUntil));
}

// A cap is over at the very instant of its expiry, so at 3000 ms the higher bitrate gets in and
// lasts until 9000 ms. For equal bitrates the later expiry wins: a repeat ending at 4000 ms must
// not shorten a cap that runs to 6000 ms.
INSTANTIATE_TEST_SUITE_P(RateControl, CapTable,
                         ::testing::Values(capCase{"LowerReplacesHigher", 1'000'000, 3000ms, 1000ms, 800'000, 3000ms, 800'000, 4000ms},
                                           capCase{"HigherIgnoredWhileLowerActive", 800'000, 3000ms, 1000ms, 1'000'000, 6000ms, 800'000, 3000ms},
                                           capCase{"HigherAfterLowerExpired", 800'000, 3000ms, 3000ms, 1'000'000, 6000ms, 1'000'000, 9000ms},
                                           capCase{"SameKeepsLaterExpiry", 800'000, 6000ms, 1000ms, 800'000, 3000ms, 800'000, 6000ms},
                                           capCase{"SameExtends", 800'000, 3000ms, 1000ms, 800'000, 3000ms, 800'000, 4000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// The disconnected case runs first on purpose. Once the cap has pulled the target down to
// 1,000,000 it would only climb back in steps, and the idle value of 2,000,000 could no longer be
// seen.
TEST(RateControl, ACapCountsOnlyForItsConnectedPeerAndOnlyUntilItExpires) {
  captureRateState s;
  s.setLossCap("a", 1'000'000, t0 + 3s, t0);
  std::vector<captureRatePeer> up{connected("a", std::nullopt)}, down{disconnected("a", std::nullopt)};
  EXPECT_EQ(s.target(down, t0), 2'000'000);
  EXPECT_EQ(s.target(up, t0), 1'000'000);
  // Expired: the limit is the ceiling again and the target climbs from there.
  EXPECT_EQ(s.target(up, t0 + 3s), 1'150'000);
}

// ---- send pressure ----------------------------------------------------------------------

TEST(RateControl, SendPressureHalvesTheAllowanceAtMostOncePer250ms) {
  captureRateState s;  // current 2,000,000
  captureSendPressure p;
  // Both writes count as zero writes, but the second comes 100 ms after the first action, inside
  // the 250 ms gap. It moves lastZeroAt and leaves the cap and its expiry alone.
  s.applySendPressure("a", p, t0);
  s.applySendPressure("a", p, t0 + 100ms);
  EXPECT_EQ(p.zeroWrites, 2u);
  EXPECT_EQ(p.events, 1u);
  EXPECT_EQ(p.lastZeroAt, t0 + 100ms);
  EXPECT_EQ(s.lossCap("a")->bitrate, 1'000'000);
  EXPECT_EQ(s.lossCap("a")->until, t0 + 3s);

  // The next burst halves the active cap, not the target.
  s.applySendPressure("a", p, t0 + 250ms);
  // A gap of exactly 250 ms is enough for another action.
  EXPECT_EQ(p.events, 2u);
  EXPECT_EQ(s.lossCap("a")->bitrate, 500'000);
  // Runs at 500, 750, 1000 and 1250 ms. The first halving reaches the floor; the later ones cannot
  // lower the cap but still count as events and push its expiry out to 4250 ms.
  for (int i = 0; i < 4; i++) s.applySendPressure("a", p, t0 + 500ms + i * 250ms);
  EXPECT_EQ(s.lossCap("a")->bitrate, 250'000);  // the floor

  // Taken at 1290 ms: the cap set at 1250 ms has 2960 ms left and the last zero write is 40 ms
  // old. The totals are 3 + 4 zero writes, of which the one at 100 ms caused no event.
  auto snap = s.peerSnapshot("a", 1'234'567, p, t0 + 1250ms + 40ms);
  EXPECT_EQ(snap.GCCBitrate, 1'234'567);
  EXPECT_EQ(snap.CapBitrate, 250'000);
  EXPECT_EQ(snap.CapRemainingMS, 3000 - 40);
  EXPECT_EQ(snap.ZeroWrites, 7u);
  EXPECT_EQ(snap.PressureEvents, 6u);
  EXPECT_EQ(snap.PressureAgeMS, 40);
}

TEST(RateControl, PeerSnapshotWithoutCapOrPressure) {
  captureRateState s;
  s.setLossCap("a", 900'000, t0 + 1s, t0);
  // Without zero writes the age must be absent, since lastZeroAt is then just the clock's epoch.
  auto snap = s.peerSnapshot("a", 2'000'000, {}, t0 + 1s);  // the cap just expired
  EXPECT_EQ(snap, (capturePeerRateSnapshot{2'000'000, 0, 0, 0, 0, std::nullopt}));
}

// ---- viewer budgets ----------------------------------------------------------------------

TEST(RateControl, ViewerBudgetBounds) {
  struct budget {
    std::string id;
    int64_t bitrate;
    bool accepted;
  };
  // Both bitrate bounds and the 128-byte id limit are inclusive. The last value does not fit a
  // 32-bit int, the type budgets are kept in once accepted.
  const budget cases[] = {
      {"v", 250'000, true},          {"v", 12'000'000, true},         {"v", 249'999, false},
      {"v", 12'000'001, false},      {"", 1'000'000, false},          {std::string(128, 'x'), 1'000'000, true},
      {std::string(129, 'x'), 1'000'000, false}, {"v", int64_t(1) << 40, false},
  };
  for (auto& c : cases) {
    // A new state per case, so the counter is 1 or 0 and shows that rejected budgets are not
    // counted as received.
    captureRateState s;
    EXPECT_EQ(s.viewerBudget(c.id, c.bitrate, t0), c.accepted) << c.id.size() << " bytes, " << c.bitrate;
    EXPECT_EQ(s.snapshot(t0).ViewerBudgetReceived, c.accepted ? 1u : 0u);
  }
}

// At 8 s the limit is 1,500,000, and 900,000 + 90,000 + 50,000 gives 1,040,000. By 10 s "fast",
// sent at 1 s, has lapsed too; the idle 2,000,000 is the limit and the next step gives 1,194,000.
TEST(RateControl, LowestActiveViewerBudgetLimitsTheTargetUntilItLapses) {
  captureRateState s;
  std::vector<captureRatePeer> none;
  ASSERT_TRUE(s.viewerBudget("slow", 900'000, t0));
  ASSERT_TRUE(s.viewerBudget("fast", 1'500'000, t0 + 1s));
  auto snap = s.snapshot(t0 + 1500ms);
  EXPECT_EQ(snap.ViewerBudget, 900'000);
  EXPECT_EQ(snap.LastViewerBudgetBitrate, 1'500'000);
  EXPECT_EQ(snap.LastViewerBudgetAgeMS, 500);
  EXPECT_EQ(snap.ViewerBudgetReceived, 2u);
  EXPECT_EQ(s.target(none, t0 + 2s), 900'000);
  // "slow" lapses after 8 s; "fast" still counts, and the target climbs towards it.
  EXPECT_EQ(s.target(none, t0 + 8s), 1'040'000);
  EXPECT_EQ(s.snapshot(t0 + 8s).ViewerBudget, 1'500'000);
  EXPECT_EQ(s.target(none, t0 + 10s), 1'194'000);
  // The budget also holds a connected viewer's higher estimate down.
  std::vector<captureRatePeer> one{connected("a", 6'000'000)};
  ASSERT_TRUE(s.viewerBudget("fast", 600'000, t0 + 10s));
  // A drop does not wait for the rise interval: the target rose at this same instant and still
  // falls at once.
  EXPECT_EQ(s.target(one, t0 + 10s), 600'000);
}

TEST(RateControl, TwentyFirstViewerIgnoredUntilAnotherLapses) {
  captureRateState s;
  // The budgets arrive 100 ms apart, so they also lapse one by one: v0 at 8.0 s, v1 at 8.1 s and
  // so on.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(s.viewerBudget("v" + std::to_string(i), 3'000'000, t0 + i * 100ms));
  EXPECT_FALSE(s.viewerBudget("late", 400'000, t0 + 2s));
  EXPECT_TRUE(s.viewerBudget("v3", 3'000'000, t0 + 2s));  // a known viewer may refresh
  std::vector<captureRatePeer> none;
  // v0 lapsed at 8 s, but only target removes it.
  EXPECT_FALSE(s.viewerBudget("late", 400'000, t0 + 8s));
  // Called for its side effect: it removes lapsed budgets and so frees v0's place for the new
  // viewer. A full table stays full until a target is computed.
  s.target(none, t0 + 8s);
  EXPECT_TRUE(s.viewerBudget("late", 400'000, t0 + 8s));
  EXPECT_EQ(s.target(none, t0 + 8s), 400'000);
}

TEST(RateControl, ResetStartsABroadcastWithoutTheLastOnesBudgets) {
  captureRateState s;
  ASSERT_TRUE(s.viewerBudget("v", 300'000, t0));
  // The old budget would have run until t0 + 8 s, so only the reset can keep it from pulling the
  // targets below down to 300,000.
  s.reset(3'000'000, t0 + 1s);
  EXPECT_EQ(s.current(), 3'000'000);
  EXPECT_EQ(s.ceiling(), 6'000'000);
  std::vector<captureRatePeer> one{connected("a", 12'000'000)};
  EXPECT_EQ(s.target(one, t0 + 2s), 3'000'000);  // no budget; the rise waits 2 s from the reset
  EXPECT_EQ(s.target(one, t0 + 3s), 3'350'000);
}

// ---- closing -----------------------------------------------------------------------------

TEST(RateControl, ClosingKeepsTheLastTwoAndForgetsTheCap) {
  captureRateState s;
  // The estimate and cap differ by i, so the checks below can tell which closed peers were kept.
  for (int i = 0; i < 3; i++) {
    auto id = "pc-" + std::to_string(i);
    s.setLossCap(id, 1'000'000 + i, t0 + 10s, t0);
    // The snapshot is an argument and so is taken before closePeer runs. Afterwards the cap is
    // gone and the record would show 0.
    s.closePeer(id, s.peerSnapshot(id, 100 + i, {}, t0 + i * 1s), t0 + i * 1s);
    EXPECT_FALSE(s.lossCap(id));
  }
  // A connection closed after its estimate was gone files nothing.
  s.closePeer("pc-x", std::nullopt, t0 + 5s);
  // pc-0 was pushed out as the oldest. pc-1 closed at 1 s and pc-2 at 2 s, so at 5 s their ages
  // are 4000 and 3000 ms.
  auto snap = s.snapshot(t0 + 5s);
  ASSERT_EQ(snap.RecentClosed.size(), 2u);
  EXPECT_EQ(snap.RecentClosed[0].GCCBitrate, 101);
  EXPECT_EQ(snap.RecentClosed[0].CapBitrate, 1'000'001);
  EXPECT_EQ(snap.RecentClosed[0].EncoderBitrate, 2'000'000);
  EXPECT_EQ(snap.RecentClosed[0].ClosedAgeMS, 4000);
  EXPECT_EQ(snap.RecentClosed[1].GCCBitrate, 102);
  EXPECT_EQ(snap.RecentClosed[1].ClosedAgeMS, 3000);
  EXPECT_FALSE(snap.LastViewerBudgetAgeMS);
}

// ---- the controller on real connections ---------------------------------------------------

// An RTP writer that takes nothing, like a transport whose buffer is full.
struct fullWriter : rtc::interceptor::rtpWriter {
  int writes = 0;
  // Reports success with zero bytes rather than an error; that combination is what counts as send
  // pressure.
  result<size_t> write(rtc::interceptor::outgoingPacket&, rtc::interceptor::timePoint) override {
    writes++;
    return size_t(0);
  }
};

// The configurators let a test install the rate control in the sending side's stack, while the
// viewer side runs without it.
std::shared_ptr<rtc::api> loopbackAPI(std::vector<mediaConfigurator> configurators, bool sender) {
  rtc::settingEngine se;
  se.setLoopbackOnly(true);
  se.setIncludeLoopbackCandidate(true);
  se.setNetworkTypes({rtc::transport::networkType::udp4});
  se.setICETimeouts(60s, 120s, 1s);
  auto a = mediaAPIWithPolicy(sender, configurators, se);
  EXPECT_TRUE(a) << a.error().text();
  return *a;
}

TEST(RateControl, ControllerFollowsItsConnectionsFromEstimateToClose) {
  // The controller reads this variable through the lambda below, so it must outlive the
  // controller's use of the clock. The test moves it by hand to match the times it passes
  // directly.
  captureTime clockNow = t0;
  auto control = captureRateControl::create([&] { return clockNow; });
  auto pub = loopbackAPI({[control](rtc::mediaEngine& m, rtc::interceptor::registry& r) { return control->configure(m, r); }},
                         true);
  auto view = loopbackAPI({}, false);
  auto sender = *pub->newPeerConnection({});
  auto viewer = *view->newPeerConnection({});
  ASSERT_TRUE(sender->addTransceiver(rtc::mediaKind::video, rtc::direction::sendrecv));

  // The stack built the connection's estimate and bound it to the connection's id.
  auto est = control->estimate(sender->id());
  ASSERT_TRUE(est);
  EXPECT_EQ(est->getTargetBitrate(), captureGCCInitial);
  // The estimate is listed before addPeer is called: the snapshot's peers come from bound
  // estimates, while addPeer supplies the connection whose state decides whether the estimate
  // counts.
  auto snap = control->rateSnapshot(t0);
  ASSERT_EQ(snap.Peers.size(), 1u);
  EXPECT_EQ(snap.Peers.begin()->first, sender->id());

  // Recorded but not connected yet: the idle rule holds.
  control->addPeer(sender);
  EXPECT_EQ(control->target(t0), 2'000'000);

  auto offer = sender->createOffer();
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(sender->setLocalDescription(*offer));
  // The descriptions are handed over only after gathering has finished, because the test passes no
  // candidates separately; localDescription() read earlier could lack them.
  runBlocking(sender->gatheringComplete().wait());
  ASSERT_TRUE(viewer->setRemoteDescription(*sender->localDescription()));
  auto answer = viewer->createAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(viewer->setLocalDescription(*answer));
  runBlocking(viewer->gatheringComplete().wait());
  ASSERT_TRUE(sender->setRemoteDescription(*viewer->localDescription()));
  // The connection comes up in the background, so the state is polled. The targets below depend on
  // it: an unconnected peer would leave the idle rule in force.
  ASSERT_TRUE(testing::eventually([&] { return sender->connectionState() == rtc::peerConnectionState::connected; }, 10s));

  // Connected: its estimate counts with headroom (2,000,000 × 85 % − 80,000).
  EXPECT_EQ(control->target(t0 + 100ms), 1'620'000);

  // A packet the transport took without writing halves this peer's allowance.
  auto full = std::make_shared<fullWriter>();
  est->pacer->AddStream(4242, full);
  std::vector<uint8_t> pkt{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0x92};  // SSRC 4242
  rtc::interceptor::outgoingPacket out{pkt.data(), pkt.size(), pkt.size()};
  // The writer returns 0, and the pacer reports that to the controller under the id it was bound
  // to. The controller caps the peer at half of the current 1,620,000. The time passed here
  // becomes the time of the zero write.
  auto n = est->pacer->Write(out, t0 + 200ms);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(full->writes, 1);
  // A stream the pacer does not know is swallowed whole, written nowhere.
  std::vector<uint8_t> stray{0x80, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7};
  rtc::interceptor::outgoingPacket strayOut{stray.data(), stray.size(), stray.size()};
  // Returning the full size keeps a stray packet from looking like send pressure, so ZeroWrites is
  // still 1 below.
  EXPECT_EQ(est->pacer->Write(strayOut, t0 + 200ms).value_or(0), stray.size());

  snap = control->rateSnapshot(t0 + 300ms);
  auto& peer = snap.Peers.at(sender->id());
  EXPECT_EQ(peer.ZeroWrites, 1u);
  EXPECT_EQ(peer.PressureEvents, 1u);
  EXPECT_EQ(peer.PressureAgeMS, 100);
  EXPECT_EQ(peer.CapBitrate, 810'000);
  EXPECT_EQ(control->target(t0 + 300ms), 810'000);

  // RTCP of that connection: a REMB below the pressure cap replaces it.
  clockNow = t0 + 400ms;
  std::vector<rtcp::packet> batch{remb(1'000'000)};
  // The feedback call takes no time and reads the clock, which is why clockNow was moved first.
  // The REMB gives 850,000 less 80,000, or 770,000, lower than the active 810,000.
  control->feedback(*sender, batch);
  EXPECT_EQ(control->rateSnapshot(clockNow).Peers.at(sender->id()).CapBitrate, 770'000);
  control->viewerBudget("viewer-1", 750'000);
  // The lower edge of the deadband is 729,000, so neither the 770,000 cap nor the 750,000 budget
  // moves the target.
  EXPECT_EQ(control->target(clockNow), 810'000);  // 750,000 is within 10 % of 810,000: held
  EXPECT_EQ(control->rateSnapshot(clockNow).ViewerBudget, 750'000);

  // Closing the connection closes its estimate: its figures move to the closed list.
  clockNow = t0 + 1s;
  // close() takes no time either, so the closing moment comes from the clock set just above. It is
  // at 1 s, and the snapshot at 3 s shows an age of 2000 ms.
  sender->close();
  EXPECT_FALSE(control->estimate(sender->id()));
  snap = control->rateSnapshot(t0 + 3s);
  EXPECT_TRUE(snap.Peers.empty());
  ASSERT_EQ(snap.RecentClosed.size(), 1u);
  EXPECT_EQ(snap.RecentClosed[0].EncoderBitrate, 810'000);
  EXPECT_EQ(snap.RecentClosed[0].CapBitrate, 770'000);
  EXPECT_EQ(snap.RecentClosed[0].ZeroWrites, 1u);
  EXPECT_EQ(snap.RecentClosed[0].ClosedAgeMS, 2000);
  // Forgotten as a peer too: pressure on its id does nothing now.
  control->observeSendPressure(sender->id(), t0 + 3s);
  EXPECT_EQ(control->target(t0 + 3s), 810'000);  // the viewer budget still holds it there
  viewer->close();
}

// The connection has an estimate and is recorded but never negotiated, so not even the zero-write
// counter moves. The default clock is fine here because no expiry or age is checked.
TEST(RateControl, PressureOnAConnectionThatIsNotConnectedIsIgnored) {
  auto control = captureRateControl::create();
  auto pub = loopbackAPI({[control](rtc::mediaEngine& m, rtc::interceptor::registry& r) { return control->configure(m, r); }},
                         true);
  auto pc = *pub->newPeerConnection({});
  control->addPeer(pc);
  control->observeSendPressure(pc->id(), t0);
  auto snap = control->rateSnapshot(t0);
  EXPECT_EQ(snap.Peers.at(pc->id()).ZeroWrites, 0u);
  pc->close();
  EXPECT_TRUE(control->rateSnapshot(t0).Peers.empty());
}

}  // namespace
}  // namespace tarno
