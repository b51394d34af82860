#pragma once
// The scripted broadcaster of tarno-window-demo (Linux and Windows): fixed monitor and
// node lists, and a snapshot for each demonstrated state. Only the demo programs
// include this; nothing here is shipped.

#include <optional>
#include <string>

#include "app/broadcast_window_ui.h"

namespace tarno {

struct windowDemoBackend : windowBackend {
  std::string state;
  explicit windowDemoBackend(std::string s) : state(std::move(s)) {}
  boost::asio::awaitable<result<std::vector<monitorChoice>>> listMonitors(context) override {
    co_return std::vector<monitorChoice>{{0, "screen-0", 1920, 1080}};
  }
  boost::asio::awaitable<result<std::vector<nodeChoice>>> listNodes(context) override {
    co_return std::vector<nodeChoice>{};
  }
  boost::asio::awaitable<result<>> start(windowStart) override { co_return result<>{}; }
  bool cancelStart() override { return false; }
  boost::asio::awaitable<void> stop() override { co_return; }
  windowSnapshot snapshot() override {
    windowSnapshot s;
    if (state == "live") {
      s.state = "live";
      s.message = "NVENC / LIVE";
      s.watchURL = "http://127.0.0.1:8080/?room=Qk3xV1tq0m2bWc9L";
      s.directViewers = 2;
      s.relayViewers = 1;
      tcpPreflight p;
      p.IPv6 = {"failed", "vps-check", "port-blocked"};
      p.IPv4 = {"reachable", "natter-check", ""};
      p.Mapping = {"unavailable", "upnp", "no-upnp-router"};
      p.Relay = {"reachable", "media-port", ""};
      p.Reflection = TCPStage{"observed", "natter-tcp", ""};
      s.preflight = p;
      s.captureWidth = 1280;
      s.captureHeight = 720;
      s.encodeUS = 3400;
      s.targetBitrate = 1'850'000;
    } else if (state == "failed") {
      s.state = "error";
      s.message = "屏幕捕获失败: 无法打开 X11 显示";
    }
    return s;
  }
  boost::asio::awaitable<result<std::string>> uploadDiagnostics(context) override {
    co_return std::string("Vq3mX0b9T2kLw8RzN4cYp1Hd");
  }
};

// The presses and the picture of a state: "idle", "live", "failed" show the snapshot;
// "uploaded" presses the diagnostics button, then the copy button. None for others.
inline std::optional<windowScript> windowDemoScript(const std::string& state, std::string picture) {
  using namespace std::chrono_literals;
  windowScript script;
  script.snapshotPath = std::move(picture);
  script.snapshotAfter = 1500ms;
  if (state == "uploaded") script.presses = {{300ms, 104}, {900ms, 105}};
  else if (state != "idle" && state != "live" && state != "failed") return std::nullopt;
  return script;
}

}  // namespace tarno
