/*
 * Checks the diagnostics button's work from the single summarising functions up to complete
 * uploads over loopback HTTP. The collection tests pass hand-made candidates, pairs, NAT states
 * and session views in and compare the resulting records. The upload tests run uploadDiagnostics
 * to its end with a fakeHost, whose fields supply what collection and upload read from the
 * publisher. The other side is either the real server wrapped in cloud or a small handler whose
 * reply the test changes between calls. Folders come from tempDir, so the local copy and the
 * stored record can be read back and compared.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.h"
#include "common/runtime.h"
#include "diagnostics/desktop_diagnostics.h"
#include "diagnostics/desktop_diagnostics_upload.h"
#include "net/client.h"
#include "net/server.h"
#include "rtc/pc/peer_connection.h"
#include "server/server.h"

using namespace tarno;
namespace fs = std::filesystem;

namespace {

// A line that does not parse marks the test as failed but still yields an empty candidate, so the
// caller can go on with its remaining cases.
rtc::ice::candidate cand(std::string text) {
  auto c = rtc::ice::candidate::parse(text);
  EXPECT_TRUE(c) << text;
  return c ? *c : rtc::ice::candidate{};
}

// A helper and session whose contents the test sets.
struct fakeHost : diagnosticHost {
  diagnosticHelperView helper{"live", "broadcast", "home", {}};
  // While this is empty, readHelper leaves the session callback unset, which is how collection
  // sees a helper without a session.
  std::optional<diagnosticSessionView> session;
  std::optional<diagnosticSender> sender;
  diagnosticEventLog log;
  int port = 40000;
  std::string origin;
  std::shared_ptr<net::httpClient> client = std::make_shared<net::httpClient>();
  std::string dir;

  diagnosticHelperView readHelper() override {
    auto h = helper;
    // The callback copies session at the moment it is called, so a test can change the fields
    // between two collections. It holds a bare this, so the view must not outlive the host.
    if (session) h.session = [this] { return *session; };
    return h;
  }
  std::optional<diagnosticSender> senderStatistics() override { return sender; }
  std::vector<diagnosticError> newestEvents() override { return log.newest(); }
  int directTCPPort() override { return port; }
  std::string cloudOrigin() override { return origin; }
  std::shared_ptr<net::httpClient> httpClient() override { return client; }
  std::string localDir() override { return dir; }
};

// A folder path unique to the process, the test and the tag, so parallel runs and two folders in
// one test do not collide. It is deleted before and after use but not created here, which leaves
// creation to the code under test.
struct tempDir {
  fs::path path;
  explicit tempDir(std::string_view tag)
      : path(fs::temp_directory_path() / ("tarno-diag-up-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                                          std::string(tag))) {
    fs::remove_all(path);
  }
  ~tempDir() { fs::remove_all(path); }
};

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600, comparable
// with the expected mode.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  // With an error code, a missing folder gives an end iterator, so the result is an empty list
  // instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// The live server with its diagnostics store, listening on loopback.
struct cloud {
  std::shared_ptr<server> s;
  std::unique_ptr<net::httpServer> http;
  explicit cloud(const fs::path& storeDir) {
    config cfg;
    // An empty storeDir leaves the configuration at its default, and the refusal test expects such
    // a server to answer uploads with 503.
    if (!storeDir.empty()) cfg.diagnosticsDir = storeDir.string();
    auto made = newServer(cfg);
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    s = *made;
    // Port 0 lets the system pick a free port; origin() asks the listener which one it got.
    auto l = net::httpServer::listen("127.0.0.1:0", s->handler());
    EXPECT_TRUE(l);
    http = std::move(*l);
  }
  ~cloud() {
    // The listener closes before the server behind its handler, so no new connection is accepted
    // while the server shuts down.
    http->close();
    s->close();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(http->port()); }
};

}  // namespace

TEST(DiagnosticCollection, ScopeOfAddresses) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"100.64.0.1", "shared"},      {"100.127.255.254", "shared"}, {"100.128.0.1", "public"},
      {"10.1.2.3", "private"},       {"172.16.0.1", "private"},     {"172.32.0.1", "public"},
      {"192.168.1.20", "private"},   {"169.254.3.4", "private"},    {"127.0.0.1", "loopback"},
      {"8.8.8.8", "public"},         {"0.0.0.0", "unknown"},        {"224.0.0.251", "unknown"},
      {"255.255.255.255", "unknown"}, {"::1", "loopback"},          {"fe80::1", "private"},
      {"fe80::1%eth0", "private"},   {"fd12:3456::1", "private"},   {"2001:db8::1", "public"},
      {"::", "unknown"},             {"ff02::1", "unknown"},        {"::ffff:192.168.0.1", "private"},
      {"::ffff:8.8.4.4", "public"},  {"abc.local", "unknown"},      {"", "unknown"},
  };
  for (const auto& [addr, want] : cases) EXPECT_EQ(diagnosticScope(addr), want) << addr;
}

TEST(DiagnosticCollection, CandidateSummaries) {
  EXPECT_FALSE(diagnosticCandidateFrom(nullptr));
  struct tc {
    std::string line;
    std::string type, family, protocol, tcpType, scope;
  };
  // A candidate without a tcptype reports "unknown", an mDNS host name is summarised as ipv6 with
  // unknown scope, and a mapped IPv6 address counts as ipv4.
  std::vector<tc> cases = {
      {"candidate:1 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active", "host", "ipv4", "tcp", "active", "private"},
      {"candidate:2 1 tcp 1518280447 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 40000 tcptype passive", "srflx",
       "ipv4", "tcp", "passive", "public"},
      {"candidate:3 1 udp 2122260223 2001:db8::5 5000 typ prflx", "prflx", "ipv6", "udp", "unknown", "public"},
      {"candidate:4 1 udp 2122260223 4b1d2c3a-1111-2222-3333-444455556666.local 5000 typ host", "host", "ipv6", "udp",
       "unknown", "unknown"},
      {"candidate:5 1 tcp 1518280447 ::ffff:100.64.1.1 9 typ relay tcptype so", "relay", "ipv4", "tcp", "so", "shared"},
  };
  for (const auto& c : cases) {
    auto k = cand(c.line);
    auto d = diagnosticCandidateFrom(&k);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Type, c.type) << c.line;
    EXPECT_EQ(d->Family, c.family) << c.line;
    EXPECT_EQ(d->Protocol, c.protocol) << c.line;
    EXPECT_EQ(d->TCPType, c.tcpType) << c.line;
    EXPECT_EQ(d->Scope, c.scope) << c.line;
  }
}

TEST(DiagnosticCollection, MediaPeerSummary) {
  rtc::candidatePairStats pair;
  pair.local = cand("candidate:1 1 tcp 1518280447 192.168.1.5 40000 typ host tcptype passive");
  pair.remote = cand("candidate:2 1 tcp 1518280447 198.51.100.9 51234 typ prflx tcptype passive");
  pair.bytesSent = 1000;
  pair.packetsSent = 10;
  // The statistic is in seconds and the report in milliseconds: 0.0425 × 1000 = 42.5.
  pair.currentRoundTripTime = 0.0425;
  // Both lines carry the remote address, but only the second has port 51234. Since 5123 is a
  // prefix of 51234, the match has to compare whole fields. The pair's remote candidate is prflx
  // while the line says host, so the type must not take part in the match.
  std::string sdp =
      "v=0\r\na=candidate:9 1 tcp 1 198.51.100.9 5123 typ host\r\n"
      "a=candidate:8 1 tcp 1 198.51.100.9 51234 typ host tcptype passive\r\n";

  auto p = diagnosticMediaPeerFrom("direct", "connected", &pair, sdp, 40000);
  EXPECT_EQ(p.Role, "direct");
  EXPECT_EQ(p.State, "connected");
  ASSERT_TRUE(p.Local && p.Remote);
  EXPECT_EQ(p.Remote->Type, "prflx");
  // The local candidate uses port 40000, the same as the port passed in; the later call with 40001
  // must report false.
  EXPECT_TRUE(p.SourcePortShared);
  EXPECT_TRUE(p.RemoteAdvertisedPassive);
  EXPECT_TRUE(p.PairMatchedEndpoint);
  EXPECT_EQ(p.BytesSent, 1000u);
  EXPECT_EQ(p.PacketsSent, 10u);
  ASSERT_TRUE(p.RTTMs);
  EXPECT_DOUBLE_EQ(*p.RTTMs, 42.5);
  // No address or port of a candidate ever reaches the document.
  auto text = json::encode(p);
  EXPECT_EQ(text.find("198.51"), std::string::npos) << text;
  EXPECT_EQ(text.find("51234"), std::string::npos) << text;

  // Only the fifth and sixth fields of a candidate line count, and only candidate lines.
  for (std::string other : {std::string("a=candidate:8 1 tcp 1 198.51.100.9 5123 typ host\r\n"),
                            std::string("a=candidate:8 1 tcp 198.51.100.9 51234\r\n"),
                            std::string("a=remote-candidates:1 198.51.100.9 51234 2 x y\r\n")}) {
    // The first line has the wrong port. The second lacks the priority, which moves the address to
    // the fourth field and the port to the fifth. The third is a different attribute that merely
    // contains the same address and port.
    EXPECT_FALSE(diagnosticMediaPeerFrom("direct", "connected", &pair, other, 40000).PairMatchedEndpoint) << other;
  }
  // A negative round trip is left out of the summary instead of being reported as a time.
  pair.currentRoundTripTime = -1;
  auto q = diagnosticMediaPeerFrom("upstream", "failed", &pair, "", 40001);
  EXPECT_FALSE(q.SourcePortShared);
  EXPECT_FALSE(q.RTTMs);

  auto bare = diagnosticMediaPeerFrom("upstream", "new", nullptr, sdp, 40000);
  EXPECT_FALSE(bare.Local);
  EXPECT_FALSE(bare.Remote);
  // Without a selected pair, only role and state are encoded, even though the remote description
  // holds a passive candidate; false flags, zero counters and absent values leave no trace in the
  // JSON.
  EXPECT_EQ(json::encode(bare), R"({"role":"upstream","state":"new"})");
}

TEST(DiagnosticCollection, NatterRecord) {
  // A default state has an empty state text, which means there is nothing to record.
  EXPECT_FALSE(diagnosticNatterFrom({}, 40000));
  diagnosticNatterState s{"destination-dependent", "destination-dependent", false, true, 2, 2,
                          {{"stun-a", "observed", 40000}, {"stun-b", "mismatch", 40000}, {"stun-c", "timeout", 5}}};
  auto n = diagnosticNatterFrom(s, 40000);
  ASSERT_TRUE(n);
  // "destination-dependent" is not a state the report's schema accepts, so it becomes "failed" and
  // the detail survives in the reason. The "mismatch" observation below is folded in the same way.
  EXPECT_EQ(n->State, "failed");
  EXPECT_EQ(n->Reason, "destination-dependent");
  EXPECT_TRUE(n->Keepalive);
  EXPECT_EQ(n->MatchedTargets, 2);
  ASSERT_EQ(n->Observations.size(), 3u);
  EXPECT_EQ(n->Observations[0].State, "observed");
  EXPECT_TRUE(n->Observations[0].SourcePortShared);
  EXPECT_EQ(n->Observations[1].State, "failed");
  EXPECT_EQ(n->Observations[2].State, "timeout");
  // This target used local port 5 while the direct port is 40000, so the two do not share a port.
  EXPECT_FALSE(n->Observations[2].SourcePortShared);
  for (std::string kept : {"checking", "observed", "stable", "unavailable"}) {
    s.state = kept;
    EXPECT_EQ(diagnosticNatterFrom(s, 1)->State, kept);
  }
}

TEST(DiagnosticCollection, ReportWithoutAndWithSession) {
  fakeHost h;
  h.helper.client = "";
  // Forty events get the statuses 200 to 239. The log hands out the newest 16, oldest first, so
  // the report starts at 200 + 40 - 16 = 224 and ends at 239.
  for (int i = 0; i < 40; i++) h.log.record("media", "relay-retry", "disconnected", 200 + i);
  auto t = wallClock::time_point{} + std::chrono::hours(500000);
  auto r = collectDiagnostics(h, t);
  EXPECT_EQ(r.Version, "2026.10.07-tcp-pressure");
  EXPECT_EQ(r.OS, diagnosticSenderOS());
  EXPECT_EQ(r.Client, "obs");
  EXPECT_EQ(r.State, "live");
  EXPECT_EQ(r.Node, "home");
  EXPECT_EQ(r.CollectedAt, t);
  ASSERT_EQ(r.Errors.size(), 16u);
  EXPECT_EQ(r.Errors.front().HTTPStatus, 224);
  EXPECT_EQ(r.Errors.back().HTTPStatus, 239);
  EXPECT_FALSE(r.Stages);
  EXPECT_FALSE(r.Natter);
  // The field has three states: absent here because no observer saw a public port, then true or
  // false once one did.
  EXPECT_FALSE(r.PublicPortRewritten);
  EXPECT_TRUE(r.Peers.empty());
  // A report collected without a session must already satisfy the schema, or an upload before the
  // first start would be refused.
  EXPECT_TRUE(sanitizeDiagnostic(r));

  diagnosticSessionView s;
  s.node = "sh-2";
  s.stages = tcpPreflight{{"reachable", "vps-check", ""}, {"failed", "vps-check", "port-blocked"},
                          {"mapped", "UPnP / TCP", ""}, {"checking", "", ""}, TCPStage{"observed", "natter-tcp", ""}};
  s.natter = diagnosticNatterState{"observed", "", true, true, 3, 1, {{"stun-a", "observed", 40000}}};
  // The observer saw 40001 while the host's direct port is 40000, so the port counts as rewritten;
  // with 40000 at the end of the test it does not.
  s.observerPublicPort = 40001;
  s.media.push_back({"direct", nullptr});  // a placeholder peer without a connection is skipped
  h.session = s;
  h.sender = diagnosticSender{};
  h.sender->TargetBitrate = 2000000;
  r = collectDiagnostics(h, t);
  // The session's own node takes precedence over "home", the node the helper chose at the last
  // start.
  EXPECT_EQ(r.Node, "sh-2");
  ASSERT_TRUE(r.Stages && r.Stages->Reflection);
  EXPECT_EQ(r.Stages->Reflection->State, "observed");
  ASSERT_TRUE(r.Natter);
  EXPECT_EQ(r.Natter->Observations.size(), 1u);
  EXPECT_EQ(r.PublicPortRewritten, true);
  EXPECT_TRUE(r.Peers.empty());
  ASSERT_TRUE(r.Sender);
  EXPECT_EQ(r.Sender->TargetBitrate, 2000000);
  ASSERT_TRUE(sanitizeDiagnostic(r));
  // Sanitising lowercases "UPnP / TCP" and then shortens it to "upnp", the word the schema knows.
  EXPECT_EQ(r.Stages->Mapping.Method, "upnp");

  h.session->observerPublicPort = 40000;
  EXPECT_EQ(collectDiagnostics(h, t).PublicPortRewritten, false);
}

TEST(DiagnosticCollection, LocalFileName) {
  // One-digit parts and a small fraction show the padding: month 12, day 04, 07:05:09, and 1234 ns
  // written as the nine digits 000001234.
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 4} + std::chrono::hours(7) + std::chrono::minutes(5) +
           std::chrono::seconds(9) + std::chrono::nanoseconds(1234);
  EXPECT_EQ(diagnosticLocalFileName(std::chrono::time_point_cast<wallClock::duration>(t)),
            "20261204T070509.000001234.json");
}

TEST(DiagnosticUpload, StoredSanitisedWithAPrivateLocalCopy) {
  // The folders are declared before the server, so they are destroyed after it has closed and its
  // store is not deleted while in use.
  tempDir store("store"), local("local");
  cloud c(store.path);
  fakeHost h;
  h.origin = c.origin();
  // Neither level exists yet, so the upload has to create both of them.
  h.dir = (local.path / "nested" / "diagnostics").string();
  h.log.record("capture", "capture-error",
               "start-failed token=abcdefghij0123456789ABCDEFGHIJ at 192.168.1.20:40000 /home/alice/tarno.log", 0);

  auto up = runBlocking(uploadDiagnostics(context(), h));
  ASSERT_FALSE(up.err) << up.err->text();
  // The identifier has the 24 characters that isDiagnosticFileName demands before ".json"; another
  // length would keep the record out of pruning and the capacity count.
  EXPECT_EQ(up.id.size(), 24u);

  // The local copy: 0700 folders (parents too), a 0600 file, written before the upload.
  ASSERT_FALSE(up.localCopy.empty());
  EXPECT_EQ(up.localCopy.parent_path(), fs::path(h.dir));
  EXPECT_EQ(modeOf(local.path / "nested"), 0700u);
  EXPECT_EQ(modeOf(h.dir), 0700u);
  EXPECT_EQ(modeOf(up.localCopy), 0600u);
  auto copy = json::decode<diagnosticReport>(readAll(up.localCopy));
  ASSERT_TRUE(copy);

  // The server stored the same sanitised report: no address, token or user name left.
  auto stored = readAll(store.path / (up.id + ".json"));
  auto record = json::decode<diagnosticRecord>(stored);
  ASSERT_TRUE(record) << stored;
  EXPECT_EQ(record->ID, up.id);
  ASSERT_EQ(record->Report.Errors.size(), 1u);
  // Three patterns each leave one mark: the token with its value, the address with its port, and
  // the home path up to the next space. The words between them stay.
  EXPECT_EQ(record->Report.Errors[0].Reason, "start-failed [redacted] at [redacted] [redacted]");
  // Comparing the encoded texts covers the fields the JSON carries without listing them one by
  // one.
  EXPECT_EQ(json::encode(record->Report), json::encode(*copy));
  for (std::string secret : {"192.168", "abcdefghij", "alice"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

TEST(DiagnosticUpload, RefusalsKeepTheLocalCopy) {
  tempDir store("store"), local("local");
  fakeHost h;
  h.dir = local.path.string();
  {
    // The server lives only in this block, so its port is closed before the next case begins.
    cloud c(store.path);
    h.origin = c.origin();
    // Three uploads from the same address are accepted and use up its share of the rate window;
    // the fourth gets 429, has no identifier, and still leaves its copy on disk.
    for (int i = 0; i < 3; i++) ASSERT_FALSE(runBlocking(uploadDiagnostics(context(), h)).err);
    auto limited = runBlocking(uploadDiagnostics(context(), h));
    ASSERT_TRUE(limited.err);
    EXPECT_EQ(limited.err->text(), "diagnostic upload failed (429)");
    EXPECT_TRUE(limited.id.empty());
    EXPECT_TRUE(fs::exists(limited.localCopy));
  }
  {
    cloud noStore({});
    h.origin = noStore.origin();
    auto refused = runBlocking(uploadDiagnostics(context(), h));
    ASSERT_TRUE(refused.err);
    EXPECT_EQ(refused.err->text(), "diagnostic upload failed (503)");
    EXPECT_TRUE(fs::exists(refused.localCopy));
  }
  // The cloud is gone: a transport error, still with a local copy.
  auto down = runBlocking(uploadDiagnostics(context(), h));
  ASSERT_TRUE(down.err);
  EXPECT_TRUE(fs::exists(down.localCopy));
  // Three accepted uploads, the rate-limited one, the one refused with 503 and the one that found
  // no server make six copies.
  EXPECT_EQ(filesIn(local.path).size(), 6u);

  // A front end that finds the body too large, and one that never answers within the
  // window's deadline: both refusals keep the local copy; the second fails as a
  // deadline, which the window words as a time-out.
  bool answer = true;
  // The handler captures answer by reference, so flipping it between uploads switches this one
  // listener from refusing to stalling.
  auto l = net::httpServer::listen("127.0.0.1:0", [&](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    if (!answer) {
      // Three seconds outlast the client's 300 ms, so the deadline ends the request before the
      // handler returns. With as_tuple, a cancelled wait comes back as a value and does not throw.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(3));
      (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(413);
    w.write("{\"error\":\"诊断数据过大\"}\n");
  });
  ASSERT_TRUE(l);
  h.origin = "http://127.0.0.1:" + std::to_string((*l)->port());
  auto large = runBlocking(uploadDiagnostics(context(), h));
  ASSERT_TRUE(large.err);
  EXPECT_EQ(large.err->text(), "diagnostic upload failed (413)");
  EXPECT_TRUE(fs::exists(large.localCopy));
  answer = false;
  // This deadline is much shorter than the 12-second request timeout, so the error must come from
  // the caller's context.
  auto slow = runBlocking(uploadDiagnostics(context().withTimeout(std::chrono::milliseconds(300)), h));
  ASSERT_TRUE(slow.err);
  EXPECT_TRUE(slow.err->is(errc::deadline_exceeded)) << slow.err->text();
  EXPECT_TRUE(fs::exists(slow.localCopy));
  (*l)->close();
  // The 413 and the time-out add one copy each to the earlier six.
  EXPECT_EQ(filesIn(local.path).size(), 8u);

  // A report the sanitiser refuses is neither kept nor sent.
  h.helper.state = "streaming";
  auto invalid = runBlocking(uploadDiagnostics(context(), h));
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err->text(), "invalid diagnostic schema");
  EXPECT_TRUE(invalid.localCopy.empty());
  EXPECT_EQ(filesIn(local.path).size(), 8u);
}

TEST(DiagnosticUpload, ReceiptRules) {
  std::string reply;
  int status = 201;
  // reply and status are captured by reference and set before each upload, so one listener serves
  // all the cases.
  auto l = net::httpServer::listen("127.0.0.1:0", [&](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    w.write(reply);
    co_return;
  });
  ASSERT_TRUE(l);
  tempDir local("local");
  fakeHost h;
  h.origin = "http://127.0.0.1:" + std::to_string((*l)->port());
  h.dir = local.path.string();

  struct tc {
    std::string body;
    std::string id, err;
  };
  // The identifiers test the edges of 12 to 64: twelve characters pass, eleven and 65 fail, and a
  // slash is refused. Text after the JSON object is tolerated. The padded body has a valid id but
  // exceeds the limit of 2048 bytes, so it is refused for its size.
  std::vector<tc> cases = {
      {R"({"id":"abcdefghijkl"})", "abcdefghijkl", ""},
      {R"({"id":"abcdefghijk"})", "", "invalid diagnostic receipt"},
      {R"({"id":"abc/defghijkl"})", "", "invalid diagnostic receipt"},
      {"{\"id\":\"" + std::string(65, 'a') + "\"}", "", "invalid diagnostic receipt"},
      {R"({"id":"abcdefghijkl","path":"/x"} trailing)", "abcdefghijkl", ""},
      {"{\"pad\":\"" + std::string(2100, 'x') + "\",\"id\":\"abcdefghijkl\"}", "", "invalid diagnostic receipt"},
      {"not json", "", "invalid diagnostic receipt"},
  };
  for (const auto& c : cases) {
    reply = c.body;
    auto up = runBlocking(uploadDiagnostics(context(), h));
    EXPECT_EQ(up.id, c.id) << c.body.substr(0, 60);
    EXPECT_EQ(up.err ? up.err->text() : "", c.err) << c.body.substr(0, 60);
  }
  // Only 201 counts as stored: a 200 with a perfectly valid receipt is still reported as a
  // failure.
  status = 200;
  reply = R"({"id":"abcdefghijkl"})";
  auto up = runBlocking(uploadDiagnostics(context(), h));
  ASSERT_TRUE(up.err);
  EXPECT_EQ(up.err->text(), "diagnostic upload failed (200)");
  (*l)->close();
}
