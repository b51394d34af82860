#pragma once
// The platform window around broadcastWindowModel: GTK 3 on Linux
// (broadcast_gtk_linux.cpp), Win32 on Windows (broadcast_windows.cpp).

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/broadcast_window.h"
#include "common/context.h"
#include "common/error.h"

namespace tarno {

// Presses buttons and saves a picture of the window on a schedule (demonstrations and
// the window's own tests; the program never passes one).
struct windowScript {
  std::vector<std::pair<std::chrono::milliseconds, int>> presses;  // after a delay, a command id
  std::string snapshotPath;                                         // PNG of the window's client area
  std::chrono::milliseconds snapshotAfter{0};                       // then the window closes
};

// Creates the window, runs its message loop on the calling thread until the window
// closes, and on every way out marks the model closed, cancels appCtx and waits (at
// most windowExitWait) for the background tasks. The caller closes the broadcaster.
result<> runBroadcastWindow(context appCtx, std::shared_ptr<windowBackend> backend,
                            const windowScript* script = nullptr);

// Whether a window can be shown here (Linux: an X11 or Wayland display is named).
bool windowDisplayAvailable();

// The error message box of the program's entry ("塔诺直播助手", error icon).
void showWindowError(std::string_view text);

}  // namespace tarno
