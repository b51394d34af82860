// The capture link against real child processes: the worker under a private Xvfb,
// and small shell scripts that misbehave the ways a broken worker could.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "capture/broadcast_media.h"
#include "common/runtime.h"
#include "worker/testing.h"

using namespace tarno;
using namespace std::chrono_literals;
namespace wt = tarno::worker::testing;

namespace {

// Goes two levels up from the test binary and into the sibling worker directory, so
// build/capture/some_test leads to build/worker/tarno-capture. The tests must run from the build
// tree for this to hold.
std::filesystem::path workerPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "worker" /
         "tarno-capture";
}

// A throw-away worker: a shell script with the given body.
class scriptWorker {
 public:
  explicit scriptWorker(const std::string& body) {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/tarno-fake-worker-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "tarno-capture";
    // The temporary stream closes at the end of this statement. The script is then complete, and
    // no open write handle makes Linux refuse to execute it.
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~scriptWorker() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_, path_;
};

// Stands in for the network end of a track: it counts packets and reports each one as fully
// written. The count is atomic so that the test can read it while packets are still arriving.
class packetCounter final : public rtc::interceptor::rtpWriter {
 public:
  result<size_t> write(rtc::interceptor::outgoingPacket& p, rtc::interceptor::timePoint) override {
    count++;
    return p.length;
  }
  std::atomic<int> count{0};
};

result<std::shared_ptr<nativeCapture>> start(const std::filesystem::path& worker, captureOptions o,
                                             const context& ctx = context::background(),
                                             std::chrono::milliseconds startTimeout = captureStartTimeout) {
  // Blocks the test thread until the start has succeeded or failed.
  return runBlocking(startNativeCaptureAt(ctx, o, worker, startTimeout));
}

bool waitFired(const event& e, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!e.fired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Asks once more after the limit, so an event that fires during the last sleep still counts.
  return e.fired();
}

}  // namespace

TEST(CaptureLink, MisbehavingWorkers) {
  struct tc {
    std::string script;
    std::string want;
  };
  // The backslashes are doubled for C++, and the shell's printf then reads the octal escapes. The
  // byte after TAR1 matches the payload length: \005 for the five bytes of hello, and \030, which
  // is 24, for the JSON error text below, whose four Chinese characters take three bytes each.
  std::string header = "printf 'TAR1\\005\\000\\000\\000\\001\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'";
  for (const auto& c : std::vector<tc>{
           {"exit 0", captureNoVideoText},
           {"exit 3", captureExitedText},
           {"printf 'garbage-garbage-garbage-'; exec cat >/dev/null", captureInvalidDataText},
           {"printf 'TAR1\\030\\000\\000\\000\\004\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'"
            "; printf '{\"error\":\"显卡不行\"}'; exit 0",
            "显卡不行"},
           // A picture that is no key frame first, then the pipe ends with a failure status.
           {header + "; printf 'hello'; exit 1", captureExitedText},
           // Killed halfway through a record (header or payload): the worker's death is
           // what the user hears of, not the cut-off read.
           {header + "; printf 'he'; kill -9 $$", captureExitedText},
           {"printf 'TAR1\\005\\000'; exit 1", captureExitedText},
           // Half a record and a clean exit: bad data.
           {header + "; printf 'he'; exit 0", captureInvalidDataText},
       }) {
    scriptWorker w(c.script);
    auto r = start(w.path(), captureOptions{});
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().text(), c.want) << c.script;
  }
}

TEST(CaptureLink, StartFailuresAndDeadline) {
  auto missing = start("/nonexistent/tarno-capture", captureOptions{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), captureMissingWorkerText);
  // /tmp exists but is a directory, and it must give the same text as a missing file.
  auto dir = start("/tmp", captureOptions{});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), captureMissingWorkerText);

  // A worker that never answers: the caller's deadline ends the wait and the worker.
  scriptWorker w("exec sleep 30");
  auto t0 = std::chrono::steady_clock::now();
  // The start time-out keeps its longer default here, so the 300 ms context deadline is what ends
  // the wait. The 5 s bound below proves that the call did not sit out the script's 30 s sleep.
  auto r = start(w.path(), captureOptions{}, context::background().withTimeout(300ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::deadline_exceeded)) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // The same worker within the caller's time: the start's own time-out (12 s in
  // service) ends it with its text, and the worker with it.
  scriptWorker silent("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
  t0 = std::chrono::steady_clock::now();
  r = start(silent.path(), captureOptions{}, context::background(), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), captureTimeoutText);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::ifstream pidFile(silent.path().parent_path() / "pid");
  pid_t pid = 0;
  ASSERT_TRUE(pidFile >> pid);
  auto until = std::chrono::steady_clock::now() + 5s;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Signal 0 only tests whether the process exists. A killed child that nobody has reaped still
  // exists, so this passes only once the worker has been both ended and reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the silent worker was ended";
}

TEST(CaptureLink, ListingRules) {
  struct tc {
    std::string script;
    std::string want;  // empty: one monitor
  };
  std::string many = "[";
  // Builds a well-formed array of 65 entries, with a comma before each but the first; the listing
  // must refuse it as invalid.
  for (int i = 0; i < 65; i++) many += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + "}";
  many += "]";
  for (const auto& c : std::vector<tc>{
           {"printf '[{\"index\":0,\"name\":\"A\",\"adapter\":\"B\",\"width\":800,\"height\":600}]'", ""},
           {"printf '[]'", captureListEmptyText},
           {"printf '" + many + "'", captureListInvalidText},
           {"printf 'TAR1'", captureListInvalidText},
           {"printf '[]'; exit 2", captureListFailedText},
           {"exec sleep 30", captureListFailedText},
       }) {
    scriptWorker w(c.script);
    // The 2 s deadline is what ends the sleeping script, which must give the same text as a
    // failure status. The case that prints [] and exits with 2 shows that the exit status outranks
    // the output.
    auto r = runBlocking(listCaptureMonitorsAt(context::background().withTimeout(2s), w.path()));
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, (std::vector<captureMonitor>{{0, "A", "B", 800, 600}}));
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().text(), c.want) << c.script;
    }
  }
}

// One Xvfb serves the whole suite. If it does not start, the pointer goes back to null and SetUp
// skips each test instead of failing it.
class CaptureLinkX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new wt::xvfbServer();
    if (!xvfb_->start()) {
      delete xvfb_;
      xvfb_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!xvfb_) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  }
  static wt::xvfbServer* xvfb_;
};
wt::xvfbServer* CaptureLinkX11::xvfb_ = nullptr;

TEST_F(CaptureLinkX11, ListsAndStreamsFromTheRealWorker) {
  auto monitors = runBlocking(listCaptureMonitorsAt(context::background().withTimeout(8s), workerPath()));
  ASSERT_TRUE(monitors) << monitors.error().text();
  EXPECT_EQ(*monitors, (std::vector<captureMonitor>{{0, "screen", "The X.Org Foundation", 1920, 1080}}));

  auto c = start(workerPath(), captureOptions{0, 360, 15, 500'000, false, false});
  ASSERT_TRUE(c) << c.error().text();
  auto cap = *c;
  auto [src, running] = cap->source();
  EXPECT_TRUE(running);
  EXPECT_TRUE(src.Active);
  EXPECT_TRUE(src.Ready.fired());
  EXPECT_EQ(cap->pacingFPS.load(), 15);

  auto sink = std::make_shared<packetCounter>();
  auto b = std::make_shared<rtc::trackBinding>();
  b->id = "t";
  b->ssrc = 7;
  b->payloadType = 102;
  b->writer = sink;
  cap->video->bind(b);
  cap->setBitrate(1'000'000);
  cap->requestIDR();
  // At 15 frames a second, 1.5 s yields about 22 frames, which leaves slack above the limits of 10
  // packets and 15 frames checked below.
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(sink->count.load(), 10);
  std::optional<error> err;
  auto st = cap->snapshot(&err);
  EXPECT_FALSE(err) << err->text();
  // Only the height of 360 was asked for; the width follows from the 1920x1080 screen, as 360 *
  // 1920 / 1080 = 640.
  EXPECT_EQ(st.Width, 640);
  EXPECT_EQ(st.Height, 360);
  EXPECT_EQ(st.FPS, 15);
  EXPECT_GT(st.Frames, 15u);
  EXPECT_GT(st.Bytes, 0u);

  // Stopping: the worker is killed and reaped, and a normal end leaves no error.
  cap->cancel();
  // The end is asynchronous, so the final state is read only after done has fired.
  EXPECT_TRUE(waitFired(cap->done, 5s));
  cap->snapshot(&err);
  EXPECT_FALSE(err) << err->text();
  EXPECT_FALSE(cap->source().second);
}

TEST_F(CaptureLinkX11, TheWorkersOwnErrorReachesTheCaller) {
  // Asks for monitor 4 on a display that lists only monitor 0. The start must fail with the
  // worker's own message, passed on unchanged.
  auto c = start(workerPath(), captureOptions{4, 720, 60, 2'000'000, false, false});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "未找到可采集的屏幕");
}
