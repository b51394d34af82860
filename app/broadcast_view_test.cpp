/*
 * Checks the functions and tables that turn broadcaster state into what the window shows: layout,
 * controls, colours, presets, list items, status and metrics lines, enabled flags and upload
 * messages. Tests feed literal inputs and compare exact results, often from a table of rows whose
 * name or index is printed on failure. The helpers preflight() and live() build snapshots that the
 * later tests copy and then change in one respect at a time, so a wrong result points at that one
 * field. No window, thread or running broadcaster takes part.
 */
#include <gtest/gtest.h>

#include "app/broadcast_view.h"

using namespace tarno;

TEST(BroadcastView, LayoutScalesWithDPI) {
  // Sizes are kept in units for 96 DPI and multiplied by dpi / 96, so 620 units become 620 × 1.5 =
  // 930 here.
  EXPECT_EQ(scale(windowWidthUnits, 144), 930);
  EXPECT_EQ(scale(windowHeightUnits, 144), 645);
  // GDI reads a negative font height as character height instead of cell height. Truncation goes
  // toward zero, so a result between -17 and -18 ends as -17.
  EXPECT_EQ(windowFontHeight(144), -21);
  EXPECT_EQ(windowFontHeight(96), -14);
  EXPECT_EQ(windowFontHeight(120), -17);  // 17.5 truncated

  struct tc {
    windowControl c;
    int dpi;
    layoutRect want;
  };
  // The 96 DPI rows pin the stored rectangles themselves, because the factor there is 1. The other
  // rows pin scaling and the dropping of fractions, applied to x, y, width and height separately.
  std::vector<tc> cases = {
      {windowControl::heading, 96, {18, 14, 560, 24}},
      {windowControl::label2, 96, {18, 132, 64, 24}},
      {windowControl::screen, 96, {84, 48, 500, 160}},
      {windowControl::mic, 96, {250, 169, 150, 24}},
      {windowControl::copy, 96, {462, 210, 122, 32}},
      {windowControl::diagStatus, 96, {228, 358, 356, 22}},
      {windowControl::start, 144, {27, 315, 141, 48}},
      {windowControl::link, 144, {27, 381, 849, 42}},
      {windowControl::audio, 144, {126, 253, 225, 36}},  // 169 × 1.5 = 253.5
      {windowControl::heading, 120, {22, 17, 700, 30}},  // 22.5 and 17.5 truncated
  };
  for (const auto& c : cases) EXPECT_EQ(scale(controlSpecOf(c.c).rect, c.dpi), c.want) << static_cast<int>(c.c);
}

TEST(BroadcastView, ControlTableInCreationOrder) {
  // The order matters as much as the content: an entry's position must equal the numeric value of
  // its enum member. Id 0 marks controls that send no command, so it may repeat.
  std::vector<std::pair<std::string_view, int>> want = {
      {"屏幕", 0}, {"画质", 0}, {"中转", 0}, {">_ NVIDIA / H.264 / 2026.10.07 TCP / PRESSURE", 0},
      {"", 201}, {"", 202}, {"", 203}, {"系统声音", 204}, {"麦克风", 205}, {"开始", 101}, {"停止", 102},
      {"复制链接", 103}, {"", 206}, {"检测显卡…", 0}, {"", 0}, {"上传诊断", 104}, {"复制 ID", 105},
      {"手动上传 / 不影响直播", 0}};
  // Must be an ASSERT: with differing sizes the loop below would index past the end of one of the
  // tables.
  ASSERT_EQ(windowControlTable.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(static_cast<size_t>(windowControlTable[i].which), i);
    EXPECT_EQ(windowControlTable[i].text, want[i].first) << i;
    EXPECT_EQ(windowControlTable[i].id, want[i].second) << i;
  }
  EXPECT_EQ(controlByID(104), windowControl::diag);
  EXPECT_EQ(controlByID(206), windowControl::link);
  // Several entries carry id 0, so a lookup by 0 has to give nothing rather than the first of
  // them.
  EXPECT_FALSE(controlByID(0));
  EXPECT_FALSE(controlByID(106));
  // Only the upload button, 104, has a second face for a running upload; 105 keeps its text
  // although the flag is true.
  EXPECT_EQ(buttonText(104, true), "上传中");
  EXPECT_EQ(buttonText(104, false), "上传诊断");
  EXPECT_EQ(buttonText(105, true), "复制 ID");
  EXPECT_EQ(buttonText(201, false), "");
}

TEST(BroadcastView, PaletteAsGDITakesIt) {
  // A COLORREF holds red in the low byte, then green, then blue. The text colour below shows the
  // order: 195 + 215 × 256 + 190 × 65536 = 12507075.
  EXPECT_EQ(windowBackgroundColor.colorref(), 526856u);
  EXPECT_EQ(windowInputColor.colorref(), 1119761u);
  EXPECT_EQ(windowAccentColor.colorref(), 2965549u);
  EXPECT_EQ(windowMutedColor.colorref(), 1712154u);
  EXPECT_EQ(windowTextColor.colorref(), 12507075u);
  EXPECT_EQ(windowButtonTextColor.colorref(), 13232335u);
}

TEST(BroadcastView, QualityPresets) {
  struct tc {
    int index;
    int height, fps, bitrate;
  };
  // An index outside the table falls back to the first preset, not to the nearest one: both -1,
  // which a combo box reports for no selection, and 3 give 720p at 60 fps.
  for (auto c : std::vector<tc>{{-1, 720, 60, 2000000}, {0, 720, 60, 2000000}, {1, 1080, 60, 3000000},
                                {2, 720, 30, 1000000}, {3, 720, 60, 2000000}}) {
    const auto& p = qualityPresetAt(c.index);
    EXPECT_EQ(p.height, c.height) << c.index;
    EXPECT_EQ(p.fps, c.fps) << c.index;
    EXPECT_EQ(p.bitrate, c.bitrate) << c.index;
  }
  EXPECT_EQ(qualityPresets[1].text, "1080p / 60 fps");
}

TEST(BroadcastView, ItemTexts) {
  // The label is built from name and size only. The monitor's own index, 3 in the second entry,
  // does not appear in it.
  EXPECT_EQ(monitorItems({{0, "DISPLAY1", 1920, 1080}, {3, "屏幕 2", 2560, 1440}}),
            (std::vector<std::string>{"DISPLAY1 / 1920x1080", "屏幕 2 / 2560x1440"}));
  // An empty list still yields one item, the cloud itself, so the box has something to select. A
  // list with entries is shown as it is, with nothing put in front.
  EXPECT_EQ(nodeItems({}), std::vector<std::string>{"云服务器"});
  EXPECT_EQ(nodeItems({{"home", "云服务器"}, {"sh-1", "上海"}}), (std::vector<std::string>{"云服务器", "上海"}));
}

TEST(BroadcastView, StageAndNATWords) {
  // Matching is exact and case-sensitive: "Ready" falls to the dash, just like an empty or
  // unlisted state.
  std::vector<std::pair<std::string, std::string>> stages = {
      {"ready", "通"},       {"mapped", "通"},     {"reachable", "通"}, {"failed", "不通"}, {"timeout", "不通"},
      {"checking", "检查"},  {"unavailable", "未测"}, {"pending", "—"},  {"", "—"},         {"Ready", "—"}};
  for (const auto& [state, word] : stages) EXPECT_EQ(tcpStageWord(state), word) << state;

  struct tc {
    TCPStage stage;
    std::string word;
  };
  // The reason counts only once the state is failed or unavailable. The last row has a reason that
  // would mean a mapping mismatch, but its state is "stable", so the word stays the neutral one.
  std::vector<tc> nat = {
      {{"observed", "natter-tcp", ""}, "已备"},
      {{"failed", "natter-tcp", "destination-dependent"}, "映射不一致"},
      {{"unavailable", "natter-tcp", "mapping-changed"}, "映射不一致"},
      {{"failed", "natter-tcp", "too-few-targets"}, "未取得"},
      {{"unavailable", "natter-tcp", ""}, "未取得"},
      {{"checking", "natter-tcp", ""}, "准备"},
      {{"stable", "natter-tcp", "destination-dependent"}, "准备"},
  };
  for (const auto& c : nat) EXPECT_EQ(natWord(c.stage), c.word) << c.stage.State << " " << c.stage.Reason;
}

namespace {

// Mapping is filled with a fixed value that must not show up in the status line. Without a
// reflection argument the optional stays empty and the line gets no NAT part.
tcpPreflight preflight(std::string v6, std::string v4, std::string relay, std::optional<TCPStage> reflection = {}) {
  tcpPreflight p;
  p.IPv6.State = std::move(v6);
  p.IPv4.State = std::move(v4);
  p.Relay.State = std::move(relay);
  p.Mapping = {"mapped", "UPnP / TCP", ""};
  p.Reflection = std::move(reflection);
  return p;
}

windowSnapshot live(std::string message = "NVENC / LIVE") {
  windowSnapshot s;
  s.state = "live";
  s.message = std::move(message);
  s.watchURL = "https://cloud.example/?room=abc";
  return s;
}

}  // namespace

TEST(BroadcastView, StatusLine) {
  windowFlags none;
  windowFlags scanFailed;
  // Paired below with a live snapshot that has a message and stages, to show that the scan error
  // displaces both.
  scanFailed.scanError = "找不到显示器";

  auto withPreflight = live();
  withPreflight.preflight = preflight("failed", "ready", "checking");
  auto natter = live();
  natter.preflight = preflight("reachable", "timeout", "unavailable", TCPStage{"failed", "natter-tcp", "mapping-changed"});
  auto otherReflection = live();
  // "observed" would give a NAT word for natter-tcp. With another method the NAT part has to be
  // left out altogether.
  otherReflection.preflight = preflight("checking", "checking", "checking", TCPStage{"observed", "upnp", ""});
  // Copied from the snapshot with stages, so the expected text proves that the warning takes their
  // place instead of being added after them.
  auto warned = withPreflight;
  warned.captureWarning = "捕获变慢";
  auto waiting = live("正在初始化 NVENC");
  waiting.state = "waiting";
  // Still carries the preflight stages, which must vanish once the state is "ended".
  auto ended = withPreflight;
  ended.state = "ended";
  ended.message = "已停止";
  auto errorState = live("");
  errorState.state = "error";
  // With an empty message the line falls back to READY, and even the capture warning set here is
  // not shown.
  errorState.captureWarning = "捕获变慢";

  struct tc {
    const char* name;
    windowFlags f;
    windowSnapshot s;
    std::string want;
  };
  std::vector<tc> cases = {
      {"idle", none, {}, "READY"},
      {"scan error wins", scanFailed, withPreflight, "找不到显示器"},
      {"live with preflight", none, withPreflight, "NVENC / LIVE / TCP6 不通 · TCP4 通 · 中转 检查"},
      {"natter reflection", none, natter, "NVENC / LIVE / TCP6 通 · TCP4 不通 · 中转 未测 · NAT 映射不一致"},
      {"other reflection method", none, otherReflection, "NVENC / LIVE / TCP6 检查 · TCP4 检查 · 中转 检查"},
      {"capture warning replaces the stages", none, warned, "NVENC / LIVE / 捕获变慢"},
      {"waiting without preflight", none, waiting, "正在初始化 NVENC"},
      {"ended keeps only its message", none, ended, "已停止"},
      {"error without message", none, errorState, "READY"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusLine(c.f, c.s), c.want) << c.name;
}

TEST(BroadcastView, MetricsLine) {
  auto s = live();
  s.captureWidth = 1280;
  s.captureHeight = 720;
  // Shown in millions with two decimals: 2.345678 becomes 2.35.
  s.targetBitrate = 2'345'678;
  // 4.25 ms lies exactly halfway between two printable values and comes out as 4.2, the even
  // digit. 4.26 ms below is past the middle and gives 4.3.
  s.encodeUS = 4'250;
  s.directViewers = 2;
  s.relayViewers = 1;
  EXPECT_EQ(metricsLine(s), "1280x720 / 2.35 Mbps / 编码 4.2 ms / 直连 2 · 中转 1");
  s.encodeUS = 4'260;
  EXPECT_EQ(metricsLine(s), "1280x720 / 2.35 Mbps / 编码 4.3 ms / 直连 2 · 中转 1");
  auto noPicture = s;
  // A capture width of 0 means there is no picture yet, and the whole line stays empty, viewers
  // included.
  noPicture.captureWidth = 0;
  EXPECT_EQ(metricsLine(noPicture), "");
  // Copied from the snapshot that has a picture, so the state alone empties the line.
  auto ended = s;
  ended.state = "ended";
  EXPECT_EQ(metricsLine(ended), "");
}

TEST(BroadcastView, Enablement) {
  windowFlags idle;
  idle.monitorCount = 1;
  auto noMonitors = idle;
  noMonitors.monitorCount = 0;
  auto scanFailed = idle;
  // The monitor count stays 1 here, so it is the scan error by itself that blocks the start.
  scanFailed.scanError = "x";
  auto busy = idle;
  busy.busy = true;
  auto uploading = idle;
  uploading.diagBusy = true;
  // An identifier is present on purpose: copying it must still be off while an upload runs.
  uploading.hasDiagID = true;
  auto uploaded = idle;
  uploaded.hasDiagID = true;
  uploaded.diagMessage = "ID / abcdef";

  struct tc {
    const char* name;
    windowFlags f;
    windowSnapshot s;
    // The rows below fill these by position, so reordering them changes the meaning of each row
    // without a compile error.
    bool start, stop, copy, diag, copyDiag, choices;
    std::string diagStatus;
  };
  // Stop follows the snapshot and not the busy flag: it is off in the busy row, whose snapshot is
  // empty. The upload button depends on diagBusy alone and stays usable during a broadcast.
  std::vector<tc> cases = {
      {"idle", idle, {}, true, false, false, true, false, true, "手动上传 / 不影响直播"},
      {"no monitors", noMonitors, {}, false, false, false, true, false, true, "手动上传 / 不影响直播"},
      {"listing failed", scanFailed, {}, false, false, false, true, false, true, "手动上传 / 不影响直播"},
      {"busy", busy, {}, false, false, false, true, false, false, "手动上传 / 不影响直播"},
      {"live", idle, live(), false, true, true, true, false, false, "手动上传 / 不影响直播"},
      {"uploading", uploading, {}, true, false, false, false, false, true, "上传中…"},
      {"uploaded", uploaded, {}, true, false, false, true, true, true, "ID / abcdef"},
  };
  for (const auto& c : cases) {
    auto v = composeView(c.f, c.s);
    EXPECT_EQ(v.startEnabled, c.start) << c.name;
    EXPECT_EQ(v.stopEnabled, c.stop) << c.name;
    EXPECT_EQ(v.copyEnabled, c.copy) << c.name;
    EXPECT_EQ(v.diagEnabled, c.diag) << c.name;
    EXPECT_EQ(v.copyDiagEnabled, c.copyDiag) << c.name;
    EXPECT_EQ(v.choicesEnabled, c.choices) << c.name;
    EXPECT_EQ(v.diagStatus, c.diagStatus) << c.name;
  }
  EXPECT_EQ(composeView(idle, live()).link, "https://cloud.example/?room=abc");
}

TEST(BroadcastView, UploadOutcome) {
  struct tc {
    const char* name;
    result<std::string> r;
    uploadOutcome want;
  };
  // An identifier needs at least six characters, and 65 are too many; letters, digits, '-' and '_'
  // pass, a slash does not. A reply that breaks this counts as unconfirmed and leaves the id
  // empty. Timeouts are recognised through a wrapping error too, and other errors give a general
  // text without their own message.
  std::vector<tc> cases = {
      {"accepted", std::string("AbC-12_xyz"), {"AbC-12_xyz", "ID / AbC-12_xyz"}},
      {"six characters", std::string("abcdef"), {"abcdef", "ID / abcdef"}},
      {"slash", std::string("abc/def"), {"", "上传未确认 / 可重试"}},
      {"five characters", std::string("abcde"), {"", "上传未确认 / 可重试"}},
      {"65 characters", std::string(65, 'a'), {"", "上传未确认 / 可重试"}},
      {"cancelled", fail(canceledError()), {"", "上传取消 / 可重试"}},
      {"deadline", fail(deadlineExceededError()), {"", "上传超时 / 可重试"}},
      {"network timeout", fail(timeoutError()), {"", "上传超时 / 可重试"}},
      {"wrapped timeout", wrapf("dial: %w", timeoutError()), {"", "上传超时 / 可重试"}},
      {"refused", fail("diagnostic upload failed (429)"), {"", "上传失败 / 可重试"}},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnosticUploadOutcome(c.r), c.want) << c.name;
  // The identifier stays visible whether or not the clipboard took it, so the user can still read
  // it off.
  EXPECT_EQ(diagnosticCopiedMessage("abcdef", true), "ID / abcdef / 已复制");
  EXPECT_EQ(diagnosticCopiedMessage("abcdef", false), "ID / abcdef / 复制失败");
}
