#pragma once
// Composition on the CPU (Linux): the desktop image rotated upright, scaled into
// the letterboxed viewport of the fixed output size, the pointer drawn with the
// same blend / invert rule as the GPU path, and the result converted to BT.709
// limited-range I420 for the encoder.

#include <cstdint>
#include <vector>

#include "worker/capture.h"

namespace tarno::worker {

// A B, G, R, A image in memory.
struct bgraImage {
  uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

// BGRA → I420 with BT.709 limited-range coefficients; width and height even.
void bgraToI420BT709(const uint8_t* src, int srcStride, int width, int height, uint8_t* y, int yStride, uint8_t* u,
                     int uStride, uint8_t* v, int vStride);

struct pointerState {
  const pointerImage* image = nullptr;
  int x = 0;  // top-left of the pointer image in upright desktop coordinates
  int y = 0;
  bool visible = false;
};

class cpuComposer {
 public:
  explicit cpuComposer(frameSize output);
  // Composes one picture. The source pixels are borrowed: the pointer may be drawn
  // into them and is taken out again before compose returns.
  void compose(bgraImage source, int rotation, const pointerState& pointer);
  composedOutput output() const;
  frameSize size() const { return size_; }
  // The composed picture before conversion, in viewport-local pixels (tests).
  const bgraImage& lastViewportImage() const { return lastViewport_; }

 private:
  void drawPointer(bgraImage target, int sourceWidth, int sourceHeight, const pointerState& p,
                   std::vector<std::pair<uint32_t*, uint32_t>>* saved);
  frameSize size_;
  std::vector<uint8_t> y_, u_, v_;
  std::vector<uint8_t> rotated_;
  std::vector<uint8_t> scaled_;
  int vpLeft_ = -1, vpTop_ = -1, vpWidth_ = -1, vpHeight_ = -1;
  bgraImage lastViewport_;
};

}  // namespace tarno::worker
