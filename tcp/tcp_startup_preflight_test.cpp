// The preflight's tasks against a session stand-in: a cloud that answers TCP checks
// from a table, a relay media port with a real probe listener, loopback STUN servers
// and keepalive server for the natter, and no UPnP router.
#include <gtest/gtest.h>

#include "net/tcp.h"
#include "tcp/tcp_probe.h"
#include "tcp/tcp_startup.h"
#include "tcp/tcp_test_hosts.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using namespace testhosts;

struct fakeSession : tcpPreflightHost {
  context ctx;
  int port = 0;
  int relayPort = 0;
  std::mutex mu;
  std::vector<tcpPreflight> published;
  std::vector<tcpCheckRequest> checks;
  std::vector<std::string> natterStates;
  std::shared_ptr<natterTCP> natter;
  std::optional<tcpPortMapping> mapping;
  int refreshes = 0;

  context sessionContext() override { return ctx; }
  int tcpPort() override { return port; }
  std::string probeToken() override { return "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; }
  std::string central() override { return keepaliveOrigin; }
  bool nodeSelected() override { return false; }
  asio::awaitable<tcpCheckResult> requestTCPCheck(tcpCheckRequest req) override {
    {
      std::lock_guard lk(mu);
      checks.push_back(req);
    }
    if (req.Kind == "relay") co_return tcpCheckReply{{"checking", "", ""}, "127.0.0.1", relayPort, true};
    // The cloud reaches the natter endpoint and nothing else.
    if (req.IP == "203.0.114.7") co_return tcpCheckReply{{"reachable", "", ""}, "", 0, false};
    co_return tcpCheckReply{{"timeout", "", ""}, "", 0, false};
  }
  void publishTCPPreflight(const tcpPreflight& p) override {
    std::lock_guard lk(mu);
    published.push_back(p);
  }
  void setTCPMapping(const tcpPortMapping& m) override {
    std::lock_guard lk(mu);
    mapping = m;
  }
  void setTCPNatter(std::shared_ptr<natterTCP> n, const natterTCP* was) override {
    std::lock_guard lk(mu);
    if (n || natter.get() == was) natter = std::move(n);
  }
  void natterStateChanged(const natterTCPState& s) override {
    std::lock_guard lk(mu);
    natterStates.push_back(s.State);
  }
  void refreshMappedTCPCandidates() override {
    std::lock_guard lk(mu);
    ++refreshes;
  }
  tcpPreflight last() {
    std::lock_guard lk(mu);
    return published.back();
  }
  std::string keepaliveOrigin;
};

TEST(TCPPreflight, TasksFillTheRecord) {
  host h;
  // The broadcaster's direct-TCP port, shared with the natter's dials.
  auto listener = h.call([&] {
    auto a = net::listenSharedTCP(h.ex(), tcp::endpoint(asio::ip::address_v4::any(), 0));
    return std::make_shared<tcp::acceptor>(std::move(*a));
  });
  // The relay's media port answers probes with any well-formed token.
  auto relay = h.call([&] {
    tcp::acceptor a(h.ex(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return newTCPProbeListener(newTCPSocketListener(std::move(a)), "");
  });
  std::vector<std::unique_ptr<stunServer>> servers;
  tcpPreflightOptions opts;
  for (int i = 2; i <= 4; ++i) {
    auto ip = "127.0.0." + std::to_string(i);
    servers.push_back(std::make_unique<stunServer>(
        h, tcp::endpoint(asio::ip::make_address(ip), 0),
        mappedReply([](const tcp::endpoint&) { return rtc::address::v4(203, 0, 114, 7, 61000); })));
    opts.natterTargets.push_back({ip + ":" + std::to_string(servers.back()->port()), ip});
  }
  httpServer keepalive(h, tcp::endpoint(asio::ip::make_address("127.0.0.50"), 0),
                       [](const httpRequest&) { return httpAnswer{httpResponse(200, "OK", "")}; });
  // A public IPv4 address on the machine but no IPv6 one, and no LAN for UPnP.
  opts.interfaces = [] {
    return result<std::vector<tcpMappingInterface>>(
        std::vector<tcpMappingInterface>{{2, 1500, "eth0", "", true, false, true, {"203.0.114.5/24", "fe80::1/64"}}});
  };
  opts.mapping.interfaces = opts.interfaces;
  opts.natterPing = 50ms;

  auto s = std::make_shared<fakeSession>();
  s->port = listener->local_endpoint().port();
  s->relayPort = relay->addr().port();
  s->keepaliveOrigin = "http://127.0.0.50:" + std::to_string(keepalive.port());
  h.run(prepareTCPPreflight(s, opts));
  {
    std::lock_guard lk(s->mu);
    ASSERT_FALSE(s->published.empty());
    EXPECT_EQ(s->published[0], tcpPreflightInitial());
  }

  auto settled = [&] {
    auto p = s->last();
    return p.IPv6.State != "checking" && p.Relay.State != "checking" && p.Mapping.State != "checking" &&
           p.IPv4.State == "reachable" && p.Reflection && p.Reflection->State == "observed";
  };
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(settled()) << json::encode(s->last());
  auto p = s->last();
  EXPECT_EQ(p.IPv6, (TCPStage{"unavailable", "vps-check", "no-public-ip"}));
  EXPECT_EQ(p.Relay, (TCPStage{"reachable", "media-port", ""}));
  EXPECT_EQ(p.Mapping, (TCPStage{"unavailable", "upnp", "no-upnp-router"}));
  // The natter check wins over the timed-out check of the machine's own address,
  // whichever came first.
  EXPECT_EQ(p.IPv4, (TCPStage{"reachable", "natter-check", ""}));
  EXPECT_EQ(*p.Reflection, (TCPStage{"observed", "natter-tcp", ""}));
  {
    std::lock_guard lk(s->mu);
    ASSERT_TRUE(s->natter);
    EXPECT_EQ(s->natter->IP, "203.0.114.7");
    EXPECT_GE(s->refreshes, 1);
    EXPECT_EQ(s->natterStates.at(0), "checking");
    EXPECT_EQ(s->natterStates.at(1), "stable");
    // No IPv6 request without a public IPv6 address; the source checks carry the probe token.
    std::vector<std::string> sources;
    for (auto& c : s->checks) {
      if (c.Kind == "source") {
        sources.push_back(c.IP + ":" + std::to_string(c.Port));
        EXPECT_EQ(c.Token, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
      }
    }
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, (std::vector<std::string>{"203.0.114.5:" + std::to_string(s->port), "203.0.114.7:61000"}));
  }

  // The end of the session ends the natter, which reports itself stopped.
  s->ctx.cancel();
  for (int i = 0; i < 300 && !s->natter->done().fired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(s->natter->done().fired());
  for (int i = 0; i < 300 && s->last().Reflection->Reason != "cancelled"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*s->last().Reflection, (TCPStage{"failed", "natter-tcp", "cancelled"}));
  relay->close();
}

}  // namespace
}  // namespace tarno
