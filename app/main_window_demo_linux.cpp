// tarno-window-demo: the broadcast window over a scripted broadcaster, in one of a
// few fixed states, saving a picture of itself. It shows the window's drawing apart
// from a real broadcast (which tarno-broadcast shows); nothing here is shipped.
//
//   tarno-window-demo <idle|live|uploaded|failed> <out.png>

#include <cstdio>
#include <cstring>

#include "app/broadcast_window_ui.h"
#include "common/runtime.h"

using namespace tarno;
using namespace std::chrono_literals;

namespace {

struct scriptedBroadcaster : windowBackend {
  std::string state;
  explicit scriptedBroadcaster(std::string s) : state(std::move(s)) {}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarno-window-demo <idle|live|uploaded|failed> <out.png>\n");
    return 2;
  }
  std::string state = argv[1];
  windowScript script;
  script.snapshotPath = argv[2];
  script.snapshotAfter = 1500ms;
  if (state == "uploaded") {
    script.presses = {{300ms, 104}, {900ms, 105}};
  } else if (state != "idle" && state != "live" && state != "failed") {
    std::fprintf(stderr, "unknown state %s\n", argv[1]);
    return 2;
  }
  auto r = runBroadcastWindow(context(), std::make_shared<scriptedBroadcaster>(state), &script);
  stopRuntime();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
