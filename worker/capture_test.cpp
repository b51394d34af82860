/*
 * Checks the arithmetic shared by capture and encoding with fixed numbers, so no screen, GPU or
 * display server is needed. The geometry tests cover output size, letterboxing and rotation. The
 * pointer tests follow a cursor from raw shape bytes to texels and then to the blend with a screen
 * pixel, where the alpha byte of a texel selects the operation. The last test covers the encoder's
 * integer settings.
 */
#include <gtest/gtest.h>

#include "worker/capture.h"
#include "worker/encoder.h"

using namespace tarno::worker;

TEST(CaptureGeometry, OutputSize) {
  struct tc {
    int w, h, maxH, wantW, wantH;
  };
  for (auto c : std::initializer_list<tc>{
           {1920, 1080, 720, 1280, 720},
           {1920, 1080, 1080, 1920, 1080},
           {1080, 1920, 720, 406, 720},
           {2560, 1440, 1080, 1920, 1080},
           {1280, 1024, 720, 900, 720},
           {800, 600, 720, 800, 600},
           {100, 100, 360, 100, 100},
           {100, 100, 2160, 100, 100},
           {50, 40, 720, 64, 64},
           {1366, 768, 720, 1280, 720},
           {1367, 769, 2160, 1368, 770},
           {3840, 2160, 360, 640, 360},
       }) {
    auto got = captureOutputSize(c.w, c.h, c.maxH);
    EXPECT_EQ(got, (frameSize{c.wantW, c.wantH})) << c.w << "x" << c.h << "@" << c.maxH << " → " << got.width
                                                  << "x" << got.height;
  }
}

TEST(CaptureGeometry, LetterboxAndRotation) {
  // The height limits the scale: 720 / 768 = 0.9375, so the width is 960 and each bar (1280 - 960)
  // / 2 = 160.
  auto v = letterboxViewport(1280, 720, 1024, 768);  // 4:3 into 16:9: bars left and right
  EXPECT_FLOAT_EQ(v.height, 720);
  EXPECT_FLOAT_EQ(v.width, 960);
  EXPECT_FLOAT_EQ(v.left, 160);
  EXPECT_FLOAT_EQ(v.top, 0);
  // Here the width limits: scale 0.5, height 540, bars of 90.
  v = letterboxViewport(1280, 720, 2560, 1080);  // wider: bars top and bottom
  EXPECT_FLOAT_EQ(v.width, 1280);
  EXPECT_FLOAT_EQ(v.height, 540);
  EXPECT_FLOAT_EQ(v.top, 90);
  // An empty source fills the whole output instead of dividing by zero.
  v = letterboxViewport(1280, 720, 0, 0);
  EXPECT_FLOAT_EQ(v.width, 1280);
  EXPECT_FLOAT_EQ(v.height, 720);
  EXPECT_EQ(uprightSize(1920, 1080, 2), (frameSize{1080, 1920}));
  EXPECT_EQ(uprightSize(1920, 1080, 4), (frameSize{1080, 1920}));
  EXPECT_EQ(uprightSize(1920, 1080, 3), (frameSize{1920, 1080}));
}

TEST(CapturePointer, MonochromeTable) {
  // 8 pixels wide, 1 row: AND mask row then XOR mask row.
  // pixels: a=0,x=0 | a=0,x=1 | a=1,x=0 | a=1,x=1 then repeat.
  const uint8_t shape[2] = {0b00110011, 0b01010101};
  // The height passed is 2 because both masks are stacked in it; the picture has half of that. The
  // leftmost pixel is the highest bit.
  auto img = convertPointerShape(pointerShapeKind::monochrome, shape, sizeof shape, 8, 2, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 8);
  EXPECT_EQ(img->height, 1);
  std::vector<uint32_t> want = {pointerOpaqueBlack, pointerOpaqueWhite, pointerTransparent, pointerInvertWhite,
                                pointerOpaqueBlack, pointerOpaqueWhite, pointerTransparent, pointerInvertWhite};
  EXPECT_EQ(img->texels, want);
}

TEST(CapturePointer, ColourAndMaskedColour) {
  // Two texels, B G R A: alpha 254 and alpha 0x80.
  const uint8_t colour[8] = {1, 2, 3, 254, 4, 5, 6, 0x80};
  auto img = convertPointerShape(pointerShapeKind::color, colour, sizeof colour, 2, 1, 8);
  ASSERT_TRUE(img);
  // Alpha 254 becomes 255, because 0xFE in a texel marks an inverting one; 0x80 passes unchanged.
  EXPECT_EQ(img->texels, (std::vector<uint32_t>{0xFF030201u, 0x80060504u}));
  img = convertPointerShape(pointerShapeKind::maskedColor, colour, sizeof colour, 2, 1, 8);
  ASSERT_TRUE(img);
  const uint8_t masked[8] = {1, 2, 3, 0, 4, 5, 6, 0xFF};
  img = convertPointerShape(pointerShapeKind::maskedColor, masked, sizeof masked, 2, 1, 8);
  ASSERT_TRUE(img);
  // In masked colour, alpha 0 means replace the screen (0xFF) and alpha 0xFF means XOR with it
  // (0xFE).
  EXPECT_EQ(img->texels, (std::vector<uint32_t>{0xFF030201u, 0xFE060504u}));
}

TEST(CapturePointer, RefusedShapesKeepThePreviousPointer) {
  // 8200 bytes are more than the 4100 a 1025-wide row needs, so only the side limit of 1024 can
  // refuse it.
  std::vector<uint8_t> big(1025 * 4 * 2);
  EXPECT_FALSE(convertPointerShape(pointerShapeKind::color, big.data(), big.size(), 1025, 1, 1025 * 4));
  EXPECT_FALSE(convertPointerShape(pointerShapeKind::color, big.data(), big.size(), 0, 1, 4));
  EXPECT_FALSE(convertPointerShape(pointerShapeKind::monochrome, big.data(), big.size(), 8, 1, 1));  // height 0
  // A buffer shorter than the rows it claims.
  EXPECT_FALSE(convertPointerShape(pointerShapeKind::color, big.data(), 15, 2, 2, 8));
  EXPECT_FALSE(convertPointerShape(pointerShapeKind::color, big.data(), big.size(), 4, 1, 8));  // pitch < row
  // Two rows of 8 bytes fit 16 exactly; the same shape with 15 was refused above.
  EXPECT_TRUE(convertPointerShape(pointerShapeKind::color, big.data(), 16, 2, 2, 8));
}

TEST(CapturePointer, BlendAndInvert) {
  uint32_t screen = 0xFF102030u;
  EXPECT_EQ(blendPointerTexel(screen, pointerTransparent), screen);
  EXPECT_EQ(blendPointerTexel(screen, pointerOpaqueBlack), 0xFF000000u);
  EXPECT_EQ(blendPointerTexel(screen, 0xFFABCDEFu), 0xFFABCDEFu);
  // Inverting white flips every colour bit; a second pass restores the screen.
  EXPECT_EQ(blendPointerTexel(screen, pointerInvertWhite), 0xFFEFDFCFu);
  EXPECT_EQ(blendPointerTexel(blendPointerTexel(screen, pointerInvertWhite), pointerInvertWhite), screen);
  // Masked colour: XOR with the texel's colour.
  EXPECT_EQ(blendPointerTexel(0xFF0F0F0Fu, 0xFEFF00F0u), 0xFFF00FFFu);
  // Half alpha: the midpoint.
  EXPECT_EQ(blendPointerTexel(0xFF000000u, 0x80FFFFFFu), 0xFF808080u);
}

// A GOP lasts two seconds. The VBV buffer holds one frame's share of the bitrate, rounded down:
// 2000000 / 60 = 33333. A zero bitrate still gives 1, and the frame duration is also cut, from
// 16666.7 to 16666.
TEST(EncoderSettings, GopAndVbv) {
  EXPECT_EQ(gopLength(60), 120);
  EXPECT_EQ(gopLength(30), 60);
  EXPECT_EQ(vbvBufferBits(2'000'000, 60), 33'333);
  EXPECT_EQ(vbvBufferBits(250'000, 120), 2'083);
  EXPECT_EQ(vbvBufferBits(0, 60), 1);
  EXPECT_EQ(frameDurationMicros(60), 16'666);
}
