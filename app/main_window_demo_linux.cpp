// tarno-window-demo: the GTK broadcast window over a scripted broadcaster, in one of a
// few fixed states, saving a picture of itself. It shows the window's drawing apart
// from a real broadcast (which tarno-broadcast shows); nothing here is shipped.
//
//   tarno-window-demo <idle|live|uploaded|failed> <out.png>

#include <cstdio>

#include "app/broadcast_window_ui.h"
#include "app/window_demo_backend.h"
#include "common/runtime.h"

using namespace tarno;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarno-window-demo <idle|live|uploaded|failed> <out.png>\n");
    return 2;
  }
  auto script = windowDemoScript(argv[1], argv[2]);
  if (!script) {
    std::fprintf(stderr, "unknown state %s\n", argv[1]);
    return 2;
  }
  auto r = runBroadcastWindow(context(), std::make_shared<windowDemoBackend>(argv[1]), &*script);
  stopRuntime();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  return 0;
}
