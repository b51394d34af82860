#include <gtest/gtest.h>

#include <map>

#include "rtc/ice/agent.h"
#include "rtc/stun/stun.h"

using namespace tarno::rtc;
using namespace tarno::rtc::ice;
using namespace std::chrono_literals;

namespace {

candidate hostCand(const std::string& ip, uint16_t port, transportProto proto = transportProto::udp,
                   tcpType tt = tcpType::none, uint16_t localPref = 65535) {
  candidate c;
  c.foundation = "1";
  c.proto = proto;
  c.tcptype = tt;
  c.priority = candidatePriority(candidateType::host, proto, tt, localPref);
  c.address = ip;
  c.port = port;
  return c;
}

// Two agents joined by a fake network on a fake clock. TCP is modelled as a connection
// from the active side's base (port 0) that the passive side sees from an ephemeral port.
struct fakeNet {
  agent a, b;
  timePoint now{std::chrono::seconds(5000)};
  bool cut = false;  // drop everything
  std::map<path, path> tcpPeer;  // a path as one side sees it -> as the other side sees it
  uint16_t nextEphemeral = 50000;
  std::vector<std::pair<bool, transmit>> seen;  // (from a, packet) for inspection

  fakeNet(role ra, role rb, uint64_t tieA = 0, uint64_t tieB = 0)
      : a(agentConfig{.initialRole = ra, .local = credentials::random(), .tieBreaker = tieA}),
        b(agentConfig{.initialRole = rb, .local = credentials::random(), .tieBreaker = tieB}) {
    a.setRemoteCredentials(b.localCredentials().ufrag, b.localCredentials().pwd);
    b.setRemoteCredentials(a.localCredentials().ufrag, a.localCredentials().pwd);
  }

  path mirror(const path& p) {
    if (p.proto == transportProto::udp) return path{p.proto, p.remote, p.local};
    if (auto it = tcpPeer.find(p); it != tcpPeer.end()) return it->second;
    // A new connection from an active base.
    path there{p.proto, p.remote, p.local.withPort(nextEphemeral++)};
    tcpPeer[p] = there;
    tcpPeer[there] = p;
    return there;
  }

  void deliverAll() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto t = a.pollTransmit()) {
        moved = true;
        seen.push_back({true, *t});
        if (!cut) b.handleReceive(now, mirror(t->via), t->data);
      }
      while (auto t = b.pollTransmit()) {
        moved = true;
        seen.push_back({false, *t});
        if (!cut) a.handleReceive(now, mirror(t->via), t->data);
      }
    }
  }

  void runFor(std::chrono::milliseconds d) {
    auto end = now + d;
    while (now < end) {
      deliverAll();
      auto next = end;
      if (auto t = a.pollTimeout()) next = std::min(next, *t);
      if (auto t = b.pollTimeout()) next = std::min(next, *t);
      now = std::max(next, now + 1ms);
      a.handleTimeout(now);
      b.handleTimeout(now);
    }
    deliverAll();
  }

  static std::vector<state> states(agent& x) {
    std::vector<state> v;
    while (auto e = x.pollEvent())
      if (e->what == event::kind::stateChanged) v.push_back(e->newState);
    return v;
  }
};

}  // namespace

TEST(IceAgent, ConnectsOverUdpAndBothSidesSelectTheSamePath) {
  fakeNet n(role::controlling, role::controlled);
  n.a.addLocalCandidate(hostCand("10.0.0.1", 1000), *address::parse("10.0.0.1", 1000));
  n.b.addLocalCandidate(hostCand("10.0.0.2", 2000), *address::parse("10.0.0.2", 2000));
  for (auto& c : n.b.localCandidates()) n.a.addRemoteCandidate(c);
  for (auto& c : n.a.localCandidates()) n.b.addRemoteCandidate(c);
  n.a.start(n.now);
  n.b.start(n.now);
  n.runFor(2s);
  ASSERT_TRUE(n.a.selected());
  ASSERT_TRUE(n.b.selected());
  EXPECT_EQ(n.a.selected()->via.remote.toString(), "10.0.0.2:2000");
  EXPECT_EQ(n.b.selected()->via.remote.toString(), "10.0.0.1:1000");
  EXPECT_TRUE(n.b.selected()->nominated);
  EXPECT_GT(n.a.selected()->responsesReceived, 0u);
  EXPECT_EQ(fakeNet::states(n.a), (std::vector<state>{state::checking, state::connected}));
  EXPECT_EQ(fakeNet::states(n.b), (std::vector<state>{state::checking, state::connected}));
  // Only the controlling side sends USE-CANDIDATE.
  for (auto& [fromA, t] : n.seen) {
    auto m = stun::message::parse(t.data);
    ASSERT_TRUE(m);
    if (m->useCandidate()) {
      EXPECT_TRUE(fromA);
    }
  }
}

TEST(IceAgent, CompletesOnceThePeerHasNoMoreCandidatesAndChecksAreOver) {
  // Each side stays connected until the other's candidates are complete.
  fakeNet n(role::controlling, role::controlled);
  n.a.addLocalCandidate(hostCand("10.0.0.1", 1000), *address::parse("10.0.0.1", 1000));
  n.b.addLocalCandidate(hostCand("10.0.0.2", 2000), *address::parse("10.0.0.2", 2000));
  for (auto& c : n.b.localCandidates()) n.a.addRemoteCandidate(c);
  for (auto& c : n.a.localCandidates()) n.b.addRemoteCandidate(c);
  n.a.start(n.now);
  n.b.start(n.now);
  n.runFor(2s);
  EXPECT_EQ(fakeNet::states(n.a), (std::vector<state>{state::checking, state::connected}));
  n.a.setRemoteCandidatesComplete(n.now);
  n.runFor(1s);
  EXPECT_EQ(n.a.currentState(), state::completed);
  EXPECT_EQ(n.b.currentState(), state::connected);
  n.b.setRemoteCandidatesComplete(n.now);
  EXPECT_EQ(n.b.currentState(), state::completed);
  // Consent still runs: losing the peer leaves completed for disconnected.
  n.cut = true;
  n.runFor(6s);
  EXPECT_EQ(n.a.currentState(), state::disconnected);
  n.cut = false;
  n.runFor(3s);
  EXPECT_EQ(n.a.currentState(), state::completed);
}

TEST(IceAgent, LearnsPeerReflexiveCandidatesBehindMdnsNames) {
  // b is a browser that signals only an mDNS host name; a (controlled, a server) must
  // learn b's real address from b's checks.
  fakeNet n(role::controlled, role::controlling);
  n.a.addLocalCandidate(hostCand("10.0.0.1", 1000), *address::parse("10.0.0.1", 1000));
  n.b.addLocalCandidate(hostCand("10.0.0.2", 2000), *address::parse("10.0.0.2", 2000));
  auto hidden = hostCand("9b36a0c1-5b1e-4b8a-9c7e-3f7a1e2d4c5b.local", 2000);
  n.a.addRemoteCandidate(hidden);
  EXPECT_TRUE(n.a.remoteCandidates().empty());
  for (auto& c : n.a.localCandidates()) n.b.addRemoteCandidate(c);
  n.a.start(n.now);
  n.b.start(n.now);
  n.runFor(2s);
  ASSERT_TRUE(n.a.selected());
  EXPECT_EQ(n.a.selected()->remote.type, candidateType::prflx);
  EXPECT_EQ(n.a.selected()->via.remote.toString(), "10.0.0.2:2000");
  bool learned = false;
  while (auto e = n.a.pollEvent()) learned |= e->what == event::kind::remotePrflx;
  EXPECT_TRUE(learned);
  ASSERT_TRUE(n.b.selected());
}

TEST(IceAgent, ResolvesRoleConflicts) {
  struct tc {
    role ra, rb;
    uint64_t tieA, tieB;
    role wantA;
  };
  const tc cases[] = {
      {role::controlling, role::controlling, 10, 20, role::controlled},
      {role::controlling, role::controlling, 20, 10, role::controlling},
      {role::controlled, role::controlled, 10, 20, role::controlled},
      {role::controlled, role::controlled, 20, 10, role::controlling},
  };
  for (auto& c : cases) {
    fakeNet n(c.ra, c.rb, c.tieA, c.tieB);
    n.a.addLocalCandidate(hostCand("10.0.0.1", 1000), *address::parse("10.0.0.1", 1000));
    n.b.addLocalCandidate(hostCand("10.0.0.2", 2000), *address::parse("10.0.0.2", 2000));
    for (auto& x : n.b.localCandidates()) n.a.addRemoteCandidate(x);
    for (auto& x : n.a.localCandidates()) n.b.addRemoteCandidate(x);
    n.a.start(n.now);
    n.b.start(n.now);
    n.runFor(3s);
    EXPECT_EQ(n.a.currentRole(), c.wantA) << c.tieA << " " << c.tieB;
    EXPECT_NE(n.a.currentRole(), n.b.currentRole());
    EXPECT_TRUE(n.a.selected() && n.b.selected()) << c.tieA << " " << c.tieB;
  }
}

TEST(IceAgent, ConsentLossGoesDisconnectedThenFailedAndRecovers) {
  auto connect = [](fakeNet& n) {
    n.a.addLocalCandidate(hostCand("10.0.0.1", 1000), *address::parse("10.0.0.1", 1000));
    n.b.addLocalCandidate(hostCand("10.0.0.2", 2000), *address::parse("10.0.0.2", 2000));
    for (auto& x : n.b.localCandidates()) n.a.addRemoteCandidate(x);
    for (auto& x : n.a.localCandidates()) n.b.addRemoteCandidate(x);
    n.a.start(n.now);
    n.b.start(n.now);
    n.runFor(1s);
    ASSERT_EQ(n.a.currentState(), state::connected);
    fakeNet::states(n.a);
  };
  {
    fakeNet n(role::controlling, role::controlled);
    connect(n);
    // Consent keeps the connection up while the peer answers.
    n.runFor(20s);
    EXPECT_EQ(n.a.currentState(), state::connected);
    n.cut = true;
    auto cutAt = n.now;
    timePoint disconnectedAt{}, failedAt{};
    while (n.now < cutAt + 40s) {
      n.runFor(100ms);
      if (n.a.currentState() == state::disconnected && disconnectedAt == timePoint{}) disconnectedAt = n.now;
      if (n.a.currentState() == state::failed && failedAt == timePoint{}) failedAt = n.now;
    }
    // The last proof of life came at most one consent interval (2 s ± 20 %) before the cut.
    EXPECT_GE(disconnectedAt - cutAt, 5s - 2400ms);
    EXPECT_LE(disconnectedAt - cutAt, 5s + 100ms);
    EXPECT_GE(failedAt - cutAt, 30s - 2400ms);
    EXPECT_LE(failedAt - cutAt, 30s + 100ms);
    EXPECT_EQ(fakeNet::states(n.a), (std::vector<state>{state::disconnected, state::failed}));
  }
  {
    fakeNet n(role::controlling, role::controlled);
    connect(n);
    n.cut = true;
    n.runFor(7s);
    EXPECT_EQ(n.a.currentState(), state::disconnected);
    n.cut = false;
    n.runFor(3s);
    EXPECT_EQ(n.a.currentState(), state::connected);
  }
}

TEST(IceAgent, TcpActiveDialsPassiveAndPassiveLearnsTheConnection) {
  // a: offering side with an active TCP candidate; b: server with a passive one.
  fakeNet n(role::controlling, role::controlled);
  n.a.addLocalCandidate(hostCand("10.0.0.1", 9, transportProto::tcp, tcpType::active),
                        *address::parse("10.0.0.1", 0));
  n.b.addLocalCandidate(hostCand("10.0.0.2", 4443, transportProto::tcp, tcpType::passive),
                        *address::parse("10.0.0.2", 4443));
  for (auto& x : n.b.localCandidates()) n.a.addRemoteCandidate(x);
  for (auto& x : n.a.localCandidates()) n.b.addRemoteCandidate(x);  // active: not checkable
  n.a.start(n.now);
  n.b.start(n.now);
  n.runFor(2s);
  ASSERT_TRUE(n.a.selected());
  ASSERT_TRUE(n.b.selected());
  EXPECT_EQ(n.a.selected()->via.local.toString(), "10.0.0.1:0");
  EXPECT_EQ(n.a.selected()->via.remote.toString(), "10.0.0.2:4443");
  EXPECT_EQ(n.b.selected()->via.remote.toString(), "10.0.0.1:50000");
  // b never tried to send to the active candidate's port 9.
  for (auto& [fromA, t] : n.seen)
    if (!fromA) {
      EXPECT_NE(t.via.remote.port, 9);
    }
}

TEST(IceAgent, DropsBadChecksWithoutHarm) {
  fakeNet n(role::controlled, role::controlling);
  n.a.addLocalCandidate(hostCand("10.0.0.1", 1000), *address::parse("10.0.0.1", 1000));
  n.a.start(n.now);
  path from{transportProto::udp, *address::parse("10.0.0.1", 1000), *address::parse("10.9.9.9", 7)};
  auto creds = n.a.localCredentials();
  // Wrong password: 401, nothing learned.
  auto bad = stun::builder(stun::bindingRequest)
                 .username(creds.ufrag + ":x")
                 .priority(1)
                 .iceControlling(1)
                 .integrity(std::string_view("wrong"))
                 .fingerprint()
                 .take();
  EXPECT_TRUE(n.a.handleReceive(n.now, from, bad));
  auto t = n.a.pollTransmit();
  ASSERT_TRUE(t);
  auto m = stun::message::parse(t->data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->errorCode()->code, 401);
  // Someone else's ufrag, garbage and truncated STUN: dropped silently.
  auto other = stun::builder(stun::bindingRequest)
                   .username("nobody:x")
                   .priority(1)
                   .integrity(creds.pwd)
                   .fingerprint()
                   .take();
  EXPECT_TRUE(n.a.handleReceive(n.now, from, other));
  std::vector<uint8_t> junk = {0, 1, 0, 4, 1, 2};
  EXPECT_TRUE(n.a.handleReceive(n.now, from, junk));
  EXPECT_FALSE(n.a.pollTransmit());
  // DTLS and RTP are not for the agent.
  EXPECT_FALSE(n.a.handleReceive(n.now, from, std::vector<uint8_t>{22, 254, 253}));
  EXPECT_FALSE(n.a.handleReceive(n.now, from, std::vector<uint8_t>{0x80, 96}));
  EXPECT_TRUE(n.a.remoteCandidates().empty());
  // A good check from an unknown address is answered with its mapped address.
  auto good = stun::builder(stun::bindingRequest)
                  .username(creds.ufrag + ":" + n.b.localCredentials().ufrag)
                  .priority(123)
                  .iceControlling(1)
                  .integrity(creds.pwd)
                  .fingerprint()
                  .take();
  EXPECT_TRUE(n.a.handleReceive(n.now, from, good));
  auto r = n.a.pollTransmit();
  ASSERT_TRUE(r);
  auto rm = stun::message::parse(r->data);
  ASSERT_TRUE(rm);
  EXPECT_EQ(rm->cls(), stun::messageClass::success);
  EXPECT_EQ(rm->xorMappedAddress()->toString(), "10.9.9.9:7");
  EXPECT_TRUE(rm->checkIntegrity(creds.pwd));
  ASSERT_EQ(n.a.remoteCandidates().size(), 1u);
  EXPECT_EQ(n.a.remoteCandidates()[0].priority, 123u);
}
