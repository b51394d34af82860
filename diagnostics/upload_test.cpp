/*
 * Drives the upload handler in process, with hand-built requests and a real store in a temporary
 * directory, and compares status, headers and exact body text. The store counts saves per client
 * address, so the address a test posts from decides whether it is accepted. The last test checks
 * the address derivation alone, without a store.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/runtime.h"
#include "diagnostics/upload.h"

using namespace tarno;
namespace fs = std::filesystem;

namespace {

const std::string validBody =
    R"({"version":"dev","os":"linux","client":"viewer","state":"connected","collectedAt":"2026-12-14T06:00:00Z"})";

// The default remote address is the same for each call, so posts to one store draw on one rate
// limit. An empty contentType leaves the header out altogether rather than sending it blank.
net::recordedResponse post(diagnosticStore* store, std::string body, std::string contentType = "application/json",
                           std::string remote = "203.0.113.9:4000") {
  auto req = net::newRequest("POST", "/api/diagnostics", std::move(body));
  if (!contentType.empty()) req.header.set("Content-Type", contentType);
  req.remoteAddr = remote;
  net::handlerFunc h = [store](net::responseWriter& w, net::request& r) { return uploadDiagnostics(store, w, r); };
  return runBlocking(net::invoke(h, std::move(req)));
}

// The process id and test name keep parallel runs apart, and clearing the directory first removes
// leftovers of a crashed run. Declare it before the store, so that the store is destroyed before
// its directory is deleted.
struct storeDir {
  fs::path dir = fs::temp_directory_path() / ("tarno-upload-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  storeDir() { fs::remove_all(dir); }
  ~storeDir() { fs::remove_all(dir); }
};

}  // namespace

TEST(UploadDiagnostics, RepliesByTable) {
  storeDir d;
  auto store = newDiagnosticStore(d.dir);
  ASSERT_TRUE(store);
  std::string big = validBody;
  // Inserting before the closing brace keeps the JSON well formed, so it is the size that earns
  // the 413.
  big.insert(big.size() - 1, std::string(",\"node\":\"") + std::string(131072, 'a') + "\"");
  // One byte over the limit of 131072: a valid report padded with trailing spaces, which pins the
  // boundary exactly.
  std::string exact(131073, ' ');
  exact.replace(0, validBody.size(), validBody);

  struct tc {
    const char* name;
    std::string body, contentType;
    int status;
    std::string error;
  };
  std::vector<tc> cases = {
      {"not json", validBody, "text/plain", 415, "诊断必须使用 JSON"},
      {"no content type", validBody, "", 415, "诊断必须使用 JSON"},
      {"over limit", big, "application/json", 413, "诊断数据过大"},
      {"131073 bytes", exact, "application/json", 413, "诊断数据过大"},
      {"malformed", "{", "application/json", 400, "诊断格式无效"},
      {"misspelt key", R"({"versoin":"dev"})", "application/json", 400, "诊断格式无效"},
      {"second value", validBody + " {}", "application/json", 400, "诊断格式无效"},
      {"outside vocabulary", R"({"version":"dev","os":"Windows","client":"viewer","state":"live"})",
       "application/json", 400, "诊断字段无效"},
  };
  for (const auto& c : cases) {
    // All eight cases are refused before save(), so they use up none of the address's allowance
    // and the valid post below still gets 201.
    auto res = post(store->get(), c.body, c.contentType);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\"}\n") << c.name;
    EXPECT_EQ(res.header.get("Content-Type"), "application/json; charset=utf-8") << c.name;
  }

  // Mixed case and a charset parameter must both be accepted in the media type.
  auto ok = post(store->get(), validBody, "Application/JSON; charset=utf-8");
  EXPECT_EQ(ok.status, 201);
  auto receipt = json::decode<diagnosticReceipt>(ok.body);
  ASSERT_TRUE(receipt) << ok.body;
  EXPECT_TRUE(fs::exists(d.dir / (receipt->ID + ".json")));
  // The handler fills the receipt with a path too, but the reply must show the id alone, so the
  // server's file location does not reach the client.
  EXPECT_EQ(ok.body, "{\"id\":\"" + receipt->ID + "\"}\n");
}

TEST(UploadDiagnostics, NoStoreAndRateLimits) {
  EXPECT_EQ(post(nullptr, validBody).body, "{\"error\":\"诊断上传暂不可用\"}\n");
  EXPECT_EQ(post(nullptr, validBody).status, 503);

  storeDir d;
  auto store = newDiagnosticStore(d.dir);
  ASSERT_TRUE(store);
  for (int i = 0; i < 3; i++) EXPECT_EQ(post(store->get(), validBody).status, 201);
  auto limited = post(store->get(), validBody);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, "{\"error\":\"诊断未保存，请稍后再试\"}\n");

  // Behind a local reverse proxy the forwarded address is what counts.
  auto viaProxy = [&](std::string realIP) {
    auto req = net::newRequest("POST", "/api/diagnostics", validBody);
    req.header.set("Content-Type", "application/json");
    req.header.set("X-Real-IP", realIP);
    req.remoteAddr = "127.0.0.1:5555";
    net::handlerFunc h = [&](net::responseWriter& w, net::request& r) { return uploadDiagnostics(store->get(), w, r); };
    return runBlocking(net::invoke(h, std::move(req))).status;
  };
  EXPECT_EQ(viaProxy("198.51.100.1"), 201);
  EXPECT_EQ(viaProxy("198.51.100.2"), 201);
}

TEST(DiagnosticRemoteIP, LoopbackProxyOnly) {
  struct tc {
    std::string remote, realIP, want;
  };
  std::vector<tc> cases = {
      {"203.0.113.9:4000", "", "203.0.113.9"},
      {"203.0.113.9:4000", "198.51.100.1", "203.0.113.9"},  // only a local proxy may say
      {"127.0.0.1:4000", "198.51.100.1", "198.51.100.1"},
      {"[::1]:4000", "2001:DB8::1", "2001:db8::1"},           // canonical text
      {"127.0.0.1:4000", "not-an-ip", "127.0.0.1"},
      {"127.0.0.1:4000", "::ffff:198.51.100.3", "198.51.100.3"},
      {"[2001:db8::5]:80", "", "2001:db8::5"},
      {"garbage", "", "unknown"},
  };
  for (const auto& c : cases) {
    auto r = net::newRequest("POST", "/api/diagnostics");
    r.remoteAddr = c.remote;
    // An empty realIP means no header at all, which is how a direct connection looks.
    if (!c.realIP.empty()) r.header.set("X-Real-IP", c.realIP);
    EXPECT_EQ(diagnosticRemoteIP(r), c.want) << c.remote << " " << c.realIP;
  }
}
