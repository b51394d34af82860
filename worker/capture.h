#pragma once
// Screen capture as the worker's main loop sees it, whatever the platform does
// underneath (DXGI duplication and a GPU draw on Windows, XShm and a CPU
// composition on Linux), and the geometry and pointer rules both platforms share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarno::worker {

class workerState;

// One capturable monitor, numbered from 0 in the platform's enumeration order.
struct monitorInfo {
  int index = 0;
  std::string name;     // the output's device name, UTF-8
  std::string adapter;  // the adapter's description, UTF-8
  int left = 0, top = 0, right = 0, bottom = 0;  // desktop rectangle
  int rotation = 1;  // 1 identity, 2 rotated 90°, 3 rotated 180°, 4 rotated 270°
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

struct frameSize {
  int width = 0;
  int height = 0;
  bool operator==(const frameSize&) const = default;
};

// The encoded picture size for a desktop of width × height and a largest output
// height: never scaled up, both sides even, at least 64.
frameSize captureOutputSize(int desktopWidth, int desktopHeight, int maxHeight);

// Where the upright desktop image lands inside the output (letterboxing), in
// output pixels; the whole output when the source is empty.
struct viewportRect {
  float left = 0, top = 0, width = 0, height = 0;
};
viewportRect letterboxViewport(int outputWidth, int outputHeight, int sourceWidth, int sourceHeight);

// The upright size of a captured image: width and height swapped for rotations 2 and 4.
frameSize uprightSize(int width, int height, int rotation);

// ---- pointer ----

inline constexpr size_t maxPointerShapeBytes = 4 * 1024 * 1024;
inline constexpr int maxPointerSide = 1024;

enum class pointerShapeKind { monochrome, color, maskedColor };

// A pointer image as B, G, R, A texels (little-endian 0xAARRGGBB words). Alpha 254
// marks an inverting texel; every other texel is blended with its alpha.
struct pointerImage {
  int width = 1;
  int height = 1;
  std::vector<uint32_t> texels = {0};  // starts as one transparent texel
};

inline constexpr uint32_t pointerOpaqueBlack = 0xFF000000u;
inline constexpr uint32_t pointerOpaqueWhite = 0xFFFFFFFFu;
inline constexpr uint32_t pointerTransparent = 0x00000000u;
inline constexpr uint32_t pointerInvertWhite = 0xFEFFFFFFu;

// Converts a pointer shape as the system reports it. `reportedHeight` is the
// height the system gives (for monochrome shapes the buffer holds an AND mask over
// an XOR mask, so the image is half as high); rows are `pitch` bytes apart.
// Nothing when the image would be empty or larger than 1024 on a side (the caller
// keeps its previous pointer) or when the buffer is too short for the shape.
std::optional<pointerImage> convertPointerShape(pointerShapeKind kind, const uint8_t* data, size_t size, int width,
                                                int reportedHeight, int pitch);

// One output pixel under one pointer texel: an inverting texel (alpha 254) XORs the
// screen's colour with the texel's, any other texel is blended by its alpha. Both
// are B, G, R, A words; the result is opaque.
uint32_t blendPointerTexel(uint32_t screen, uint32_t texel);

// ---- the capture ----

// The composed picture the platform's encoder reads. Windows fills device and
// texture (ID3D11Device*, the B8G8R8A8 output texture); Linux fills the I420 planes
// in memory (BT.709, limited range).
struct composedOutput {
  void* device = nullptr;
  void* texture = nullptr;
  const uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  int width = 0;
  int height = 0;
};

class captureSource {
 public:
  virtual ~captureSource() = default;
  // Once per frame period. True whenever at least one desktop image has been
  // captured since start (the last one is composed again when nothing new came);
  // false only before the first. Loss of the screen is never an error here: it is
  // re-established in the background (at most every 100 ms) and sets the
  // key-frame request when the picture source changes.
  virtual result<bool> acquire() = 0;
  // Draws the current desktop image and pointer into the output.
  virtual result<> compose() = 0;
  virtual frameSize outputSize() const = 0;
  virtual const std::string& adapterName() const = 0;
  // True while the screen is lost and being re-established (status warning).
  virtual bool lost() const = 0;
  virtual composedOutput output() const = 0;
};

}  // namespace tarno::worker
