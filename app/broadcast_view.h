#pragma once
// What the broadcast window shows, decided without drawing anything: its texts,
// palette, quality presets, layout table, the status and metrics lines, which
// controls are enabled, and the words of the diagnostics button. The Win32 window and
// the GTK window both draw from here, so the two cannot drift apart; this file needs
// nothing but common/.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/tcp_preflight.h"

namespace tarno {

// ---- texts ----
inline constexpr std::string_view windowTitleText = ">_ tarno / broadcast";
inline constexpr std::string_view windowClassName = "TarnoBroadcastWindow20261004";
inline constexpr std::string_view windowCaptionText = "塔诺直播助手";  // the error message box
inline constexpr std::string_view windowHeadingText = ">_ NVIDIA / H.264 / 2026.10.07 TCP / PRESSURE";
inline constexpr std::array<std::string_view, 3> windowLabelTexts = {"屏幕", "画质", "中转"};
inline constexpr std::string_view windowCloudNodeText = "云服务器";
inline constexpr std::string_view windowAudioText = "系统声音";
inline constexpr std::string_view windowMicText = "麦克风";
inline constexpr std::string_view windowStartText = "开始";
inline constexpr std::string_view windowStopText = "停止";
inline constexpr std::string_view windowCopyText = "复制链接";
inline constexpr std::string_view windowDiagText = "上传诊断";
inline constexpr std::string_view windowDiagBusyButtonText = "上传中";
inline constexpr std::string_view windowCopyDiagText = "复制 ID";
inline constexpr std::string_view windowInitialStatusText = "检测显卡…";
inline constexpr std::string_view windowReadyText = "READY";
inline constexpr std::string_view windowDiagIdleText = "手动上传 / 不影响直播";
inline constexpr std::string_view windowDiagBusyText = "上传中…";
inline constexpr std::string_view windowDiagIDPrefix = "ID / ";
inline constexpr std::string_view windowDiagCopiedSuffix = " / 已复制";
inline constexpr std::string_view windowDiagCopyFailedSuffix = " / 复制失败";
inline constexpr std::string_view windowDiagUnconfirmedText = "上传未确认 / 可重试";
inline constexpr std::string_view windowDiagCanceledText = "上传取消 / 可重试";
inline constexpr std::string_view windowDiagTimeoutText = "上传超时 / 可重试";
inline constexpr std::string_view windowDiagFailedText = "上传失败 / 可重试";
inline constexpr std::string_view windowRegisterFailedText = "窗口注册失败";
inline constexpr std::string_view windowCreateFailedText = "无法创建开播窗口";
inline constexpr std::string_view windowControlsFailedText = "无法创建窗口控件";
inline constexpr std::string_view windowMessageFailedText = "窗口消息读取失败";

// ---- palette ----
struct windowColor {
  uint8_t r = 0, g = 0, b = 0;
  // The COLORREF value GDI takes (0x00bbggrr).
  constexpr uint32_t colorref() const { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }
};
inline constexpr windowColor windowBackgroundColor{8, 10, 8};   // window, static controls
inline constexpr windowColor windowInputColor{17, 22, 17};      // edit and list controls
inline constexpr windowColor windowAccentColor{45, 64, 45};     // enabled buttons
inline constexpr windowColor windowMutedColor{26, 32, 26};      // disabled buttons
inline constexpr windowColor windowTextColor{195, 215, 190};    // static, edit, list and check controls
inline constexpr windowColor windowButtonTextColor{207, 232, 201};

// ---- quality presets ----
struct qualityPreset {
  std::string_view text;
  int height = 0;
  int fps = 0;
  int bitrate = 0;  // bit/s
};
inline constexpr std::array<qualityPreset, 3> qualityPresets = {{
    {"720p / 60 fps", 720, 60, 2'000'000},
    {"1080p / 60 fps", 1080, 60, 3'000'000},
    {"720p / 30 fps", 720, 30, 1'000'000},
}};
// The preset at a combo box index; no selection (or any index outside the list) gives
// the first.
const qualityPreset& qualityPresetAt(int index);

// ---- controls and layout ----
// Every control of the window, in creation order.
enum class windowControl {
  label0, label1, label2, heading, screen, quality, node, audio, mic,
  start, stop, copy, link, status, metrics, diag, copyDiag, diagStatus,
};
inline constexpr size_t windowControlCount = 18;
enum class controlKind { label, combo, check, button, edit };

// Rectangles in units of 1/96 inch.
struct layoutRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const layoutRect&) const = default;
};

struct controlSpec {
  windowControl which;
  controlKind kind;
  std::string_view text;  // initial text
  int id = 0;             // command identifier, 0 for none
  layoutRect rect;        // a combo box's height includes its drop-down list
};
// The table, in creation order.
extern const std::array<controlSpec, windowControlCount> windowControlTable;
const controlSpec& controlSpecOf(windowControl c);
// The control with a command identifier, if any.
std::optional<windowControl> controlByID(int id);

inline constexpr int windowBaseDPI = 96;
inline constexpr int windowWidthUnits = 620;
inline constexpr int windowHeightUnits = 430;
inline constexpr int windowFontUnits = 14;
// A closed combo box stands this high where a toolkit sizes it apart from its list
// (centred on the label beside it).
inline constexpr int comboClosedHeightUnits = 32;

// v × dpi ÷ 96 in integer arithmetic.
constexpr int scale(int v, int dpi) { return v * dpi / windowBaseDPI; }
layoutRect scale(const layoutRect& r, int dpi);
// The font's height as GDI takes it (negative: character height).
constexpr int windowFontHeight(int dpi) { return -(windowFontUnits * dpi / windowBaseDPI); }

// The text an owner-drawn button shows; empty for an id that is not a button.
std::string_view buttonText(int id, bool diagBusy);

// ---- what a refresh shows ----
// A monitor and a relay node as the window lists them.
struct monitorChoice {
  int index = 0;  // the worker's screen number
  std::string name;
  int width = 0, height = 0;
};
struct nodeChoice {
  std::string id;
  std::string name;
};
std::vector<std::string> monitorItems(const std::vector<monitorChoice>& monitors);
// The node names, or the single cloud item when there are none.
std::vector<std::string> nodeItems(const std::vector<nodeChoice>& nodes);

// The broadcaster's snapshot, the parts the window reads.
struct windowSnapshot {
  std::string state;  // "idle", "waiting", "live", "ended", "error"
  std::string message;
  std::string watchURL;
  int directViewers = 0;  // connected direct peers counted locally while a session runs
  int relayViewers = 0;
  std::optional<tcpPreflight> preflight;
  int captureWidth = 0, captureHeight = 0;
  int64_t encodeUS = 0;
  std::string captureWarning;
  int64_t targetBitrate = 0;  // bit/s

  bool active() const { return state == "live" || state == "waiting"; }
};

// The window's own flags, copied under its lock at a refresh.
struct windowFlags {
  size_t monitorCount = 0;
  std::optional<std::string> scanError;
  bool busy = false;
  bool diagBusy = false;
  std::string diagMessage;
  bool hasDiagID = false;
};

struct windowView {
  std::string status;
  std::string metrics;
  std::string link;
  std::string diagStatus;
  bool startEnabled = false;
  bool stopEnabled = false;
  bool copyEnabled = false;
  bool diagEnabled = false;
  bool copyDiagEnabled = false;
  bool choicesEnabled = false;  // screen, quality, node and both switches
  bool operator==(const windowView&) const = default;
};
windowView composeView(const windowFlags& f, const windowSnapshot& s);

std::string statusLine(const windowFlags& f, const windowSnapshot& s);
std::string metricsLine(const windowSnapshot& s);
// The word for a TCP stage state, and the NAT word of a reflection stage.
std::string_view tcpStageWord(std::string_view state);
std::string_view natWord(const TCPStage& reflection);

// ---- diagnostics button ----
// 6 to 64 characters, each a letter, a digit, "-" or "_".
bool validDiagnosticID(std::string_view id);
std::string_view diagnosticShortError(const error& e);
struct uploadOutcome {
  std::string id;  // empty unless the upload was accepted with a valid identifier
  std::string message;
  bool operator==(const uploadOutcome&) const = default;
};
uploadOutcome diagnosticUploadOutcome(const result<std::string>& r);
std::string diagnosticCopiedMessage(std::string_view id, bool copied);

}  // namespace tarno
