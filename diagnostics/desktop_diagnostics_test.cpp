/*
 * Pins down the event log's limits, the JSON form of its entries and the request-to-stage table.
 * Where times matter, the tests replace the log's clock, so the results do not depend on when they
 * run.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "diagnostics/desktop_diagnostics.h"

using namespace tarno;

TEST(DiagnosticEventLog, KeepsTheNewest32AndReportsTheNewest16) {
  diagnosticEventLog log;
  auto t0 = wallClock::time_point{} + std::chrono::hours(500000);
  int tick = 0;
  // Each call moves the clock on by one millisecond, so the order of events shows in their At
  // times.
  log.now = [&] { return t0 + std::chrono::milliseconds(tick++); };
  for (int i = 0; i < 40; ++i) log.record("media", "code-" + std::to_string(i), "", 0);
  auto all = log.all();
  ASSERT_EQ(all.size(), 32u);
  // Forty records, 0 to 39, overflow the 32 places by eight, so 8 is the oldest left; the newest
  // 16 then start at 24.
  EXPECT_EQ(all.front().Code, "code-8");
  EXPECT_EQ(all.back().Code, "code-39");
  auto newest = log.newest();
  ASSERT_EQ(newest.size(), 16u);
  EXPECT_EQ(newest.front().Code, "code-24");
  EXPECT_EQ(newest.back().Code, "code-39");
  EXPECT_LT(newest.front().At, newest.back().At);

  diagnosticEventLog few;
  few.record("rooms", "http-response", "response", 200);
  EXPECT_EQ(few.newest().size(), 1u);
}

TEST(DiagnosticEventLog, EmptyReasonAndZeroStatusAreLeftOut) {
  diagnosticEventLog log;
  log.now = [] { return wallClock::time_point{} + std::chrono::seconds(1'765'000'000) + std::chrono::milliseconds(250); };
  log.record("ice", "ice-state", "", 0);
  log.record("rooms", "http-response", "response", 404);
  auto e = log.all();
  // The clock's 250 milliseconds encode as .25, with trailing zeros dropped.
  EXPECT_EQ(json::encode(e[0]), R"({"code":"ice-state","stage":"ice","at":"2025-12-06T05:46:40.25Z"})");
  EXPECT_EQ(json::encode(e[1]),
            R"({"code":"http-response","reason":"response","stage":"rooms","httpStatus":404,"at":"2025-12-06T05:46:40.25Z"})");
}

TEST(DiagnosticHTTPStage, Table) {
  struct row {
    const char* method;
    const char* path;
    const char* stage;
  } rows[] = {
      {"GET", "/relay/home/api/rooms/abc", "rooms"},
      {"POST", "/api/rooms", "rooms-create"},
      {"POST", "/relay/home/api/rooms", "rooms-create"},
      {"GET", "/api/rooms", "config"},
      {"DELETE", "/api/rooms/abc", "rooms"},
      {"POST", "/api/whip/abc", "whip-post"},
      {"DELETE", "/api/whip/abc/res", "whip-delete"},
      {"POST", "/api/direct/abc/tcp-check", "tcp-check"},
      {"GET", "/api/config", "config"},
      {"POST", "/api/diagnostics", "config"},
  };
  // The rows share one assertion, so the streamed method and path are what identify a failing row.
  for (auto& r : rows) EXPECT_EQ(diagnosticHTTPStage(r.method, r.path), r.stage) << r.method << " " << r.path;
}
