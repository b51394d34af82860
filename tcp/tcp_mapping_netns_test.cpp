// The UPnP mapping against a fake gateway on a router namespace, from a LAN
// namespace behind it. Skipped (with the reason) where namespaces cannot be made.
#include <gtest/gtest.h>

#include <set>

#include "tcp/tcp_mapping.h"
#include "tcp/tcp_test_gateway.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using namespace testhosts;

// Polls every 20 ms and asks once more after the deadline, so a condition met during the last
// sleep still counts. The predicate runs on the test's thread and must take the locks it needs
// itself.
template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Lays out three hosts, LAN, router and outside, each on its own namespace. The fake gateway's
// state is reached through two servers on the router host, one for HTTP and one for SSDP.
class TCPMappingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    lab = std::make_unique<natLab>();
    if (!lab->ok()) GTEST_SKIP() << lab->why();
    lanHost = std::make_unique<host>(lab->lan);
    routerHost = std::make_unique<host>(lab->router);
    outsideHost = std::make_unique<host>(lab->outside);
    ASSERT_TRUE(lanHost->ok() && routerHost->ok() && outsideHost->ok());
    // Made before the servers, because their handlers hold a raw pointer to it.
    gw = std::make_unique<fakeGateway>(*lab);
    http = std::make_unique<httpServer>(*routerHost,
                                        tcp::endpoint(asio::ip::make_address(natLab::routerLANIP), gatewayPort),
                                        [g = gw.get()](const httpRequest& r) { return g->handle(r); });
    ssdp = std::make_unique<ssdpResponder>(*routerHost, asio::ip::make_address_v4(natLab::routerLANIP),
                                           [g = gw.get()] { return g->ssdp(); });
  }
  // Stops the servers before the hosts they run on. The gateway and the lab are left to the
  // members' destruction, after the servers are gone. It also works after a skipped SetUp, since
  // resetting an empty pointer does nothing.
  void TearDown() override {
    ssdp.reset();
    http.reset();
    outsideHost.reset();
    routerHost.reset();
    lanHost.reset();
  }

  // Runs the preparation on the LAN host and returns its result. The maintenance it spawns stays
  // on that host's executor and goes on while the test looks at the gateway.
  result<tcpPortMapping> prepare(context ctx, int port, tcpMappingOptions opts = {}) {
    return lanHost->run(prepareTCPMapping(ctx, port, std::move(opts)));
  }

  // Members are destroyed in reverse order, so gw, which was built from the lab, goes before it.
  std::unique_ptr<natLab> lab;
  std::unique_ptr<host> lanHost, routerHost, outsideHost;
  std::unique_ptr<fakeGateway> gw;
  std::unique_ptr<httpServer> http;
  std::unique_ptr<ssdpResponder> ssdp;
};

// Follows one mapping through its whole life: added, renewed, used from outside, reported as stale
// after an address change, and removed when the context is cancelled.
TEST_F(TCPMappingNetns, MappedRenewedReachableAndRemoved) {
  // The broadcaster's listener on the LAN.
  auto listener = lanHost->call([&] {
    // Opened through the LAN host so that the socket belongs to that namespace. Port 0 lets the
    // system choose a free one.
    return std::make_shared<tcp::acceptor>(lanHost->ex(), tcp::endpoint(asio::ip::make_address(natLab::lanIP), 0));
  });
  int port = listener->local_endpoint().port();
  tcpMappingOptions opts;
  // Far shorter than the normal period, so that several renewals fit into the five seconds of
  // waitFor.
  opts.renewPeriod = 150ms;
  context ctx;
  auto m = prepare(ctx, port, opts);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->PublicIP, natLab::routerWANIP);
  EXPECT_EQ(m->PublicPort, port);  // the local port itself was free
  EXPECT_EQ(m->Method, "UPnP / TCP");
  EXPECT_FALSE(m->Err());
  {
    std::lock_guard lk(gw->mu);
    ASSERT_TRUE(gw->table.count(port));
    EXPECT_EQ(gw->table[port].client, natLab::lanIP);
    EXPECT_EQ(gw->table[port].lease, 120);
    // The calls are in order of arrival, so this finds the first add and not a renewal.
    auto& add = std::find_if(gw->calls.begin(), gw->calls.end(), [](auto& c) { return c.first == "AddPortMapping"; })->second;
    EXPECT_EQ(arg(add, "NewPortMappingDescription"), "tarno TCP stream");
    EXPECT_EQ(arg(add, "NewEnabled"), "1");
    EXPECT_EQ(arg(add, "NewProtocol"), "TCP");
  }
  EXPECT_EQ(gw->actions().at(0), "GetExternalIPAddress");

  // Renewed: the add again, then the address check, and still healthy.
  // (Each renewal's address check follows its add: wait for both, not just the add.)
  ASSERT_TRUE(waitFor([&] { return gw->count("AddPortMapping") >= 3 && gw->count("GetExternalIPAddress") >= 3; }));
  EXPECT_FALSE(m->Err());

  // Reachable from outside through the router's public address.
  auto accepted = std::make_shared<std::promise<bool>>();
  // The accept is started before the outside host connects. The lambda takes its values as
  // parameters because a coroutine copies those into its frame; captures would be lost with the
  // temporary lambda.
  lanHost->spawnTask([](std::shared_ptr<tcp::acceptor> a, std::shared_ptr<std::promise<bool>> p) -> asio::awaitable<void> {
    auto [ec, s] = co_await a->async_accept(tuple);
    p->set_value(!ec);
  }(listener, accepted));
  bool reached = outsideHost->run([](int p) -> asio::awaitable<bool> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address(natLab::routerWANIP), uint16_t(p)), tuple);
    co_return !ec;
  }(m->PublicPort));
  EXPECT_TRUE(reached);
  auto f = accepted->get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  // A public address that moves is reported by the next renewal.
  {
    std::lock_guard lk(gw->mu);
    gw->cfg.externalIP = "203.0.114.99";
  }
  ASSERT_TRUE(waitFor([&] { return m->Err().has_value(); }));
  EXPECT_EQ(m->Err()->text(), "路由器公网 IPv4 已变化，需要重新准备 TCP 映射");

  // The end of the session removes the mapping.
  ctx.cancel();
  // done fires after the removal has finished and closeErr is written, so the checks below look at
  // a settled state.
  ASSERT_TRUE(waitFor([&] { return m->lease->done.fired(); }, 3000ms));
  EXPECT_EQ(gw->actions().back(), "DeletePortMapping");
  std::lock_guard lk(gw->mu);
  EXPECT_TRUE(gw->table.empty());
  EXPECT_FALSE(m->lease->closeErr);
}

// Port 40000 looks free at the lookup but its add meets a conflict, which leads to a random port.
// There the 120 second lease is refused and the mapping becomes permanent.
TEST_F(TCPMappingNetns, ConflictMovesOnAndPermanentLeaseStays) {
  int port = 40000;
  {
    std::lock_guard lk(gw->mu);
    gw->cfg.conflicts = {port};
    gw->cfg.onlyPermanent = true;
  }
  tcpMappingOptions opts;
  opts.renewPeriod = 100ms;
  // The bytes 0x00 and 0x07 give 0xc000 + 7 = 49159, the port expected below.
  opts.randomPortBytes = [] { return std::pair<uint8_t, uint8_t>{0x00, 0x07}; };
  context ctx;
  auto m = prepare(ctx, port, opts);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->PublicPort, 49159);
  EXPECT_EQ(m->lease->lifetime, 0);
  // At most two of these adds concern port 40000, one timed and one permanent. Five in all
  // therefore leave at least three for 49159: the refused one, the permanent one and a renewal.
  ASSERT_TRUE(waitFor([&] { return gw->count("AddPortMapping") >= 5; }));
  {
    std::lock_guard lk(gw->mu);
    std::vector<std::string> leases;
    for (auto& [action, body] : gw->calls) {
      if (action == "AddPortMapping" && arg(body, "NewExternalPort") == "49159") leases.push_back(arg(body, "NewLeaseDuration"));
    }
    // After the 725 every add, renewals included, asks for a permanent lease.
    ASSERT_GE(leases.size(), 3u);
    EXPECT_EQ(leases[0], "120");
    for (size_t i = 1; i < leases.size(); ++i) EXPECT_EQ(leases[i], "0");
  }
  EXPECT_FALSE(m->Err());
  {
    // The entry now belongs to someone else: the end must leave it alone.
    std::lock_guard lk(gw->mu);
    // removeMapping compares this address with its own, finds a difference and returns success
    // without a delete. The last action is then its lookup.
    gw->table[49159].client = "192.168.77.99";
  }
  ctx.cancel();
  ASSERT_TRUE(waitFor([&] { return m->lease->done.fired(); }, 3000ms));
  EXPECT_EQ(gw->count("DeletePortMapping"), 0);
  EXPECT_EQ(gw->actions().back(), "GetSpecificPortMappingEntry");
}

// Each row changes one thing in an otherwise honest gateway. The exact list of paths shows how far
// the client went before refusing, so a request to a place it should not visit would fail the row
// as well.
TEST_F(TCPMappingNetns, LyingGatewaysAreRefused) {
  struct row {
    const char* name;
    std::function<void(fakeGateway::config&)> lie;
    std::string text;
    std::vector<std::string> pathsSeen;  // what the gateway's HTTP server was asked for
  };
  std::string bigBody(200000, ' ');
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><root>&b;</root>";
  const std::string none(tcpMappingNoRouterText);
  // This prefix appears when a router was tried and failed. The rows with the bare text are those
  // where no router or no service was accepted, so there was no failure to report.
  const std::string prefix = "TCP 自动端口映射不可用: ";
  std::vector<row> rows = {
      {"location on another LAN host", [](auto& c) { c.ssdpLocation = "http://192.168.77.2:5000/desc.xml"; }, none, {}},
      {"redirected description",
       [](auto& c) {
         c.descriptionStatus = 302;
         c.descriptionHeaders = "Location: http://192.168.77.1:5000/evil.xml\r\n";
       },
       prefix + "UPnP 描述返回 HTTP 302",
       {"/desc.xml"}},
      {"oversized description", [&](auto& c) { c.description = "<root>" + bigBody + "</root>"; },
       prefix + "UPnP 响应过大", {"/desc.xml"}},
      {"URLBase on a public address", [](auto& c) { c.description = descriptionWith("<URLBase>http://203.0.114.1:5000/</URLBase>", "/ctl"); },
       prefix + "UPnP URLBase 不在本地路由器", {"/desc.xml"}},
      {"control URL on another host", [](auto& c) { c.description = descriptionWith("", "http://192.168.77.3:5000/ctl"); },
       none, {"/desc.xml"}},
      {"XML bomb", [&](auto& c) { c.description = bomb; }, prefix + "XML entity declarations are not allowed",
       {"/desc.xml"}},
      {"external address behind another NAT", [](auto& c) { c.externalIP = "10.0.0.2"; },
       prefix + "路由器没有公网 IPv4（可能存在上层 NAT）", {"/desc.xml", "/ctl"}},
      {"carrier-grade external address", [](auto& c) { c.externalIP = "100.64.0.1"; },
       prefix + "路由器没有公网 IPv4（可能存在上层 NAT）", {"/desc.xml", "/ctl"}},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    // The server keeps the requests of earlier rows, so only those from this index on belong to
    // the current one.
    size_t before = http->requests().size();
    {
      std::lock_guard lk(gw->mu);
      // Back to the defaults first, or the previous row's lie would remain in force.
      gw->cfg = {};
      c.lie(gw->cfg);
    }
    auto m = prepare(context(), 40001);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.text);
    auto reqs = http->requests();
    std::vector<std::string> paths;
    // Two paths mean that the client stopped after asking for the external address; an add would
    // show as a further "/ctl".
    for (size_t i = before; i < reqs.size(); ++i) paths.push_back(reqs[i].target);
    EXPECT_EQ(paths, c.pathsSeen);
    std::lock_guard lk(gw->mu);
    EXPECT_TRUE(gw->table.empty());
  }
}

// Port 0 is refused before any search. Without the SSDP responder the search runs to its time
// limit, and the message has no reason appended because no router failed.
TEST_F(TCPMappingNetns, NoRouterAndBadPort) {
  auto bad = prepare(context(), 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "本机 TCP 端口无效");
  ssdp.reset();  // nobody answers
  auto m = prepare(context(), 40002);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "TCP 自动端口映射不可用（未找到支持 UPnP 的公网 IPv4 路由器）");
}

}  // namespace
}  // namespace tarno
