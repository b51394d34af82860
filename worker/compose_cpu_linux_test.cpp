// The CPU composer end to end on tiny pictures: rotation to upright, the letterbox
// bars, and the pointer drawn where it is and taken out of the borrowed source again.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "worker/compose_cpu.h"

namespace tarno::worker {
namespace {

// B, G, R, A in memory, as the desktop image holds it.
constexpr uint32_t bgra(uint8_t r, uint8_t g, uint8_t b) {
  return 0xFF000000u | (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}
constexpr uint32_t black = bgra(0, 0, 0), white = bgra(255, 255, 255);
constexpr uint8_t blackY = 16, whiteY = 235;

struct picture {
  int width, height;
  std::vector<uint32_t> px;
  picture(int w, int h, uint32_t fill) : width(w), height(h), px(size_t(w) * h, fill) {}
  bgraImage image() { return {reinterpret_cast<uint8_t*>(px.data()), width * 4, width, height}; }
  uint32_t& at(int x, int y) { return px[size_t(y) * width + x]; }
};

uint32_t viewportPixel(const cpuComposer& c, int x, int y) {
  const auto& v = c.lastViewportImage();
  uint32_t p;
  std::memcpy(&p, v.data + size_t(y) * v.stride + 4 * size_t(x), 4);
  return p;
}

uint8_t lumaAt(const cpuComposer& c, int x, int y) {
  auto o = c.output();
  return o.planes[0][size_t(y) * o.strides[0] + x];
}

TEST(CPUComposer, RotationTurnsThePictureUpright) {
  // A 2×2 desktop with four colours; each rotation must give the same upright picture
  // the GPU shader samples (90° turns the desktop clockwise, 270° anticlockwise).
  const uint32_t a = bgra(255, 0, 0), b = bgra(0, 255, 0), c = bgra(0, 0, 255), d = bgra(255, 255, 0);
  struct testCase {
    int rotation;
    uint32_t topLeft, topRight, bottomLeft, bottomRight;
  } cases[] = {
      {1, a, b, c, d},
      {2, c, a, d, b},
      {3, d, c, b, a},
      {4, b, d, a, c},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.rotation);
    picture desktop(2, 2, black);
    desktop.at(0, 0) = a, desktop.at(1, 0) = b, desktop.at(0, 1) = c, desktop.at(1, 1) = d;
    cpuComposer comp({2, 2});
    comp.compose(desktop.image(), tc.rotation, {});
    EXPECT_EQ(viewportPixel(comp, 0, 0), tc.topLeft);
    EXPECT_EQ(viewportPixel(comp, 1, 0), tc.topRight);
    EXPECT_EQ(viewportPixel(comp, 0, 1), tc.bottomLeft);
    EXPECT_EQ(viewportPixel(comp, 1, 1), tc.bottomRight);
  }
  // A tall desktop turned 90° fills a wide output without bars.
  picture tall(4, 8, white);
  cpuComposer comp({8, 4});
  comp.compose(tall.image(), 2, {});
  for (int x = 0; x < 8; x++) EXPECT_EQ(lumaAt(comp, x, 0), whiteY) << x;
}

TEST(CPUComposer, LetterboxBarsAreBlackAndRepaintedWhenTheViewportMoves) {
  cpuComposer comp({16, 8});
  picture wide(16, 8, white);
  comp.compose(wide.image(), 1, {});
  for (int x = 0; x < 16; x++) EXPECT_EQ(lumaAt(comp, x, 4), whiteY) << x;

  // A square desktop: 8×8 in the middle, bars of 4 on each side; the white of the
  // earlier picture must not stay in them.
  picture square(8, 8, white);
  comp.compose(square.image(), 1, {});
  for (int x = 0; x < 16; x++) {
    SCOPED_TRACE(x);
    EXPECT_EQ(lumaAt(comp, x, 4), x < 4 || x >= 12 ? blackY : whiteY);
  }
  auto o = comp.output();
  EXPECT_EQ(o.planes[1][0], 128) << "bars are neutral in chroma";
  EXPECT_EQ(o.planes[2][0], 128);
}

TEST(CPUComposer, PointerIsDrawnWhereItIsAndTakenOutOfTheDesktopAgain) {
  pointerImage arrow;
  arrow.width = arrow.height = 2;
  arrow.texels = {pointerOpaqueWhite, pointerOpaqueWhite, pointerOpaqueWhite, pointerTransparent};

  // Same size: the composer draws into the borrowed desktop and restores it.
  picture desktop(8, 8, black);
  cpuComposer same({8, 8});
  same.compose(desktop.image(), 1, pointerState{&arrow, 3, 5, true});
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 8; x++) {
      bool lit = (x == 3 || x == 4) && (y == 5 || y == 6) && !(x == 4 && y == 6);
      EXPECT_EQ(lumaAt(same, x, y), lit ? whiteY : blackY) << x << "," << y;
    }
  }
  EXPECT_EQ(desktop.px, picture(8, 8, black).px) << "the desktop pixels are put back";

  // Scaled by half: each output pixel samples the desktop at its centre.
  picture big(16, 16, black);
  cpuComposer half({8, 8});
  half.compose(big.image(), 1, pointerState{&arrow, 9, 9, true});
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 8; x++) EXPECT_EQ(lumaAt(half, x, y), x == 4 && y == 4 ? whiteY : blackY) << x << "," << y;
  }

  // Hidden: nothing drawn.
  cpuComposer hidden({8, 8});
  hidden.compose(desktop.image(), 1, pointerState{&arrow, 3, 5, false});
  EXPECT_EQ(lumaAt(hidden, 3, 5), blackY);
}

}  // namespace
}  // namespace tarno::worker
