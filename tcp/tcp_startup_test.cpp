/*
 * Checks the preflight and decoration rules as plain input and output, with no network, coroutine
 * or session involved. The first group follows a check's outcome into a stage and then into the
 * record, where the stage already present decides whether a new one may replace it. The second
 * group rewrites single candidates, then a whole SDP, then the list of copies for a connected
 * viewer, using the same kind of endpoint data. Stages are written as state, method, reason, and
 * whole values are compared, so an unexpected method or reason fails a test as a wrong state does.
 */
#include "tcp/tcp_startup.h"

#include <gtest/gtest.h>

namespace tarno {
namespace {

// The comparison is on the exact text, so key order counts, and so does leaving out empty fields.
// Mapping and reflection name their method from the start; the other three have none until a check
// supplies it.
TEST(TCPPreflightRules, InitialRecordAndJSON) {
  auto p = tcpPreflightInitial();
  EXPECT_EQ(json::encode(p),
            R"({"ipv6":{"state":"checking"},"ipv4":{"state":"checking"},"mapping":{"state":"checking","method":"upnp"},)"
            R"("relay":{"state":"checking"},"reflection":{"state":"checking","method":"natter-tcp"}})");
  EXPECT_EQ(tcpCheckMethod(true), "node-check");
  EXPECT_EQ(tcpCheckMethod(false), "vps-check");
}

TEST(TCPPreflightRules, SourceStep) {
  tcpCheckReply reachable{{"reachable", "", ""}, "", 0, false};
  tcpCheckReply timeout{{"timeout", "", ""}, "", 0, false};
  tcpCheckReply failed{{"failed", "", ""}, "", 0, false};
  struct row {
    const char* name;
    bool haveIP;
    tcpCheckResult r;
    TCPStage want;
  };
  // The first row passes a reachable reply yet expects no-public-ip: a missing address outweighs
  // the answer. The timeout and failed replies carry no reason of their own, so the expected
  // reasons come from the state. For errors the HTTP status decides, and status 0, a transport
  // error, falls into the same group as 500.
  for (const auto& c : std::vector<row>{
           {"no public address", false, reachable, {"unavailable", "vps-check", "no-public-ip"}},
           {"reachable", true, reachable, {"reachable", "vps-check", ""}},
           {"timeout", true, timeout, {"timeout", "vps-check", "tcp-probe-timeout"}},
           {"failed", true, failed, {"failed", "vps-check", "port-blocked"}},
           {"owner expired", true, std::unexpected(tcpStartupFailure(403)), {"unavailable", "vps-check", "owner-expired"}},
           {"expired (401)", true, std::unexpected(tcpStartupFailure(401)), {"unavailable", "vps-check", "owner-expired"}},
           {"old node", true, std::unexpected(tcpStartupFailure(404)), {"unavailable", "vps-check", "old-node"}},
           {"old node (405)", true, std::unexpected(tcpStartupFailure(405)), {"unavailable", "vps-check", "old-node"}},
           {"rate limit", true, std::unexpected(tcpStartupFailure(429)), {"unavailable", "vps-check", "probe-rate-limit"}},
           {"server error", true, std::unexpected(tcpStartupFailure(500)), {"unavailable", "vps-check", "tcp-map-unavailable"}},
           {"transport error", true, std::unexpected(tcpCheckFailure{error("dial tcp: refused"), 0}),
            {"unavailable", "vps-check", "tcp-map-unavailable"}},
       }) {
    EXPECT_EQ(tcpSourceStage("vps-check", c.haveIP, c.r), c.want) << c.name;
  }
  // The text does not reveal the status, so the reason has to be derived from the status field.
  EXPECT_EQ(tcpStartupFailure(502).err.text(), "TCP 端口检查暂不可用");
  EXPECT_EQ(tcpRelayUnavailableStage(nullptr), (TCPStage{"unavailable", "media-port", "tcp-map-unavailable"}));
  auto limited = tcpStartupFailure(429);
  EXPECT_EQ(tcpRelayUnavailableStage(&limited), (TCPStage{"unavailable", "media-port", "probe-rate-limit"}));
  // An endpoint needs a literal IP address and a nonzero port; a host name such as "relay.example"
  // is refused.
  EXPECT_TRUE(tcpRelayEndpointUsable({{"checking", "", ""}, "203.0.114.9", 3478, true}));
  EXPECT_FALSE(tcpRelayEndpointUsable({{"checking", "", ""}, "relay.example", 3478, true}));
  EXPECT_FALSE(tcpRelayEndpointUsable({{"checking", "", ""}, "203.0.114.9", 0, true}));
  for (auto s : {"failed", "timeout", "checking", "reachable", "unavailable"}) EXPECT_TRUE(tcpCheckReplyState(s));
  // "mapped" is a stage the preflight sets itself for a UPnP lease, so a check reply may not carry
  // it.
  EXPECT_FALSE(tcpCheckReplyState("mapped"));
}

// The natter and mapping tasks both write the ipv4 stage and may finish in either order, so the
// outcome must not depend on which came last.
TEST(TCPPreflightRules, IPv4UpdateStep) {
  TCPStage natterOK{"reachable", "natter-check", ""}, vpsOK{"reachable", "vps-check", ""},
      vpsBlocked{"failed", "vps-check", "port-blocked"}, stunOK{"reachable", "tcp-stun-check", ""};
  struct row {
    TCPStage current, next, want;
  };
  // Each row applies next to current. For example, reachable / vps-check followed by failed /
  // vps-check stays reachable, while a reachable natter-check replaces it. The older method name
  // tcp-stun-check counts as a natter check, so it may replace one.
  for (const auto& c : std::vector<row>{
           {{"checking", "", ""}, vpsBlocked, vpsBlocked},
           {vpsBlocked, natterOK, natterOK},
           {vpsOK, vpsBlocked, vpsOK},        // reachable is not given up for a failure
           {natterOK, vpsOK, natterOK},       // nor a natter check for another method
           {natterOK, stunOK, stunOK},
           {vpsOK, natterOK, natterOK},
       }) {
    tcpPreflight p = tcpPreflightInitial();
    p.IPv4 = c.current;
    tcpApplyIPv4Stage(p, c.next);
    EXPECT_EQ(p.IPv4, c.want) << c.current.Method << " <- " << c.next.Method;
  }
  tcpPreflight p = tcpPreflightInitial();
  p.IPv4 = natterOK;
  // Losing the natter withdraws a stage that a natter check earned; the vps-check stage below
  // survives the same call.
  tcpNatterLost(p);
  EXPECT_EQ(p.IPv4, (TCPStage{"unavailable", "natter-check", "mapping-changed"}));
  p.IPv4 = vpsOK;
  tcpNatterLost(p);
  EXPECT_EQ(p.IPv4, vpsOK);
}

TEST(TCPPreflightRules, MappingAndReflectionStages) {
  // The reason is chosen by the error's text: the no-router text gives no-upnp-router, and this
  // other UPnP error gives upnp-map-failed.
  EXPECT_EQ(tcpMappingFailedStage(error(std::string(tcpMappingNoRouterText))),
            (TCPStage{"unavailable", "upnp", "no-upnp-router"}));
  EXPECT_EQ(tcpMappingFailedStage(error("TCP 自动端口映射不可用: UPnP 返回错误 501")),
            (TCPStage{"unavailable", "upnp", "upnp-map-failed"}));
  tcpPortMapping m{"203.0.114.1", 40000, "UPnP / TCP", nullptr};
  EXPECT_EQ(tcpMappingMappedStage(m), (TCPStage{"mapped", "UPnP / TCP", ""}));

  tcpPreflight p = tcpPreflightInitial();
  p.Mapping = tcpMappingMappedStage(m);
  p.IPv4 = {"reachable", "vps-check", ""};
  updateTCPMappingPreflight(p, false);
  EXPECT_EQ(p.Mapping.State, "mapped");
  EXPECT_EQ(p.IPv4.State, "reachable");
  // A failing lease marks the mapping failed but keeps its method. The ipv4 stage was earned by a
  // vps-check, so it falls too and now names upnp as its method.
  updateTCPMappingPreflight(p, true);
  EXPECT_EQ(p.Mapping, (TCPStage{"failed", "UPnP / TCP", ""}));
  EXPECT_EQ(p.IPv4, (TCPStage{"unavailable", "upnp", ""}));
  // A natter endpoint does not depend on the UPnP lease, so its stage stays when the lease fails.
  p.IPv4 = {"reachable", "natter-check", ""};
  updateTCPMappingPreflight(p, true);
  EXPECT_EQ(p.IPv4.Method, "natter-check");

  natterTCPState s;
  s.State = "checking";
  EXPECT_EQ(tcpReflectionStage(s), (TCPStage{"checking", "natter-tcp", ""}));
  s.State = "stable";
  s.Stable = s.Keepalive = true;
  EXPECT_EQ(tcpReflectionStage(s), (TCPStage{"observed", "natter-tcp", ""}));
  // A natter that ends maps to failed and passes its own reason on to the stage.
  s.State = "invalidated";
  s.Stable = s.Keepalive = false;
  s.Reason = "mapping-changed";
  EXPECT_EQ(tcpReflectionStage(s), (TCPStage{"failed", "natter-tcp", "mapping-changed"}));
}

TEST(TCPPreflightRules, SourceAddresses) {
  tcpMappingInterface lo{1, 0, "lo", "", true, true, false, {"127.0.0.1/8", "::1/128"}};
  tcpMappingInterface down{2, 0, "down", "", false, false, false, {"8.8.8.8/24"}};
  tcpMappingInterface eth{3, 0, "eth0", "", true, false, true,
                          {"192.168.1.5/24", "fe80::1/64", "100.64.0.2/10", "203.0.114.5/24", "2001:db8::5/64",
                           "2400:cb00::5/64", "203.0.114.6/24"}};
  auto a = tcpSourceAddressesFrom({lo, down, eth});
  EXPECT_EQ(a.v4, "203.0.114.5");
  EXPECT_EQ(a.v6, "2400:cb00::5");
  EXPECT_TRUE(tcpSourceAddressesFrom({lo, down}).v4.empty());
}

TEST(TCPDecoration, Candidates) {
  const std::string host = "candidate:1 1 tcp 1518280447 192.168.1.5 50000 typ host tcptype passive";
  // The mapped copy gets the public address and port, and an "m" on its foundation to tell it from
  // the original; its priority is unchanged.
  tcpDecoration d{50000, tcpPublicEndpoint{"203.0.114.7", 61000}, std::nullopt};
  EXPECT_EQ(decoratedTCPCandidateTexts(host, d),
            (std::vector<std::string>{host, "candidate:1m 1 tcp 1518280447 203.0.114.7 61000 typ host tcptype passive"}));
  // This endpoint shares the mapped one's IP but not its port, so both copies are kept. The natter
  // copy's priority rises by 10 × 2^24, from 1518280447 to 1686052607: the type preference in the
  // top byte goes from 90 to 100 and the lower bits stay.
  d.natter = tcpPublicEndpoint{"203.0.114.7", 50000};
  EXPECT_EQ(decoratedTCPCandidateTexts(host, d),
            (std::vector<std::string>{host, "candidate:1m 1 tcp 1518280447 203.0.114.7 61000 typ host tcptype passive",
                                      "candidate:1n 1 tcp 1686052607 203.0.114.7 50000 typ host tcptype passive"}));

  struct row {
    const char* name;
    std::string candidate;
    size_t results;
  };
  // Both endpoints are still set here, so 3 means the candidate with two copies, 1 the candidate
  // alone and 0 that it is dropped. Copies need a passive IPv4 host candidate on the direct-TCP
  // port, 50000; the transport may be in upper case and the address in IPv4-mapped form.
  for (const auto& c : std::vector<row>{
           {"active", "candidate:1 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active", 1},
           {"another port", "candidate:1 1 tcp 1518280447 192.168.1.5 50001 typ host tcptype passive", 1},
           {"IPv6 host", "candidate:1 1 tcp 1518280447 fd00::5 50000 typ host tcptype passive", 1},
           {"server reflexive", "candidate:1 1 tcp 1518280447 192.168.1.5 50000 typ srflx tcptype passive", 1},
           {"upper-case transport", "candidate:1 1 TCP 1518280447 192.168.1.5 50000 typ host tcptype passive", 3},
           {"IPv4-mapped host", "candidate:1 1 tcp 1518280447 ::ffff:192.168.1.5 50000 typ host tcptype passive", 3},
           {"UDP", "candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host", 0},
           {"too few fields", "candidate:1 1 tcp 1518280447 192.168.1.5 50000 typ", 0},
       }) {
    EXPECT_EQ(decoratedTCPCandidateTexts(c.candidate, d).size(), c.results) << c.name;
  }

  // No copy that repeats the candidate, none from a private or broken endpoint, and a
  // priority that does not parse stays as it is.
  tcpDecoration same{50000, tcpPublicEndpoint{"192.168.1.5", 50000}, tcpPublicEndpoint{"10.0.0.1", 61000}};
  EXPECT_EQ(decoratedTCPCandidateTexts(host, same).size(), 1u);
  // Port 0 rules out the mapped copy without affecting the natter one.
  tcpDecoration broken{50000, tcpPublicEndpoint{"203.0.114.7", 0}, tcpPublicEndpoint{"203.0.114.7", 61000}};
  EXPECT_EQ(decoratedTCPCandidateTexts("candidate:7 1 tcp x 192.168.1.5 50000 typ host tcptype passive", broken),
            (std::vector<std::string>{"candidate:7 1 tcp x 192.168.1.5 50000 typ host tcptype passive",
                                      "candidate:7n 1 tcp x 203.0.114.7 61000 typ host tcptype passive"}));
  EXPECT_EQ(decoratedTCPCandidateTexts(host, tcpDecoration{50000, {}, {}}), (std::vector<std::string>{host}));
}

TEST(TCPDecoration, SDPAndRefresh) {
  std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n"
      "a=candidate:1 1 tcp 1518280447 192.168.1.5 50000 typ host tcptype passive\r\n"
      "a=candidate:2 1 udp 2122260223 192.168.1.5 50000 typ host\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n"
      "a=candidate:3 1 tcp 1518280447 192.168.1.6 50000 typ host tcptype passive\r\n";
  tcpDecoration d{50000, tcpPublicEndpoint{"203.0.114.7", 61000}, std::nullopt};
  // Each copy follows its original inside the same media section, with CRLF endings kept. Both
  // hosts lead to the same public endpoint, and the foundations 1m and 3m keep the copies
  // distinct. The UDP line disappears.
  EXPECT_EQ(decoratedTCPSDPText(sdp, d),
            "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\n"
            "a=candidate:1 1 tcp 1518280447 192.168.1.5 50000 typ host tcptype passive\r\n"
            "a=candidate:1m 1 tcp 1518280447 203.0.114.7 61000 typ host tcptype passive\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\n"
            "a=candidate:3 1 tcp 1518280447 192.168.1.6 50000 typ host tcptype passive\r\n"
            "a=candidate:3m 1 tcp 1518280447 203.0.114.7 61000 typ host tcptype passive\r\n");

  // Two candidates on the port give two copies per endpoint, each with its section.
  d.natter = tcpPublicEndpoint{"203.0.114.8", 50000};
  // The originals are left out and only the copies are returned, in SDP order with mapped before
  // natter: 1m, 1n, 3m, 3n. The index counts media sections from 0, so the last copy belongs to
  // section 1.
  auto copies = tcpRefreshCopies(sdp, d);
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies[0].candidate, "candidate:1m 1 tcp 1518280447 203.0.114.7 61000 typ host tcptype passive");
  EXPECT_EQ(copies[0].mid, "0");
  EXPECT_EQ(copies[0].mlineIndex, 0);
  EXPECT_EQ(copies[1].candidate, "candidate:1n 1 tcp 1686052607 203.0.114.8 50000 typ host tcptype passive");
  EXPECT_EQ(copies[3].mid, "1");
  EXPECT_EQ(copies[3].mlineIndex, 1);
  // Without a public endpoint there is nothing to send; without a media ID neither.
  EXPECT_TRUE(tcpRefreshCopies(sdp, tcpDecoration{50000, {}, {}}).empty());
  // Both endpoints are set and the candidate matches the port, so the absent a=mid line is what
  // empties the list.
  EXPECT_TRUE(tcpRefreshCopies("m=video 9 X 1\r\na=candidate:1 1 tcp 1 192.168.1.5 50000 typ host tcptype passive\r\n", d).empty());
}

}  // namespace
}  // namespace tarno
