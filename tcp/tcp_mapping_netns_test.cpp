// The UPnP mapping against a fake gateway on a router namespace, from a LAN
// namespace behind it. Skipped (with the reason) where namespaces cannot be made.
#include <gtest/gtest.h>

// GCC 12 misreads inlined coroutine frames as mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <set>

#include "tcp/tcp_mapping.h"
#include "tcp/tcp_test_hosts.h"

namespace tarno {
namespace {

using namespace std::chrono_literals;
using namespace testhosts;

constexpr int gatewayPort = 5000;
const std::string wanIP = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string soapFault(int code) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
         "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

std::string soapOK(const std::string& action, const std::string& values) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
         action + "Response xmlns:u=\"" + wanIP + "\">" + values + "</u:" + action +
         "Response></s:Body></s:Envelope>";
}

std::string descriptionWith(const std::string& urlBase, const std::string& control) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + urlBase +
         "<device><deviceList><device><serviceList><service><serviceType>" + wanIP +
         "</serviceType><controlURL>" + control +
         "</controlURL></service></serviceList></device></deviceList></device></root>";
}

std::string arg(const std::string& body, const std::string& name) {
  auto open = "<" + name + ">";
  auto at = body.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  return body.substr(at, body.find('<', at) - at);
}

// A UPnP gateway that keeps a real table of mappings and forwards each through the
// router's NAT, so that a mapping it reports can be reached from outside.
struct fakeGateway {
  struct entry {
    std::string client;
    int internal = 0;
    int lease = 0;
  };
  struct config {
    std::string ssdpLocation = "http://192.168.77.1:5000/desc.xml";
    std::string description = descriptionWith("", "/ctl");
    int descriptionStatus = 200;
    std::string descriptionHeaders;
    std::string externalIP = "203.0.114.1";
    std::set<int> conflicts;      // AddPortMapping answers 718
    bool onlyPermanent = false;  // AddPortMapping with a lease answers 725
  };

  natLab& lab;
  std::mutex mu;
  config cfg;
  std::map<int, entry> table;
  std::vector<std::pair<std::string, std::string>> calls;  // action, body
  std::set<int> forwarded;

  explicit fakeGateway(natLab& l) : lab(l) {}

  std::vector<std::string> ssdp() {
    std::lock_guard lk(mu);
    return {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "USN: uuid:fake\r\nLOCATION: " +
            cfg.ssdpLocation + "\r\n\r\n"};
  }

  httpAnswer handle(const httpRequest& r) {
    std::lock_guard lk(mu);
    if (r.method == "GET" && r.target == "/desc.xml") {
      return {httpResponse(cfg.descriptionStatus, "X", cfg.description, cfg.descriptionHeaders), false};
    }
    if (r.method != "POST" || r.target != "/ctl") return {httpResponse(404, "Not Found", ""), false};
    std::string action = r.header("SOAPAction");
    action = action.substr(action.find('#') + 1);
    action.pop_back();  // the closing quote
    calls.emplace_back(action, r.body);
    auto failWith = [](int code) { return httpAnswer{httpResponse(500, "Internal Server Error", soapFault(code)), false}; };
    int port = std::atoi(arg(r.body, "NewExternalPort").c_str());
    if (action == "GetExternalIPAddress") {
      return {httpResponse(200, "OK", soapOK(action, "<NewExternalIPAddress>" + cfg.externalIP + "</NewExternalIPAddress>")),
              false};
    }
    if (action == "GetSpecificPortMappingEntry") {
      auto it = table.find(port);
      if (it == table.end()) return failWith(714);
      return {httpResponse(200, "OK",
                           soapOK(action, "<NewInternalPort>" + std::to_string(it->second.internal) +
                                              "</NewInternalPort><NewInternalClient>" + it->second.client +
                                              "</NewInternalClient>")),
              false};
    }
    if (action == "AddPortMapping") {
      int lease = std::atoi(arg(r.body, "NewLeaseDuration").c_str());
      if (cfg.conflicts.count(port)) return failWith(718);
      if (cfg.onlyPermanent && lease != 0) return failWith(725);
      auto client = arg(r.body, "NewInternalClient");
      if (auto it = table.find(port); it != table.end() && it->second.client != client) return failWith(718);
      int internal = std::atoi(arg(r.body, "NewInternalPort").c_str());
      table[port] = {arg(r.body, "NewInternalClient"), internal, lease};
      if (forwarded.insert(port).second) lab.forward(port, internal);
      return {httpResponse(200, "OK", soapOK(action, "")), false};
    }
    if (action == "DeletePortMapping") {
      if (!table.erase(port)) return failWith(714);
      return {httpResponse(200, "OK", soapOK(action, "")), false};
    }
    return failWith(401);
  }

  std::vector<std::string> actions() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.first);
    return out;
  }
  int count(const std::string& action) {
    auto a = actions();
    return int(std::count(a.begin(), a.end(), action));
  }
};

template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class TCPMappingNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    lab = std::make_unique<natLab>();
    if (!lab->ok()) GTEST_SKIP() << lab->why();
    lanHost = std::make_unique<host>(lab->lan);
    routerHost = std::make_unique<host>(lab->router);
    outsideHost = std::make_unique<host>(lab->outside);
    ASSERT_TRUE(lanHost->ok() && routerHost->ok() && outsideHost->ok());
    gw = std::make_unique<fakeGateway>(*lab);
    http = std::make_unique<httpServer>(*routerHost,
                                        tcp::endpoint(asio::ip::make_address(natLab::routerLANIP), gatewayPort),
                                        [g = gw.get()](const httpRequest& r) { return g->handle(r); });
    ssdp = std::make_unique<ssdpResponder>(*routerHost, asio::ip::make_address_v4(natLab::routerLANIP),
                                           [g = gw.get()] { return g->ssdp(); });
  }
  void TearDown() override {
    ssdp.reset();
    http.reset();
    outsideHost.reset();
    routerHost.reset();
    lanHost.reset();
  }

  result<tcpPortMapping> prepare(context ctx, int port, tcpMappingOptions opts = {}) {
    return lanHost->run(prepareTCPMapping(ctx, port, std::move(opts)));
  }

  std::unique_ptr<natLab> lab;
  std::unique_ptr<host> lanHost, routerHost, outsideHost;
  std::unique_ptr<fakeGateway> gw;
  std::unique_ptr<httpServer> http;
  std::unique_ptr<ssdpResponder> ssdp;
};

TEST_F(TCPMappingNetns, MappedRenewedReachableAndRemoved) {
  // The broadcaster's listener on the LAN.
  auto listener = lanHost->call([&] {
    return std::make_shared<tcp::acceptor>(lanHost->ex(), tcp::endpoint(asio::ip::make_address(natLab::lanIP), 0));
  });
  int port = listener->local_endpoint().port();
  tcpMappingOptions opts;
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
    auto& add = std::find_if(gw->calls.begin(), gw->calls.end(), [](auto& c) { return c.first == "AddPortMapping"; })->second;
    EXPECT_EQ(arg(add, "NewPortMappingDescription"), "tarno TCP stream");
    EXPECT_EQ(arg(add, "NewEnabled"), "1");
    EXPECT_EQ(arg(add, "NewProtocol"), "TCP");
  }
  EXPECT_EQ(gw->actions().at(0), "GetExternalIPAddress");

  // Renewed: the add again, then the address check, and still healthy.
  ASSERT_TRUE(waitFor([&] { return gw->count("AddPortMapping") >= 3; }));
  EXPECT_GE(gw->count("GetExternalIPAddress"), 3);
  EXPECT_FALSE(m->Err());

  // Reachable from outside through the router's public address.
  auto accepted = std::make_shared<std::promise<bool>>();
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
  ASSERT_TRUE(waitFor([&] { return m->lease->done.fired(); }, 3000ms));
  EXPECT_EQ(gw->actions().back(), "DeletePortMapping");
  std::lock_guard lk(gw->mu);
  EXPECT_TRUE(gw->table.empty());
  EXPECT_FALSE(m->lease->closeErr);
}

TEST_F(TCPMappingNetns, ConflictMovesOnAndPermanentLeaseStays) {
  int port = 40000;
  {
    std::lock_guard lk(gw->mu);
    gw->cfg.conflicts = {port};
    gw->cfg.onlyPermanent = true;
  }
  tcpMappingOptions opts;
  opts.renewPeriod = 100ms;
  opts.randomPortBytes = [] { return std::pair<uint8_t, uint8_t>{0x00, 0x07}; };
  context ctx;
  auto m = prepare(ctx, port, opts);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->PublicPort, 49159);
  EXPECT_EQ(m->lease->lifetime, 0);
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
    gw->table[49159].client = "192.168.77.99";
  }
  ctx.cancel();
  ASSERT_TRUE(waitFor([&] { return m->lease->done.fired(); }, 3000ms));
  EXPECT_EQ(gw->count("DeletePortMapping"), 0);
  EXPECT_EQ(gw->actions().back(), "GetSpecificPortMappingEntry");
}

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
    size_t before = http->requests().size();
    {
      std::lock_guard lk(gw->mu);
      gw->cfg = {};
      c.lie(gw->cfg);
    }
    auto m = prepare(context(), 40001);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.text);
    auto reqs = http->requests();
    std::vector<std::string> paths;
    for (size_t i = before; i < reqs.size(); ++i) paths.push_back(reqs[i].target);
    EXPECT_EQ(paths, c.pathsSeen);
    std::lock_guard lk(gw->mu);
    EXPECT_TRUE(gw->table.empty());
  }
}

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
