/*
 * Works out a single encoder bitrate from what the connected peers and viewers can take. Receiver
 * feedback, viewer budgets and zero-length packet writes become expiring caps in captureRateState;
 * target() takes the lowest of the active caps, the bandwidth estimates and the ceiling, then
 * moves the current rate toward it, down at once and up in steps. captureRateControl guards that
 * state with mu and installs a factory that pairs each bandwidth estimator with a capturePacer.
 * The pacer forwards packets to per-SSRC writers and, once bindEstimate has given it a controller
 * and peer id, reports zero writes back as send pressure.
 */
#include "capture/broadcast_network.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "rtc/pc/peer_connection.h"

namespace tarno {

namespace {

int64_t wholeMS(captureClock::duration d) {
  // Drops fractions (1,999 µs gives 1) and turns a negative span into 0, which can arise when
  // another thread stored a later time after the caller read its clock.
  return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Taking the headroom bits off a small estimate can go below zero; the floor catches that too.
int atLeastFloor(int64_t bps) { return static_cast<int>(std::max<int64_t>(captureMinBitrate, bps)); }

// Multiplies before dividing, in 64 bits, so small rates keep their precision; the result is
// truncated, e.g. 50 percent of 1,999 is 999.
int64_t percentOf(int64_t bps, int percent) { return bps * percent / 100; }

}  // namespace

// ---- decisions ---------------------------------------------------------------------------

void captureRateState::reset(int bitrate, captureTime now) {
  // The ceiling is twice the starting rate, e.g. 4,000,000 for 2,000,000. Loss caps survive a
  // reset because they belong to peers that may still be connected; viewer budgets must be sent
  // again.
  ceiling_ = 2 * bitrate;
  current_ = bitrate;
  lastRise_ = now;
  viewerCaps_.clear();
}

// Keeps the strictest cap per peer. While 1,000,000 is active, 1,500,000 is ignored, another
// 1,000,000 can just extend the expiry, and 800,000 replaces both rate and expiry, even if it ends
// sooner. An expired cap is replaced by whatever comes.
void captureRateState::setLossCap(const std::string& id, int bitrate, captureTime until, captureTime now) {
  auto it = lossCaps_.find(id);
  if (it != lossCaps_.end() && it->second.activeAt(now)) {
    if (it->second.bitrate < bitrate) return;
    if (it->second.bitrate == bitrate) {
      it->second.until = std::max(it->second.until, until);
      return;
    }
  }
  lossCaps_[id] = {bitrate, until};
}

void captureRateState::feedback(const std::string& id, std::span<const rtc::rtcp::packet> pkts, captureTime now) {
  for (auto& p : pkts) {
    if (auto* remb = std::get_if<rtc::rtcp::receiverEstimatedMaximumBitrate>(&p)) {
      double r = remb->bitrate;  // NaN fails both comparisons
      // The upper bound also keeps infinities and huge values away from the integer conversion
      // below, where they would be undefined behaviour. A rejected estimate skips this packet, not
      // the rest of the batch.
      if (!(r >= captureMinREMB && r < 2.0 * ceiling_)) continue;
      auto cap = percentOf(static_cast<int64_t>(std::trunc(r)), captureHeadroomPercent) - captureHeadroomBits;
      setLossCap(id, atLeastFloor(cap), now + captureREMBCapTime, now);
    } else if (auto* rr = std::get_if<rtc::rtcp::receiverReport>(&p)) {
      for (auto& report : rr->reports) {
        if (report.fractionLost <= captureLossLight) continue;
        int percent = report.fractionLost < captureLossHeavy ? captureLossLightPercent : captureLossHeavyPercent;
        // The percentage is taken of current_, which does not change in this loop, so several
        // lossy reports in one batch do not compound; the heaviest one decides the cap.
        setLossCap(id, atLeastFloor(percentOf(current_, percent)), now + captureLossCapTime, now);
      }
    }
  }
}

// Returns false when the budget is refused. Unlike a loss cap, an accepted budget overwrites the
// viewer's previous one, so it can also go up.
bool captureRateState::viewerBudget(std::string_view viewer, int64_t bitrate, captureTime now) {
  if (viewer.empty() || viewer.size() > captureMaxViewerID) return false;
  if (bitrate < captureMinViewerBudget || bitrate > captureMaxViewerBudget) return false;
  auto it = viewerCaps_.find(viewer);
  if (it == viewerCaps_.end()) {
    // Expired entries count toward this limit until target() erases them. Viewers already in the
    // map can still renew when it is full.
    if (viewerCaps_.size() >= captureMaxViewerCaps) return false;
    it = viewerCaps_.emplace(std::string(viewer), captureLossCap{}).first;
  }
  it->second = {static_cast<int>(bitrate), now + captureViewerBudgetTime};
  lastViewerBudgetBitrate_ = static_cast<int>(bitrate);
  lastViewerBudgetAt_ = now;
  viewerBudgetReceived_++;
  return true;
}

void captureRateState::applySendPressure(const std::string& id, captureSendPressure& pressure, captureTime now) {
  pressure.zeroWrites++;
  pressure.lastZeroAt = now;
  // A burst of zero writes is counted in full but cuts the rate at most once per
  // capturePressureGap; events > 0 lets the first one act at once.
  if (pressure.events > 0 && now - pressure.lastActionAt < capturePressureGap) return;
  pressure.events++;
  pressure.lastActionAt = now;
  // Starts from the active cap if it is lower, since current_ does not fall until target() runs.
  // With current_ at 2,000,000 and a cap of 1,200,000 the new cap is 600,000, or the floor if that
  // is higher.
  int base = current_;
  if (auto it = lossCaps_.find(id); it != lossCaps_.end() && it->second.activeAt(now))
    base = std::min(base, it->second.bitrate);
  setLossCap(id, atLeastFloor(base / 2), now + capturePressureCapTime, now);
}

int captureRateState::target(std::span<const captureRatePeer> peers, captureTime now) {
  int64_t limit = ceiling_;
  bool anyConnected = false;
  for (auto& p : peers) {
    if (!p.connected) continue;
    anyConnected = true;
    if (p.gccBitrate) limit = std::min(limit, percentOf(*p.gccBitrate, captureHeadroomPercent) - captureHeadroomBits);
    if (auto it = lossCaps_.find(p.id); it != lossCaps_.end() && it->second.activeAt(now))
      limit = std::min<int64_t>(limit, it->second.bitrate);
  }
  // With nobody connected the estimates and loss caps were all skipped, so the idle target stands
  // in for them; viewer budgets below still apply.
  if (!anyConnected) limit = std::min(ceiling_, captureIdleTarget);
  for (auto it = viewerCaps_.begin(); it != viewerCaps_.end();) {
    if (!it->second.activeAt(now)) {
      it = viewerCaps_.erase(it);
      continue;
    }
    limit = std::min<int64_t>(limit, it->second.bitrate);
    ++it;
  }
  // The outer max wins, so the floor holds even if the ceiling or a cap lies below it.
  int64_t t = std::max<int64_t>(captureMinBitrate, std::min<int64_t>(ceiling_, limit));
  if (t < percentOf(current_, 100 - captureDeadbandPercent)) {
    current_ = static_cast<int>(t);
    // A drop also restarts the rise timer, so the rate waits a full captureRiseInterval before
    // climbing again. Changes inside the dead band leave both rate and timer alone.
    lastRise_ = now;
  } else if (t > percentOf(current_, 100 + captureDeadbandPercent) && now - lastRise_ >= captureRiseInterval) {
    // One step adds a tenth plus captureRiseBits, never passing t: from 2,000,000 it reaches at
    // most 2,200,000 plus captureRiseBits.
    current_ = static_cast<int>(std::min<int64_t>(int64_t(current_) + current_ / 10 + captureRiseBits, t));
    lastRise_ = now;
  }
  return current_;
}

capturePeerRateSnapshot captureRateState::peerSnapshot(const std::string& id, int gccBitrate,
                                                       const captureSendPressure& pressure, captureTime now) const {
  capturePeerRateSnapshot s;
  s.GCCBitrate = gccBitrate;
  if (auto it = lossCaps_.find(id); it != lossCaps_.end() && it->second.activeAt(now)) {
    s.CapBitrate = it->second.bitrate;
    s.CapRemainingMS = wholeMS(it->second.until - now);
  }
  s.ZeroWrites = pressure.zeroWrites;
  s.PressureEvents = pressure.events;
  if (pressure.zeroWrites > 0) s.PressureAgeMS = wholeMS(now - pressure.lastZeroAt);
  return s;
}

void captureRateState::closePeer(const std::string& id, const std::optional<capturePeerRateSnapshot>& last,
                                 captureTime now) {
  // Without a last snapshot the peer leaves no closed record, but its cap is still removed.
  if (last) {
    captureClosedRate closed;
    static_cast<capturePeerRateSnapshot&>(closed.snapshot) = *last;
    closed.snapshot.EncoderBitrate = current_;
    closed.closedAt = now;
    if (recentClosed_.size() >= captureRecentClosed) recentClosed_.pop_front();
    recentClosed_.push_back(closed);
  }
  lossCaps_.erase(id);
}

captureRateSnapshot captureRateState::snapshot(captureTime now) const {
  captureRateSnapshot s;
  s.Target = current_;
  s.Ceiling = ceiling_;
  for (auto& [viewer, cap] : viewerCaps_) {
    // This method is const, so expired budgets are passed over here and left for target() to
    // erase. ViewerBudget ends as the lowest active one, or 0 if there is none.
    if (!cap.activeAt(now)) continue;
    if (s.ViewerBudget == 0 || cap.bitrate < s.ViewerBudget) s.ViewerBudget = cap.bitrate;
  }
  s.LastViewerBudgetBitrate = lastViewerBudgetBitrate_;
  if (viewerBudgetReceived_ > 0) s.LastViewerBudgetAgeMS = wholeMS(now - lastViewerBudgetAt_);
  s.ViewerBudgetReceived = viewerBudgetReceived_;
  for (auto& c : recentClosed_) {
    auto closed = c.snapshot;
    closed.ClosedAgeMS = wholeMS(now - c.closedAt);
    s.RecentClosed.push_back(closed);
  }
  return s;
}

std::optional<captureLossCap> captureRateState::lossCap(const std::string& id) const {
  auto it = lossCaps_.find(id);
  if (it == lossCaps_.end()) return std::nullopt;
  // The cap may already have expired; callers have to check activeAt themselves.
  return it->second;
}

// ---- pacer and estimate ------------------------------------------------------------------

void capturePacer::AddStream(uint32_t ssrc, std::shared_ptr<rtc::interceptor::rtpWriter> writer) {
  std::unique_lock g(mu);
  writers[ssrc] = std::move(writer);
}

result<size_t> capturePacer::Write(rtc::interceptor::outgoingPacket& p, rtc::interceptor::timePoint now) {
  std::shared_ptr<rtc::interceptor::rtpWriter> w;
  {
    std::shared_lock g(mu);
    auto it = writers.find(p.ssrc());
    // A packet for an unknown SSRC is dropped but reported as fully written, so it does not count
    // as send pressure. After Close() this is the path for all packets.
    if (it == writers.end()) return p.length;
    // Copying the shared pointer keeps the writer alive after the lock is released, so the write
    // itself does not block AddStream, bind or Close.
    w = it->second;
  }
  bool nonEmpty = p.length > 0;
  auto r = w->write(p, now);
  if (r && *r == 0 && nonEmpty) {
    // The slow path only: the binding is read again rather than copied per packet.
    std::shared_ptr<captureRateControl> c;
    std::string pid;
    {
      std::shared_lock g(mu);
      c = control.lock();
      pid = id;
    }
    // Called with no pacer lock held, because observeSendPressure takes the controller's mu.
    // Before bind, control is empty and the zero write goes uncounted.
    if (c) c->observeSendPressure(pid, now);
  }
  return r;
}

void capturePacer::Close() {
  std::unique_lock g(mu);
  writers.clear();
}

void capturePacer::bind(std::weak_ptr<captureRateControl> c, std::string pid) {
  std::unique_lock g(mu);
  control = std::move(c);
  id = std::move(pid);
}

captureEstimate::captureEstimate(std::weak_ptr<captureRateControl> c, std::shared_ptr<capturePacer> p,
                                 std::shared_ptr<rtc::cc::bandwidthEstimator> estimator)
    : control(std::move(c)), pacer(std::move(p)), estimator_(std::move(estimator)) {}

result<> captureEstimate::close() {
  // The controller goes first: closeEstimate still asks this estimate for its target bitrate for
  // the final snapshot.
  if (auto c = control.lock()) c->closeEstimate(*this);
  return estimator_->close();
}

// ---- the controller ----------------------------------------------------------------------

std::shared_ptr<captureRateControl> captureRateControl::create(nowFunction now) {
  return std::make_shared<captureRateControl>(std::move(now));
}

result<> captureRateControl::configure(rtc::mediaEngine& m, rtc::interceptor::registry& r) {
  // The factories below hold a weak pointer, so the registry that stores them does not keep the
  // controller alive.
  std::weak_ptr<captureRateControl> self = weak_from_this();
  auto make = [self]() -> result<std::shared_ptr<rtc::cc::bandwidthEstimator>> {
    auto pacer = std::make_shared<capturePacer>();
    rtc::cc::gccConfig cfg{captureGCCInitial, captureGCCMin, captureGCCMax};
    // An estimate above what lets the target reach the ceiling is never used: no
    // probing for it.
    if (auto c = self.lock()) cfg.probeMaxBitrate = captureProbeCeiling(c->ceiling());
    auto gcc = std::make_shared<rtc::cc::sendSideBWE>(cfg, pacer);
    // The same pacer goes to the estimator, which sends through it, and to the captureEstimate,
    // through which bindEstimate can reach it.
    return std::make_shared<captureEstimate>(self, std::move(pacer), std::move(gcc));
  };
  auto onNew = [self](const std::string& id, std::shared_ptr<rtc::cc::bandwidthEstimator> e) {
    auto est = std::dynamic_pointer_cast<captureEstimate>(e);
    auto c = self.lock();
    if (est && c) c->bindEstimate(id, est);
  };
  // The sequence numbers are added closer to the transport than the estimator, so
  // that the padding its probes send gets them too.
  if (auto e = rtc::configureTWCCHeaderExtensionSender(m, r); !e) return e;
  return rtc::configureCongestionControl(r, std::move(make), std::move(onNew));
}

void captureRateControl::bindEstimate(const std::string& id, const std::shared_ptr<captureEstimate>& e) {
  // The pacer's lock is let go before mu is taken: a packet write holds the pacer's
  // lock and then asks for mu, never the other way round.
  e->pacer->bind(weak_from_this(), id);
  std::lock_guard g(mu);
  e->id = id;
  estimates[id] = e;
}

void captureRateControl::closeEstimate(const captureEstimate& e) {
  auto now = now_();
  std::lock_guard g(mu);
  std::optional<capturePeerRateSnapshot> last;
  // The snapshot has to be read before closePeer, which erases the loss cap it reports.
  if (auto it = estimates.find(e.id); it != estimates.end() && it->second.get() == &e)
    last = state.peerSnapshot(e.id, e.getTargetBitrate(), e.pressure, now);
  state.closePeer(e.id, last, now);
  peers.erase(e.id);
  estimates.erase(e.id);
}

void captureRateControl::addPeer(const std::shared_ptr<rtc::peerConnection>& pc) {
  if (!pc) return;
  std::lock_guard g(mu);
  peers[pc->id()] = pc;
}

void captureRateControl::feedback(const rtc::peerConnection& pc, std::span<const rtc::rtcp::packet> pkts) {
  auto now = now_();
  std::lock_guard g(mu);
  state.feedback(pc.id(), pkts, now);
}

void captureRateControl::viewerBudget(std::string_view viewer, int64_t bitrate) {
  auto now = now_();
  std::lock_guard g(mu);
  state.viewerBudget(viewer, bitrate, now);
}

void captureRateControl::observeSendPressure(const std::string& id, captureTime now) {
  // Declared before the guard so that it is destroyed after mu is released.
  std::shared_ptr<rtc::peerConnection> pc;  // released after mu (see peersLocked)
  std::lock_guard g(mu);
  auto p = peers.find(id);
  auto e = estimates.find(id);
  if (p == peers.end() || e == estimates.end()) return;
  pc = p->second.lock();
  if (!pc || pc->connectionState() != rtc::peerConnectionState::connected) return;
  state.applySendPressure(id, e->second->pressure, now);
}

// Needs mu held. If a locked pointer proves to be the last reference, the connection is destroyed
// together with hold, so callers declare hold before their lock guard and that teardown runs
// outside mu. A connection already gone is listed as not connected.
std::vector<captureRatePeer> captureRateControl::peersLocked(std::vector<std::shared_ptr<rtc::peerConnection>>& hold) const {
  std::vector<captureRatePeer> out;
  out.reserve(peers.size());
  for (auto& [id, weak] : peers) {
    captureRatePeer p{id};
    auto pc = weak.lock();
    hold.push_back(pc);
    p.connected = pc && pc->connectionState() == rtc::peerConnectionState::connected;
    if (auto e = estimates.find(id); e != estimates.end()) p.gccBitrate = e->second->getTargetBitrate();
    out.push_back(std::move(p));
  }
  return out;
}

int captureRateControl::target(captureTime now) {
  std::vector<std::shared_ptr<rtc::peerConnection>> hold;
  std::lock_guard g(mu);
  auto recorded = peersLocked(hold);
  return state.target(recorded, now);
}

captureRateSnapshot captureRateControl::rateSnapshot(captureTime now) {
  std::lock_guard g(mu);
  auto s = state.snapshot(now);
  // Goes through the estimates rather than peers, so a peer that is not connected appears too. The
  // pressure counters are read under the same mu that observeSendPressure changes them under.
  for (auto& [id, e] : estimates) s.Peers[id] = state.peerSnapshot(id, e->getTargetBitrate(), e->pressure, now);
  return s;
}

void captureRateControl::reset(int bitrate, captureTime now) {
  std::lock_guard g(mu);
  state.reset(bitrate, now);
}

int captureRateControl::current() const {
  std::lock_guard g(mu);
  return state.current();
}

int captureRateControl::ceiling() const {
  std::lock_guard g(mu);
  return state.ceiling();
}

int captureProbeCeiling(int ceiling) {
  // Inverts the headroom sum used in target(). If the headroom were 80 percent and 100,000 bits, a
  // ceiling of 4,000,000 would give 5,125,000, and 80 percent of that less 100,000 is 4,000,000
  // again. The widening keeps the multiplication by 100 from overflowing int.
  return static_cast<int>((int64_t(ceiling) + captureHeadroomBits) * 100 / captureHeadroomPercent);
}

std::shared_ptr<captureEstimate> captureRateControl::estimate(const std::string& id) const {
  std::lock_guard g(mu);
  auto it = estimates.find(id);
  return it == estimates.end() ? nullptr : it->second;
}

}  // namespace tarno
