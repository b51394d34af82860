#include <gtest/gtest.h>

#include "publisher/desktop.h"

using namespace tarno;

TEST(DesktopOrigin, AcceptsHTTPOriginsOnly) {
  struct row {
    const char* origin;
    const char* stored;  // nullptr: refused
  } rows[] = {
      {"https://live.example", "https://live.example"},
      {"https://live.example/", "https://live.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"https://live.example/app", nullptr},
      {"https://user@live.example", nullptr},
      {"https://live.example/?x=1", nullptr},
      {"https://live.example/#top", nullptr},
      {"https://live.example?", nullptr},
      {"ftp://live.example", nullptr},
      {"live.example", nullptr},
      {"https://", nullptr},
      {"", nullptr},
  };
  for (auto& r : rows) {
    auto got = normalizeDesktopOrigin(r.origin);
    if (r.stored) {
      ASSERT_TRUE(got.has_value()) << r.origin;
      EXPECT_EQ(*got, r.stored);
    } else {
      ASSERT_FALSE(got.has_value()) << r.origin;
      EXPECT_EQ(got.error().text(), desktopOriginInvalidText);
    }
  }
}

TEST(DesktopRoom, DecodeRules) {
  auto ok = decodeDesktopRoom(
      R"({"expiresAt":"2026-12-14T20:00:00Z","id":"r1","publishToken":"t","title":"标题","whipURL":"/api/whip/r1","extra":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ID, "r1");
  EXPECT_EQ(ok->Title, "标题");
  EXPECT_EQ(ok->ExpiresAt, "2026-12-14T20:00:00Z");

  for (const char* body : {R"({"id":"","publishToken":"t","whipURL":"/api/whip/"})",
                           R"({"id":"r1","publishToken":"","whipURL":"/api/whip/r1"})",
                           R"({"id":"r1","publishToken":"t","whipURL":"/api/whip/r2"})",
                           R"({"id":"r1","publishToken":"t","whipURL":"https://x/api/whip/r1"})"}) {
    auto r = decodeDesktopRoom(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().text(), desktopRoomInvalidText) << body;
  }
  // Not JSON, or cut at the bound: the decoder's own error.
  EXPECT_FALSE(decodeDesktopRoom("<html>").has_value());
  std::string big = R"({"id":"r1","publishToken":"t","whipURL":"/api/whip/r1","title":")" + std::string(9000, 'a') + "\"}";
  auto cut = decodeDesktopRoom(big);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().text(), desktopRoomInvalidText);
}
