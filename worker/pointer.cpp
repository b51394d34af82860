/*
 * Converts the system's pointer shapes to one 32-bit texel format and blends such texels over
 * screen pixels. The top byte of a texel is its opacity, except that 254 marks a texel whose
 * colour is XORed with the screen. The two functions depend on each other here: conversion keeps
 * 254 out of ordinary colour texels so that blending can take it as the mark.
 */
#include "worker/capture.h"

namespace tarno::worker {

namespace {
uint32_t loadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr uint32_t alphaMask = 0xFF000000u;
constexpr uint32_t invertAlpha = 254;
}  // namespace

std::optional<pointerImage> convertPointerShape(pointerShapeKind kind, const uint8_t* data, size_t size, int width,
                                                int reportedHeight, int pitch) {
  // A monochrome shape stacks its AND mask above its XOR mask, so 64 reported rows make a pointer
  // 32 high.
  int height = kind == pointerShapeKind::monochrome ? reportedHeight / 2 : reportedHeight;
  if (width < 1 || width > maxPointerSide || height < 1 || height > maxPointerSide || pitch < 0) return std::nullopt;
  // The rows actually read must lie inside the buffer the system filled.
  size_t rows = kind == pointerShapeKind::monochrome ? static_cast<size_t>(height) * 2 : static_cast<size_t>(height);
  size_t rowBytes = kind == pointerShapeKind::monochrome ? (static_cast<size_t>(width) + 7) / 8 : static_cast<size_t>(width) * 4;
  // The last row needs no padding: 32 by 32 monochrome at pitch 4 needs 4 * 63 + 4 = 256 bytes.
  if (data == nullptr || static_cast<size_t>(pitch) < rowBytes || static_cast<size_t>(pitch) * (rows - 1) + rowBytes > size) {
    return std::nullopt;
  }

  pointerImage img;
  img.width = width;
  img.height = height;
  img.texels.assign(static_cast<size_t>(width) * height, 0);
  for (int y = 0; y < height; y++) {
    uint32_t* out = &img.texels[static_cast<size_t>(y) * width];
    switch (kind) {
      case pointerShapeKind::monochrome: {
        const uint8_t* andRow = data + static_cast<size_t>(y) * pitch;
        const uint8_t* xorRow = data + static_cast<size_t>(y + height) * pitch;
        for (int x = 0; x < width; x++) {
          // The leftmost pixel is the highest bit: x = 10 tests 0x20 in byte 1.
          uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
          bool a = andRow[x / 8] & bit;
          bool v = xorRow[x / 8] & bit;
          out[x] = !a ? (v ? pointerOpaqueWhite : pointerOpaqueBlack) : (v ? pointerInvertWhite : pointerTransparent);
        }
        break;
      }
      case pointerShapeKind::color: {
        const uint8_t* row = data + static_cast<size_t>(y) * pitch;
        for (int x = 0; x < width; x++) {
          uint32_t t = loadLE32(row + 4 * x);
          // A colour pointer is always blended, never inverted.
          if ((t >> 24) == invertAlpha) t |= alphaMask;
          out[x] = t;
        }
        break;
      }
      case pointerShapeKind::maskedColor: {
        const uint8_t* row = data + static_cast<size_t>(y) * pitch;
        for (int x = 0; x < width; x++) {
          uint32_t t = loadLE32(row + 4 * x);
          // A zero top byte replaces the screen, anything else inverts it: 0x00112233 becomes
          // 0xFF112233, 0xFF112233 becomes 0xFE112233.
          uint32_t alpha = (t >> 24) == 0 ? 255u : invertAlpha;
          out[x] = (t & ~alphaMask) | alpha << 24;
        }
        break;
      }
    }
  }
  return img;
}

uint32_t blendPointerTexel(uint32_t screen, uint32_t texel) {
  uint32_t a = texel >> 24;
  uint32_t out = alphaMask;
  if (a == invertAlpha) return ((screen ^ texel) & 0x00FFFFFFu) | out;
  for (int shift = 0; shift < 24; shift += 8) {
    uint32_t c = (screen >> shift) & 0xFF;
    uint32_t t = (texel >> shift) & 0xFF;
    // Adding 127 rounds to nearest: c = 0, t = 3, a = 128 gives 511 / 255 = 2, where plain
    // division would give 1.
    uint32_t v = (c * (255 - a) + t * a + 127) / 255;
    out |= v << shift;
  }
  return out;
}

}  // namespace tarno::worker
