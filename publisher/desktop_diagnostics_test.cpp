/*
 * Checks the path from a NAT observation to the report, first through the conversion alone and
 * then through a helper with a current session.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "publisher/cloud_test_support.h"
#include "publisher/desktop_diagnostics.h"

using namespace tarno;

// A NAT observation reaches the report without any address: only labels, states,
// counts and whether the direct-TCP port was the source port.
TEST(DesktopDiagnostics, NatterObservationWithoutAddresses) {
  natterTCPState s;
  s.State = "stable";
  s.Method = "natter-tcp";
  s.LocalIP = "192.168.1.20";
  s.IP = "203.0.113.7";
  s.LocalPort = 40000;
  s.Port = 40001;
  s.Stable = true;
  s.Keepalive = true;
  s.MatchedTargets = 2;
  s.DistinctIPs = 1;
  s.Observations = {{"stun-a", "198.51.100.1:3478", "192.168.1.20", 40000, "203.0.113.7", 40001, "observed"},
                    {"stun-b", "198.51.100.2:80", "192.168.1.20", 40002, "", 0, "invalid-response"}};
  // The second argument is the direct-TCP port. stun-a used local port 40000, which matches, so
  // sourcePortShared is true; stun-b used 40002, so it is false. The state "invalid-response"
  // comes out as "failed".
  auto n = diagnosticNatterFrom(diagnosticNatterFromTCP(s), 40000);
  ASSERT_TRUE(n);
  EXPECT_EQ(json::encode(*n),
            R"({"state":"stable","stable":true,"keepalive":true,"matchedTargets":2,"distinctIPs":1,)"
            R"("observations":[{"server":"stun-a","state":"observed","sourcePortShared":true},)"
            R"({"server":"stun-b","state":"failed","sourcePortShared":false}]})");
}

// Collection reads the natter the session keeps: its last state while none runs.
TEST(DesktopDiagnostics, SessionNatterStateReachesTheView) {
  auto h = tarno::testing::helperFor("http://127.0.0.1:9");
  ASSERT_TRUE(h);
  auto s = std::make_shared<desktopSession>();
  s->h = h;
  s->ctx = context();
  natterTCPState st;
  st.State = "failed";
  st.Reason = "stun-unavailable";
  s->natterState = std::make_shared<const natterTCPState>(st);
  tarno::testing::makeCurrent(*h, s);
  auto view = desktopDiagnosticHost(h)->readHelper();
  // readHelper sets this closure only when the helper has a current session, so makeCurrent has to
  // come first.
  ASSERT_TRUE(view.session);
  auto sv = view.session();
  ASSERT_TRUE(sv.natter);
  EXPECT_EQ(sv.natter->state, "failed");
  EXPECT_EQ(sv.natter->reason, "stun-unavailable");
  // The public port is filled in only from a running observer; a session with nothing but a kept
  // state leaves it unset.
  EXPECT_FALSE(sv.observerPublicPort);
  {
    std::lock_guard g(h->mu);
    h->current.reset();
  }
  h->close();
}
