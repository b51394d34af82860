// Smoke tests of the Windows build under Wine: the cross-compiled worker answers
// option errors and the listing exactly as on Windows, and the Windows-only checks
// (shader compilation, child process and job object) pass. Wine has no NVIDIA
// adapter, so nothing here reaches capture or encoding.
//
// The build defines TARNO_WINDOWS_BUILD (the cross build folder that the
// windows_cross_build test fills), TARNO_WINE (the wine64 loader) and
// TARNO_WINE_PREFIX (a private Wine prefix) and TARNO_WINESERVER.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct runResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // standard output, bytes as written
};

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::filesystem::path buildDir() { return TARNO_WINDOWS_BUILD; }

std::string readFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    std::fclose(f);
  }
  return out;
}

// Runs a program of the cross build under Wine with standard input closed. The
// worker's standard error is not kept (Wine itself may write there); the checks'
// is, for their failure descriptions. Output goes through a file: the Wine server
// that the first program starts outlives it and would hold a pipe open.
// With withDisplay it runs under a private X server (Direct3D in Wine needs one),
// in a prefix of its own whose Wine server ends with that X server.
std::string winePrefix(bool withDisplay) { return std::string(TARNO_WINE_PREFIX) + (withDisplay ? "-display" : ""); }

runResult runUnderWine(const std::filesystem::path& exe, const std::vector<std::string>& args,
                       bool keepStderr = false, bool withDisplay = false, const std::string& env = "") {
  std::string prefix = winePrefix(withDisplay);
  std::string wine = shellQuote(TARNO_WINE) + " " + shellQuote(exe.string());
  for (const auto& a : args) wine += " " + shellQuote(a);
  std::string cmd = env + " WINEPREFIX=" + shellQuote(prefix) + " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' ";
  if (withDisplay) {
    // Every run in this prefix ends its Wine server: runs from tests that CTest starts
    // side by side take turns, or one would kill the server under the other.
    cmd += "flock " + shellQuote(prefix + ".lock") + " xvfb-run -a -s '-screen 0 640x480x24 -nolisten tcp' sh -c " +
           shellQuote(wine + "; s=$?; " + shellQuote(TARNO_WINESERVER) + " -k; exit $s");
  } else {
    cmd += wine;
  }
  char path[] = "/tmp/tarno-wine-XXXXXX";
  int fd = mkstemp(path);
  runResult r;
  if (fd < 0) return r;
  close(fd);
  cmd += std::string(" </dev/null >") + path + (keepStderr ? " 2>&1" : " 2>/dev/null");
  int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readFile(path);
  unlink(path);
  return r;
}

uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
         uint32_t(uint8_t(s[at + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

// The output must be exactly one error record; returns its message.
std::string singleErrorRecord(const std::string& out) {
  EXPECT_GE(out.size(), 24u);
  if (out.size() < 24) return {};
  EXPECT_EQ(out.substr(0, 4), "TAR1");
  uint32_t length = le32(out, 4);
  EXPECT_EQ(le16(out, 8), 4) << "kind";
  EXPECT_EQ(le16(out, 10), 0) << "flags";
  EXPECT_EQ(le32(out, 20), 0u) << "reserved";
  EXPECT_EQ(out.size(), 24u + length) << "one record and nothing else";
  std::string doc = out.substr(24, length);
  const std::string prefix = "{\"error\":\"", suffix = "\"}";
  EXPECT_TRUE(doc.starts_with(prefix) && doc.ends_with(suffix)) << doc;
  if (!doc.starts_with(prefix) || !doc.ends_with(suffix)) return {};
  return doc.substr(prefix.size(), doc.size() - prefix.size() - suffix.size());
}

class wineSmoke : public ::testing::Test {
 protected:
  // The worker program joins the tree after its backends; until then only the
  // checks program can run.
  bool haveWorker() const { return std::filesystem::exists(std::filesystem::path(TARNO_SOURCE_DIR) / "worker/main.cpp"); }
  std::filesystem::path worker() const { return buildDir() / "worker" / "tarno-capture.exe"; }
  std::filesystem::path checks() const { return buildDir() / "tarno-windows-check.exe"; }
};

TEST_F(wineSmoke, optionErrorsAreErrorRecordsWithExitStatusZero) {
  struct tc {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<tc> cases = {
      {{"--fps", "14"}, "采集参数越界"},
      {{"--fps", "121"}, "采集参数越界"},
      {{"--height", "359"}, "采集参数越界"},
      {{"--bitrate", "12000001"}, "采集参数越界"},
      {{"--bitrate", "abc"}, "stoi"},
      {{"--bitrate", "99999999999"}, "stoi"},
      {{"--list", "x"}, "stoi"},  // "--list" with company is an option taking a value
      {{"--bitrate"}, "采集参数缺失"},
      {{"--screen", "0", "--audio", "--fps"}, "采集参数缺失"},
      {{"--foo", "5"}, "采集参数无效"},
      {{"--list", "1"}, "采集参数无效"},
  };
  if (!haveWorker()) GTEST_SKIP() << "no worker program in this tree yet";
  ASSERT_TRUE(std::filesystem::exists(worker())) << worker();
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    runResult r = runUnderWine(worker(), c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(singleErrorRecord(r.out), c.message);
  }
}

TEST_F(wineSmoke, validOptionsWithoutNvidiaAdapterEndWithOneErrorRecord) {
  if (!haveWorker()) GTEST_SKIP() << "no worker program in this tree yet";
  ASSERT_TRUE(std::filesystem::exists(worker())) << worker();
  runResult r = runUnderWine(worker(), {"--screen", "0", "--fps", "15", "--bitrate", "250000"});
  EXPECT_EQ(r.status, 0);
  std::string message = singleErrorRecord(r.out);
  // Wine lists no NVIDIA outputs (or has no DXGI at all without a display).
  EXPECT_TRUE(message == "未找到 NVIDIA 连接的屏幕；双显卡笔记本请使用独显模式" ||
              message.starts_with("DXGI 初始化失败 / 0x"))
      << message;
}

TEST_F(wineSmoke, listingAnswersAJsonArrayOrAnErrorRecord) {
  if (!haveWorker()) GTEST_SKIP() << "no worker program in this tree yet";
  ASSERT_TRUE(std::filesystem::exists(worker())) << worker();
  runResult r = runUnderWine(worker(), {"--list"});
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.out.empty());
  if (r.out.starts_with("TAR1")) {
    EXPECT_TRUE(singleErrorRecord(r.out).starts_with("DXGI 初始化失败 / 0x")) << r.out;
  } else {
    // No white space and no final newline; Wine has no NVIDIA adapter to list.
    EXPECT_EQ(r.out, "[]");
  }
}

TEST_F(wineSmoke, compositionShaderCompilesWithTheSystemCompiler) {
  runResult r = runUnderWine(checks(), {"shader"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
}

// Rotation, letterboxing and the pointer's blend and inversion drawn by the shader
// on a Direct3D 11 device agree with the CPU rules pixel by pixel.
TEST_F(wineSmoke, gpuCompositionMatchesTheCpuRules) {
  runResult r = runUnderWine(checks(), {"compose"}, true, true);
  EXPECT_EQ(r.status, 0) << r.out;
}

// The NVENC encoder against a test driver that checks every setting of the stream
// (profile, GOP, CBR with a one-frame buffer, CAVLC, one reference, AUD, parameter
// sets with every IDR, BT.709 VUI), the call order and the release order; and the
// driver texts: no library, an API 11.1 driver, a failing session.
TEST_F(wineSmoke, nvencEncoderAgainstATestDriver) {
  std::filesystem::path installed = std::filesystem::path(winePrefix(true)) / "drive_c/windows/system32/nvEncodeAPI64.dll";
  std::filesystem::remove(installed);
  runResult r = runUnderWine(checks(), {"nvenc", "missing"}, true, true);
  EXPECT_EQ(r.status, 0) << r.out;

  std::error_code ec;
  std::filesystem::copy_file(buildDir() / "nvEncodeAPI64.dll", installed,
                             std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  for (const char* c : {"old", "session", "ok"}) {
    SCOPED_TRACE(c);
    r = runUnderWine(checks(), {"nvenc", c}, true, true, std::string("TARNO_FAKE_NVENC=") + c);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  std::filesystem::remove(installed);
}

// PCM, IEEE float and both extensible subtypes are captured; 64-bit floats, a short
// extension, other subtypes and other format tags are refused.
TEST_F(wineSmoke, audioMixFormats) {
  runResult r = runUnderWine(checks(), {"formats"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(wineSmoke, workerProcessPipesArgumentsAndExitStatus) {
  runResult r = runUnderWine(checks(), {"process"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(wineSmoke, workerDiesWhenItsJobIsReleased) {
  runResult r = runUnderWine(checks(), {"job"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace

// The Win32 broadcast window over a scripted broadcaster: it opens, scans, the
// diagnostics button uploads and the copy button puts the identifier on the
// clipboard; the picture it saves of itself has the palette where the layout table
// puts the buttons (Wine draws at 96 DPI, so table units are pixels of the client area).
TEST_F(wineSmoke, broadcastWindowUploadsAndCopies) {
  auto demo = buildDir() / "tarno-window-demo.exe";
  if (!std::filesystem::exists(demo)) GTEST_SKIP() << "no window demonstration in this build";
  char dir[] = "/tmp/tarno-window-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string bmp = std::string(dir) + "/uploaded.bmp";
  runResult r = runUnderWine(demo, {"uploaded", "Z:" + bmp}, true, true);
  EXPECT_EQ(r.status, 0) << r.out;
  std::string pic = readFile(bmp);
  std::filesystem::remove_all(dir);
  ASSERT_GE(pic.size(), 54u) << "no picture";
  ASSERT_EQ(pic.substr(0, 2), "BM");
  int width = static_cast<int>(le32(pic, 18)), height = static_cast<int>(le32(pic, 22));
  ASSERT_GT(width, 400);
  ASSERT_GT(height, 300);
  size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t(3);
  // Bottom-up rows of blue, green, red.
  auto rgb = [&](int x, int y) {
    size_t at = 54 + static_cast<size_t>(height - 1 - y) * stride + static_cast<size_t>(x) * 3;
    return std::array<int, 3>{uint8_t(pic[at + 2]), uint8_t(pic[at + 1]), uint8_t(pic[at])};
  };
  std::array<int, 3> accent{45, 64, 45}, muted{26, 32, 26}, background{8, 10, 8};
  EXPECT_EQ(rgb(18 + 3, 210 + 3), accent) << "start: a monitor is listed";
  EXPECT_EQ(rgb(122 + 3, 210 + 3), muted) << "stop: nothing runs";
  EXPECT_EQ(rgb(18 + 3, 354 + 3), accent) << "upload: done, ready again";
  EXPECT_EQ(rgb(122 + 3, 354 + 3), accent) << "copy id: an identifier is held";
  EXPECT_EQ(rgb(4, 4), background);
}
