#include <gtest/gtest.h>

#include "publisher/desktop.h"
#include "server/test_support.h"

using namespace tarno;
using namespace tarno::testing;

namespace {

std::shared_ptr<desktopSession> bareSession() {
  auto s = std::make_shared<desktopSession>();
  s->ctx = context();
  return s;
}

}  // namespace

TEST(DesktopTCP, CandidatesWithoutPublicEndpoint) {
  auto s = bareSession();
  struct row {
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
      ASSERT_EQ(got.size(), 1u) << r.candidate;
      EXPECT_EQ(got[0], c);  // media ID, line index and fragment travel with it
    } else {
      EXPECT_TRUE(got.empty()) << r.candidate;
    }
  }
}

TEST(DesktopTCP, SDPKeepsOnlyTCPCandidates) {
  auto s = bareSession();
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
  EXPECT_EQ(s->decoratedTCPSDP("v=0"), "v=0");
}

TEST(DesktopTCP, SnapshotOnlyForCloudsThatTakeIt) {
  auto s = bareSession();
  auto link = std::make_shared<fakeWebSocket>();
  s->ws = link;
  tcpPreflight started;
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
