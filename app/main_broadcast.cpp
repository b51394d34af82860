// tarno-broadcast: the window (Win32 on Windows; GTK on Linux when a display is there),
// else (or with --headless) a broadcast from flags with its status and share link
// printed as lines.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "app/broadcast.h"
#include "app/broadcast_window_ui.h"
#include "app/headless.h"
#include "common/runtime.h"

using namespace tarno;

namespace {

int runWindow(const headlessOptions& o, const std::string& origin) {
  context app;
  auto b = newBroadcaster(app, origin);
  if (!b) {
    showWindowError(b.error().text());
    return 1;
  }
  applyTCPPreflightFlags(o, *(*b)->h);
  auto r = runBroadcastWindow(app, std::make_shared<broadcastBackend>(*b));
  (*b)->h->close();
  if (!r) {
    showWindowError(r.error().text());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto o = parseHeadlessFlags(args);
  if (!o) {
    std::fprintf(stderr, "%s\n%s", o.error().text().c_str(), headlessUsage);
    return headlessExitUsage;
  }
  if (o->help) {
    std::fputs(headlessUsage, stdout);
    return 0;
  }
  const bool headless = o->headless || !windowDisplayAvailable();
  auto origin = headlessOrigin(*o, std::getenv(broadcastOriginEnv));
  if (!origin) {
    std::fprintf(stderr, "tarno-broadcast: %s\n", origin.error().text().c_str());
    if (headless) return headlessExitUsage;
    // The window's own way of refusing to start: its message box, then status 1.
    showWindowError(origin.error().text());
    return 1;
  }
  int code = headless ? runHeadless(*o, *origin) : runWindow(*o, *origin);
  stopRuntime();
  return code;
}
