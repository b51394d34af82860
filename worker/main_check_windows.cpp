// tarno-windows-check: exercises Windows-only units that can run without a GPU
// (under Wine in the tests): the composition shader through the system's HLSL
// compiler, and the worker's child process with its pipes and job object.
//
//   tarno-windows-check shader     compile both stages of the composition shader
//   tarno-windows-check compose    compose test pictures on a Direct3D 11 device and compare
//                                  them with the CPU rules (needs a display for Wine)
//   tarno-windows-check nvenc C    the NVENC encoder against the test driver (case C: missing,
//                                  old, session, ok; needs a display for Wine)
//   tarno-windows-check formats    which WASAPI mix formats the audio capture accepts
//   tarno-windows-check process    start a child with pipes, check echo, arguments, exit status
//   tarno-windows-check job        a child tied by ownCaptureProcess ends when the job is released
// Exit status 0 when the check passed; failures are described on standard error.

#include <windows.h>
#include <d3d11.h>
#include <d3dcompiler.h>
#include <mmreg.h>
#include <wrl/client.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/broadcast_process.h"
#include "worker/backends_windows.h"
#include "worker/compose_gpu_windows.h"
#include "worker/compose_shader.h"
#include "worker/io.h"
#include "worker/state.h"

namespace {

// Prints the reason and returns exit status 1, so a check can end with one return statement.
int failWith(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// Compiles both entry points for shader model 4.0 and stops at the first failure. The blobs are
// plain COM pointers here, so they are released by hand.
int checkShader() {
  struct stage {
    const char* entry;
    const char* target;
  };
  for (stage s : {stage{"vs", "vs_4_0"}, stage{"ps", "ps_4_0"}}) {
    ID3DBlob* code = nullptr;
    ID3DBlob* messages = nullptr;
    // The minus 1 leaves the literal's closing zero byte out of the source length.
    HRESULT hr = D3DCompile(tarno::worker::composeShaderSource, sizeof tarno::worker::composeShaderSource - 1, nullptr,
                            nullptr, nullptr, s.entry, s.target, D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &messages);
    std::string text;
    if (messages != nullptr) {
      text.assign(static_cast<const char*>(messages->GetBufferPointer()), messages->GetBufferSize());
      messages->Release();
    }
    if (FAILED(hr) || code == nullptr || code->GetBufferSize() == 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
      return failWith(std::string("shader ") + s.entry + " failed: " + buf + " " + text);
    }
    code->Release();
  }
  std::printf("shader ok\n");
  return 0;
}

// ---- compose ----

using Microsoft::WRL::ComPtr;
using tarno::worker::frameSize;

// A desktop test image whose every pixel differs from its neighbours.
uint32_t screenPixel(int x, int y) {
  // Neighbours differ by 4 in blue or green, more than closeTo forgives, so a picture shifted by
  // one pixel is caught. Screens in the cases are at most 64 pixels a side and 63 × 4 = 252, so
  // blue names the column and green the row without wrapping. Pixel (1,0) is 0xFF070004.
  uint32_t b = uint32_t(x * 4) & 0xFF, g = uint32_t(y * 4) & 0xFF, r = uint32_t(x * 7 + y * 13) & 0xFF;
  return 0xFF000000u | r << 16 | g << 8 | b;
}

// Compares the four 8-bit channels, alpha included, one by one and forgives a difference of 2,
// which leaves room for GPU rounding: 0x10 against 0x12 passes, against 0x13 it does not.
bool closeTo(uint32_t a, uint32_t b) {
  for (int shift = 0; shift < 32; shift += 8) {
    int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (d < -2 || d > 2) return false;
  }
  return true;
}

struct composeCase {
  const char* name;
  int screenWidth, screenHeight;  // the desktop copy as captured (before rotation)
  // 1 is unrotated; 2, 3 and 4 are 90, 180 and 270 degrees, as in DXGI's rotation values.
  int rotation;
  frameSize output;
  bool pointer;
};

// Holds one Direct3D device for the run of cases. init must succeed before run is called; run
// builds its own textures and compositor, so no picture carries over from one case to the next.
// Both report through a string that is empty on success.
class composeChecker {
 public:
  std::string init() {
    D3D_FEATURE_LEVEL level{};
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, device_.GetAddressOf(), &level,
                                   context_.GetAddressOf());
    if (FAILED(hr)) return "no Direct3D 11 device";
    return {};
  }

  // Composes one case and returns what differs from the expectation ("" when all agrees).
  std::string run(const composeCase& c) {
    // The same picture is made twice: the GPU composes it and it is read back, then the CPU works
    // out the colour expected at each output pixel and compares.
    std::vector<uint32_t> screen(size_t(c.screenWidth) * c.screenHeight);
    for (int y = 0; y < c.screenHeight; y++)
      for (int x = 0; x < c.screenWidth; x++) screen[size_t(y) * c.screenWidth + x] = screenPixel(x, y);
    D3D11_TEXTURE2D_DESC td{};
    td.Width = UINT(c.screenWidth);
    td.Height = UINT(c.screenHeight);
    td.MipLevels = 1;
    td.ArraySize = 1;
    td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    td.SampleDesc.Count = 1;
    td.Usage = D3D11_USAGE_DEFAULT;
    td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA init{screen.data(), UINT(c.screenWidth * 4), 0};
    ComPtr<ID3D11Texture2D> tex;
    ComPtr<ID3D11ShaderResourceView> view;
    if (FAILED(device_->CreateTexture2D(&td, &init, tex.GetAddressOf())) ||
        FAILED(device_->CreateShaderResourceView(tex.Get(), nullptr, view.GetAddressOf()))) {
      return "screen texture";
    }

    tarno::worker::gpuCompositor gpu;
    if (auto ok = gpu.create(device_.Get(), c.output); !ok) return ok.error().text();

    // An 8×8 monochrome pointer: rows 0-1 opaque black, 2-3 opaque white, 4-5
    // inverting, 6-7 transparent (AND mask over XOR mask, one byte per row).
    std::vector<uint8_t> shape = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,   // AND
                                  0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};  // XOR
    // Height 16 counts the AND rows and the XOR rows together; pitch 1 is one byte per row of 8
    // one-bit pixels.
    auto img = tarno::worker::convertPointerShape(tarno::worker::pointerShapeKind::monochrome, shape.data(),
                                                  shape.size(), 8, 16, 1);
    tarno::worker::pointerPlacement where{20, 10, c.pointer};
    if (!img) return "pointer conversion";
    if (auto ok = gpu.setPointer(*img); !ok) return ok.error().text();

    frameSize source = tarno::worker::uprightSize(c.screenWidth, c.screenHeight, c.rotation);
    gpu.compose(view.Get(), source, c.rotation, where);

    std::vector<uint32_t> out;
    if (auto err = readBack(gpu.output(), c.output, out); !err.empty()) return err;

    // A 32×48 source in a 64×48 output has scale min(48/48, 64/32) = 1, left 16 and top 0.
    auto viewport = tarno::worker::letterboxViewport(c.output.width, c.output.height, source.width, source.height);
    int left = int(viewport.left), top = int(viewport.top);
    int failures = 0;
    std::string first;
    for (int y = 0; y < c.output.height; y++) {
      for (int x = 0; x < c.output.width; x++) {
        uint32_t want = 0xFF000000u;  // letterbox bars are black
        int ux = x - left, uy = y - top;  // upright desktop pixel (the cases use scale 1)
        if (ux >= 0 && uy >= 0 && ux < source.width && uy < source.height) {
          int sx = ux, sy = uy;
          // Goes backwards from the upright pixel to the captured one. On the 48×64 screen with
          // rotation 2, upright (0,0) comes from captured (0,63) and upright (63,0) from (0,0);
          // with rotation 4, (0,0) comes from (47,0). sx and sy stay inside the screen because ux
          // and uy were checked against the swapped size.
          switch (c.rotation) {
            case 2: sx = uy; sy = c.screenHeight - 1 - ux; break;
            case 3: sx = c.screenWidth - 1 - ux; sy = c.screenHeight - 1 - uy; break;
            case 4: sx = c.screenWidth - 1 - uy; sy = ux; break;
            default: break;
          }
          want = screen[size_t(sy) * c.screenWidth + sx];
          int px = ux - where.x, py = uy - where.y;
          if (where.visible && px >= 0 && py >= 0 && px < img->width && py < img->height) {
            // The inverting rows of the pointer depend on the colour beneath them, so want must
            // already hold the desktop pixel here.
            want = tarno::worker::blendPointerTexel(want, img->texels[size_t(py) * img->width + px]);
          }
        }
        uint32_t got = out[size_t(y) * c.output.width + x];
        if (!closeTo(got, want)) {
          if (failures++ == 0) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "(%d,%d) got %08x want %08x", x, y, got, want);
            first = buf;
          }
        }
      }
    }
    if (failures > 0) return std::to_string(failures) + " pixels differ, first " + first;
    return {};
  }

 private:
  // The CPU reads through a staging copy, since GPU-only textures cannot be mapped. Starting from
  // the texture's own description keeps size and format equal, as CopyResource requires.
  std::string readBack(ID3D11Texture2D* texture, frameSize size, std::vector<uint32_t>& out) {
    D3D11_TEXTURE2D_DESC sd{};
    texture->GetDesc(&sd);
    sd.Usage = D3D11_USAGE_STAGING;
    sd.BindFlags = 0;
    sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> staging;
    if (FAILED(device_->CreateTexture2D(&sd, nullptr, staging.GetAddressOf()))) return "staging texture";
    context_->CopyResource(staging.Get(), texture);
    D3D11_MAPPED_SUBRESOURCE m{};
    if (FAILED(context_->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &m))) return "map";
    out.resize(size_t(size.width) * size.height);
    for (int y = 0; y < size.height; y++) {
      // RowPitch may exceed width × 4, so rows are copied one at a time and out ends up without
      // gaps.
      std::memcpy(&out[size_t(y) * size.width], static_cast<const uint8_t*>(m.pData) + size_t(y) * m.RowPitch,
                  size_t(size.width) * 4);
    }
    context_->Unmap(staging.Get(), 0);
    return {};
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
};

int checkCompose() {
  composeChecker checker;
  if (auto err = checker.init(); !err.empty()) return failWith(err);
  const composeCase cases[] = {
      {"identity with pointer", 64, 48, 1, {64, 48}, true},
      {"hidden pointer", 64, 48, 1, {64, 48}, false},
      {"portrait letterboxed into landscape", 32, 48, 1, {64, 48}, true},
      {"landscape letterboxed into portrait", 64, 32, 1, {64, 48}, true},
      {"rotated 90", 48, 64, 2, {64, 48}, true},
      {"rotated 180", 64, 48, 3, {64, 48}, true},
      {"rotated 270", 48, 64, 4, {64, 48}, true},
  };
  // Failures are counted rather than returned at once, so one run names every failing case.
  int failed = 0;
  for (const auto& c : cases) {
    std::string err = checker.run(c);
    if (!err.empty()) {
      std::fprintf(stderr, "%s: %s\n", c.name, err.c_str());
      failed++;
    }
  }
  if (failed > 0) return 1;
  std::printf("compose ok\n");
  return 0;
}

// ---- nvenc ----

// The composed picture of a compositor, as the encoder sees a capture.
class composedOnly final : public tarno::worker::captureSource {
 public:
  // Keeps a reference, so the compositor must outlive this object. acquire and compose have
  // nothing to do because opening the encoder asks only for output.
  explicit composedOnly(tarno::worker::gpuCompositor& gpu) : gpu_(gpu) {}
  tarno::result<bool> acquire() override { return true; }
  tarno::result<> compose() override { return {}; }
  frameSize outputSize() const override { return gpu_.outputSize(); }
  const std::string& adapterName() const override { return name_; }
  bool lost() const override { return false; }
  tarno::worker::composedOutput output() const override {
    tarno::worker::composedOutput o;
    o.device = gpu_.device();
    o.texture = gpu_.output();
    o.width = gpu_.outputSize().width;
    o.height = gpu_.outputSize().height;
    return o;
  }

 private:
  tarno::worker::gpuCompositor& gpu_;
  std::string name_ = "test";
};

struct parsedRecord {
  uint16_t kind = 0, flags = 0;
  uint64_t micros = 0;
  std::string payload;
};

// Walks back-to-back records with a 24-byte header: payload length at offset 4, kind at 8, flags
// at 10, microseconds at 12, payload from 24 on. The other header bytes are not looked at. A
// header cut short ends the walk; a payload cut short yields the bytes that are there.
std::vector<parsedRecord> parseRecords(const std::string& bytes) {
  std::vector<parsedRecord> out;
  // Reads n bytes as a little-endian number, starting with the last: bytes 10 27 (hex) give 0x2710
  // = 10000.
  auto u = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | uint8_t(bytes[at + i]);
    return v;
  };
  for (size_t at = 0; at + 24 <= bytes.size();) {
    parsedRecord r;
    uint32_t length = uint32_t(u(at + 4, 4));
    r.kind = uint16_t(u(at + 8, 2));
    r.flags = uint16_t(u(at + 10, 2));
    r.micros = u(at + 12, 8);
    r.payload = bytes.substr(at + 24, length);
    out.push_back(r);
    at += 24 + length;
  }
  return out;
}

// Start code and NAL type 9. The text begins with zero bytes, so the length 5 has to be given when
// it is turned into a string; strlen would say 0.
constexpr const char* accessUnitDelimiter = "\x00\x00\x00\x01\x09";

// "ok" encodes four pictures and reads the records back; other words expect opening to fail with
// an exact error text. A word other than "missing" and "old" falls to the session error.
int checkNvenc(const std::string& which) {
  using namespace tarno::worker;
  D3D_FEATURE_LEVEL level{};
  ComPtr<ID3D11Device> device;
  ComPtr<ID3D11DeviceContext> context;
  if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                               0, D3D11_SDK_VERSION, device.GetAddressOf(), &level, context.GetAddressOf()))) {
    return failWith("no Direct3D 11 device");
  }
  // Builds the compositor, the state and then the encoder on top of them. state goes back to the
  // caller because the encoder holds a reference to it. The capture may end with this call:
  // opening takes the device and texture from it and keeps no link to it.
  auto openAt = [&](gpuCompositor& gpu, memorySink& sink, int width, int height, int fps, int bitrate,
                    std::shared_ptr<workerState>& state) -> tarno::result<std::unique_ptr<videoEncoder>> {
    if (auto ok = gpu.create(device.Get(), {width, height}); !ok) return std::unexpected(ok.error());
    state = std::make_shared<workerState>(sink, workerClock::start());
    composedOnly capture(gpu);
    return openNvencEncoder(capture, encoderSettings{width, height, fps, bitrate}, *state);
  };

  // This, the sink and the state are declared before the encoder so that they are destroyed after
  // it; it uses them until its end.
  gpuCompositor gpu;
  memorySink sink;
  std::shared_ptr<workerState> state;
  auto encoder = openAt(gpu, sink, 1280, 720, 60, 2'000'000, state);
  if (which != "ok") {
    const char* want = which == "missing" ? "未找到 NVIDIA 编码驱动，请安装或更新 NVIDIA 驱动"
                       : which == "old"   ? "NVIDIA 驱动过旧，需要支持 NVENC API 12 的驱动（Windows 522.25 或更新）"
                                          : "NVENC 会话创建失败 / NVENC 10；请更新驱动，检查显卡是否支持 H.264 编码";
    if (encoder) return failWith("the encoder opened");
    if (encoder.error().text() != want) return failWith("error text: " + encoder.error().text());
    std::printf("nvenc %s ok\n", which.c_str());
    return 0;
  }
  if (!encoder) return failWith("open: " + encoder.error().text());
  auto& enc = **encoder;
  // Picture 1 takes the initial key-frame request, 2 is a P picture, then a
  // bitrate change (no IDR may follow it), then an "idr" request.
  const uint64_t stamps[] = {1000, 17666, 34333, 51000};
  for (int i = 0; i < 4; i++) {
    if (i == 2) {
      if (auto ok = enc.reconfigure(1'000'000); !ok) return failWith("reconfigure: " + ok.error().text());
      if (enc.bitrate() != 1'000'000) return failWith("bitrate not applied");
    }
    if (i == 3) state->requestKeyFrame();
    auto took = enc.encode(stamps[i]);
    if (!took) return failWith("encode: " + took.error().text());
    if (*took < 0) return failWith("negative encode time");
  }
  auto records = parseRecords(sink.bytes);
  // 1 is the key-frame flag. At 60 fps the periodic IDR comes every 120 pictures, so within these
  // four the second key frame must come from the request; the zero for the third shows that the
  // bitrate change forced none.
  const uint16_t wantFlags[] = {1, 0, 0, 1};
  if (records.size() != 4) return failWith(std::to_string(records.size()) + " records");
  for (int i = 0; i < 4; i++) {
    const auto& r = records[size_t(i)];
    if (r.kind != 1 || r.flags != wantFlags[i] || r.micros != stamps[i]) {
      return failWith("record " + std::to_string(i) + ": kind " + std::to_string(r.kind) + " flags " +
                      std::to_string(r.flags) + " micros " + std::to_string(r.micros));
    }
    if (r.payload.compare(0, 5, std::string(accessUnitDelimiter, 5)) != 0) {
      return failWith("record " + std::to_string(i) + " does not start with an access unit delimiter");
    }
  }
  encoder->reset();  // the test driver checks the release order

  // The smallest buffer: 250 kbit/s at 120 frames per second.
  gpuCompositor gpu2;
  memorySink sink2;
  std::shared_ptr<workerState> state2;
  // 250,000 / 120 gives a buffer of 2,083 bits.
  auto small = openAt(gpu2, sink2, 640, 360, 120, 250'000, state2);
  if (!small) return failWith("open at 250 kbit/s, 120 fps: " + small.error().text());
  if (auto took = (*small)->encode(0); !took) return failWith("encode: " + took.error().text());
  std::printf("nvenc ok ok\n");
  return 0;
}

// ---- formats ----

WAVEFORMATEXTENSIBLE mixFormat(WORD tag, WORD channels, DWORD rate, WORD bits, WORD extra = 0,
                               GUID subtype = GUID{}) {
  // Derives the dependent fields: 6 channels of 24 bits give blocks of 6 × 24 / 8 = 18 bytes and,
  // at 48,000 Hz, 864,000 bytes a second. extra is the size claimed for the fields after the basic
  // header, 22 for a full extensible format.
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = tag;
  f.Format.nChannels = channels;
  f.Format.nSamplesPerSec = rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = WORD(channels * bits / 8);
  f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
  f.Format.cbSize = extra;
  f.SubFormat = subtype;
  return f;
}

int checkFormats() {
  using tarno::worker::audioFormat;
  // The first field of these subtypes is the wave format tag and the rest is a shared base, so the
  // three differ just in 1, 3 and 0x92.
  const GUID pcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  const GUID ieee = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  const GUID ac3 = {0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  struct tc {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    bool accepted;
    // Compared only for accepted formats; in the refused rows it has no effect.
    bool isFloat;
  };
  // The short-extension row claims 21 bytes, one fewer than the extensible layout adds to the
  // basic header, so its subtype does not count as complete.
  const tc cases[] = {
      {"PCM 16-bit stereo 44.1 kHz", mixFormat(WAVE_FORMAT_PCM, 2, 44100, 16), true, false},
      {"IEEE float stereo", mixFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), true, true},
      {"extensible PCM 24-bit 5.1", mixFormat(WAVE_FORMAT_EXTENSIBLE, 6, 48000, 24, 22, pcm), true, false},
      {"extensible float 7.1", mixFormat(WAVE_FORMAT_EXTENSIBLE, 8, 48000, 32, 22, ieee), true, true},
      {"extensible 64-bit float", mixFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 64, 22, ieee), false, true},
      {"extensible with a short extension", mixFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 32, 21, ieee), false, true},
      {"extensible AC-3", mixFormat(WAVE_FORMAT_EXTENSIBLE, 2, 48000, 16, 22, ac3), false, false},
      {"MP3", mixFormat(0x0055, 2, 44100, 16), false, false},
  };
  int failed = 0;
  for (const auto& c : cases) {
    auto f = tarno::worker::classifyMixFormat(&c.format.Format);
    bool accepted = f && tarno::worker::checkAudioFormat(*f).has_value();
    bool ok = accepted == c.accepted;
    // Accepted formats must also come back with the values they went in with.
    if (ok && accepted) {
      ok = f->isFloat == c.isFloat && f->channels == c.format.Format.nChannels &&
           f->sampleRate == int(c.format.Format.nSamplesPerSec) && f->blockAlign == c.format.Format.nBlockAlign &&
           f->bitsPerSample == c.format.Format.wBitsPerSample;
    }
    if (!ok) {
      std::fprintf(stderr, "%s: %s\n", c.name, accepted ? "accepted" : "refused");
      failed++;
    }
  }
  if (failed > 0) return 1;
  std::printf("formats ok\n");
  return 0;
}

// ---- child process ----

std::filesystem::path selfPath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::filesystem::path(std::wstring(buf, n));
}

// Child mode "echo": writes its arguments (one per line), then copies standard
// input to standard output, and exits with status 7.
int childEcho(int argc, char** argv) {
  // Uses the raw handles, so no text-mode translation changes line ends and the parent can compare
  // bytes exactly. Arguments start at 2 because argv[1] is the mode.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD n = 0;
  for (int i = 2; i < argc; i++) {
    std::string line = std::string(argv[i]) + "\n";
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  }
  char buf[256];
  // Ends when the parent closes its end of the pipe: ReadFile then fails or reports 0 bytes.
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
    DWORD w = 0;
    WriteFile(out, buf, n, &w, nullptr);
  }
  // Differs from the 0 and 1 of the checks, so the parent can tell that this status came from the
  // echo mode.
  return 7;
}

int checkProcess() {
  // After the mode come arguments that need care on a Windows command line: a space, a quote, a
  // final backslash and an empty one.
  std::vector<std::string> args = {"child-echo", "two words", "quote\"inside", "trailing\\", ""};
  auto p = tarno::startCaptureProcess(selfPath(), args);
  if (!p) return failWith("start: " + p.error().text());
  std::string input = "rate 1000000\nidr\n";
  if (auto w = (*p)->write(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size())); !w) {
    return failWith("write: " + w.error().text());
  }
  (*p)->closeInput();
  std::string got;
  uint8_t buf[256];
  // Reads to the end before waiting; a child blocked on a full pipe would not exit.
  for (;;) {
    auto n = (*p)->read(buf);
    if (!n) return failWith("read: " + n.error().text());
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  // The empty argument leaves a line feed of its own before the echoed input.
  std::string want = "two words\nquote\"inside\ntrailing\\\n\n" + input;
  if (got != want) return failWith("child output differs: [" + got + "]");
  auto status = (*p)->wait();
  if (!status) return failWith("wait: " + status.error().text());
  if (*status != 7) return failWith("exit status " + std::to_string(*status));
  std::printf("process ok\n");
  return 0;
}

// The child would sleep 60 seconds by itself, so an end within 20 seconds shows that releasing the
// job stopped it. The exit status is not compared; wait just has to succeed.
int checkJob() {
  std::vector<std::string> args = {"child-sleep"};
  auto p = tarno::startCaptureProcess(selfPath(), args);
  if (!p) return failWith("start: " + p.error().text());
  auto release = tarno::ownCaptureProcess((*p)->id());
  if (!release) {
    (*p)->kill();
    return failWith("ownCaptureProcess: " + release.error().text());
  }
  auto started = std::chrono::steady_clock::now();
  (*release)();  // the only job handle: the child must end with it
  auto status = (*p)->wait();
  auto took = std::chrono::steady_clock::now() - started;
  if (!status) return failWith("wait: " + status.error().text());
  if (took > std::chrono::seconds(20)) return failWith("the child outlived its job");
  std::printf("job ok\n");
  return 0;
}

}  // namespace

// Chooses the check by the first argument. The two child modes are for the copies of this program
// that checkProcess and checkJob start; an unknown or missing mode prints the usage and returns 1.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "shader") return checkShader();
  if (mode == "compose") return checkCompose();
  if (mode == "formats") return checkFormats();
  if (mode == "nvenc") return checkNvenc(argc > 2 ? argv[2] : "ok");
  if (mode == "process") return checkProcess();
  if (mode == "job") return checkJob();
  if (mode == "child-echo") return childEcho(argc, argv);
  if (mode == "child-sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  return failWith("usage: tarno-windows-check shader|compose|nvenc CASE|formats|process|job");
}
