/*
 * Drives the window model without a real window: scriptedBackend plays the broadcaster,
 * fakeControls records what is shown, and harness stands in for the window thread. Tests call
 * actions on their own thread while the model's tasks run on the runtime, so backend fields are
 * touched under backend->mu and the wake count under harness::mu. A test scripts the backend
 * before open(), acts, then waits with waitBackend() for a call to arrive or with refreshUntil()
 * for a result to reach the controls. The harness closes the model when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "app/broadcast_window.h"
#include "common/runtime.h"
#include "common/sync.h"

using namespace tarno;

namespace {

// A broadcaster whose answers the test scripts; start and upload wait for the test.
struct scriptedBackend : windowBackend {
  // Guards the counters, the recorded starts, the upload result and the snapshot, which the test
  // and the runtime's tasks share.
  std::mutex mu;
  std::condition_variable cv;
  // The second monitor has index 2 at position 1, so passing on the position instead of the index
  // would be noticed.
  result<std::vector<monitorChoice>> monitors = std::vector<monitorChoice>{{0, "DISPLAY1", 1920, 1080},
                                                                           {2, "DISPLAY3", 1280, 1024}};
  result<std::vector<nodeChoice>> nodes = std::vector<nodeChoice>{{"sh", "上海"}, {"bj", "北京"}};
  std::vector<windowStart> starts;
  int cancels = 0, stops = 0, uploads = 0;
  // Hold start() and uploadDiagnostics() open until fired, which gives the test time to look at
  // the window in the busy state.
  event startRelease, uploadRelease;
  result<std::string> uploadResult = std::string("AbCdEf123456");
  windowSnapshot snap;

  boost::asio::awaitable<result<std::vector<monitorChoice>>> listMonitors(context) override { co_return monitors; }
  boost::asio::awaitable<result<std::vector<nodeChoice>>> listNodes(context) override { co_return nodes; }
  boost::asio::awaitable<result<>> start(windowStart s) override {
    {
      std::lock_guard g(mu);
      starts.push_back(s);
      // Set before the wait, so a refresh during the start sees "waiting". Nothing here moves the
      // snapshot on afterwards; the test does that itself.
      snap.state = "waiting";
      snap.message = "正在初始化 NVENC";
    }
    cv.notify_all();
    co_await startRelease.wait();
    co_return result<>{};
  }
  bool cancelStart() override {
    std::lock_guard g(mu);
    cancels++;
    // Lets the pending start() return, as a real cancellation would end it.
    startRelease.fire();
    return true;
  }
  boost::asio::awaitable<void> stop() override {
    {
      std::lock_guard g(mu);
      stops++;
    }
    cv.notify_all();
    co_return;
  }
  windowSnapshot snapshot() override {
    std::lock_guard g(mu);
    return snap;
  }
  boost::asio::awaitable<result<std::string>> uploadDiagnostics(context ctx) override {
    {
      std::lock_guard g(mu);
      uploads++;
      // The model has to pass a context with a time limit, not the bare application context.
      EXPECT_TRUE(ctx.deadline());
    }
    cv.notify_all();
    co_await uploadRelease.wait();
    // The result is read after the release, so a test may change it up to that moment.
    std::lock_guard g(mu);
    co_return uploadResult;
  }
};

// Controls that remember what the window put into them.
struct fakeControls : windowControlsPort {
  std::map<windowControl, std::vector<std::string>> items;
  std::map<windowControl, int> selection;
  std::map<windowControl, bool> checks{{windowControl::audio, true}, {windowControl::mic, false}};
  std::map<windowControl, std::string> texts;
  std::map<windowControl, bool> enabled;
  bool diagFaceBusy = false;
  bool clipboardWorks = true;
  std::vector<std::string> clipboard;

  void setItems(windowControl c, const std::vector<std::string>& v) override {
    items[c] = v;
    // Follows the rule of the interface: filling a box selects its first item, and an empty box
    // has no selection.
    selection[c] = v.empty() ? -1 : 0;
  }
  // Looks the key up first, because operator[] would add a 0 and turn "no selection" into the
  // first item.
  int selected(windowControl c) override { return selection.contains(c) ? selection[c] : -1; }
  bool checked(windowControl c) override { return checks[c]; }
  void setText(windowControl c, const std::string& t) override { texts[c] = t; }
  void setEnabled(windowControl c, bool on) override { enabled[c] = on; }
  void setDiagBusy(bool busy) override { diagFaceBusy = busy; }
  bool copyText(const std::string& t) override {
    if (!clipboardWorks) return false;
    clipboard.push_back(t);
    return true;
  }
};

// Plays the window thread: counts wakes so a test can wait for the next one.
struct harness {
  std::shared_ptr<scriptedBackend> backend = std::make_shared<scriptedBackend>();
  // Stays null until open(), so a test can change the backend's answers before the scanner asks
  // for them.
  std::shared_ptr<broadcastWindowModel> model;
  fakeControls controls;
  std::mutex mu;
  std::condition_variable cv;
  int wakes = 0;

  harness() {
    // refresh() fills only the screen and node boxes. The quality box is the platform window's own
    // work, so its selection is set here.
    controls.selection[windowControl::quality] = 0;
    controls.items[windowControl::node] = {"云服务器"};
    controls.selection[windowControl::node] = 0;
  }
  void open() {
    model = broadcastWindowModel::create(context(), backend);
    // The function captures this and runs on other threads, so the model must be closed before the
    // harness goes away; the destructor sees to that.
    model->setWakeFunction([this] {
      std::lock_guard g(mu);
      wakes++;
      cv.notify_all();
    });
    model->start();
  }
  ~harness() {
    if (model) model->close();
  }
  // Waits until the window is woken and pred holds after a refresh.
  template <class P>
  bool refreshUntil(P pred) {
    // At most 200 rounds of up to 100 ms, about 20 seconds, before the wait is given up.
    for (int i = 0; i < 200; i++) {
      model->refresh(controls);
      if (pred()) return true;
      std::unique_lock g(mu);
      // Taken after the refresh, so a wake that arrived in between is not seen as new. The 100 ms
      // limit then brings the next refresh anyway.
      int seen = wakes;
      cv.wait_for(g, std::chrono::milliseconds(100), [&] { return wakes != seen; });
    }
    return false;
  }
  void waitBackend(const std::function<bool()>& pred) {
    std::unique_lock g(backend->mu);
    // The predicate runs with backend->mu held: it may read the fields directly and must not lock
    // again. A failed ASSERT leaves this function only, and the calling test goes on.
    ASSERT_TRUE(backend->cv.wait_for(g, std::chrono::seconds(10), pred));
  }
};

}  // namespace

TEST(BroadcastWindow, ScanFillsBoxesAndStartPassesTheChoices) {
  harness h;
  h.open();
  ASSERT_TRUE(h.refreshUntil([&] { return h.controls.items[windowControl::screen].size() == 2; }));
  EXPECT_EQ(h.controls.items[windowControl::screen],
            (std::vector<std::string>{"DISPLAY1 / 1920x1080", "DISPLAY3 / 1280x1024"}));
  EXPECT_EQ(h.controls.items[windowControl::node], (std::vector<std::string>{"上海", "北京"}));
  EXPECT_TRUE(h.controls.enabled[windowControl::start]);
  EXPECT_EQ(h.controls.texts[windowControl::status], "READY");

  // The second item is chosen in each box, so a choice that was ignored would show up as a first
  // item's value in the start parameters.
  h.controls.selection[windowControl::screen] = 1;
  h.controls.selection[windowControl::quality] = 1;
  h.controls.selection[windowControl::node] = 1;
  h.controls.checks[windowControl::mic] = true;
  h.model->begin(h.controls);
  h.waitBackend([&] { return h.backend->starts.size() == 1; });
  {
    std::lock_guard g(h.backend->mu);
    // Screen 2 comes from the monitor's index, the three numbers from the 1080p preset, and "bj"
    // is the id behind the second node name.
    EXPECT_EQ(h.backend->starts[0], (windowStart{2, 1080, 60, 3000000, true, true, "bj"}));
  }
  // While the start runs: start and the choices are off, stop is on, a second start is ignored.
  h.model->refresh(h.controls);
  EXPECT_FALSE(h.controls.enabled[windowControl::start]);
  EXPECT_TRUE(h.controls.enabled[windowControl::stop]);
  EXPECT_FALSE(h.controls.enabled[windowControl::screen]);
  EXPECT_FALSE(h.controls.enabled[windowControl::mic]);
  // Returns early because busy_ is set; the count of one start further down confirms it.
  h.model->begin(h.controls);

  // Stop during the start cancels the start instead of stopping.
  h.model->end(h.controls);
  {
    std::lock_guard g(h.backend->mu);
    EXPECT_EQ(h.backend->cancels, 1);
    EXPECT_EQ(h.backend->stops, 0);
    EXPECT_EQ(h.backend->starts.size(), 1u);
    // The cancelled start clears busy_, but the start button also depends on the snapshot, which
    // still says "waiting" until it is changed here.
    h.backend->snap.state = "ended";
    h.backend->snap.message = "已停止";
  }
  ASSERT_TRUE(h.refreshUntil([&] { return h.controls.enabled[windowControl::start]; }));
  EXPECT_EQ(h.controls.texts[windowControl::status], "已停止");

  // With nothing running, stop runs the helper's stop.
  h.model->end(h.controls);
  // The count goes from 0 to 1 only now, which shows that end() took the other path once the start
  // was over.
  h.waitBackend([&] { return h.backend->stops == 1; });
}

TEST(BroadcastWindow, CloudOnlyWhenNodesFailAndNoStartWhenMonitorsFail) {
  harness h;
  h.backend->monitors = fail("无法列出显示器");
  h.backend->nodes = fail("无法读取中转节点");
  h.open();
  // Asks whether the box was filled at all, since its content is expected to be empty and a size
  // could not tell the two apart.
  ASSERT_TRUE(h.refreshUntil([&] { return h.controls.items.contains(windowControl::screen); }));
  EXPECT_TRUE(h.controls.items[windowControl::screen].empty());
  // A failed node listing is not reported. The box offers the cloud alone, and the status shows
  // the monitor error.
  EXPECT_EQ(h.controls.items[windowControl::node], std::vector<std::string>{"云服务器"});
  EXPECT_EQ(h.controls.texts[windowControl::status], "无法列出显示器");
  EXPECT_FALSE(h.controls.enabled[windowControl::start]);
  h.model->begin(h.controls);
  // begin() returns before spawning anything when there are no monitors, so the check needs no
  // wait. The guard is declared after h and is therefore released before the harness closes the
  // model.
  std::lock_guard g(h.backend->mu);
  EXPECT_TRUE(h.backend->starts.empty());
}

TEST(BroadcastWindow, LiveLinkIsCopiedAndTheCloudItemStartsWithoutNode) {
  harness h;
  // A successful but empty listing, as opposed to a failed one, must lead to the same single cloud
  // item.
  h.backend->nodes = std::vector<nodeChoice>{};
  h.open();
  ASSERT_TRUE(h.refreshUntil([&] { return h.controls.items[windowControl::screen].size() == 2; }));
  h.model->begin(h.controls);
  h.waitBackend([&] { return h.backend->starts.size() == 1; });
  {
    std::lock_guard g(h.backend->mu);
    // The selected node position is 0, yet no node has that position, so the id stays empty.
    EXPECT_EQ(h.backend->starts[0], (windowStart{0, 720, 60, 2000000, true, false, ""}));
    // The live snapshot is in place before the start is released, so the refresh that follows the
    // end of the start already finds it.
    h.backend->snap.state = "live";
    h.backend->snap.message = "NVENC / LIVE";
    h.backend->snap.watchURL = "https://cloud.example/?room=r1";
    h.backend->snap.captureWidth = 1280;
    h.backend->snap.captureHeight = 720;
    h.backend->snap.targetBitrate = 2000000;
    h.backend->snap.encodeUS = 3100;
    h.backend->snap.directViewers = 1;
  }
  h.backend->startRelease.fire();
  ASSERT_TRUE(h.refreshUntil([&] { return h.controls.enabled[windowControl::copy]; }));
  EXPECT_EQ(h.controls.texts[windowControl::link], "https://cloud.example/?room=r1");
  // 2000000 bit/s reads as 2.00 Mbps and 3100 µs as 3.1 ms.
  EXPECT_EQ(h.controls.texts[windowControl::metrics], "1280x720 / 2.00 Mbps / 编码 3.1 ms / 直连 1 · 中转 0");
  EXPECT_TRUE(h.controls.enabled[windowControl::stop]);
  EXPECT_FALSE(h.controls.enabled[windowControl::start]);
  h.model->copyLink(h.controls);
  EXPECT_EQ(h.controls.clipboard, std::vector<std::string>{"https://cloud.example/?room=r1"});
}

TEST(BroadcastWindow, DiagnosticUploadAndCopy) {
  harness h;
  h.open();
  h.model->uploadDiagnostic(h.controls);
  // Checked without waiting: uploadDiagnostic() refreshes the controls itself before the task is
  // spawned. The scan need not have finished either, as an upload does not depend on monitors.
  EXPECT_EQ(h.controls.texts[windowControl::diagStatus], "上传中…");
  EXPECT_FALSE(h.controls.enabled[windowControl::diag]);
  EXPECT_FALSE(h.controls.enabled[windowControl::copyDiag]);
  EXPECT_TRUE(h.controls.diagFaceBusy);
  h.model->uploadDiagnostic(h.controls);  // ignored while one runs
  h.model->copyDiagnosticID(h.controls);  // nothing to copy yet
  // Waits until the upload has really begun; the total at the end of the test shows whether the
  // ignored call started one too.
  h.waitBackend([&] { return h.backend->uploads >= 1; });
  h.backend->uploadRelease.fire();
  ASSERT_TRUE(h.refreshUntil([&] { return h.controls.enabled[windowControl::copyDiag]; }));
  EXPECT_EQ(h.controls.texts[windowControl::diagStatus], "ID / AbCdEf123456");
  EXPECT_FALSE(h.controls.diagFaceBusy);
  // Proves that the early copy attempt, made while the upload ran, put nothing on the clipboard.
  EXPECT_TRUE(h.controls.clipboard.empty());

  h.model->copyDiagnosticID(h.controls);
  EXPECT_EQ(h.controls.clipboard, std::vector<std::string>{"AbCdEf123456"});
  EXPECT_EQ(h.controls.texts[windowControl::diagStatus], "ID / AbCdEf123456 / 已复制");
  // A failed copy changes only the message. The identifier is kept and can be copied again.
  h.controls.clipboardWorks = false;
  h.model->copyDiagnosticID(h.controls);
  EXPECT_EQ(h.controls.texts[windowControl::diagStatus], "ID / AbCdEf123456 / 复制失败");

  // A second upload whose reply is not an identifier clears the old one.
  {
    std::lock_guard g(h.backend->mu);
    // Thirteen characters would be long enough for an identifier, so it is the slash that gets the
    // reply refused.
    h.backend->uploadResult = std::string("abc/defghijkl");
  }
  h.model->uploadDiagnostic(h.controls);
  // The upload button comes back when the task has stored its result. uploadRelease was fired
  // earlier and stays fired, so this upload needs no second release.
  ASSERT_TRUE(h.refreshUntil([&] { return h.controls.enabled[windowControl::diag]; }));
  EXPECT_EQ(h.controls.texts[windowControl::diagStatus], "上传未确认 / 可重试");
  EXPECT_FALSE(h.controls.enabled[windowControl::copyDiag]);
  std::lock_guard g(h.backend->mu);
  // Two uploads for three calls: the one made during the first upload did not count.
  EXPECT_EQ(h.backend->uploads, 2);
}

TEST(BroadcastWindow, CloseEndsTasksAndStopsWaking) {
  harness h;
  h.open();
  h.model->uploadDiagnostic(h.controls);  // waits until cancelled
  // Makes sure the upload is under way, so that close() meets a task in the middle of its wait.
  h.waitBackend([&] { return h.backend->uploads == 1; });
  h.model->close();
  EXPECT_TRUE(h.model->closed());
  EXPECT_TRUE(h.model->appContext().isDone());
  int before;
  {
    // The wake function writes the counter from other threads, so it is read under the same mutex.
    std::lock_guard g(h.mu);
    before = h.wakes;
  }
  // The wake function is still set; it is the closed flag that stops this call from reaching it.
  h.model->wake();
  std::lock_guard g(h.mu);
  EXPECT_EQ(h.wakes, before);
}
