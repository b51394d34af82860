/*
 * Turns a BGRA desktop picture into I420 planes of a fixed output size. Each compose call passes
 * the pixels through up to two scratch buffers, one for rotation and one for scaling, draws the
 * pointer over the result and converts it into the planes at the viewport's offset. The planes
 * persist between calls, so the bars around the viewport are painted only when its rectangle
 * changes. The output accessor hands out pointers into those same planes, and the next compose
 * overwrites them.
 */
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "worker/compose_cpu.h"

namespace tarno::worker {

namespace {
// The values a black pixel converts to in limited range, so painted bars and black picture content
// look the same.
constexpr uint8_t blackY = 16, blackChroma = 128;

// Copying through memcpy reads four bytes as a pixel without relying on the alignment or declared
// type of the buffer.
inline uint32_t loadPixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

void bgraToI420BT709(const uint8_t* src, int srcStride, int width, int height, uint8_t* y, int yStride, uint8_t* u,
                     int uStride, uint8_t* v, int vStride) {
  // Fixed point (× 256) BT.709 limited range:
  //   Y = 16 + 0.1826 R + 0.6142 G + 0.0620 B
  //   U = 128 - 0.1006 R - 0.3386 G + 0.4392 B
  //   V = 128 + 0.4392 R - 0.3989 G - 0.0403 B
  for (int row = 0; row < height; row += 2) {
    // Rows go in pairs because one chroma row serves two luma rows. With an odd height the second
    // row of the last pair would lie outside the image.
    const uint8_t* s0 = src + static_cast<size_t>(row) * srcStride;
    const uint8_t* s1 = s0 + srcStride;
    uint8_t* y0 = y + static_cast<size_t>(row) * yStride;
    uint8_t* y1 = y0 + yStride;
    uint8_t* ur = u + static_cast<size_t>(row / 2) * uStride;
    uint8_t* vr = v + static_cast<size_t>(row / 2) * vStride;
    for (int x = 0; x < width; x++) {
      const uint8_t* a = s0 + 4 * x;
      const uint8_t* b = s1 + 4 * x;
      // The weights add up to 220, so white gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235, the
      // top of the luma range. Adding 128 rounds to nearest.
      y0[x] = static_cast<uint8_t>(((47 * a[2] + 157 * a[1] + 16 * a[0] + 128) >> 8) + 16);
      y1[x] = static_cast<uint8_t>(((47 * b[2] + 157 * b[1] + 16 * b[0] + 128) >> 8) + 16);
    }
    for (int x = 0; x < width; x += 2) {
      const uint8_t* a = s0 + 4 * x;
      const uint8_t* b = s1 + 4 * x;
      // Chroma is taken from the sum of a 2×2 block, at most 4 * 255 = 1020 per channel.
      int bs = a[0] + a[4] + b[0] + b[4];
      int gs = a[1] + a[5] + b[1] + b[5];
      int rs = a[2] + a[6] + b[2] + b[6];
      // Sums of four: scale by 1/4 inside the final shift.
      ur[x / 2] = static_cast<uint8_t>(((-26 * rs - 86 * gs + 112 * bs + 512) >> 10) + 128);
      // The weights cancel out (112 - 102 - 10 = 0), so any grey gives exactly 128. A pure red
      // block gives (112 * 1020 + 512) >> 10 = 112, hence 240.
      vr[x / 2] = static_cast<uint8_t>(((112 * rs - 102 * gs - 10 * bs + 512) >> 10) + 128);
    }
  }
}

// The planes start black, so output is a valid picture even before the first compose. They keep
// this size for good, and the chroma planes fit only even dimensions.
cpuComposer::cpuComposer(frameSize output) : size_(output) {
  y_.assign(static_cast<size_t>(size_.width) * size_.height, blackY);
  u_.assign(static_cast<size_t>(size_.width / 2) * (size_.height / 2), blackChroma);
  v_.assign(u_.size(), blackChroma);
}

// The planes are lent, not copied: the pointers last as long as the composer.
composedOutput cpuComposer::output() const {
  composedOutput o;
  o.planes[0] = y_.data();
  o.planes[1] = u_.data();
  o.planes[2] = v_.data();
  o.strides[0] = size_.width;
  o.strides[1] = o.strides[2] = size_.width / 2;
  o.width = size_.width;
  o.height = size_.height;
  return o;
}

void cpuComposer::compose(bgraImage source, int rotation, const pointerState& pointer) {
  // 1. Upright image.
  bgraImage src = source;
  // Codes 2, 3 and 4 turn the picture by 90, 180 and 270 degrees clockwise; any other value leaves
  // it as it is. ARGBRotate takes the size before rotation, while the destination stride uses the
  // upright width.
  if (rotation >= 2 && rotation <= 4 && source.width > 0 && source.height > 0) {
    auto up = uprightSize(source.width, source.height, rotation);
    rotated_.resize(static_cast<size_t>(up.width) * up.height * 4);
    auto mode = rotation == 2 ? libyuv::kRotate90 : rotation == 3 ? libyuv::kRotate180 : libyuv::kRotate270;
    libyuv::ARGBRotate(source.data, source.stride, rotated_.data(), up.width * 4, source.width, source.height, mode);
    src = bgraImage{rotated_.data(), up.width * 4, up.width, up.height};
  }

  // 2. Viewport on even pixels so that chroma lines up; bars are painted when it moves.
  auto vp = letterboxViewport(size_.width, size_.height, src.width, src.height);
  // Clearing the lowest bit rounds down to even. For an output 16 wide and a viewport 10 wide, the
  // left edge is (16 - 10) / 2 = 3, which becomes 2.
  int w = std::clamp(static_cast<int>(std::lround(vp.width)) & ~1, 2, size_.width);
  int h = std::clamp(static_cast<int>(std::lround(vp.height)) & ~1, 2, size_.height);
  int left = ((size_.width - w) / 2) & ~1;
  int top = ((size_.height - h) / 2) & ~1;
  // Conversion writes only inside the viewport, so pixels of an earlier, larger picture would stay
  // in the bars without this repaint.
  if (left != vpLeft_ || top != vpTop_ || w != vpWidth_ || h != vpHeight_) {
    std::fill(y_.begin(), y_.end(), blackY);
    std::fill(u_.begin(), u_.end(), blackChroma);
    std::fill(v_.begin(), v_.end(), blackChroma);
    vpLeft_ = left, vpTop_ = top, vpWidth_ = w, vpHeight_ = h;
  }
  // An empty source leaves the planes as they are after any repaint, and the last viewport image
  // is not updated.
  if (src.width < 1 || src.height < 1) return;

  // 3. Scale into the viewport, or use the source as it is when the sizes match.
  bgraImage target;
  // After a rotation the matching image is the rotated copy, not the caller's pixels; it takes the
  // same path.
  bool borrowed = src.width == w && src.height == h;
  if (borrowed) {
    target = src;
  } else {
    scaled_.resize(static_cast<size_t>(w) * h * 4);
    libyuv::ARGBScale(src.data, src.stride, src.width, src.height, scaled_.data(), w * 4, w, h, libyuv::kFilterBilinear);
    target = bgraImage{scaled_.data(), w * 4, w, h};
  }

  // 4. Pointer, 5. conversion, then the borrowed pixels are put back.
  std::vector<std::pair<uint32_t*, uint32_t>> saved;
  // The scaled buffer is rewritten before its next use, so only a directly used image needs its
  // pixels saved.
  drawPointer(target, src.width, src.height, pointer, borrowed ? &saved : nullptr);
  // This is a view, not a copy. Once a borrowed source is restored, it no longer shows the
  // pointer.
  lastViewport_ = target;
  int cs = size_.width / 2;
  // The even left and top halve exactly for chroma: left 4 in luma is column 2 in U and V.
  bgraToI420BT709(target.data, target.stride, w, h, y_.data() + static_cast<size_t>(top) * size_.width + left,
                  size_.width, u_.data() + static_cast<size_t>(top / 2) * cs + left / 2, cs,
                  v_.data() + static_cast<size_t>(top / 2) * cs + left / 2, cs);
  // This must follow the conversion, or the pointer would be missing from the output.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) std::memcpy(it->first, &it->second, 4);
}

void cpuComposer::drawPointer(bgraImage target, int sourceWidth, int sourceHeight, const pointerState& p,
                              std::vector<std::pair<uint32_t*, uint32_t>>* saved) {
  if (!p.visible || p.image == nullptr || p.image->texels.empty()) return;
  const auto& img = *p.image;
  // Each output pixel samples the desktop at its centre (uv × desktop size) and
  // takes the pointer texel at that desktop position, unfiltered.
  double sx = static_cast<double>(sourceWidth) / target.width;
  double sy = static_cast<double>(sourceHeight) / target.height;
  // The range is one pixel wider on each side than the scaled pointer, to absorb rounding; the
  // exact tests inside the loops decide what is drawn.
  int x0 = std::max(0, static_cast<int>(std::floor(p.x / sx)) - 1);
  int x1 = std::min(target.width, static_cast<int>(std::ceil((p.x + img.width) / sx)) + 1);
  int y0 = std::max(0, static_cast<int>(std::floor(p.y / sy)) - 1);
  int y1 = std::min(target.height, static_cast<int>(std::ceil((p.y + img.height) / sy)) + 1);
  for (int oy = y0; oy < y1; oy++) {
    // At half scale with the pointer at 9, output row 4 samples 4.5 * 2 - 9 = 0, texel row 0. Row
    // 5 gives 2, which is outside a pointer 2 high.
    double dy = (oy + 0.5) * sy - p.y;
    if (dy < 0 || dy >= img.height) continue;
    int ty = static_cast<int>(dy);
    uint8_t* row = target.data + static_cast<size_t>(oy) * target.stride;
    for (int ox = x0; ox < x1; ox++) {
      double dx = (ox + 0.5) * sx - p.x;
      if (dx < 0 || dx >= img.width) continue;
      uint32_t texel = img.texels[static_cast<size_t>(ty) * img.width + static_cast<int>(dx)];
      if ((texel >> 24) == 0) continue;
      auto* px = reinterpret_cast<uint32_t*>(row + 4 * static_cast<size_t>(ox));
      uint32_t screen = loadPixel(reinterpret_cast<uint8_t*>(px));
      // The old value has to be recorded before the blended pixel overwrites it.
      if (saved) saved->emplace_back(px, screen);
      uint32_t out = blendPointerTexel(screen, texel);
      std::memcpy(px, &out, 4);
    }
  }
}

}  // namespace tarno::worker
