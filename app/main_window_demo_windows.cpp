// tarno-window-demo.exe: the Win32 broadcast window over a scripted broadcaster, in one
// of a few fixed states, saving its client area as a BMP and closing (the Wine checks
// of the window). Nothing here is shipped.
//
//   tarno-window-demo.exe <idle|live|uploaded|failed> <out.bmp>

#include <cstdio>
#include <cstring>

#include "app/broadcast_window_ui.h"
#include "app/window_demo_backend.h"
#include "common/runtime.h"

using namespace tarno;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tarno-window-demo <idle|live|uploaded|failed> <out.bmp>\n");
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
    showWindowError(r.error().text());
    return 1;
  }
  return 0;
}
