// The relay routes over real sockets on loopback: a cloud router with the relay
// routes, node services answering as small live servers, and the node side of the
// control connection.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/file.h"
#include "common/random.h"
#include "common/runtime.h"
#include "net/client.h"
#include "net/json_reply.h"
#include "net/router.h"
#include "net/server.h"
#include "net/websocket.h"
#include "relay/relay.h"
#include "relay/relay_node.h"
#include "relay/relay_testing.h"

using namespace tarno;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A node's HTTP service: enough of a live server to show where requests land.
struct nodeService {
  std::string tag;
  std::string app = "tarno";
  std::mutex mu;
  std::vector<std::string> targets;
  std::vector<std::string> hosts;
  std::vector<std::string> forwardedFor;
  net::router rt;
  std::unique_ptr<net::httpServer> srv;

  explicit nodeService(std::string t) : tag(std::move(t)) {
    auto note = [this](const net::request& r) {
      std::lock_guard g(mu);
      targets.push_back(r.target);
      hosts.push_back(r.host);
      forwardedFor.push_back(r.header.get("X-Forwarded-For"));
    };
    rt.handle("GET /healthz", [this](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
      net::jsonReply(w, 200, std::map<std::string, std::string>{{"application", app}, {"status", "ok"}});
      co_return;
    });
    rt.handle("GET /api/config", [this, note](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
      note(r);
      net::jsonReply(w, 200, std::map<std::string, std::string>{{"node", tag}});
      co_return;
    });
    rt.handle("GET /api/rooms/{id}", [note](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
      note(r);
      w.header().set("Location", "/somewhere/else");
      net::jsonReply(w, 200, std::map<std::string, std::string>{{"id", r.pathValue("id")}});
      co_return;
    });
    rt.handle("POST /api/whip/{id}", [note](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
      note(r);
      w.header().set("Location", "/api/whip/" + r.pathValue("id") + "/s1");
      w.header().set("Content-Type", "application/sdp");
      w.writeHeader(201);
      w.write("v=0\r\n");
      co_return;
    });
    rt.handle("GET /ws", [](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
      auto ws = co_await net::acceptWebSocket(w, r);
      if (!ws) co_return;
      for (;;) {
        auto m = co_await (*ws)->read();
        if (!m) break;
        if (!co_await (*ws)->write("echo:" + m->data, m->binary)) break;
      }
    });
    srv = std::move(*net::httpServer::listen("127.0.0.1:0", rt.handler()));
  }
  ~nodeService() { srv->close(); }
  std::string origin() const { return "http://" + srv->address(); }
  size_t hits() {
    std::lock_guard g(mu);
    return targets.size();
  }
};

using cloudHost = relaytest::fakeRelayHost;

struct cloudServer {
  std::shared_ptr<cloudHost> host = std::make_shared<cloudHost>();
  net::router rt;
  std::unique_ptr<net::httpServer> srv;
  cloudServer() {
    registerRelays(rt, host);
    srv = std::move(*net::httpServer::listen("127.0.0.1:0", rt.handler()));
  }
  ~cloudServer() {
    srv->close();
    host->shutdown();
  }
  std::string origin() const { return "http://" + srv->address(); }
};

net::clientResponse call(std::string method, std::string url, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> hdrs = {}) {
  net::httpClient c;
  net::clientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  for (auto& [k, v] : hdrs) req.header.set(k, v);
  auto r = runBlocking(c.send(context().withTimeout(20s), std::move(req)));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : net::clientResponse{};
}

net::clientResponse pair(cloudServer& c, std::string id, std::string name, std::string url,
                         std::string auth = "Bearer s3cret") {
  return call("PUT", c.origin() + "/api/relay-nodes/" + id, json::encode(relayNode{id, name, url}),
              {{"Authorization", auth}});
}

std::string jsonErr(std::string_view text) { return json::encode(net::errorReply{std::string(text)}) + "\n"; }

// A folder removed at the end of the test.
struct tempDir {
  fs::path path;
  tempDir() {
    path = fs::temp_directory_path() / ("relay-test-" + *randomID(6));
    fs::create_directories(path);
  }
  ~tempDir() { fs::remove_all(path); }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the node side against the cloud until stopped.
struct nodeLink {
  context ctx;
  event up;
  std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
  nodeLink(const cloudServer& c, std::string id, std::string name, const nodeService& svc) {
    relayNodeSettings s;
    s.cloud = c.origin();
    s.id = std::move(id);
    s.name = std::move(name);
    s.pairToken = "s3cret";
    s.localAddr = svc.srv->address();
    auto upEv = up;
    auto st = starts;
    spawn(ctx, runRelayNode(ctx, s, [upEv, st](bool on) {
            if (on) {
              ++*st;
              upEv.fire();
            }
          }));
  }
  ~nodeLink() { ctx.cancel(); }
  bool waitUp() {
    for (int i = 0; i < 500 && !up.fired(); ++i) std::this_thread::sleep_for(10ms);
    return up.fired();
  }
};

}  // namespace

TEST(RelayPairing, BareCodeAndBearerBothPairAndTheFileFollows) {
  nodeService node("a");
  cloudServer cloud;
  tempDir dir;
  cloud.host->file = (dir.path / "relay-nodes.json").string();

  auto r1 = pair(cloud, "node-a", "上海", node.origin(), "Bearer s3cret");
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "{\"status\":\"paired\",\"id\":\"node-a\"}\n");
  EXPECT_EQ(r1.header.get("Content-Type"), "application/json; charset=utf-8");
  auto r2 = pair(cloud, "node-b", "北京", node.origin() + "/", "s3cret");
  EXPECT_EQ(r2.status, 200);

  std::vector<relayNode> want = {{"node-a", "上海", node.origin()}, {"node-b", "北京", node.origin() + "/"}};
  EXPECT_EQ(cloud.host->nodes(), want);
  auto back = parseRelayNodes(readFile(cloud.host->file));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, want);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(RelayPairing, RefusalsCarryTheirStatusAndText) {
  nodeService node("a");
  nodeService other("x");
  other.app = "other";
  // A service that redirects its health check to a real one: the redirect is not followed.
  net::router redirectRT;
  redirectRT.handle("GET /healthz", [&node](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    w.header().set("Location", node.origin() + "/healthz");
    w.writeHeader(302);
    co_return;
  });
  auto redirect = std::move(*net::httpServer::listen("127.0.0.1:0", redirectRT.handler()));
  // A port where nothing listens.
  std::string deadOrigin;
  {
    nodeService gone("gone");
    deadOrigin = gone.origin();
  }
  cloudServer cloud;

  struct testCase {
    const char* name;
    std::string path;
    std::string body;
    std::string auth;
    int status;
    std::string text;
  };
  auto body = [](std::string id, std::string name, std::string url) { return json::encode(relayNode{id, name, url}); };
  std::vector<testCase> cases = {
      {"wrong code", "a", body("a", "n", node.origin()), "Bearer nope", 401, "配对码无效"},
      {"lower-case bearer", "a", body("a", "n", node.origin()), "bearer s3cret", 401, "配对码无效"},
      {"no code", "a", body("a", "n", node.origin()), "", 401, "配对码无效"},
      {"ID differs from the path", "a", body("b", "n", node.origin()), "s3cret", 400, "节点配置无效"},
      {"unknown key", "a", R"({"id":"a","name":"n","url":")" + node.origin() + R"(","x":1})", "s3cret", 400,
       "节点配置无效"},
      {"trailing data", "a", body("a", "n", node.origin()) + "{}", "s3cret", 400, "节点配置无效"},
      {"body over 2048 bytes", "a", body("a", "n", node.origin()) + std::string(2100, ' '), "s3cret", 400,
       "节点配置无效"},
      {"not JSON", "a", "hello", "s3cret", 400, "节点配置无效"},
      {"URL with a path", "a", body("a", "n", node.origin() + "/x"), "s3cret", 400, "节点地址无效"},
      {"no URL", "a", body("a", "n", ""), "s3cret", 400, "节点地址无效"},
      {"empty name", "a", body("a", "", node.origin()), "s3cret", 400, "节点地址无效"},
      {"bad ID", "Node-A", body("Node-A", "n", node.origin()), "s3cret", 400, "节点地址无效"},
      {"unreachable", "a", body("a", "n", deadOrigin), "s3cret", 502, "无法从云服务器连接此穿透地址"},
      {"another application", "a", body("a", "n", other.origin()), "s3cret", 502,
       "穿透地址没有指向中转程序的 HTTP 端口"},
      {"redirect", "a", body("a", "n", "http://" + redirect->address()), "s3cret", 502,
       "穿透地址没有指向中转程序的 HTTP 端口"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto r = call("PUT", cloud.origin() + "/api/relay-nodes/" + c.path, c.body, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, jsonErr(c.text));
  }
  EXPECT_TRUE(cloud.host->nodes().empty());
  EXPECT_EQ(node.hits(), 0u);

  // Without a configured code nothing pairs, not even an empty header.
  cloud.host->token = "";
  auto r = call("PUT", cloud.origin() + "/api/relay-nodes/a", body("a", "n", node.origin()), {{"Authorization", ""}});
  EXPECT_EQ(r.status, 401);
  redirect->close();
}

TEST(RelayPairing, NinthIDIsRefusedAndRepairingReplacesInPlace) {
  nodeService node("a");
  nodeService node2("b");
  cloudServer cloud;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(pair(cloud, "n" + std::to_string(i), "N", node.origin()).status, 200);
  auto ninth = pair(cloud, "n8", "N", node.origin());
  EXPECT_EQ(ninth.status, 409);
  EXPECT_EQ(ninth.body, jsonErr("中转节点已满"));

  // A live tunnel for n3: pairing n3 again replaces its record where it stood and drops the tunnel.
  auto [x, y] = relaytest::memoryWebSocket::pair();
  auto t = relayTunnel::create(x, "");
  {
    std::lock_guard g(cloud.host->mu);
    cloud.host->st.relayTunnels["n3"] = t;
  }
  EXPECT_EQ(pair(cloud, "n3", "新名字", node2.origin()).status, 200);
  auto nodes = cloud.host->nodes();
  ASSERT_EQ(nodes.size(), 8u);
  EXPECT_EQ(nodes[3], (relayNode{"n3", "新名字", node2.origin()}));
  EXPECT_EQ(nodes[4].ID, "n4");
  EXPECT_FALSE(t->live());
  EXPECT_EQ(cloud.host->tunnel("n3"), nullptr);

  // Tunnels count too: seven nodes and a tunnel of an eighth ID leave no room for a ninth.
  cloudServer cloud2;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(pair(cloud2, "n" + std::to_string(i), "N", node.origin()).status, 200);
  auto [x2, y2] = relaytest::memoryWebSocket::pair();
  {
    std::lock_guard g(cloud2.host->mu);
    cloud2.host->st.relayTunnels["t"] = relayTunnel::create(x2, "");
  }
  EXPECT_EQ(pair(cloud2, "n7", "N", node.origin()).status, 409);
  EXPECT_EQ(pair(cloud2, "t", "T", node.origin()).status, 200);
}

TEST(RelayPairing, FailedFileWriteLeavesTheOldFileAndList) {
  nodeService node("a");
  cloudServer cloud;
  tempDir dir;
  cloud.host->file = (dir.path / "relay-nodes.json").string();
  ASSERT_EQ(pair(cloud, "node-a", "A", node.origin()).status, 200);
  auto before = readFile(cloud.host->file);
  ASSERT_FALSE(before.empty());

  // Writes past one byte fail while the limit holds.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  tiny.rlim_cur = 1;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = pair(cloud, "node-b", "B", node.origin());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, jsonErr("无法保存节点配置"));
  EXPECT_EQ(readFile(cloud.host->file), before);
  EXPECT_EQ(cloud.host->nodes(), (std::vector<relayNode>{{"node-a", "A", node.origin()}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(RelayProxy, ForwardsAllowedPathsToTheConfiguredURL) {
  nodeService node("a");
  cloudServer cloud;
  {
    std::lock_guard g(cloud.host->mu);
    cloud.host->st.relayNodes = {{"node-a", "A", node.origin()}};
  }
  auto r = call("GET", cloud.origin() + "/relay/node-a/api/config?x=1&y=%20");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"node\":\"a\"}\n");
  {
    std::lock_guard g(node.mu);
    ASSERT_EQ(node.targets.size(), 1u);
    EXPECT_EQ(node.targets[0], "/api/config?x=1&y=%20");
    EXPECT_EQ(node.hosts[0], cloud.srv->address());  // the client's Host, not the node's
    EXPECT_NE(node.forwardedFor[0].find("127.0.0.1"), std::string::npos);
  }

  // A WHIP resource comes back under the prefix; other Locations stay as they are.
  auto whip = call("POST", cloud.origin() + "/relay/node-a/api/whip/room1", "v=0\r\n",
                   {{"Content-Type", "application/sdp"}});
  EXPECT_EQ(whip.status, 201);
  EXPECT_EQ(whip.header.get("Location"), "/relay/node-a/api/whip/room1/s1");
  auto room = call("GET", cloud.origin() + "/relay/node-a/api/rooms/r1");
  EXPECT_EQ(room.status, 200);
  EXPECT_EQ(room.header.get("Location"), "/somewhere/else");

  struct testCase {
    std::string path;
    int status;
    std::string body;
  };
  std::vector<testCase> cases = {
      {"/relay/node-a/api/diagnostics", 404, "404 page not found\n"},
      {"/relay/node-a/api/configx", 404, "404 page not found\n"},
      {"/relay/node-a", 404, "404 page not found\n"},
      {"/relay/node-a/", 404, "404 page not found\n"},
      {"/relay/Node-A/api/config", 404, "404 page not found\n"},
      {"/relay/" + std::string(33, 'a') + "/api/config", 404, "404 page not found\n"},
      {"/relay/node-a/api/rooms/a%2Fb", 404, "404 page not found\n"},
      {"/relay/node-%61/api/config", 404, "404 page not found\n"},
      {"/relay/node-b/api/config", 404, jsonErr("中转节点未配置")},
  };
  for (auto& c : cases) {
    auto res = call("GET", cloud.origin() + c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
  EXPECT_EQ(node.hits(), 3u);

  node.srv->close();
  auto down = call("GET", cloud.origin() + "/relay/node-a/api/config");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, jsonErr("中转节点离线"));
}

TEST(RelayControl, TunnelIsPreferredAndAnEndedTunnelAnswersOfflineUntilTheNodeReturns) {
  nodeService viaURL("url");
  nodeService viaTunnel("tunnel");
  cloudServer cloud;
  {
    std::lock_guard g(cloud.host->mu);
    cloud.host->st.relayNodes = {{"node-a", "A", viaURL.origin()}};
  }
  auto link = std::make_unique<nodeLink>(cloud, "node-a", "隧道节点", viaTunnel);
  ASSERT_TRUE(link->waitUp());
  {
    std::lock_guard g(cloud.host->mu);
    auto cat = relayCatalogue(cloud.host->st);
    ASSERT_EQ(cat.size(), 2u);
    EXPECT_EQ(cat[1], (relayNode{"node-a", "隧道节点", ""}));
  }
  for (int i = 0; i < 3; ++i) {
    auto r = call("GET", cloud.origin() + "/relay/node-a/api/config");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"node\":\"tunnel\"}\n");
  }
  auto whip = call("POST", cloud.origin() + "/relay/node-a/api/whip/r", "v=0\r\n", {{"Content-Type", "application/sdp"}});
  EXPECT_EQ(whip.header.get("Location"), "/relay/node-a/api/whip/r/s1");

  // A WebSocket through the tunnel.
  auto ws = runBlocking(net::dialWebSocket(context().withTimeout(10s), "ws://" + cloud.srv->address() + "/relay/node-a/ws"));
  ASSERT_TRUE(ws) << ws.error().text();
  ASSERT_TRUE(runBlocking((*ws)->write("hi")));
  auto m = runBlocking((*ws)->read());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->data, "echo:hi");
  (*ws)->abort();

  // The node goes away: offline, even though a URL is configured.
  auto first = cloud.host->tunnel("node-a");
  link.reset();
  for (int i = 0; i < 300 && first->live(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(first->live());
  auto off = call("GET", cloud.origin() + "/relay/node-a/api/config");
  EXPECT_EQ(off.status, 502);
  EXPECT_EQ(off.body, jsonErr("中转节点离线"));
  EXPECT_EQ(viaURL.hits(), 0u);

  link = std::make_unique<nodeLink>(cloud, "node-a", "隧道节点", viaTunnel);
  ASSERT_TRUE(link->waitUp());
  auto back = call("GET", cloud.origin() + "/relay/node-a/api/config");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "{\"node\":\"tunnel\"}\n");
}

TEST(RelayControl, RefusalsBeforeTheUpgrade) {
  cloudServer cloud;
  cloud.host->publicOrigin = "https://cloud.example";
  struct testCase {
    const char* name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string text;
  };
  const std::pair<std::string, std::string> code{"Authorization", "Bearer s3cret"};
  const std::pair<std::string, std::string> proto{"Sec-WebSocket-Protocol", "x-other, tarno-relay-v1"};
  std::vector<testCase> cases = {
      {"wrong code", "?name=n", {{"Authorization", "Bearer x"}, proto}, 401, "配对码无效"},
      {"no name", "", {code, proto}, 400, "节点配置无效"},
      {"blank name", "?name=%20%20", {code, proto}, 400, "节点配置无效"},
      {"name over 64 bytes", "?name=" + std::string(65, 'n'), {code, proto}, 400, "节点配置无效"},
      {"name not UTF-8", "?name=%FF", {code, proto}, 400, "节点配置无效"},
      {"foreign origin", "?name=n", {code, proto, {"Origin", "https://evil.example"}}, 403, "请求来源不匹配"},
      {"other protocol only", "?name=n", {code, {"Sec-WebSocket-Protocol", "x-other"}}, 400, "控制协议版本不匹配"},
      {"no protocol", "?name=n", {code}, 400, "控制协议版本不匹配"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("GET", cloud.origin() + "/api/relay-nodes/node-a/connect" + c.query, "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, jsonErr(c.text));
  }
  auto bad = call("GET", cloud.origin() + "/api/relay-nodes/Node-A/connect?name=n", "", {code, proto});
  EXPECT_EQ(bad.status, 400);
  std::lock_guard g(cloud.host->mu);
  EXPECT_TRUE(cloud.host->st.relayTunnels.empty());
}

TEST(RelayControl, SecondConnectionReplacesTheFirstAndANinthIDIsDropped) {
  cloudServer cloud;
  auto dial = [&](std::string id) {
    net::wsDialOptions o;
    o.header.set("Authorization", "s3cret");
    o.subprotocols = {"tarno-relay-v1"};
    return runBlocking(net::dialWebSocket(context().withTimeout(10s),
                                          "ws://" + cloud.srv->address() + "/api/relay-nodes/" + id + "/connect?name=N",
                                          o));
  };
  auto startFrame = [](net::websocket& ws) {
    auto m = runBlocking(ws.read());
    return m && m->binary && m->data == encodeRelayFrame(relayFrameStart, 0);
  };
  auto a = dial("node-a");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ((*a)->subprotocol(), "tarno-relay-v1");
  EXPECT_TRUE(startFrame(**a));
  auto firstTunnel = cloud.host->tunnel("node-a");
  ASSERT_NE(firstTunnel, nullptr);

  auto b = dial("node-a");
  ASSERT_TRUE(b);
  EXPECT_TRUE(startFrame(**b));
  EXPECT_FALSE(runBlocking((*a)->read()));  // the first connection was closed
  EXPECT_FALSE(firstTunnel->live());
  EXPECT_NE(cloud.host->tunnel("node-a"), firstTunnel);
  EXPECT_TRUE(cloud.host->tunnel("node-a")->live());

  // Seven more IDs fill the table; a ninth upgrades and is closed at once, unregistered.
  {
    std::lock_guard g(cloud.host->mu);
    for (int i = 0; i < 7; ++i) cloud.host->st.relayNodes.push_back({"n" + std::to_string(i), "N", "http://x.example"});
  }
  auto ninth = dial("n-ninth");
  ASSERT_TRUE(ninth);
  EXPECT_FALSE(runBlocking((*ninth)->read()));
  EXPECT_EQ(cloud.host->tunnel("n-ninth"), nullptr);
  // A known ID still gets in.
  auto known = dial("n3");
  ASSERT_TRUE(known);
  EXPECT_TRUE(startFrame(**known));
  (*b)->abort();
  (*known)->abort();
}
