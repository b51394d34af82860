/*
 * Checks the TCP mapping logic at two levels. The first tests feed hand-built observations,
 * messages and times straight into the rule functions and compare the verdicts. The loopback tests
 * run the whole start sequence against fake STUN servers and an HTTP keepalive server on
 * 127.0.0.x: a first sweep, the keepalive connection, a second sweep, then pings and
 * re-observations. The dials leave from the port of a listener the fixture opens first. States
 * published on the way are collected under a mutex, so a test can compare both the returned result
 * and the sequence of states.
 */
#include "tcp/natter_tcp.h"

#include <gtest/gtest.h>

#include "net/tcp.h"
#include "tcp/tcp_test_hosts.h"

namespace tarno {
namespace {

namespace stun = rtc::stun;
using namespace std::chrono_literals;
using namespace testhosts;

// Builds an observation that counts as a success: state "observed", local port 50000. The
// destination, the public endpoint and the local address are what the agreement rules look at, so
// those are the parts a test can vary.
natterTCPObservation seen(std::string dest, std::string ip, int port, std::string localIP = "192.168.1.5") {
  return {"s", std::move(dest), std::move(localIP), 50000, std::move(ip), port, "observed"};
}

TEST(NatterTCPRules, Agreement) {
  std::vector<natterTCPObservation> seven;
  // Each destination has its own host address, so the number of matched targets and the number of
  // distinct addresses both come out as 7.
  for (int i = 1; i <= 7; ++i) seven.push_back(seen("198.20.0." + std::to_string(i) + ":3478", "203.0.114.7", 61000));
  auto all = natterTCPAgreement(seven, "192.168.1.5");
  EXPECT_FALSE(all.err);
  EXPECT_EQ(all.state.State, "stable");
  EXPECT_EQ(all.state.Reason, "");
  EXPECT_EQ(all.state.Method, "natter-tcp");
  EXPECT_TRUE(all.state.Stable);
  EXPECT_EQ(all.state.MatchedTargets, 7);
  EXPECT_EQ(all.state.DistinctIPs, 7);
  EXPECT_EQ(all.state.IP, "203.0.114.7");
  EXPECT_EQ(all.state.Port, 61000);
  EXPECT_EQ(all.state.LocalPort, 50000);
  EXPECT_EQ(all.state.Observations, seven);

  struct row {
    const char* name;
    std::vector<natterTCPObservation> sweep;
    std::string state, reason, err;
    int matched, ips;
  };
  // A failed attempt carries no public endpoint. It must neither raise the counts nor look like a
  // disagreement because its empty address differs from the others.
  auto failed = seen("198.20.0.9:3478", "", 0);
  failed.State = "timeout";
  auto other = seen("198.20.0.8:3478", "203.0.114.7", 61000, "10.0.0.5");
  for (const auto& c : std::vector<row>{
           {"three destinations on two addresses",
            {seen("198.20.0.1:3478", "203.0.114.7", 61000), seen("198.20.0.1:80", "203.0.114.7", 61000),
             seen("198.20.0.2:3478", "203.0.114.7", 61000)},
            "insufficient", "too-few-targets", "three independent TCP STUN destinations are required", 3, 2},
           {"one port differs",
            {seen("198.20.0.1:3478", "203.0.114.7", 61000), seen("198.20.0.2:3478", "203.0.114.7", 61001),
             seen("198.20.0.3:3478", "203.0.114.7", 61000), seen("198.20.0.4:3478", "203.0.114.7", 61000)},
            "inconsistent", "destination-dependent", "TCP mapping differs across destinations", 4, 4},
           {"failures and other local addresses do not count",
            {seen("198.20.0.1:3478", "203.0.114.7", 61000), failed, other, seen("198.20.0.2:3478", "203.0.114.7", 61000)},
            "insufficient", "too-few-targets", "three independent TCP STUN destinations are required", 2, 2},
           {"nothing observed", {failed}, "insufficient", "too-few-targets",
            "three independent TCP STUN destinations are required", 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    auto o = natterTCPAgreement(c.sweep, "192.168.1.5");
    EXPECT_EQ(o.state.State, c.state);
    EXPECT_EQ(o.state.Reason, c.reason);
    // A fatal assertion, because the next line dereferences the error.
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->text(), c.err);
    EXPECT_FALSE(o.state.Stable);
    EXPECT_EQ(o.state.MatchedTargets, c.matched);
    EXPECT_EQ(o.state.DistinctIPs, c.ips);
  }
}

// The final state is derived from the last known state, the error that ended the run and whether
// the owner ended it. A reason already in the last state is kept; with an empty one, the error
// decides between a changed mapping and a failed keepalive. An end requested by the owner gives
// "stopped" instead of "invalidated".
TEST(NatterTCPRules, FinalState) {
  natterTCPState stable;
  stable.State = "stable";
  stable.Stable = stable.Keepalive = true;
  stable.IP = "203.0.114.7";
  struct row {
    std::string lastReason, err;
    bool ownerEnded;
    std::string state, reason;
  };
  for (const auto& c : std::vector<row>{
           {"", "EOF", false, "invalidated", "keepalive-failed"},
           {"", "TCP public endpoint changed", false, "invalidated", "mapping-changed"},
           {"destination-dependent", "TCP mapping differs across destinations", false, "invalidated", "destination-dependent"},
           {"too-few-targets", "three independent TCP STUN destinations are required", false, "invalidated", "too-few-targets"},
           {"", "context canceled", true, "stopped", "cancelled"},
       }) {
    // Each row starts from a fresh copy with both flags set, so the checks below show that the
    // function clears them.
    auto last = stable;
    last.Reason = c.lastReason;
    auto f = natterTCPFinalState(last, error(c.err), c.ownerEnded);
    EXPECT_EQ(f.State, c.state) << c.err;
    EXPECT_EQ(f.Reason, c.reason) << c.err;
    EXPECT_FALSE(f.Stable);
    EXPECT_FALSE(f.Keepalive);
    // The last known address stays in the final state, so a reader can still see which endpoint
    // was lost.
    EXPECT_EQ(f.IP, "203.0.114.7");
  }
}

TEST(NatterTCPRules, SourceMatches) {
  auto ep = [](const char* ip, int port) { return tcp::endpoint(asio::ip::make_address(ip), uint16_t(port)); };
  EXPECT_TRUE(natterTCPSourceMatches(ep("192.168.1.5", 50000), "", 50000));
  EXPECT_TRUE(natterTCPSourceMatches(ep("192.168.1.5", 50000), "192.168.1.5", 50000));
  EXPECT_TRUE(natterTCPSourceMatches(ep("192.168.1.5", 50000), "::ffff:192.168.1.5", 50000));
  EXPECT_FALSE(natterTCPSourceMatches(ep("192.168.1.5", 50001), "", 50000));            // the kernel picked another port
  EXPECT_FALSE(natterTCPSourceMatches(ep("192.168.1.6", 50000), "192.168.1.5", 50000));  // another address
  EXPECT_FALSE(natterTCPSourceMatches(ep("::1", 50000), "", 50000));
}

// A fixed start time makes the result independent of the real clock. The limit is inclusive: with
// a period of 300 s, a sweep is not due at 285 s but is due at exactly 300 s.
TEST(NatterTCPRules, Schedule) {
  natterTCPSchedule::clock::time_point t0{};
  natterTCPSchedule s(t0, 300s);
  EXPECT_FALSE(s.sweepDue(t0 + 285s));
  EXPECT_TRUE(s.sweepDue(t0 + 300s));
  // Recording a sweep restarts the period from that moment, so the next one is due at 300 + 300 =
  // 600 s and not yet at 585 s.
  s.swept(t0 + 300s);
  EXPECT_FALSE(s.sweepDue(t0 + 585s));
  EXPECT_TRUE(s.sweepDue(t0 + 600s));
}

// Builds a success response for the given transaction. The address goes in either its XOR form or
// its plain form, so both ways of reading it can be tested.
std::vector<uint8_t> answer(const stun::transactionID& tid, rtc::address a, bool xorMapped = true) {
  stun::builder b(stun::bindingSuccess, tid);
  if (xorMapped) b.xorMappedAddress(a);
  else b.mappedAddress(a);
  // The fingerprint has to be the last attribute, because its checksum covers the bytes before it.
  b.fingerprint();
  return b.take();
}

TEST(NatterTCPRules, ReadingAnswers) {
  auto tid = stun::newTransactionID();
  auto pub = rtc::address::v4(203, 0, 114, 7, 61000);
  auto ok = natterTCPReadAnswer(answer(tid, pub), tid);
  EXPECT_EQ(ok.State, "observed");
  EXPECT_EQ(ok.IP, "203.0.114.7");
  EXPECT_EQ(ok.Port, 61000);
  EXPECT_EQ(natterTCPReadAnswer(answer(tid, pub, false), tid).State, "observed");  // MAPPED-ADDRESS alone

  auto wrongTid = stun::newTransactionID();
  auto badFingerprint = answer(tid, pub);
  // The fingerprint ends the message, so flipping one bit here damages the checksum and leaves the
  // header and the address intact.
  badFingerprint.back() ^= 1;
  // Both messages carry the right transaction ID. One has the wrong message type and the other has
  // no address, so each is refused for that one reason.
  stun::builder request(stun::bindingRequest, tid);
  stun::builder empty(stun::bindingSuccess, tid);
  struct row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string state;
  };
  // Two kinds of refusal are kept apart. "invalid-response" means the bytes are not a proper
  // answer to this request; "non-public" means the answer was well formed but its endpoint is not
  // a public IPv4 address with a nonzero port.
  for (const auto& c : std::vector<row>{
           {"another transaction", answer(wrongTid, pub), "invalid-response"},
           {"broken fingerprint", badFingerprint, "invalid-response"},
           {"a request", request.take(), "invalid-response"},
           {"no address", empty.take(), "invalid-response"},
           {"private address", answer(tid, rtc::address::v4(10, 1, 2, 3, 61000)), "non-public"},
           {"carrier-grade address", answer(tid, rtc::address::v4(100, 64, 1, 1, 61000)), "non-public"},
           {"port zero", answer(tid, rtc::address::v4(203, 0, 114, 7, 0)), "non-public"},
           {"IPv6", answer(tid, *rtc::address::parse("2400::1", 61000)), "non-public"},
       }) {
    EXPECT_EQ(natterTCPReadAnswer(c.bytes, tid).State, c.state) << c.name;
  }

  // The header alone decides whether a body is read at all.
  auto h = answer(tid, pub);
  // A STUN header is 20 bytes and its length field counts only what follows, so the expected value
  // is the total size minus 20.
  EXPECT_EQ(natterTCPAnswerLength(h), h.size() - 20);
  auto six = h;
  // Bytes 2 and 3 hold the length, high byte first. STUN attributes are padded to four bytes, so a
  // length of 6 cannot be right.
  six[2] = 0, six[3] = 6;
  EXPECT_FALSE(natterTCPAnswerLength(six));
  auto huge = h;
  // The value is a multiple of four, so it passes the alignment rule and is refused for its size.
  huge[2] = 0x10, huge[3] = 0x04;  // 4100
  EXPECT_FALSE(natterTCPAnswerLength(huge));
  auto cookie = h;
  // Bytes 4 to 7 hold the fixed magic cookie, so one flipped bit means that this is not a STUN
  // header.
  cookie[4] ^= 1;
  EXPECT_FALSE(natterTCPAnswerLength(cookie));
}

// ---- against fake servers on loopback addresses ----

// STUN servers on 127.0.0.x that report a public endpoint of our choosing, a
// keepalive server, and the broadcaster's shared-port listener.
class NatterTCPLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The acceptor is created on the host's executor. Binding to port 0 lets the system choose a
    // free port, which is read back below and then used as the source port of the dials under
    // test.
    listener = h.call([&] {
      auto a = net::listenSharedTCP(h.ex(), tcp::endpoint(asio::ip::address_v4::any(), 0));
      return std::make_shared<tcp::acceptor>(std::move(*a));
    });
    port = listener->local_endpoint().port();
  }

  // Servers on 127.0.0.<first>…, each answering with reply.
  void addServers(int n, stunReply reply, int first = 2) {
    // Every server gets its own loopback address because agreement counts distinct destination
    // addresses; several ports on one address would count once.
    for (int i = 0; i < n; ++i) {
      auto ip = "127.0.0." + std::to_string(first + i);
      servers.push_back(std::make_unique<stunServer>(h, tcp::endpoint(asio::ip::make_address(ip), 0), reply));
      targets.push_back({ip + ":" + std::to_string(servers.back()->port()), "s" + std::to_string(servers.size())});
    }
  }
  // The port is read at the time of each request, so a test can change the shared number and move
  // the mapping while the servers keep running.
  stunReply publicPort(std::shared_ptr<std::atomic<int>> p) {
    return mappedReply([p](const tcp::endpoint&) { return rtc::address::v4(203, 0, 114, 7, uint16_t(p->load())); });
  }
  void keepaliveAnswering(httpHandler handler) {
    // The new server is built while the old one still exists, so it gets a different port. The URL
    // below must therefore be rebuilt on each call.
    keepalive = std::make_unique<httpServer>(h, tcp::endpoint(asio::ip::make_address("127.0.0.50"), 0), std::move(handler));
    keepaliveURL = "http://127.0.0.50:" + std::to_string(keepalive->port()) + "/healthz";
  }

  // Uses short periods in place of the real ones. The default of 10 s for re-observation is long
  // enough to keep it out of tests that do not ask for it.
  result<std::shared_ptr<natterTCP>> start(context ctx, std::chrono::milliseconds ping = 50ms,
                                           std::chrono::milliseconds reobserve = 10s) {
    return h.run(startNatterTCPWithTiming(ctx, port, targets, keepaliveURL,
                                          [this](const natterTCPState& s) {
                                            // The callback can run while the test thread reads the
                                            // list, so both sides take the lock.
                                            std::lock_guard lk(mu);
                                            published.push_back(s);
                                          },
                                          ping, reobserve));
  }
  // Returns a copy, so callers can index it after the lock is gone.
  std::vector<natterTCPState> states() {
    std::lock_guard lk(mu);
    return published;
  }

  // Declared first because members are destroyed in reverse order: the listener and the servers
  // built on the host go before it does.
  host h;
  std::shared_ptr<tcp::acceptor> listener;
  int port = 0;
  std::vector<std::unique_ptr<stunServer>> servers;
  std::vector<STUNTCPServer> targets;
  std::unique_ptr<httpServer> keepalive;
  std::string keepaliveURL;
  std::mutex mu;
  std::vector<natterTCPState> published;
};

// Polls every 10 ms until the condition holds or the limit passes. The extra check after the loop
// catches a condition that became true during the last sleep.
template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

httpAnswer healthy(const httpRequest&) { return {httpResponse(200, "OK", "")}; }

// Follows one successful run from start to cancellation, checking the returned result, the
// snapshot and the published states against each other.
TEST_F(NatterTCPLoopback, StableKeptAliveAndStopped) {
  auto p = std::make_shared<std::atomic<int>>(61000);
  addServers(7, publicPort(p));
  keepaliveAnswering(healthy);
  context ctx;
  auto n = start(ctx, 30ms);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ((*n)->IP, "203.0.114.7");
  EXPECT_EQ((*n)->Port, 61000);
  EXPECT_EQ((*n)->LocalIP, "127.0.0.1");
  EXPECT_TRUE((*n)->Stable);
  auto snap = (*n)->Snapshot();
  EXPECT_EQ(snap.State, "stable");
  EXPECT_EQ(snap.MatchedTargets, 7);
  EXPECT_TRUE(snap.Keepalive);
  ASSERT_EQ(snap.Observations.size(), 7u);
  for (const auto& o : snap.Observations) {
    EXPECT_EQ(o.State, "observed");
    EXPECT_EQ(o.LocalPort, port);  // every dial left from the listener's own port
  }
  auto s = states();
  // Exactly two states are expected by now, "checking" and then "stable". The count also shows
  // that the pings so far have published nothing.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].State, "checking");
  EXPECT_EQ(s[0].LocalPort, port);
  EXPECT_EQ(s[1].State, "stable");

  // HEAD pings every period on one connection from the shared port.
  ASSERT_TRUE(waitFor([&] { return keepalive->requests().size() >= 4; }));
  // Four or more requests over a single connection show that the pings reuse it. A new connection
  // for each ping would not hold the one mapping open.
  EXPECT_EQ(keepalive->connections(), 1);
  auto r = keepalive->requests().back();
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.target, "/healthz");
  EXPECT_EQ(r.header("User-Agent"), "tarno-tcp-keepalive");
  EXPECT_FALSE((*n)->Err());

  ctx.cancel();
  ASSERT_TRUE(waitFor([&] { return (*n)->done().fired(); }));
  ASSERT_TRUE((*n)->Err());
  EXPECT_EQ((*n)->Snapshot().State, "stopped");
  EXPECT_EQ((*n)->Snapshot().Reason, "cancelled");
  // Waits for the third state separately, so the test does not depend on whether the end is
  // signalled before or after the callback runs.
  ASSERT_TRUE(waitFor([&] { return states().size() == 3; }));
  EXPECT_EQ(states().back().State, "stopped");
  EXPECT_FALSE(states().back().Keepalive);
}

TEST_F(NatterTCPLoopback, ReobservationFindsTheEndpointMoved) {
  auto p = std::make_shared<std::atomic<int>>(61000);
  addServers(3, publicPort(p));
  keepaliveAnswering([](const httpRequest&) { return httpAnswer{httpResponse(404, "Not Found", "")}; });  // any status keeps it
  context ctx;
  // A re-observation period of 100 ms lets several sweeps happen within the test.
  auto n = start(ctx, 20ms, 100ms);
  ASSERT_TRUE(n) << n.error().text();
  // Starting already cost some requests, so later sweeps are counted from this baseline.
  int sweeps = servers[0]->requests();
  // Re-observations confirm the endpoint while it holds.
  ASSERT_TRUE(waitFor([&] { return servers[0]->requests() >= sweeps + 2; }));
  EXPECT_FALSE((*n)->Err());
  *p = 62000;
  // All three servers moved to 62000 together and still agree with each other. The run must end
  // because the new endpoint differs from the earlier one, not because destinations disagree.
  ASSERT_TRUE(waitFor([&] { return (*n)->done().fired(); }));
  EXPECT_EQ((*n)->Err()->text(), "TCP public endpoint changed");
  auto last = states().back();
  EXPECT_EQ(last.State, "invalidated");
  EXPECT_EQ(last.Reason, "mapping-changed");
  // The owner did not cancel, which is why the last state is "invalidated" and not "stopped".
  EXPECT_FALSE(ctx.isDone());
}

TEST_F(NatterTCPLoopback, StartFailures) {
  auto p = std::make_shared<std::atomic<int>>(61000);
  addServers(2, publicPort(p));
  keepaliveAnswering(healthy);
  // Two servers agree: not enough.
  auto n = start(context());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "three independent TCP STUN destinations are required");
  EXPECT_EQ(states().back().State, "insufficient");
  EXPECT_EQ(states().back().Reason, "too-few-targets");
  // The keepalive connection was already up when the count was judged, so the flag is set even
  // though the start fails.
  EXPECT_TRUE(states().back().Keepalive);

  // A third that sees another port.
  addServers(1, mappedReply([](const tcp::endpoint&) { return rtc::address::v4(203, 0, 114, 7, 61999); }), 4);
  // With three addresses the count is now sufficient, so the verdict moves on to the endpoints
  // themselves: 61000 twice against 61999.
  n = start(context());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "TCP mapping differs across destinations");
  EXPECT_EQ(states().back().State, "inconsistent");
  EXPECT_EQ(states().back().Reason, "destination-dependent");

  // A mapping that moves between the first sweep and the one under keepalive.
  servers.clear();
  targets.clear();
  auto seen = std::make_shared<std::atomic<int>>(0);
  // The counter is shared by the three servers. Requests 1 to 3, the first sweep, see port 61000
  // and later ones see 62000, so each sweep agrees with itself and only the comparison between the
  // two fails.
  addServers(3, mappedReply([seen](const tcp::endpoint&) {
               return rtc::address::v4(203, 0, 114, 7, uint16_t(++*seen <= 3 ? 61000 : 62000));
             }));
  n = start(context());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "TCP endpoint changed after keepalive began");
  EXPECT_EQ(states().back().State, "changed");
  EXPECT_EQ(states().back().Reason, "mapping-changed");
  // The published state carries the newly seen port, not the one from the first sweep.
  EXPECT_EQ(states().back().Port, 62000);
  EXPECT_FALSE(states().back().Stable);

  // Too many targets, a port that is not fixed.
  auto many = targets;
  // Thirteen copies of one target are enough here, since the expected error concerns the length of
  // the list and not its contents.
  many.resize(13, targets[0]);
  auto r = h.run(startNatterTCPWithTiming(context(), port, many, keepaliveURL, {}, 15s, 300s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many TCP STUN targets");
  // With port 0 the system would choose a source port for each dial, and the observations would
  // not describe the listener's port.
  r = h.run(startNatterTCPWithTiming(context(), 0, targets, keepaliveURL, {}, 15s, 300s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "natter TCP source port must be fixed");
}

TEST_F(NatterTCPLoopback, NoServerAnswers) {
  // An empty reply makes the servers accept the connection and close it without an answer.
  addServers(3, [](const stun::message&, const tcp::endpoint&) { return std::vector<uint8_t>{}; });
  keepaliveAnswering(healthy);
  auto n = start(context());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "no usable TCP STUN observation");
  auto last = states().back();
  EXPECT_EQ(last.State, "failed");
  EXPECT_EQ(last.Reason, "stun-unavailable");
  ASSERT_EQ(last.Observations.size(), 3u);
  EXPECT_EQ(last.Observations[0].State, "failed");
  // The keepalive server is dialled only after a usable first sweep, so it must have seen no
  // connection.
  EXPECT_EQ(keepalive->connections(), 0);
}

TEST_F(NatterTCPLoopback, KeepaliveRefusals) {
  auto p = std::make_shared<std::atomic<int>>(61000);
  addServers(3, publicPort(p));
  struct row {
    const char* name;
    httpHandler handler;
    std::string url;  // overrides the server's URL when set
  };
  // One header line of 40000 characters, to go past what the client is willing to read as a
  // response head.
  std::string bigHeader = "X-Filler: " + std::string(40000, 'x') + "\r\n";
  for (const auto& c : std::vector<row>{
           {"asks to close", [](const httpRequest&) { return httpAnswer{httpResponse(200, "OK", "", "Connection: close\r\n"), false}; }, ""},
           {"endless headers", [&](const httpRequest&) { return httpAnswer{httpResponse(200, "OK", "", bigHeader)}; }, ""},
           {"not HTTP", healthy, "ftp://127.0.0.50/healthz"},
           {"user information", healthy, "http://u:p@127.0.0.50/healthz"},
       }) {
    SCOPED_TRACE(c.name);
    // Installing the handler also sets the URL, so the override for the rows with a bad URL has to
    // come after it.
    keepaliveAnswering(c.handler);
    if (!c.url.empty()) keepaliveURL = c.url;
    auto n = start(context());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "same-port HTTP keepalive unavailable");
    auto last = states().back();
    EXPECT_EQ(last.State, "failed");
    EXPECT_EQ(last.Reason, "keepalive-failed");
    // The first sweep finished before the keepalive failed, so its local address and its three
    // observations are still reported.
    EXPECT_EQ(last.LocalIP, "127.0.0.1");
    EXPECT_EQ(last.Observations.size(), 3u);
  }
}

// Observes a single server at a time, so each outcome can be seen without the agreement rules on
// top.
TEST_F(NatterTCPLoopback, ObservationStates) {
  auto pub = rtc::address::v4(203, 0, 114, 7, 61000);
  struct row {
    const char* name;
    stunReply reply;
    std::string state;
  };
  for (const auto& c : std::vector<row>{
           {"observed", mappedReply([&](const tcp::endpoint&) { return pub; }), "observed"},
           {"private mapped address", mappedReply([](const tcp::endpoint&) { return rtc::address::v4(10, 1, 2, 3, 5000); }),
            "non-public"},
           {"wrong transaction",
            [&](const stun::message&, const tcp::endpoint&) { return answer(stun::newTransactionID(), pub); },
            "invalid-response"},
           {"length not a multiple of four",
            [&](const stun::message& req, const tcp::endpoint&) {
              // The right transaction is echoed, which leaves the altered length as the only thing
              // wrong with this answer.
              auto a = answer(req.transaction(), pub);
              a[2] = 0, a[3] = 6;
              return a;
            },
            "invalid-response"},
           {"closed without answer", [](const stun::message&, const tcp::endpoint&) { return std::vector<uint8_t>{}; },
            "failed"},
       }) {
    SCOPED_TRACE(c.name);
    stunServer s(h, tcp::endpoint(asio::ip::make_address("127.0.0.9"), 0), c.reply);
    auto o = h.run(observeNatterTCP(context(), "127.0.0.1", port, {"127.0.0.9:" + std::to_string(s.port()), "lbl"}));
    EXPECT_EQ(o.State, c.state);
    // The label and destination are filled in whatever the outcome, so a failed observation can
    // still be traced to its server.
    EXPECT_EQ(o.Server, "lbl");
    EXPECT_EQ(o.Destination, "127.0.0.9:" + std::to_string(s.port()));
    EXPECT_EQ(o.LocalPort, port);
  }

  // A server that accepts and says nothing runs into the time limit.
  auto silent = h.call([&] { return std::make_shared<tcp::acceptor>(h.ex(), tcp::endpoint(asio::ip::make_address("127.0.0.9"), 0)); });
  // Nobody calls accept on this listener: the kernel completes the handshake from its backlog, so
  // the dial succeeds and the read then waits until the 300 ms run out.
  auto o = h.run(observeNatterTCP(context().withTimeout(300ms), "", port,
                                  {"127.0.0.9:" + std::to_string(silent->local_endpoint().port()), "quiet"}));
  EXPECT_EQ(o.State, "failed");  // the dial worked; the read was cut short by the caller's end
  // A source address that is not ours cannot be bound.
  auto dialError = [&](std::string ip, int p) {
    // The address and port are passed as parameters, which are copied into the coroutine's frame.
    // Captures would live in the lambda object, which would then have to outlive the coroutine.
    return h.run([](std::string ip, int p) -> asio::awaitable<std::string> {
      auto ctx = context();
      auto d = co_await natterTCPDial(ctx, ip, p, "127.0.0.9:1");
      co_return d ? std::string("connected") : d.error().text();
    }(ip, p));
  };
  EXPECT_EQ(dialError("::1", port), "natter TCP source must be IPv4");
  EXPECT_EQ(dialError("", 70000), "natter TCP source port must be fixed");
}

}  // namespace
}  // namespace tarno
