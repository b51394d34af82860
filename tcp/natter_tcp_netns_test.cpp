// The NAT observation through a real NAT: a LAN namespace behind a masquerading
// router, TCP STUN servers on four "public" addresses outside, and the keepalive
// server beside them. Skipped (with the reason) where namespaces cannot be made.
#include <gtest/gtest.h>

#include "net/tcp.h"
#include "tcp/natter_tcp.h"
#include "tcp/tcp_test_hosts.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using namespace testhosts;

// Builds both sides of the NAT for one test. When the namespaces cannot be made the constructor
// returns early and leaves the pointers null, so a test must check lab.ok() before it calls start
// or touches the listener.
struct natterLab {
  explicit natterLab(bool randomPorts) : lab(randomPorts) {
    if (!lab.ok()) return;
    lanHost = std::make_unique<host>(lab.lan);
    outsideHost = std::make_unique<host>(lab.outside);
    // Servers that report the address they see, as real ones do.
    for (auto ip : natLab::outsideIPs) {
      servers.push_back(std::make_unique<stunServer>(*outsideHost, tcp::endpoint(asio::ip::make_address(ip), 3478),
                                                     mappedReply(seenAddress)));
      targets.push_back({std::string(ip) + ":3478", ip});
    }
    keepalive = std::make_unique<httpServer>(*outsideHost, tcp::endpoint(asio::ip::make_address(natLab::keepaliveIP), 80),
                                             [](const httpRequest&) { return httpAnswer{httpResponse(200, "OK", "")}; });
    // Made through the LAN host's own call and executor. Port 0 lets the system choose, and start
    // then observes from whatever port the listener got.
    listener = lanHost->call([&] {
      auto a = net::listenSharedTCP(lanHost->ex(), tcp::endpoint(asio::ip::make_address(natLab::lanIP), 0));
      return std::make_shared<tcp::acceptor>(std::move(*a));
    });
  }
  // The listener and servers go before the hosts whose executors and namespaces they use.
  ~natterLab() {
    listener.reset();
    keepalive.reset();
    servers.clear();
    outsideHost.reset();
    lanHost.reset();
  }
  // With a 15 s ping period the tests normally end before the first periodic ping, so they cover
  // the start and the ending only.
  result<std::shared_ptr<natterTCP>> start(context ctx, natterTCPCallback cb = {}) {
    return lanHost->run(startNatterTCPWithTiming(ctx, listener->local_endpoint().port(), targets,
                                                 std::string("http://") + natLab::keepaliveIP + "/healthz", cb, 15s,
                                                 300s));
  }

  // Declared first and so destroyed last, after everything that lives in its namespaces.
  natLab lab;
  std::unique_ptr<host> lanHost, outsideHost;
  std::vector<std::unique_ptr<stunServer>> servers;
  std::vector<STUNTCPServer> targets;
  std::unique_ptr<httpServer> keepalive;
  std::shared_ptr<tcp::acceptor> listener;
};

TEST(NatterTCPNetns, StableBehindEndpointIndependentNAT) {
  natterLab l(false);
  if (!l.lab.ok()) GTEST_SKIP() << l.lab.why();
  context ctx;
  auto n = l.start(ctx);
  ASSERT_TRUE(n) << n.error().text();
  int port = l.listener->local_endpoint().port();
  // The router keeps the source port when it can: the same endpoint for everyone.
  EXPECT_EQ((*n)->IP, natLab::routerWANIP);
  EXPECT_EQ((*n)->Port, port);
  EXPECT_EQ((*n)->LocalIP, natLab::lanIP);
  auto s = (*n)->Snapshot();
  EXPECT_EQ(s.State, "stable");
  // All four servers agree, one more than the three a stable result needs.
  EXPECT_EQ(s.MatchedTargets, 4);
  EXPECT_EQ(s.DistinctIPs, 4);
  EXPECT_TRUE(s.Keepalive);
  for (const auto& o : s.Observations) {
    EXPECT_EQ(o.State, "observed");
    EXPECT_EQ(o.LocalIP, natLab::lanIP);
    EXPECT_EQ(o.LocalPort, port);
  }
  ctx.cancel();
  // The observation ends in its own task, so the test polls for up to 200 times 10 ms, about 2 s.
  // Reading the state earlier could still give "stable".
  for (int i = 0; i < 200 && !(*n)->done().fired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*n)->Snapshot().State, "stopped");
}

// The first sweep needs only one answer, so the start gets past it and the keepalive and fails on
// the agreement of the second sweep.
TEST(NatterTCPNetns, InconsistentBehindDestinationDependentNAT) {
  natterLab l(true);
  if (!l.lab.ok()) GTEST_SKIP() << l.lab.why();
  // The callback runs on the LAN host while the test reads the list here, hence the lock on both
  // sides.
  std::mutex mu;
  std::vector<natterTCPState> states;
  auto n = l.start(context(), [&](const natterTCPState& s) {
    std::lock_guard lk(mu);
    states.push_back(s);
  });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "TCP mapping differs across destinations");
  std::lock_guard lk(mu);
  ASSERT_FALSE(states.empty());
  // "checking" is published first, so the outcome is the last entry.
  EXPECT_EQ(states.back().State, "inconsistent");
  EXPECT_EQ(states.back().Reason, "destination-dependent");
  EXPECT_FALSE(states.back().Stable);
}

}  // namespace
}  // namespace tarno
