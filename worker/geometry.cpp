/*
 * Works out picture sizes for the capture: the output size from the desktop and a height limit,
 * the centred rectangle that keeps the desktop's proportions inside an output, and the desktop's
 * size once a rotated screen is turned upright. The functions share no state and use plain
 * arithmetic.
 */
#include <algorithm>
#include <cmath>

#include "worker/capture.h"

namespace tarno::worker {

namespace {
// Both sides of an NV12/I420 picture must be even: an odd size goes up by one.
int even(int x) { return (x + 1) & ~1; }
// Encoders refuse tiny pictures.
constexpr int minOutputSide = 64;
}  // namespace

// Shrinks to maxHeight but does not enlarge: 1366×768 with limit 600 gives factor 0.78125 and
// width 1067, made even as 1068.
frameSize captureOutputSize(int desktopWidth, int desktopHeight, int maxHeight) {
  double t = desktopHeight > 0 ? static_cast<double>(maxHeight) / desktopHeight : 1.0;
  double s = std::min(t, 1.0);
  frameSize out;
  out.width = even(static_cast<int>(std::floor(desktopWidth * s)));
  out.height = t < 1 ? even(static_cast<int>(std::floor(desktopHeight * t))) : even(desktopHeight);
  if (out.width < 63) out.width = minOutputSide;
  if (out.height < 63) out.height = minOutputSide;
  return out;
}

viewportRect letterboxViewport(int outputWidth, int outputHeight, int sourceWidth, int sourceHeight) {
  viewportRect v{0, 0, static_cast<float>(outputWidth), static_cast<float>(outputHeight)};
  // An empty source gets the whole output, which avoids a division by zero.
  if (sourceWidth < 1 || sourceHeight < 1) return v;
  // 1920×1200 in 1280×720: min(0.6, 0.667) gives 1152×720 with left 64.
  float scale = std::min(static_cast<float>(outputHeight) / static_cast<float>(sourceHeight),
                         static_cast<float>(outputWidth) / static_cast<float>(sourceWidth));
  v.width = static_cast<float>(sourceWidth) * scale;
  v.height = static_cast<float>(sourceHeight) * scale;
  v.left = (static_cast<float>(outputWidth) - v.width) / 2;
  v.top = (static_cast<float>(outputHeight) - v.height) / 2;
  return v;
}

frameSize uprightSize(int width, int height, int rotation) {
  if (rotation == 2 || rotation == 4) return {height, width};
  return {width, height};
}

}  // namespace tarno::worker
