/*
 * Checks which ICE candidates and SDP lines a desktop session advertises for TCP, and when its
 * preflight record is queued or shown. The early tests call the session directly with no helper
 * behind it; a later one gives it a helper and swaps the mapping and natter it holds between rows.
 * The last test runs a session against a fake cloud whose check route answers 404, then 200, then
 * 404. That order matters, because each phase starts from the support flag and message count the
 * previous one left.
 */
#include <gtest/gtest.h>

#include "publisher/cloud_test_support.h"
#include "tcp/natter_tcp.h"
#include "tcp/tcp_mapping.h"

using namespace tarno;
using namespace tarno::testing;

namespace {

// Sets nothing but the context. With no helper, mapping or natter there is no public endpoint to
// add, so the candidate functions can do no more than keep or drop their input.
std::shared_ptr<desktopSession> bareSession() {
  auto s = std::make_shared<desktopSession>();
  s->ctx = context();
  return s;
}

}  // namespace

TEST(DesktopTCP, CandidatesWithoutPublicEndpoint) {
  auto s = bareSession();
  struct row {
    // The kept rows show that the protocol matches in either case, that an active candidate on
    // port 9 passes, and that IPv6 passes. A UDP line, a line cut off after "typ" and an empty
    // string each give an empty list.
    std::string candidate;
    bool kept;
  } rows[] = {
      {"candidate:1 1 tcp 1518280447 192.168.1.5 50000 typ host tcptype passive", true},
      {"candidate:1 1 TCP 1518280447 192.168.1.5 9 typ host tcptype active", true},
      {"candidate:2 1 tcp 1518214911 2001:db8::5 50000 typ host tcptype passive", true},
      {"candidate:3 1 udp 2122260223 192.168.1.5 50000 typ host", false},
      {"candidate:4 1 tcp 1518280447 192.168.1.5 50000 typ", false},  // seven fields
      {"", false},
  };
  for (auto& r : rows) {
    iceCandidateInit c{r.candidate, "0", 0, "uf"};
    auto got = s->decoratedTCPCandidates(c);
    if (r.kept) {
      // Stops the test on a wrong count, since got[0] on an empty vector would be undefined
      // behavior.
      ASSERT_EQ(got.size(), 1u) << r.candidate;
      EXPECT_EQ(got[0], c);  // media ID, line index and fragment travel with it
    } else {
      EXPECT_TRUE(got.empty()) << r.candidate;
    }
  }
}

TEST(DesktopTCP, SDPKeepsOnlyTCPCandidates) {
  auto s = bareSession();
  // Mixes lines that must pass untouched (media, mid, end-of-candidates) with a UDP candidate and
  // one that does not parse; both of those must disappear without disturbing the order or the CRLF
  // endings of the rest.
  std::string sdp =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:0\r\n"
      "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host\r\n"
      "a=candidate:2 1 tcp 1518280447 192.168.1.5 50000 typ host tcptype passive\r\n"
      "a=candidate:bad\r\n"
      "a=end-of-candidates\r\n";
  EXPECT_EQ(s->decoratedTCPSDP(sdp),
            "v=0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=mid:0\r\n"
            "a=candidate:2 1 tcp 1518280447 192.168.1.5 50000 typ host tcptype passive\r\n"
            "a=end-of-candidates\r\n");
  EXPECT_EQ(s->decoratedTCPSDP(""), "");
  // Text without a line ending comes back as it was; no CRLF is appended.
  EXPECT_EQ(s->decoratedTCPSDP("v=0"), "v=0");
}

TEST(DesktopTCP, SnapshotOnlyForCloudsThatTakeIt) {
  auto s = bareSession();
  auto link = std::make_shared<fakeWebSocket>();
  s->ws = link;
  tcpPreflight started;
  // One stage with a state is enough for the record to count as started. A default tcpPreflight,
  // as in the "not started" row, queues nothing even when the cloud supports the checks.
  started.IPv6.State = "checking";
  struct row {
    const char* name;
    std::optional<tcpPreflight> record;
    bool supported;
    bool sent;
  } rows[] = {
      {"no record", std::nullopt, true, false},
      {"not started", tcpPreflight{}, true, false},
      {"cloud without TCP checks", started, false, false},
      {"started and supported", started, true, true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    (void)s->out.takeAll();
    {
      // Both fields are set together under the session's lock, so each row replaces what the row
      // before it left.
      std::lock_guard g(s->mu);
      s->tcpPreflightRecord = r.record;
      s->tcpPreflightSupported = r.supported;
    }
    s->sendTCPPreflightSnapshot();
    auto queued = s->out.takeAll();
    ASSERT_EQ(queued.size(), r.sent ? 1u : 0u);
    if (r.sent) {
      EXPECT_EQ(queued[0].Type, "tcp-preflight");
      EXPECT_EQ(queued[0].TCPPreflight, r.record);
    }
  }
}

namespace {

// The lease is fresh and its lastErr unset, which makes the mapping healthy; a test that needs a
// failing one sets lastErr afterwards.
std::shared_ptr<tcpPortMapping> mappingTo(std::string ip, int port) {
  auto m = std::make_shared<tcpPortMapping>();
  m->PublicIP = std::move(ip);
  m->PublicPort = port;
  m->Method = "UPnP / TCP";
  m->lease = std::make_shared<tcpMappingLease>();
  return m;
}

std::shared_ptr<natterTCP> natterAt(std::string ip, int port, bool stable) {
  auto n = std::make_shared<natterTCP>();
  n->IP = std::move(ip);
  n->Port = port;
  n->Stable = stable;
  return n;
}

}  // namespace

// What the session advertises follows the mapping and natter it holds, and their
// health at the moment of sending: trickled candidates and answer SDP alike.
TEST(DesktopTCP, DecorationFollowsTheSessionsEndpoints) {
  // The helper is needed for its tcpPort, which the host candidate and the natter candidate below
  // both carry.
  auto h = helperFor("http://127.0.0.1:9");
  ASSERT_TRUE(h);
  auto s = bareSession();
  s->h = h;
  const std::string port = std::to_string(h->tcpPort);
  const std::string host = "candidate:1 1 tcp 1518280447 192.168.1.5 " + port + " typ host tcptype passive";
  // A mapped candidate keeps the host candidate's priority, adds "m" to its foundation and takes
  // the mapping's address and port.
  const std::string mapped = "candidate:1m 1 tcp 1518280447 203.0.114.7 61000 typ host tcptype passive";
  // The natter candidate adds "n" to the foundation and ranks higher. In the ICE formula the type
  // preference sits in the top byte: 1686052607 - 1518280447 = 10 * 2^24, so it is 100 here
  // against 90 for the host candidate.
  const std::string natter = "candidate:1n 1 tcp 1686052607 203.0.114.8 " + port + " typ host tcptype passive";

  auto failing = mappingTo("203.0.114.7", 61000);
  // Address and port equal those of the healthy row, so the lease error alone explains why this
  // mapping is left out.
  failing->lease->lastErr = error("路由器公网 IPv4 已变化，需要重新准备 TCP 映射");
  struct row {
    const char* name;
    std::shared_ptr<tcpPortMapping> mapping;
    std::shared_ptr<natterTCP> natter;
    std::vector<std::string> want;
  } rows[] = {
      {"nothing found yet", nullptr, nullptr, {host}},
      {"healthy mapping", mappingTo("203.0.114.7", 61000), nullptr, {host, mapped}},
      {"mapping whose renewal fails", failing, nullptr, {host}},
      {"mapping to a private address", mappingTo("10.0.0.2", 61000), nullptr, {host}},
      {"mapping and stable natter", mappingTo("203.0.114.7", 61000), natterAt("203.0.114.8", h->tcpPort, true),
       {host, mapped, natter}},
      {"natter not stable", nullptr, natterAt("203.0.114.8", h->tcpPort, false), {host}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // A null pointer in a row also clears the endpoint of the previous row.
      std::lock_guard g(s->mu);
      s->tcpMapping = r.mapping;
      s->tcpNatter = r.natter;
    }
    iceCandidateInit c{host, "0", 0, "uf"};
    std::vector<iceCandidateInit> want;
    // Added candidates must carry the same media ID, line index and fragment as the one they
    // derive from.
    for (auto& text : r.want) want.push_back({text, "0", 0, "uf"});
    EXPECT_EQ(s->decoratedTCPCandidates(c), want);

    std::string sdp = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=" + host + "\r\n";
    std::string wantSDP = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";
    // In SDP the added lines follow directly after the host line, in the same order as the
    // trickled list.
    for (auto& text : r.want) wantSDP += "a=" + text + "\r\n";
    EXPECT_EQ(s->decoratedTCPSDP(sdp), wantSDP);
  }
  h->close();
}

// The preflight's record goes to the status while the session is current, and to the
// cloud only once a check has proved that it takes them; a cloud that answers 404 to
// the check is left alone, and its record still shows.
TEST(DesktopTCP, RecordReachesStatusAndOnlyCloudsThatCheck) {
  fakeCloud cloud;
  // Atomic because the test changes it while the route may be serving requests.
  std::atomic<int> checkStatus{404};
  std::mutex mu;
  std::vector<std::string> checks;
  cloud.setRoute([&](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
    if (r.method == "POST" && r.path == "/api/rooms") {
      replyJSON(w, 201, roomJSON("room1", "tok1"));
    } else if (r.path == "/api/direct/room1/signal") {
      std::optional<signalMessage> ready = readyMessage();
      co_await cloud.ownerLink(w, r, ready);
    } else if (r.path == "/api/direct/room1/tcp-check") {
      {
        std::lock_guard g(mu);
        // Token and body are joined so that one comparison proves both who asked and what was
        // asked.
        checks.push_back(r.header.get("Authorization") + " " + r.body);
      }
      int st = checkStatus.load();
      if (st == 200) replyJSON(w, 200, R"({"stage":{"state":"reachable"},"ip":"127.0.0.1","port":9})");
      else replyJSON(w, st, R"({"error":"no"})");
    } else {
      w.writeHeader(404);
    }
    co_return;
  });
  auto h = helperFor(cloud.origin());
  ASSERT_TRUE(h);
  auto created = runBlocking(h->createSession(context(), "桌面"));
  ASSERT_TRUE(created) << created.error().text();
  auto s = *created;
  makeCurrent(*h, s);
  startOwnerLink(s);
  auto preflights = [&] {
    size_t n = 0;
    // Counts raw text as the cloud received it, so the result does not depend on our own decoder.
    for (auto& m : cloud.messages()) n += m.find(R"("type":"tcp-preflight")") != std::string::npos;
    return n;
  };

  s->prepareTCPPreflight();
  s->prepareTCPPreflight();  // once per session
  // Every check was refused with 404: stages say so, the status shows them, and no
  // message went to the cloud.
  ASSERT_TRUE(eventually([&] {
    // The stages settle at different times, so the record is read once these have reached their
    // end state. Reflection is optional and is tested for presence before its state is read.
    auto st = h->snapshotStatus().TCPPreflight;
    return st && st->Relay.State == "unavailable" && st->Mapping.State == "unavailable" &&
           st->IPv4.State == "unavailable" && st->Reflection && st->Reflection->State == "failed";
  }, 10s)) << json::encode(h->snapshotStatus());
  // A copy, reused at the end of the test as a record to publish.
  auto st = *h->snapshotStatus().TCPPreflight;
  EXPECT_EQ(json::encode(st.Relay), R"({"state":"unavailable","method":"media-port","reason":"old-node"})");
  EXPECT_EQ(json::encode(st.IPv6), R"({"state":"unavailable","method":"vps-check","reason":"no-public-ip"})");
  EXPECT_EQ(json::encode(st.Mapping), R"({"state":"unavailable","method":"upnp","reason":"no-upnp-router"})");
  EXPECT_EQ(json::encode(*st.Reflection), R"({"state":"failed","method":"natter-tcp","reason":"stun-unavailable"})");
  {
    std::lock_guard g(mu);
    ASSERT_FALSE(checks.empty());
    // The first check is for the relay and carries the room's publish token.
    EXPECT_EQ(checks[0], R"(Bearer tok1 {"kind":"relay"})");
  }
  EXPECT_EQ(preflights(), 0u);
  EXPECT_FALSE(s->tcpPreflightSupported);
  // The natter's outcome reached the event log.
  bool natterEvent = false;
  for (auto& l : eventLines(*h)) natterEvent |= l == "tcp-check natter stun-unavailable 0";
  EXPECT_TRUE(natterEvent);

  // A check that succeeds turns the messages on and sends the current record at once.
  checkStatus = 200;
  // The same request serves both outcomes; what changes between the calls is the status the route
  // returns.
  tcpCheckRequest relay{"relay", "", 0, ""};
  auto ok = runBlocking(s->requestTCPCheck(relay));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Stage.State, "reachable");
  EXPECT_TRUE(eventually([&] { return preflights() == 1; }));
  auto last = cloud.messages().back();
  auto msg = decodeSignal(last);
  ASSERT_TRUE(msg) << last;
  // The message holds the whole record, equal to what the status shows at that moment.
  EXPECT_EQ(msg->TCPPreflight, h->snapshotStatus().TCPPreflight);
  // A 404 turns them off again.
  checkStatus = 404;
  auto refused = runBlocking(s->requestTCPCheck(relay));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 404);
  EXPECT_EQ(refused.error().err.text(), "TCP 端口检查暂不可用");
  // Neither sending the snapshot nor publishing a record may add a message now, so the count stays
  // at 1.
  s->sendTCPPreflightSnapshot();
  s->publishTCPPreflight(st);
  EXPECT_EQ(preflights(), 1u);
  runBlocking(s->finish("ended", "已停止"));
  h->close();
}
