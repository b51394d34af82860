// Screen capture on Windows: DXGI desktop duplication of an output driven by an
// NVIDIA GPU, composed with one draw on a Direct3D 11 device of that GPU into the
// B8G8R8A8 texture NVENC reads. No picture ever leaves the GPU.

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "worker/backends_windows.h"
#include "worker/compose_gpu_windows.h"
#include "worker/state.h"
#include "worker/windows_util.h"
#include "worker/worker.h"

namespace tarno::worker {

using Microsoft::WRL::ComPtr;

namespace {

constexpr UINT nvidiaVendorID = 0x10DE;
constexpr int64_t retryIntervalMicros = 100'000;  // re-establishing duplication is slow
constexpr UINT acquireTimeoutMs = 0;              // the frame clock never waits on the screen
constexpr const char* noMonitorText = "未找到 NVIDIA 连接的屏幕；双显卡笔记本请使用独显模式";

// One capturable output with the references set-up needs.
struct dxgiEntry {
  // Only this part is handed out by enumerateDxgiMonitors; the other fields serve setUp and the
  // search in reestablish.
  monitorInfo info;
  ComPtr<IDXGIAdapter1> adapter;
  ComPtr<IDXGIOutput1> output;
  DXGI_OUTPUT_DESC desc{};
  LUID adapterLuid{};
};

// Codes 2 and 4 are the quarter turns, for which width and height swap; an unspecified rotation
// counts as 1, upright.
int rotationCode(DXGI_MODE_ROTATION r) {
  switch (r) {
    case DXGI_MODE_ROTATION_ROTATE90: return 2;
    case DXGI_MODE_ROTATION_ROTATE180: return 3;
    case DXGI_MODE_ROTATION_ROTATE270: return 4;
    default: return 1;
  }
}

// Lists outputs across all matching hardware adapters. Only a failed factory creation is an error;
// an adapter or output that cannot be read is skipped, and no match at all gives an empty list.
// Each call makes a new factory, because an existing one keeps the adapters and outputs it saw
// when it was created.
result<std::vector<dxgiEntry>> enumerateEntries() {
  ComPtr<IDXGIFactory1> factory;
  HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return hresultError("DXGI 初始化失败", hr);

  std::vector<dxgiEntry> entries;
  for (UINT a = 0;; a++) {
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(factory->EnumAdapters1(a, adapter.GetAddressOf()))) break;  // DXGI_ERROR_NOT_FOUND: no more
    DXGI_ADAPTER_DESC1 ad{};
    if (FAILED(adapter->GetDesc1(&ad))) continue;
    if (ad.VendorId != nvidiaVendorID || (ad.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0) continue;
    std::string adapterName = utf8FromWide(ad.Description);
    for (UINT o = 0;; o++) {
      ComPtr<IDXGIOutput> output;
      if (FAILED(adapter->EnumOutputs(o, output.GetAddressOf()))) break;
      DXGI_OUTPUT_DESC od{};
      // An output outside the desktop has no picture to duplicate.
      if (FAILED(output->GetDesc(&od)) || !od.AttachedToDesktop) continue;
      ComPtr<IDXGIOutput1> output1;
      if (FAILED(output.As(&output1))) continue;
      dxgiEntry e;
      // The index is the position in the filtered list and runs on across adapters, so skipped
      // outputs leave no gaps. It can shift when a monitor comes or goes, which is why it is not a
      // lasting identity.
      e.info.index = static_cast<int>(entries.size());
      e.info.name = utf8FromWide(od.DeviceName);
      e.info.adapter = adapterName;
      e.info.left = od.DesktopCoordinates.left;
      e.info.top = od.DesktopCoordinates.top;
      e.info.right = od.DesktopCoordinates.right;
      e.info.bottom = od.DesktopCoordinates.bottom;
      e.info.rotation = rotationCode(od.Rotation);
      e.adapter = adapter;
      e.output = output1;
      e.desc = od;
      e.adapterLuid = ad.AdapterLuid;
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// Duplication refused or taken away (mode change, secure desktop, another program).
bool accessGone(HRESULT hr) {
  return hr == DXGI_ERROR_ACCESS_LOST || hr == DXGI_ERROR_ACCESS_DENIED || hr == E_ACCESSDENIED;
}

// A LUID is one 64-bit value in two halves, so both must match.
bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

class dxgiCapture final : public captureSource {
 public:
  explicit dxgiCapture(workerState& state) : state_(state) {}
  ~dxgiCapture() override {
    // Reverse order of creation; the device goes last.
    screenView_.Reset();
    screenCopy_.Reset();
    duplication_.Reset();
    gpu_.reset();
    context_.Reset();
    device_.Reset();
  }

  result<> setUp(dxgiEntry entry, int maxHeight);

  result<bool> acquire() override;
  // Works from the last copied desktop and pointer, not from the duplication, so the same picture
  // can be composed again while access is lost. Needs a successful setUp, which creates gpu_.
  result<> compose() override {
    gpu_->compose(screenView_.Get(), source_, entry_.info.rotation, pointer_);
    return {};
  }
  frameSize outputSize() const override { return out_; }
  const std::string& adapterName() const override { return adapterName_; }
  bool lost() const override { return lostSince_ != 0; }
  composedOutput output() const override {
    composedOutput o;
    o.device = device_.Get();
    o.texture = gpu_->output();
    o.width = out_.width;
    o.height = out_.height;
    return o;
  }

 private:
  int64_t nowMicros() const { return static_cast<int64_t>(state_.nowMicros()); }
  // Dropping the duplication is what sends the next acquire into reestablish. Repeated losses keep
  // the first time. Zero means "not lost", so a loss at clock 0 is stored as 1, with the next
  // retry at 100000.
  void markLost() {
    duplication_.Reset();
    int64_t now = nowMicros();
    if (lostSince_ == 0) lostSince_ = std::max<int64_t>(1, now);
    nextRetry_ = now + retryIntervalMicros;
  }
  result<bool> reestablish();
  // Returns true when access was lost while reading the shape.
  result<bool> updatePointer(const DXGI_OUTDUPL_FRAME_INFO& info);
  result<> copyFrame(IDXGIResource* resource, const DXGI_OUTDUPL_FRAME_INFO& info, bool& accessLost);

  workerState& state_;
  dxgiEntry entry_;
  std::string adapterName_;
  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  ComPtr<IDXGIOutputDuplication> duplication_;
  ComPtr<ID3D11Texture2D> screenCopy_;
  ComPtr<ID3D11ShaderResourceView> screenView_;
  std::unique_ptr<gpuCompositor> gpu_;
  pointerPlacement pointer_;
  // Stays true after the first copied frame, even through a loss: acquire then keeps offering the
  // old picture.
  bool hasImage_ = false;
  // Zero while capture works. A new duplication alone does not clear it; the first frame copied
  // afterwards does.
  int64_t lostSince_ = 0;
  int64_t nextRetry_ = 0;
  // Fixed in setUp, so the output keeps its size when the desktop mode changes; source_ follows
  // each copied frame instead.
  frameSize out_;
  frameSize source_;
  std::vector<uint8_t> shapeBuffer_;
};

// Creates the device, then the duplication on it, then the compositor. Unlike a later loss, a
// refused duplication here is an error and is not retried. On failure the object is only partly
// built and must be discarded, as openDxgiCapture does.
result<> dxgiCapture::setUp(dxgiEntry entry, int maxHeight) {
  entry_ = std::move(entry);
  adapterName_ = entry_.info.adapter;
  int w = entry_.info.width(), h = entry_.info.height();
  out_ = captureOutputSize(w, h, maxHeight);
  source_ = {w, h};
  lostSince_ = 0;
  nextRetry_ = 0;

  // An explicit adapter requires the unknown driver type.
  HRESULT hr = D3D11CreateDevice(entry_.adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                 device_.GetAddressOf(), nullptr, context_.GetAddressOf());
  if (FAILED(hr)) return hresultError("DirectX 设备创建失败", hr);

  // The device must belong to the adapter that drives this output, or duplication is refused.
  hr = entry_.output->DuplicateOutput(device_.Get(), duplication_.GetAddressOf());
  if (FAILED(hr)) return hresultError("屏幕采集启动失败，请关闭其他屏幕采集程序", hr);

  gpu_ = std::make_unique<gpuCompositor>();
  return gpu_->create(device_.Get(), out_);
}

// Has three results: an error when the device itself is gone, false when it is too early or the
// output is not available yet, and true once duplication_ is set again.
result<bool> dxgiCapture::reestablish() {
  int64_t now = nowMicros();
  if (now < nextRetry_) return false;
  // Set before the attempt, so failed attempts are spaced by the same 100 ms as the first one.
  nextRetry_ = now + retryIntervalMicros;

  // A removed device takes its textures and the compositor with it, so a new duplication could not
  // help; this ends the capture instead of retrying.
  HRESULT hr = device_->GetDeviceRemovedReason();
  if (FAILED(hr)) return hresultError("显卡设备已重置，请重新开始直播", hr);
  DXGI_ADAPTER_DESC1 ad{};
  hr = entry_.adapter->GetDesc1(&ad);
  if (FAILED(hr)) return hresultError("显卡信息读取失败", hr);

  auto entries = enumerateEntries();
  if (!entries) {
    // The listing may have failed because the device was reset in the meantime. If not, the
    // failure is taken as temporary.
    hr = device_->GetDeviceRemovedReason();
    if (FAILED(hr)) return hresultError("显卡设备已重置，请重新开始直播", hr);
    return false;
  }
  std::wstring_view currentName(entry_.desc.DeviceName);
  currentName = currentName.substr(0, currentName.find(L'\0'));
  for (auto& e : *entries) {
    std::wstring_view name(e.desc.DeviceName);
    name = name.substr(0, name.find(L'\0'));
    // Adapter and device name identify the output; the index is left out because it depends on
    // which other monitors are attached.
    if (!sameLuid(e.adapterLuid, ad.AdapterLuid) || name != currentName) continue;
    ComPtr<IDXGIOutputDuplication> dup;
    // Refusal is expected while, for example, the secure desktop is shown. The members are still
    // untouched, so the next retry starts from the same state.
    if (FAILED(e.output->DuplicateOutput(device_.Get(), dup.GetAddressOf()))) return false;
    // The output's rectangle and rotation may have changed with the mode.
    entry_.output = e.output;
    entry_.desc = e.desc;
    entry_.info.rotation = e.info.rotation;
    duplication_ = dup;
    // The old position may not fit the new mode; the pointer stays hidden until a frame brings a
    // mouse update.
    pointer_.visible = false;
    state_.requestKeyFrame();
    return true;
  }
  return false;
}

// True means there is a picture to compose, not that it is new: with no change on screen or with
// access lost, the result is hasImage_. Before the first frame that is false. Errors are kept for
// failures that waiting does not cure.
result<bool> dxgiCapture::acquire() {
  if (!duplication_) {
    auto back = reestablish();
    if (!back) return std::unexpected(back.error());
    if (!*back) return hasImage_;
  }

  DXGI_OUTDUPL_FRAME_INFO info{};
  ComPtr<IDXGIResource> resource;
  HRESULT hr = duplication_->AcquireNextFrame(acquireTimeoutMs, &info, resource.GetAddressOf());
  if (accessGone(hr)) {
    markLost();
    return hasImage_;
  }
  // With a zero timeout this is the normal answer when nothing changed. No frame is held then, so
  // ReleaseFrame must not be called.
  if (hr == DXGI_ERROR_WAIT_TIMEOUT) return hasImage_;
  if (FAILED(hr)) return hresultError("屏幕读取失败", hr);

  bool accessLost = false;
  // Must run before ReleaseFrame: both the desktop texture and the pointer shape can be read only
  // while the frame is held.
  auto copied = copyFrame(resource.Get(), info, accessLost);
  resource.Reset();
  hr = duplication_->ReleaseFrame();
  if (!copied) return std::unexpected(copied.error());  // the frame is released before failing
  // The release result is looked at first, then the loss noticed while reading the pointer. Either
  // way the desktop is already copied, so the call still returns true and the next one begins
  // re-establishing.
  if (hr == DXGI_ERROR_ACCESS_LOST) {
    markLost();
  } else if (FAILED(hr)) {
    return hresultError("屏幕帧释放失败", hr);
  } else if (accessLost) {
    markLost();
  }
  return true;
}

// Copies the frame into a texture of our own, since the duplicated surface is not ours after
// ReleaseFrame. The copy is reused until size or format changes. A loss seen while reading the
// pointer goes out through accessLost, not as an error, because the picture is still good.
result<> dxgiCapture::copyFrame(IDXGIResource* resource, const DXGI_OUTDUPL_FRAME_INFO& info, bool& accessLost) {
  ComPtr<ID3D11Texture2D> frame;
  HRESULT hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(frame.GetAddressOf()));
  if (FAILED(hr)) return hresultError("屏幕纹理读取失败", hr);
  D3D11_TEXTURE2D_DESC fd{};
  frame->GetDesc(&fd);

  D3D11_TEXTURE2D_DESC cd{};
  if (screenCopy_) screenCopy_->GetDesc(&cd);
  // CopyResource needs equal dimensions and compatible formats, so a change in any of these forces
  // a new texture.
  if (!screenCopy_ || cd.Width != fd.Width || cd.Height != fd.Height || cd.Format != fd.Format) {
    // Starting from the frame's description keeps format, mip levels and sample count equal; only
    // usage, binding and sharing flags are replaced.
    D3D11_TEXTURE2D_DESC nd = fd;
    nd.Usage = D3D11_USAGE_DEFAULT;
    nd.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    nd.CPUAccessFlags = 0;
    nd.MiscFlags = 0;
    ComPtr<ID3D11Texture2D> copy;
    hr = device_->CreateTexture2D(&nd, nullptr, copy.GetAddressOf());
    if (FAILED(hr)) return hresultError("屏幕 GPU 纹理创建失败", hr);
    ComPtr<ID3D11ShaderResourceView> view;
    hr = device_->CreateShaderResourceView(copy.Get(), nullptr, view.GetAddressOf());
    if (FAILED(hr)) return hresultError("屏幕 GPU 视图创建失败", hr);
    // Replaced only after both creations succeeded, so the view always belongs to the current
    // texture.
    screenCopy_ = copy;
    screenView_ = view;
    // A new desktop size usually comes with a new mode: rotation and rectangle too.
    DXGI_OUTPUT_DESC od{};
    if (SUCCEEDED(entry_.output->GetDesc(&od))) {
      entry_.desc = od;
      entry_.info.rotation = rotationCode(od.Rotation);
    }
    // Also reached on the very first frame, when there is no copy yet.
    state_.requestKeyFrame();
  }
  // Duplicated frames come unrotated. A 1920x1080 frame with code 2 is shown as 1080x1920, and
  // that upright size is what gets fitted into the output.
  source_ = uprightSize(static_cast<int>(fd.Width), static_cast<int>(fd.Height), entry_.info.rotation);
  context_->CopyResource(screenCopy_.Get(), frame.Get());

  auto lostReading = updatePointer(info);
  if (!lostReading) return std::unexpected(lostReading.error());
  accessLost = *lostReading;
  hasImage_ = true;
  // Ends the loss period. If accessLost is set, acquire calls markLost right after and a new
  // period starts.
  lostSince_ = 0;
  return {};
}

// Position and shape arrive independently: a frame may carry either, both or neither, and what is
// missing keeps its earlier value.
result<bool> dxgiCapture::updatePointer(const DXGI_OUTDUPL_FRAME_INFO& info) {
  // A zero time means no mouse update in this frame, and the position fields must not be used.
  if (info.LastMouseUpdateTime.QuadPart != 0) {
    pointer_.x = info.PointerPosition.Position.x;
    pointer_.y = info.PointerPosition.Position.y;
    pointer_.visible = info.PointerPosition.Visible != FALSE;
  }
  // Zero means the shape did not change.
  if (info.PointerShapeBufferSize == 0) return false;
  // Checked before the buffer grows; unlike an unusable shape below, this ends the capture.
  if (info.PointerShapeBufferSize > maxPointerShapeBytes) return fail("鼠标形状数据过大");

  shapeBuffer_.assign(info.PointerShapeBufferSize, 0);
  UINT required = 0;
  DXGI_OUTDUPL_POINTER_SHAPE_INFO shape{};
  HRESULT hr = duplication_->GetFramePointerShape(info.PointerShapeBufferSize, shapeBuffer_.data(), &required, &shape);
  // The picture is kept, but the pointer is hidden because its new shape could not be read.
  if (accessGone(hr)) {
    pointer_.visible = false;
    return true;
  }
  if (FAILED(hr)) return hresultError("鼠标形状读取失败", hr);

  pointerShapeKind kind;
  switch (shape.Type) {
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME: kind = pointerShapeKind::monochrome; break;
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR: kind = pointerShapeKind::color; break;
    case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR: kind = pointerShapeKind::maskedColor; break;
    default: return false;  // unknown kind: keep the previous pointer
  }
  auto img = convertPointerShape(kind, shapeBuffer_.data(), shapeBuffer_.size(), static_cast<int>(shape.Width),
                                 static_cast<int>(shape.Height), static_cast<int>(shape.Pitch));
  if (!img) return false;  // empty or larger than 1024 on a side: keep the previous pointer
  auto installed = gpu_->setPointer(*img);
  if (!installed) return std::unexpected(installed.error());
  return false;
}

}  // namespace

// An empty list is a success here; only openDxgiCapture turns a missing monitor into an error.
result<std::vector<monitorInfo>> enumerateDxgiMonitors() {
  auto entries = enumerateEntries();
  if (!entries) return std::unexpected(entries.error());
  std::vector<monitorInfo> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(e.info);
  return out;
}

result<std::unique_ptr<captureSource>> openDxgiCapture(const monitorInfo& monitor, int maxHeight,
                                                       workerState& state) {
  // The listing carries no COM references; find the same output again.
  auto entries = enumerateEntries();
  if (!entries) return std::unexpected(entries.error());
  for (auto& e : *entries) {
    // Index and name must both match, so a layout change since the listing ends in the error
    // below, not in capturing another screen.
    if (e.info.index != monitor.index || e.info.name != monitor.name) continue;
    auto capture = std::make_unique<dxgiCapture>(state);
    // Moving the entry out of the list is fine because every path from here returns.
    auto ok = capture->setUp(std::move(e), maxHeight);
    if (!ok) return std::unexpected(ok.error());
    return capture;
  }
  return fail(noMonitorText);
}

}  // namespace tarno::worker
