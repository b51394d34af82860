/*
 * Turns the window's flags and the broadcaster's snapshot into the texts and enabled states that a
 * window draws. composeView is the entry point for a refresh and takes its two main lines from
 * statusLine and metricsLine; the diagnostics functions turn an upload's result into the id and
 * message that later come back through the flags. The control table supplies positions, initial
 * texts and command ids. Nothing here keeps changeable state, so each result depends on the
 * arguments alone.
 */
#include "app/broadcast_view.h"

#include <cstdio>

namespace tarno {

const qualityPreset& qualityPresetAt(int index) {
  // The reference points into a constant array, so callers may keep it.
  if (index < 0 || static_cast<size_t>(index) >= qualityPresets.size()) return qualityPresets[0];
  return qualityPresets[static_cast<size_t>(index)];
}

// Rows must stand in the order of the windowControl enumerators, because controlSpecOf indexes by
// position. Nonzero ids must be unique, and the button ids 101 to 105 are repeated in buttonText.
// The right-hand controls share the edge at 584: 84 + 500, 462 + 122, 18 + 566 and 228 + 356.
const std::array<controlSpec, windowControlCount> windowControlTable = {{
    {windowControl::label0, controlKind::label, windowLabelTexts[0], 0, {18, 52, 64, 24}},
    {windowControl::label1, controlKind::label, windowLabelTexts[1], 0, {18, 92, 64, 24}},
    {windowControl::label2, controlKind::label, windowLabelTexts[2], 0, {18, 132, 64, 24}},
    {windowControl::heading, controlKind::label, windowHeadingText, 0, {18, 14, 560, 24}},
    {windowControl::screen, controlKind::combo, "", 201, {84, 48, 500, 160}},
    {windowControl::quality, controlKind::combo, "", 202, {84, 88, 500, 130}},
    {windowControl::node, controlKind::combo, "", 203, {84, 128, 500, 130}},
    {windowControl::audio, controlKind::check, windowAudioText, 204, {84, 169, 150, 24}},
    {windowControl::mic, controlKind::check, windowMicText, 205, {250, 169, 150, 24}},
    {windowControl::start, controlKind::button, windowStartText, 101, {18, 210, 94, 32}},
    {windowControl::stop, controlKind::button, windowStopText, 102, {122, 210, 94, 32}},
    {windowControl::copy, controlKind::button, windowCopyText, 103, {462, 210, 122, 32}},
    {windowControl::link, controlKind::edit, "", 206, {18, 254, 566, 28}},
    {windowControl::status, controlKind::label, windowInitialStatusText, 0, {18, 293, 566, 22}},
    {windowControl::metrics, controlKind::label, "", 0, {18, 320, 566, 22}},
    {windowControl::diag, controlKind::button, windowDiagText, 104, {18, 354, 94, 30}},
    {windowControl::copyDiag, controlKind::button, windowCopyDiagText, 105, {122, 354, 94, 30}},
    {windowControl::diagStatus, controlKind::label, windowDiagIdleText, 0, {228, 358, 356, 22}},
}};

const controlSpec& controlSpecOf(windowControl c) { return windowControlTable[static_cast<size_t>(c)]; }

std::optional<windowControl> controlByID(int id) {
  // Labels carry id 0, so without this test a lookup of 0 would return label0, the first row.
  if (id == 0) return std::nullopt;
  for (const auto& c : windowControlTable)
    if (c.id == id) return c.which;
  return std::nullopt;
}

layoutRect scale(const layoutRect& r, int dpi) {
  // Each value is truncated on its own, so edges can differ by a pixel from a scaled sum: at 120
  // DPI, x 18 and width 94 give 22 + 117 = 139, while 112 scales to 140.
  return {scale(r.x, dpi), scale(r.y, dpi), scale(r.width, dpi), scale(r.height, dpi)};
}

std::string_view buttonText(int id, bool diagBusy) {
  switch (id) {
    case 101: return windowStartText;
    case 102: return windowStopText;
    case 103: return windowCopyText;
    case 104: return diagBusy ? windowDiagBusyButtonText : windowDiagText;
    case 105: return windowCopyDiagText;
    default: return {};
  }
}

std::vector<std::string> monitorItems(const std::vector<monitorChoice>& monitors) {
  std::vector<std::string> out;
  out.reserve(monitors.size());
  // Item i describes monitors[i]; the worker's screen number is not in the text and must be read
  // from that entry.
  for (const auto& m : monitors) out.push_back(m.name + " / " + std::to_string(m.width) + "x" + std::to_string(m.height));
  return out;
}

std::vector<std::string> nodeItems(const std::vector<nodeChoice>& nodes) {
  // Position 0 then has no matching entry in nodes, so a caller must not index the vector with it.
  if (nodes.empty()) return {std::string(windowCloudNodeText)};
  std::vector<std::string> out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

std::string_view tcpStageWord(std::string_view state) {
  if (state == "ready" || state == "mapped" || state == "reachable") return "通";
  if (state == "failed" || state == "timeout") return "不通";
  if (state == "checking") return "检查";
  if (state == "unavailable") return "未测";
  // An unknown or empty state ends up here.
  return "—";
}

std::string_view natWord(const TCPStage& reflection) {
  if (reflection.State == "observed") return "已备";
  // The whole "or" is the condition of the choice below, so both states look at the reason.
  if (reflection.State == "failed" || reflection.State == "unavailable")
    return reflection.Reason == "destination-dependent" || reflection.Reason == "mapping-changed" ? "映射不一致"
                                                                                                   : "未取得";
  return "准备";
}

std::string statusLine(const windowFlags& f, const windowSnapshot& s) {
  // A failed scan hides everything else, even the message of a running session.
  if (f.scanError) return *f.scanError;
  std::string line = s.message.empty() ? std::string(windowReadyText) : s.message;
  // Outside a session only the message is shown, so a warning or preflight result still in the
  // snapshot does not appear.
  if (!s.active()) return line;
  // A warning replaces the TCP words instead of joining them.
  if (!s.captureWarning.empty()) return line + " / " + s.captureWarning;
  if (!s.preflight) return line;
  const auto& p = *s.preflight;
  line += " / TCP6 ";
  line += tcpStageWord(p.IPv6.State);
  line += " · TCP4 ";
  line += tcpStageWord(p.IPv4.State);
  line += " · 中转 ";
  line += tcpStageWord(p.Relay.State);
  if (p.Reflection && p.Reflection->Method == "natter-tcp") {
    line += " · NAT ";
    line += natWord(*p.Reflection);
  }
  return line;
}

std::string metricsLine(const windowSnapshot& s) {
  // "waiting" counts as active, so the width test keeps a 0x0 size off the line until capture has
  // reported one.
  if (!s.active() || s.captureWidth <= 0) return {};
  char buf[256];
  std::snprintf(buf, sizeof buf, "%dx%d / %.2f Mbps / 编码 %.1f ms / 直连 %d · 中转 %d", s.captureWidth,
                s.captureHeight, static_cast<double>(s.targetBitrate) / 1e6, static_cast<double>(s.encodeUS) / 1e3,
                s.directViewers, s.relayViewers);
  return buf;
}

windowView composeView(const windowFlags& f, const windowSnapshot& s) {
  windowView v;
  bool active = s.active();
  v.status = statusLine(f, s);
  v.metrics = metricsLine(s);
  v.link = s.watchURL;
  // Start needs an inactive session and stop an active one, so the two are not enabled together.
  v.startEnabled = f.monitorCount > 0 && !f.scanError && !f.busy && !active;
  v.stopEnabled = active;
  // Depends on the link alone, so it can stay enabled after a session ends while the snapshot
  // still holds the URL.
  v.copyEnabled = !s.watchURL.empty();
  v.diagEnabled = !f.diagBusy;
  v.copyDiagEnabled = !f.diagBusy && f.hasDiagID;
  // A running upload outranks the message left by an earlier one.
  if (f.diagBusy) v.diagStatus = windowDiagBusyText;
  else if (!f.diagMessage.empty()) v.diagStatus = f.diagMessage;
  else v.diagStatus = windowDiagIdleText;
  v.choicesEnabled = !active && !f.busy;
  return v;
}

bool validDiagnosticID(std::string_view id) {
  if (id.size() < 6 || id.size() > 64) return false;
  for (char c : id) {
    // Explicit ASCII ranges keep the locale out of it and refuse each byte of a non-ASCII
    // character.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string_view diagnosticShortError(const error& e) {
  if (e.is(errc::canceled)) return windowDiagCanceledText;
  if (e.is(errc::deadline_exceeded) || e.is(errc::timeout)) return windowDiagTimeoutText;
  return windowDiagFailedText;
}

uploadOutcome diagnosticUploadOutcome(const result<std::string>& r) {
  if (!r) return {"", std::string(diagnosticShortError(r.error()))};
  // A successful upload with a malformed identifier gives no id: "abc" is too short and yields the
  // unconfirmed text, while "abc123" yields "ID / abc123".
  if (!validDiagnosticID(*r)) return {"", std::string(windowDiagUnconfirmedText)};
  return {*r, std::string(windowDiagIDPrefix) + *r};
}

std::string diagnosticCopiedMessage(std::string_view id, bool copied) {
  std::string m(windowDiagIDPrefix);
  m += id;
  // The ID stays in the text either way, as in "ID / abc123 / 已复制".
  m += copied ? windowDiagCopiedSuffix : windowDiagCopyFailedSuffix;
  return m;
}

}  // namespace tarno
