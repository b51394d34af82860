#pragma once
// What the GTK window shows, written to a file for tests that drive the real program
// from outside (clicks through the X server, pictures of the screen). Set
// TARNO_WINDOW_PROBE to a file path and the window rewrites that file (atomically)
// whenever a refresh changed what its controls show. The program never sets it.

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/broadcast_view.h"
#include "common/json.h"

namespace tarno {

inline constexpr const char* windowProbeEnv = "TARNO_WINDOW_PROBE";

// The controls' names, in creation order (the fields of the window record).
inline constexpr std::array<std::string_view, windowControlCount> windowControlNames = {
    "label0", "label1", "label2", "heading", "screen", "quality", "node", "audio", "mic",
    "start", "stop", "copy", "link", "status", "metrics", "diag", "copyDiag", "diagStatus",
};

struct windowProbeControl {
  std::string Name;
  std::string Text;                // a combo box's selected item
  std::vector<std::string> Items;  // a combo box's items
  bool Enabled = false;
  bool Checked = false;  // check boxes
  int X = 0, Y = 0, Width = 0, Height = 0;  // where the toolkit placed it, in pixels

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &windowProbeControl::Name), json::field("text", &windowProbeControl::Text),
                      json::omitEmpty("items", &windowProbeControl::Items),
                      json::field("enabled", &windowProbeControl::Enabled),
                      json::field("checked", &windowProbeControl::Checked), json::field("x", &windowProbeControl::X),
                      json::field("y", &windowProbeControl::Y), json::field("width", &windowProbeControl::Width),
                      json::field("height", &windowProbeControl::Height)};
  }
};

struct windowProbeState {
  std::string Title;
  int DPI = 0;
  int Width = 0, Height = 0;  // the window's client area in pixels
  std::vector<windowProbeControl> Controls;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("title", &windowProbeState::Title), json::field("dpi", &windowProbeState::DPI),
                      json::field("width", &windowProbeState::Width), json::field("height", &windowProbeState::Height),
                      json::field("controls", &windowProbeState::Controls)};
  }

  const windowProbeControl* control(windowControl c) const {
    auto name = windowControlNames[static_cast<size_t>(c)];
    for (const auto& x : Controls)
      if (x.Name == name) return &x;
    return nullptr;
  }
};

}  // namespace tarno
