#include <gtest/gtest.h>

#include "relay/relay.h"
#include "relay/relay_testing.h"

using namespace tarno;

TEST(RelayPrefix, FollowsTheNodeIDRule) {
  EXPECT_EQ(*relayPrefix(""), "");
  EXPECT_EQ(*relayPrefix("node-a"), "/relay/node-a");
  EXPECT_EQ(*relayPrefix("a"), "/relay/a");
  EXPECT_EQ(*relayPrefix(std::string(32, 'x')), "/relay/" + std::string(32, 'x'));
  for (std::string bad : std::vector<std::string>{"Node-A", "1node", "-a", "node_a", "node a", "nöde", std::string(33, 'x')}) {
    auto p = relayPrefix(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().text(), "中转节点无效") << bad;
  }
}

TEST(ParseRelayNodes, AcceptsValidLists) {
  EXPECT_TRUE(parseRelayNodes("")->empty());
  EXPECT_TRUE(parseRelayNodes(" \n\t ")->empty());
  EXPECT_TRUE(parseRelayNodes("[]")->empty());
  auto two = parseRelayNodes(
      R"( [{"id":"node-a","name":"上海","url":"https://a.example:8443/"},
           {"id":"b2","name":"上海","url":"https://a.example:8443"}] )");
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(two->size(), 2u);  // the same name and URL under two IDs is fine
  EXPECT_EQ((*two)[0], (relayNode{"node-a", "上海", "https://a.example:8443/"}));
  EXPECT_EQ((*two)[1].ID, "b2");
  auto v6 = parseRelayNodes(R"([{"id":"v","name":")" + std::string(64, 'n') + R"(","url":"http://[::1]:80"}])");
  EXPECT_TRUE(v6) << v6.error().text();
}

TEST(ParseRelayNodes, RefusesBadListsWithTheirTexts) {
  const std::string tooMany = "RELAY_NODES must contain at most 8 relay nodes";
  const std::string trailing = "RELAY_NODES contains trailing data";
  const std::string invalid = "RELAY_NODES requires unique IDs, names and HTTP(S) origins";
  auto node = [](std::string id, std::string name = "n", std::string url = "http://x.example") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","url":")" + url + R"("})";
  };
  std::string nine = "[";
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + node("n" + std::to_string(i));
  nine += "]";
  struct testCase {
    std::string text;
    std::string want;
  };
  std::vector<testCase> cases = {
      {"not json", tooMany},
      {"{}", tooMany},
      {nine, tooMany},
      {R"([{"id":"a","name":"n","url":"http://x","extra":1}])", tooMany},
      {R"([{"id":1,"name":"n","url":"http://x"}])", tooMany},
      {"[] x", trailing},
      {"[][]", trailing},
      {"[" + node("a") + "," + node("a") + "]", invalid},
      {"[" + node("Node-A") + "]", invalid},
      {"[" + node(std::string(33, 'a')) + "]", invalid},
      {"[" + node("") + "]", invalid},
      {"[" + node("a", "") + "]", invalid},
      {"[" + node("a", std::string(65, 'n')) + "]", invalid},
      {"[" + node("a", "n", "") + "]", invalid},
      {"[" + node("a", "n", "ftp://x.example") + "]", invalid},
      {"[" + node("a", "n", "http://") + "]", invalid},
      {"[" + node("a", "n", "http://user@x.example") + "]", invalid},
      {"[" + node("a", "n", "http://x.example/relay") + "]", invalid},
      {"[" + node("a", "n", "http://x.example/?q=1") + "]", invalid},
      {"[" + node("a", "n", "http://x.example/#f") + "]", invalid},
      {"[" + node("a", "n", "http://x.example/%2F") + "]", invalid},
      {"[" + node("a", "n", "x.example") + "]", invalid},
      {"[null]", invalid},
  };
  for (auto& c : cases) {
    auto r = parseRelayNodes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
  }
  // Eight is the limit, not an error.
  std::string eight = "[";
  for (int i = 0; i < 8; ++i) eight += (i ? "," : "") + node("n" + std::to_string(i));
  eight += "]";
  EXPECT_TRUE(parseRelayNodes(eight));
}

TEST(RelayNode, JSONLeavesOutAnEmptyURL) {
  EXPECT_EQ(json::encode(relayNode{"", "云服务器", ""}), R"({"id":"","name":"云服务器"})");
  EXPECT_EQ(json::encode(relayNode{"a", "n", "http://x"}), R"({"id":"a","name":"n","url":"http://x"})");
}

TEST(RelayCatalogue, CloudFirstThenNodesWithoutTunnelsThenLiveTunnels) {
  relayState st;
  auto cat = relayCatalogue(st);
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_EQ(cat[0], (relayNode{"", "云服务器", ""}));

  st.relayNodes = {{"a", "A", "http://a.example"}, {"b", "B", "http://b.example"}, {"c", "C", "http://c.example"}};
  auto tunnel = [](std::string name) {
    auto [x, y] = relaytest::memoryWebSocket::pair();
    auto t = relayTunnel::create(x, "");
    t->Name = std::move(name);
    return t;
  };
  st.relayTunnels["b"] = tunnel("B over tunnel");
  st.relayTunnels["t"] = tunnel("T");
  st.relayTunnels["gone"] = tunnel("Gone");
  st.relayTunnels["gone"]->close();
  st.relayTunnels["c"] = tunnel("C ended");
  st.relayTunnels["c"]->close();
  cat = relayCatalogue(st);
  std::vector<relayNode> want = {{"", "云服务器", ""}, {"a", "A", ""}, {"b", "B over tunnel", ""}, {"t", "T", ""}};
  EXPECT_EQ(cat, want);
  for (auto& [id, t] : st.relayTunnels) t->close();
}

TEST(RelayPairingCode, BareOrBearerAndNeverWithoutACode) {
  auto req = [](std::string auth) {
    auto r = net::newRequest("PUT", "/api/relay-nodes/a");
    if (!auth.empty()) r.header.set("Authorization", auth);
    return r;
  };
  EXPECT_TRUE(relayCodeValid(req("Bearer s3cret"), "s3cret"));
  EXPECT_TRUE(relayCodeValid(req("s3cret"), "s3cret"));
  EXPECT_FALSE(relayCodeValid(req("bearer s3cret"), "s3cret"));
  EXPECT_FALSE(relayCodeValid(req("Bearer  s3cret"), "s3cret"));
  EXPECT_FALSE(relayCodeValid(req("Bearer s3cre"), "s3cret"));
  EXPECT_FALSE(relayCodeValid(req("Bearer s3cret2"), "s3cret"));
  EXPECT_FALSE(relayCodeValid(req(""), ""));
  EXPECT_FALSE(relayCodeValid(req("Bearer "), ""));
}
