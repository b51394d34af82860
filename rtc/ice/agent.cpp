#include "rtc/ice/agent.h"

#include <algorithm>
#include <random>

#include "common/random.h"
#include "rtc/stun/stun.h"

namespace tarno::rtc::ice {

namespace {

// Bounds on what a peer can make us hold.
constexpr size_t maxRemoteCandidates = 100;
constexpr size_t maxPairs = 200;
constexpr size_t maxTransactions = 64;
// The ICE character set (RFC 8445 ice-char).
constexpr std::string_view iceAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view software = "tarno";

std::string randomICEString(size_t n) {
  std::vector<uint8_t> b(n);
  if (!randomBytes(b)) std::abort();  // a broken random source must not give guessable credentials
  std::string s;
  for (auto x : b) s.push_back(iceAlphabet[x % 64]);
  return s;
}

uint64_t random64() {
  uint64_t v = 0;
  if (!randomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v))) std::abort();
  return v;
}

enum class pairState { waiting, inProgress, succeeded, failed };

}  // namespace

std::string_view toString(state s) {
  switch (s) {
    case state::new_: return "new";
    case state::checking: return "checking";
    case state::connected: return "connected";
    case state::completed: return "completed";
    case state::disconnected: return "disconnected";
    case state::failed: return "failed";
    case state::closed: return "closed";
  }
  return "new";
}

credentials credentials::random() { return {randomICEString(16), randomICEString(24)}; }

struct agent::impl {
  agentConfig cfg;
  role myRole;
  uint64_t tie;
  std::string remoteUfrag, remotePwd;
  state st = state::new_;
  bool started = false;
  bool closed = false;
  timePoint startedAt{};

  struct localCand {
    candidate c;
    rtc::address base;
  };
  struct remoteCand {
    candidate c;
    rtc::address addr;
  };
  struct pairRec {
    size_t local, remote;
    path via;
    pairState ps = pairState::waiting;
    bool nominated = false;
    bool nominateOnSuccess = false;  // controlled: USE-CANDIDATE came before our check succeeded
    bool triggered = false;
    pairInfo stats;
    timePoint lastReceived{};
  };
  struct txn {
    stun::transactionID id;
    size_t pair;
    bool nominate = false;
    bool consent = false;
    std::vector<uint8_t> bytes;
    timePoint sentAt, nextRetry;
    clock::duration rto;
    int attempts = 1;
  };

  std::vector<localCand> locals;
  std::vector<remoteCand> remotes;
  std::vector<pairRec> pairList;
  std::vector<txn> txns;
  std::deque<transmit> out;
  std::deque<event> events;
  std::optional<size_t> selectedPair;
  std::optional<size_t> nominating;  // controlling: pair whose USE-CANDIDATE check is out
  timePoint nextCheck{};
  timePoint nextConsent{};
  std::optional<timePoint> firstValidAt;
  timePoint lastConsent{};  // last time the selected path proved the peer alive
  std::mt19937 jitter{std::random_device{}()};
  int prflxCount = 0;
  bool remoteComplete = false;  // the peer signalled end-of-candidates

  explicit impl(agentConfig c) : cfg(std::move(c)), myRole(cfg.initialRole), tie(cfg.tieBreaker) {
    if (!tie) tie = random64();
    if (cfg.local.ufrag.empty()) cfg.local = credentials::random();
  }

  void setState(state s) {
    if (s == st) return;
    st = s;
    events.push_back({event::kind::stateChanged, s, std::nullopt});
  }

  uint64_t pairPriority(const pairRec& p) const {
    uint64_t l = locals[p.local].c.priority, r = remotes[p.remote].c.priority;
    uint64_t g = myRole == role::controlling ? l : r, d = myRole == role::controlling ? r : l;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
  }

  static bool familyMatch(const rtc::address& a, const rtc::address& b) { return a.unmapped().v6 == b.unmapped().v6; }

  // Whether we can send checks from this local candidate to that remote one.
  bool pairable(const localCand& l, const remoteCand& r) const {
    if (l.c.proto != r.c.proto || l.c.component != r.c.component) return false;
    if (!familyMatch(l.base, r.addr)) return false;
    if (r.addr.port == 0) return false;
    if (l.c.proto == transportProto::tcp) {
      // RFC 6544: active dials passive (and simultaneous-open is not supported).
      return l.c.tcptype == tcpType::active && r.c.tcptype == tcpType::passive;
    }
    // A loopback base cannot reach a non-loopback remote and vice versa.
    return l.base.isLoopback() == r.addr.unmapped().isLoopback();
  }

  std::optional<size_t> findPair(size_t l, size_t r) const {
    for (size_t i = 0; i < pairList.size(); i++)
      if (pairList[i].local == l && pairList[i].remote == r) return i;
    return std::nullopt;
  }

  std::optional<size_t> findPairByPath(const path& v) const {
    for (size_t i = 0; i < pairList.size(); i++)
      if (pairList[i].via == v) return i;
    return std::nullopt;
  }

  size_t addPair(size_t l, size_t r, const path& via) {
    pairRec p;
    p.local = l;
    p.remote = r;
    p.via = via;
    p.stats.local = locals[l].c;
    p.stats.remote = remotes[r].c;
    p.stats.via = via;
    pairList.push_back(std::move(p));
    return pairList.size() - 1;
  }

  void formPairs(size_t r) {
    for (size_t l = 0; l < locals.size(); l++) {
      if (pairList.size() >= maxPairs) return;
      if (!pairable(locals[l], remotes[r]) || findPair(l, r)) continue;
      addPair(l, r, path{locals[l].c.proto, locals[l].base, remotes[r].addr});
    }
  }

  std::vector<uint8_t> buildCheck(const pairRec& p, bool nominate, stun::transactionID& id) {
    const auto& lc = locals[p.local].c;
    // PRIORITY carries the priority a peer-reflexive candidate of ours would have.
    uint32_t prflxPrio = (typePreference(candidateType::prflx) << 24) | (lc.priority & 0x00FFFFFF);
    stun::builder b(stun::bindingRequest);
    id = b.transaction();
    b.username(remoteUfrag + ":" + cfg.local.ufrag).priority(prflxPrio);
    if (myRole == role::controlling) {
      b.iceControlling(tie);
      if (nominate) b.useCandidate();
    } else {
      b.iceControlled(tie);
    }
    b.integrity(remotePwd).fingerprint();
    return b.take();
  }

  void sendCheck(timePoint now, size_t pi, bool nominate, bool consent) {
    if (remotePwd.empty() || txns.size() >= maxTransactions) return;
    auto& p = pairList[pi];
    txn t;
    t.bytes = buildCheck(p, nominate, t.id);
    t.pair = pi;
    t.nominate = nominate;
    t.consent = consent;
    t.sentAt = now;
    t.rto = cfg.initialRTO;
    t.nextRetry = now + t.rto;
    out.push_back({p.via, t.bytes});
    p.stats.requestsSent++;
    if (!consent && p.ps != pairState::succeeded) p.ps = pairState::inProgress;
    txns.push_back(std::move(t));
  }

  bool checkInFlight(size_t pi, bool nominate) const {
    for (auto& t : txns)
      if (t.pair == pi && !t.consent && t.nominate == nominate) return true;
    return false;
  }

  void select(size_t pi, timePoint now) {
    auto& p = pairList[pi];
    p.nominated = true;
    p.stats.nominated = true;
    if (selectedPair == pi) return;
    if (selectedPair && pairPriority(pairList[*selectedPair]) > pairPriority(p) && myRole == role::controlled &&
        pairList[*selectedPair].nominated) {
      // The controlling side may nominate several pairs (aggressive nomination): the
      // one with the highest priority wins.
      return;
    }
    selectedPair = pi;
    lastConsent = now;
    nextConsent = now + consentWait();
    events.push_back({event::kind::selectedChanged, st, std::nullopt});
    if (st == state::checking || st == state::new_ || st == state::disconnected) setState(state::connected);
  }

  clock::duration consentWait() {
    std::uniform_real_distribution<double> d(0.8, 1.2);
    return std::chrono::duration_cast<clock::duration>(cfg.keepaliveInterval * d(jitter));
  }

  void switchRole(timePoint) {
    myRole = myRole == role::controlling ? role::controlled : role::controlling;
    events.push_back({event::kind::roleChanged, st, std::nullopt});
    nominating.reset();
  }

  // ---- receiving ------------------------------------------------------------

  std::optional<size_t> localFor(const path& from) const {
    for (size_t i = 0; i < locals.size(); i++)
      if (locals[i].c.proto == from.proto && locals[i].base == from.local) return i;
    return std::nullopt;
  }

  std::optional<size_t> remoteFor(const path& from) const {
    for (size_t i = 0; i < remotes.size(); i++)
      if (remotes[i].c.proto == from.proto && remotes[i].addr == from.remote) return i;
    return std::nullopt;
  }

  void reply(const path& from, const stun::message& req, int code, std::string_view reason) {
    stun::builder b(stun::bindingError, req.transaction());
    b.errorCode(code, reason).software(software);
    if (code != stun::errUnauthorized) b.integrity(cfg.local.pwd);
    b.fingerprint();
    out.push_back({from, b.take()});
  }

  void handleRequest(timePoint now, const path& from, const stun::message& m) {
    auto user = m.username();
    if (!user || !m.before(stun::attr::username)) return reply(from, m, stun::errBadRequest, "Bad Request");
    auto colon = user->find(':');
    if (colon == std::string_view::npos || user->substr(0, colon) != cfg.local.ufrag) return;
    if (!m.checkIntegrity(cfg.local.pwd)) return reply(from, m, stun::errUnauthorized, "Unauthorized");
    if (!remoteUfrag.empty() && user->substr(colon + 1) != remoteUfrag) return;
    auto prio = m.priority();
    if (!prio || !m.before(stun::attr::priority)) return reply(from, m, stun::errBadRequest, "Bad Request");

    // Role conflicts (RFC 8445 §7.3.1.1).
    if (auto theirs = m.iceControlling(); theirs && myRole == role::controlling) {
      if (tie >= *theirs) return reply(from, m, stun::errRoleConflict, "Role Conflict");
      switchRole(now);
    } else if (auto theirs2 = m.iceControlled(); theirs2 && myRole == role::controlled) {
      if (tie >= *theirs2) switchRole(now);
      else return reply(from, m, stun::errRoleConflict, "Role Conflict");
    }

    auto li = localFor(from);
    if (!li) return;  // not one of our bases
    auto ri = remoteFor(from);
    if (!ri) {
      if (remotes.size() >= maxRemoteCandidates) return;
      // A peer-reflexive candidate: the peer's real address (browsers hide host
      // addresses behind mDNS names, so this is how we usually learn them).
      remoteCand rc;
      rc.c.foundation = "prflx" + std::to_string(++prflxCount);
      rc.c.component = 1;
      rc.c.proto = from.proto;
      rc.c.priority = *prio;
      rc.c.address = from.remote.ipText();
      rc.c.port = from.remote.port;
      rc.c.type = candidateType::prflx;
      if (from.proto == transportProto::tcp) {
        rc.c.tcptype = locals[*li].c.tcptype == tcpType::passive ? tcpType::active : tcpType::passive;
      }
      rc.addr = from.remote;
      remotes.push_back(rc);
      ri = remotes.size() - 1;
      events.push_back({event::kind::remotePrflx, st, rc.c});
    }
    auto pi = findPair(*li, *ri);
    if (!pi) {
      if (pairList.size() >= maxPairs) return;
      pi = addPair(*li, *ri, from);
    }
    auto& p = pairList[*pi];
    p.stats.requestsReceived++;
    p.lastReceived = now;
    if (selectedPair == *pi) lastConsent = now;

    stun::builder b(stun::bindingSuccess, m.transaction());
    b.xorMappedAddress(from.remote).integrity(cfg.local.pwd).fingerprint();
    out.push_back({from, b.take()});
    p.stats.responsesSent++;

    if (m.useCandidate() && myRole == role::controlled) {
      if (p.ps == pairState::succeeded) select(*pi, now);
      else p.nominateOnSuccess = true;
    }
    // Triggered check, so that the pair becomes valid from our side too.
    if (p.ps != pairState::succeeded && !checkInFlight(*pi, false) && !remotePwd.empty()) {
      p.triggered = true;
      if (p.ps == pairState::failed) p.ps = pairState::waiting;
    }
    if (started && st == state::new_) setState(state::checking);
  }

  void handleResponse(timePoint now, const path& from, const stun::message& m) {
    auto it = std::find_if(txns.begin(), txns.end(), [&](const txn& t) { return t.id == m.transaction(); });
    if (it == txns.end()) return;
    txn t = *it;
    auto& p = pairList[t.pair];
    // Responses must come back over the path the request went out on (symmetry).
    if (from != p.via) return;
    if (!m.checkIntegrity(remotePwd)) return;
    txns.erase(it);
    p.lastReceived = now;
    if (m.cls() == stun::messageClass::error) {
      auto ec = m.errorCode();
      if (ec && ec->code == stun::errRoleConflict && !t.consent) {
        // The peer keeps its role: take the other one and check again.
        switchRole(now);
        p.ps = pairState::waiting;
        p.triggered = true;
      } else if (!t.consent) {
        p.ps = pairState::failed;
      }
      return;
    }
    p.stats.responsesReceived++;
    auto rtt = now - t.sentAt;
    p.stats.currentRoundTripTime = rtt;
    p.stats.totalRoundTripTime += rtt;
    if (selectedPair == t.pair) lastConsent = now;
    if (p.ps != pairState::succeeded) {
      p.ps = pairState::succeeded;
      if (!firstValidAt) firstValidAt = now;
    }
    if (myRole == role::controlling && t.nominate) {
      nominating.reset();
      select(t.pair, now);
    } else if (myRole == role::controlled && p.nominateOnSuccess) {
      p.nominateOnSuccess = false;
      select(t.pair, now);
    }
  }

  // ---- timers ---------------------------------------------------------------

  void retransmit(timePoint now) {
    for (size_t i = 0; i < txns.size();) {
      auto& t = txns[i];
      if (now < t.nextRetry) {
        i++;
        continue;
      }
      if (t.attempts >= cfg.maxCheckAttempts) {
        if (!t.consent && pairList[t.pair].ps == pairState::inProgress) pairList[t.pair].ps = pairState::failed;
        if (nominating == t.pair) nominating.reset();
        txns.erase(txns.begin() + ptrdiff_t(i));
        continue;
      }
      t.attempts++;
      t.rto = std::min(t.rto * 2, clock::duration(std::chrono::milliseconds(1600)));
      t.nextRetry = now + t.rto;
      out.push_back({pairList[t.pair].via, t.bytes});
      pairList[t.pair].stats.requestsSent++;
      i++;
    }
  }

  std::optional<size_t> bestWaiting(bool triggeredOnly) const {
    std::optional<size_t> best;
    for (size_t i = 0; i < pairList.size(); i++) {
      auto& p = pairList[i];
      if (p.ps != pairState::waiting || (triggeredOnly && !p.triggered)) continue;
      if (!best || pairPriority(p) > pairPriority(pairList[*best])) best = i;
    }
    return best;
  }

  std::optional<size_t> bestValid() const {
    std::optional<size_t> best;
    for (size_t i = 0; i < pairList.size(); i++) {
      if (pairList[i].ps != pairState::succeeded) continue;
      if (!best || pairPriority(pairList[i]) > pairPriority(pairList[*best])) best = i;
    }
    return best;
  }

  bool checksPending() const {
    for (auto& p : pairList)
      if (p.ps == pairState::waiting || p.ps == pairState::inProgress) return true;
    return false;
  }

  void tick(timePoint now) {
    if (closed || !started) return;
    retransmit(now);
    if (!remotePwd.empty() && now >= nextCheck) {
      // One ordinary or triggered check per Ta.
      auto pi = bestWaiting(true);
      if (!pi) pi = bestWaiting(false);
      if (pi) {
        pairList[*pi].triggered = false;
        sendCheck(now, *pi, false, false);
        nextCheck = now + cfg.checkInterval;
      }
    }
    // Controlling: nominate the best valid pair once no better pair can still succeed
    // or the nomination delay has passed.
    if (myRole == role::controlling && !selectedPair && !nominating && !remotePwd.empty()) {
      if (auto best = bestValid()) {
        bool betterPending = false;
        for (auto& p : pairList)
          if ((p.ps == pairState::waiting || p.ps == pairState::inProgress) &&
              pairPriority(p) > pairPriority(pairList[*best]))
            betterPending = true;
        if (!betterPending || now - *firstValidAt >= cfg.nominationDelay) {
          nominating = *best;
          sendCheck(now, *best, true, false);
        }
      }
    }
    // Consent freshness on the selected pair.
    if (selectedPair) {
      if (now >= nextConsent) {
        sendCheck(now, *selectedPair, myRole == role::controlling, true);
        nextConsent = now + consentWait();
      }
      auto silent = now - lastConsent;
      if (silent >= cfg.disconnectedTimeout + cfg.failedTimeout) {
        setState(state::failed);
      } else if (silent >= cfg.disconnectedTimeout) {
        if (st == state::connected || st == state::completed) setState(state::disconnected);
      } else if (st == state::disconnected) {
        setState(state::connected);
      }
    } else if (st == state::checking || st == state::new_) {
      bool anyAlive = checksPending() || !txns.empty();
      if (now - startedAt >= cfg.checkingTimeout && !anyAlive) setState(state::failed);
    }
    // Completed: a pair is in use, the peer has no further candidates and every
    // check has ended (consent requests do not count).
    if (st == state::connected && selectedPair && remoteComplete && !checksPending() &&
        std::none_of(txns.begin(), txns.end(), [](const txn& t) { return !t.consent; }))
      setState(state::completed);
  }

  std::optional<timePoint> nextTimeout() const {
    if (closed || !started || st == state::failed) return std::nullopt;
    std::optional<timePoint> t;
    auto upd = [&](timePoint x) {
      if (!t || x < *t) t = x;
    };
    for (auto& x : txns) upd(x.nextRetry);
    if (!remotePwd.empty() && (bestWaiting(false))) upd(nextCheck);
    if (selectedPair) {
      upd(nextConsent);
      if (st == state::disconnected) upd(lastConsent + cfg.disconnectedTimeout + cfg.failedTimeout);
      else upd(lastConsent + cfg.disconnectedTimeout);
    } else {
      upd(startedAt + cfg.checkingTimeout);
      if (myRole == role::controlling && firstValidAt && !nominating) upd(*firstValidAt + cfg.nominationDelay);
    }
    return t;
  }
};

agent::agent(agentConfig cfg) : p_(std::make_unique<impl>(std::move(cfg))) {}
agent::~agent() = default;

const credentials& agent::localCredentials() const { return p_->cfg.local; }
role agent::currentRole() const { return p_->myRole; }
uint64_t agent::tieBreaker() const { return p_->tie; }
state agent::currentState() const { return p_->st; }

void agent::setRemoteCredentials(std::string ufrag, std::string pwd) {
  p_->remoteUfrag = std::move(ufrag);
  p_->remotePwd = std::move(pwd);
}

void agent::addLocalCandidate(const candidate& c, const rtc::address& base) {
  if (p_->closed) return;
  p_->locals.push_back({c, base});
  for (size_t r = 0; r < p_->remotes.size(); r++) p_->formPairs(r);
}

void agent::addRemoteCandidate(const candidate& c) {
  if (p_->closed || c.component != 1 || c.isMDNS()) return;
  auto a = c.resolved();
  if (!a) return;
  for (auto& r : p_->remotes)
    if (r.c.proto == c.proto && r.addr == *a) {
      // Learned as peer-reflexive before the signalled candidate arrived: keep one.
      if (r.c.type == candidateType::prflx) r.c = c;
      return;
    }
  if (p_->remotes.size() >= maxRemoteCandidates) return;
  p_->remotes.push_back({c, *a});
  p_->formPairs(p_->remotes.size() - 1);
}

std::vector<candidate> agent::localCandidates() const {
  std::vector<candidate> v;
  for (auto& l : p_->locals) v.push_back(l.c);
  return v;
}

std::vector<candidate> agent::remoteCandidates() const {
  std::vector<candidate> v;
  for (auto& r : p_->remotes) v.push_back(r.c);
  return v;
}

bool agent::handleReceive(timePoint now, const path& from, std::span<const uint8_t> data) {
  if (data.empty() || data[0] > 3) return false;
  if (p_->closed) return true;
  auto m = stun::message::parse(data);
  if (!m || m->method() != 1) return true;  // malformed or not a Binding: dropped
  switch (m->cls()) {
    case stun::messageClass::request: p_->handleRequest(now, from, *m); break;
    case stun::messageClass::success:
    case stun::messageClass::error: p_->handleResponse(now, from, *m); break;
    case stun::messageClass::indication:
      // Keepalive indications prove the path alive.
      noteTraffic(now, from);
      break;
  }
  p_->tick(now);
  return true;
}

void agent::noteTraffic(timePoint now, const path& from) {
  if (p_->selectedPair && p_->pairList[*p_->selectedPair].via == from) {
    p_->lastConsent = now;
    if (p_->st == state::disconnected) p_->setState(state::connected);
  }
}

void agent::handleTimeout(timePoint now) { p_->tick(now); }

void agent::setRemoteCandidatesComplete(timePoint now) {
  if (p_->closed) return;
  p_->remoteComplete = true;
  if (p_->started) p_->tick(now);
}
std::optional<timePoint> agent::pollTimeout() const { return p_->nextTimeout(); }

std::optional<transmit> agent::pollTransmit() {
  if (p_->out.empty()) return std::nullopt;
  auto t = std::move(p_->out.front());
  p_->out.pop_front();
  return t;
}

std::optional<event> agent::pollEvent() {
  if (p_->events.empty()) return std::nullopt;
  auto e = std::move(p_->events.front());
  p_->events.pop_front();
  return e;
}

std::optional<pairInfo> agent::selected() const {
  if (!p_->selectedPair) return std::nullopt;
  return p_->pairList[*p_->selectedPair].stats;
}

std::vector<pairInfo> agent::pairs() const {
  std::vector<pairInfo> v;
  for (auto& p : p_->pairList) v.push_back(p.stats);
  return v;
}

void agent::close() {
  if (p_->closed) return;
  p_->closed = true;
  p_->txns.clear();
  p_->out.clear();
  p_->setState(state::closed);
}

void agent::start(timePoint now) {
  if (p_->started || p_->closed) return;
  p_->started = true;
  p_->startedAt = now;
  p_->nextCheck = now;
  p_->setState(state::checking);
  p_->tick(now);
}

}  // namespace tarno::rtc::ice
