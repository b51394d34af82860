#pragma once
// The X11 capture backend (Linux).

#include <memory>
#include <optional>
#include <vector>

#include "worker/capture.h"

namespace tarno::worker {

class workerState;

// "无法连接 X11 显示服务" when no display can be opened.
result<std::vector<monitorInfo>> enumerateX11Monitors();
result<std::unique_ptr<captureSource>> openX11Capture(const monitorInfo& m, int maxHeight, workerState& state);
// An XFixes cursor image (premultiplied ARGB, one per long) as a pointer image.
std::optional<pointerImage> convertX11Cursor(const unsigned long* pixels, int width, int height);

}  // namespace tarno::worker
