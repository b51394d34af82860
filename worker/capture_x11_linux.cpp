// Screen capture on X11: monitors are the connected outputs of XRandR (with their
// CRTC's rectangle and rotation), each picture is one XShmGetImage of the chosen
// monitor's rectangle of the root window, and the pointer comes from XFixes.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "worker/capture_x11.h"
#include "worker/compose_cpu.h"
#include "worker/state.h"

namespace tarno::worker {

namespace {

constexpr const char* displayErrorText = "无法连接 X11 显示服务";
constexpr const char* setupErrorText = "屏幕采集启动失败，请关闭其他屏幕采集程序";
constexpr const char* readErrorText = "屏幕读取失败";
constexpr int64_t retryMicros = 100'000;

// Xlib reports protocol errors through one process-wide handler, and its default one
// ends the process with no error record. Ours is installed for every display the
// worker opens and stays: inside an xErrorTrap (a call that may fail for a known
// reason, such as a monitor that went away) the caller looks at the error itself;
// any other error is kept and fails the next capture step, so it ends in the
// worker's error record. X runs on the main thread only: plain variables will do.
bool trappingXErrors = false;
int trappedXError = 0;
int strayXError = 0;
int recordXError(Display*, XErrorEvent* e) {
  int code = e->error_code ? e->error_code : 1;
  if (trappingXErrors) trappedXError = code;
  else if (strayXError == 0) strayXError = code;
  return 0;
}

class xErrorTrap {
 public:
  xErrorTrap() : outer_(std::exchange(trappingXErrors, true)) { trappedXError = 0; }
  ~xErrorTrap() { trappingXErrors = outer_; }
  xErrorTrap(const xErrorTrap&) = delete;
  xErrorTrap& operator=(const xErrorTrap&) = delete;
  int code() const { return trappedXError; }

 private:
  bool outer_;
};

// The first X error nobody trapped, as the capture's failure (cleared once taken).
result<> takeStrayXError() {
  if (strayXError == 0) return {};
  int code = std::exchange(strayXError, 0);
  return fail(std::string(readErrorText) + " / X11 " + std::to_string(code));
}

// A broken display connection cannot be survived (Xlib ends the process after the
// handler); the worker reports it like any other read failure, then ends.
workerState* ioErrorState = nullptr;
int reportXIOError(Display*) {
  if (ioErrorState) ioErrorState->writeError(readErrorText);
  std::_Exit(0);
}

Display* openDisplay() {
  XSetErrorHandler(recordXError);
  XSetIOErrorHandler(reportXIOError);
  return XOpenDisplay(nullptr);
}

struct displayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using displayPtr = std::unique_ptr<Display, displayCloser>;

int rotationCode(Rotation r) {
  if (r & RR_Rotate_90) return 2;
  if (r & RR_Rotate_180) return 3;
  if (r & RR_Rotate_270) return 4;
  return 1;
}

std::string adapterText(Display* d) {
  std::string vendor = ServerVendor(d);
  return vendor.empty() ? "X11" : vendor;
}

std::vector<monitorInfo> listMonitors(Display* d) {
  // An output or CRTC unplugged between two of these requests fails its request with
  // an error and a null reply, which the checks below skip: part of a layout change.
  xErrorTrap trap;
  std::vector<monitorInfo> out;
  Window root = DefaultRootWindow(d);
  std::string adapter = adapterText(d);
  int evBase = 0, errBase = 0;
  if (XRRQueryExtension(d, &evBase, &errBase)) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root)) {
      for (int i = 0; i < res->noutput; i++) {
        XRROutputInfo* oi = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (!oi) continue;
        if (oi->connection == RR_Connected && oi->crtc != 0) {
          if (XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtc)) {
            if (ci->width > 0 && ci->height > 0) {
              monitorInfo m;
              m.index = static_cast<int>(out.size());
              m.name.assign(oi->name, static_cast<size_t>(oi->nameLen));
              m.adapter = adapter;
              m.left = ci->x;
              m.top = ci->y;
              m.right = ci->x + static_cast<int>(ci->width);
              m.bottom = ci->y + static_cast<int>(ci->height);
              m.rotation = rotationCode(ci->rotation);
              out.push_back(std::move(m));
            }
            XRRFreeCrtcInfo(ci);
          }
        }
        XRRFreeOutputInfo(oi);
      }
      XRRFreeScreenResources(res);
    }
  }
  if (out.empty()) {
    // A server without RandR outputs (some virtual ones) still has its screen.
    int s = DefaultScreen(d);
    monitorInfo m;
    m.name = DisplayString(d);
    m.adapter = adapter;
    m.right = DisplayWidth(d, s);
    m.bottom = DisplayHeight(d, s);
    if (m.right > 0 && m.bottom > 0) out.push_back(std::move(m));
  }
  return out;
}

class x11Capture final : public captureSource {
 public:
  x11Capture(displayPtr d, const monitorInfo& m, frameSize out, workerState& state)
      : d_(std::move(d)), monitor_(m), size_(out), state_(state), composer_(out) {
    root_ = DefaultRootWindow(d_.get());
    adapter_ = m.adapter;
  }
  ~x11Capture() override { dropImage(); }

  result<> start() {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(d_.get(), &major, &minor, &pixmaps)) return fail(setupErrorText);
    int evBase = 0, errBase = 0;
    hasFixes_ = XFixesQueryExtension(d_.get(), &evBase, &errBase);
    hasRandr_ = XRRQueryExtension(d_.get(), &randrEvent_, &errBase);
    if (hasRandr_) XRRSelectInput(d_.get(), root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    if (!makeImage(monitor_.width(), monitor_.height())) return fail(setupErrorText);
    XSync(d_.get(), False);
    return takeStrayXError();
  }

  result<bool> acquire() override {
    int64_t now = static_cast<int64_t>(state_.nowMicros());
    // Layout changes (a monitor unplugged, moved or resized) arrive as RandR events.
    bool layoutChanged = false;
    while (XPending(d_.get()) > 0) {
      XEvent ev;
      XNextEvent(d_.get(), &ev);
      if (hasRandr_ && ev.type >= randrEvent_ && ev.type <= randrEvent_ + RRNotify) {
        XRRUpdateConfiguration(&ev);
        layoutChanged = true;
      }
    }
    if (layoutChanged && image_ && !layoutStillMatches()) loseScreen(now);
    if (auto e = takeStrayXError(); !e) return std::unexpected(e.error());
    if (!image_ && !reestablish(now)) return hasImage_;

    bool ok = false;
    {
      xErrorTrap trap;
      ok = XShmGetImage(d_.get(), root_, image_, monitor_.left, monitor_.top, AllPlanes) && trap.code() == 0;
    }
    if (!ok) {
      // The rectangle is no longer inside the screen: lost until it is back.
      loseScreen(now);
      return hasImage_;
    }
    updatePointer();
    if (auto e = takeStrayXError(); !e) return std::unexpected(e.error());
    hasImage_ = true;
    lostSince_ = 0;
    return true;
  }

  result<> compose() override {
    if (!hasImage_ || !image_) {
      // Lost: the last composed picture stays in the encoder's input.
      return {};
    }
    bgraImage src{reinterpret_cast<uint8_t*>(image_->data), image_->bytes_per_line, image_->width, image_->height};
    pointerState p{&pointer_, pointerX_ - monitor_.left, pointerY_ - monitor_.top, pointerVisible_};
    // The X framebuffer already holds the monitor as it is shown, rotated or not.
    composer_.compose(src, 1, p);
    return {};
  }

  frameSize outputSize() const override { return size_; }
  const std::string& adapterName() const override { return adapter_; }
  bool lost() const override { return lostSince_ != 0; }
  composedOutput output() const override { return composer_.output(); }

 private:
  bool makeImage(int w, int h) {
    dropImage();
    if (w < 1 || h < 1) return false;
    Visual* visual = DefaultVisual(d_.get(), DefaultScreen(d_.get()));
    int depth = DefaultDepth(d_.get(), DefaultScreen(d_.get()));
    XImage* img = XShmCreateImage(d_.get(), visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                                  static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!img) return false;
    if (img->bits_per_pixel != 32) {
      XDestroyImage(img);
      return false;
    }
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img);
      return false;
    }
    shm_.shmaddr = img->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    // Marked for removal at once: it goes away with the last detach, even if we crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      img->data = nullptr;
      XDestroyImage(img);
      return false;
    }
    bool attached = false;
    {
      xErrorTrap trap;
      attached = XShmAttach(d_.get(), &shm_);
      XSync(d_.get(), False);
      attached = attached && trap.code() == 0;
    }
    if (!attached) {
      shmdt(shm_.shmaddr);
      img->data = nullptr;
      XDestroyImage(img);
      return false;
    }
    image_ = img;
    return true;
  }

  void dropImage() {
    if (!image_) return;
    XShmDetach(d_.get(), &shm_);
    XSync(d_.get(), False);
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  bool layoutStillMatches() {
    for (const auto& m : listMonitors(d_.get())) {
      if (m.name == monitor_.name) {
        return m.left == monitor_.left && m.top == monitor_.top && m.right == monitor_.right &&
               m.bottom == monitor_.bottom;
      }
    }
    return false;
  }

  void loseScreen(int64_t now) {
    dropImage();
    if (lostSince_ == 0) lostSince_ = now;
    nextRetry_ = now + retryMicros;
  }

  // Finds the monitor by its output name again (its rectangle may have changed) at
  // most every 100 ms; the output size stays, a new desktop size is letterboxed.
  bool reestablish(int64_t now) {
    if (now < nextRetry_) return false;
    nextRetry_ = now + retryMicros;
    for (const auto& m : listMonitors(d_.get())) {
      if (m.name != monitor_.name) continue;
      monitor_ = m;
      if (!makeImage(m.width(), m.height())) return false;
      pointerVisible_ = false;
      state_.requestKeyFrame();
      return true;
    }
    return false;
  }

  void updatePointer() {
    if (!hasFixes_) return;
    XFixesCursorImage* ci = XFixesGetCursorImage(d_.get());
    if (!ci) return;
    pointerX_ = ci->x - ci->xhot;
    pointerY_ = ci->y - ci->yhot;
    pointerVisible_ = true;
    if (ci->cursor_serial != cursorSerial_ || !haveShape_) {
      cursorSerial_ = ci->cursor_serial;
      haveShape_ = true;
      if (auto img = convertX11Cursor(ci->pixels, ci->width, ci->height)) pointer_ = std::move(*img);
    }
    XFree(ci);
  }

  displayPtr d_;
  Window root_ = 0;
  monitorInfo monitor_;
  frameSize size_;
  workerState& state_;
  cpuComposer composer_;
  std::string adapter_;
  bool hasFixes_ = false;
  bool hasRandr_ = false;
  int randrEvent_ = 0;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool hasImage_ = false;
  int64_t lostSince_ = 0;
  int64_t nextRetry_ = 0;
  pointerImage pointer_;
  int pointerX_ = 0, pointerY_ = 0;
  bool pointerVisible_ = false;
  unsigned long cursorSerial_ = 0;
  bool haveShape_ = false;
};

}  // namespace

std::optional<pointerImage> convertX11Cursor(const unsigned long* pixels, int width, int height) {
  if (pixels == nullptr || width < 1 || height < 1 || width > maxPointerSide || height > maxPointerSide) {
    return std::nullopt;
  }
  // XFixes gives premultiplied ARGB in the low 32 bits of each long; the shared
  // colour rule wants straight alpha in B, G, R, A bytes.
  std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; i++) {
    auto p = static_cast<uint32_t>(pixels[i]);
    uint32_t a = p >> 24;
    uint32_t c[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};
    for (int k = 0; k < 3; k++) {
      bytes[4 * i + k] = static_cast<uint8_t>(a == 0 ? 0 : std::min<uint32_t>(255, (c[k] * 255 + a / 2) / a));
    }
    bytes[4 * i + 3] = static_cast<uint8_t>(a);
  }
  return convertPointerShape(pointerShapeKind::color, bytes.data(), bytes.size(), width, height, width * 4);
}

result<std::vector<monitorInfo>> enumerateX11Monitors() {
  displayPtr d(openDisplay());
  if (!d) return fail(displayErrorText);
  auto monitors = listMonitors(d.get());
  XSync(d.get(), False);
  if (auto e = takeStrayXError(); !e) return std::unexpected(e.error());
  return monitors;
}

result<std::unique_ptr<captureSource>> openX11Capture(const monitorInfo& m, int maxHeight, workerState& state) {
  ioErrorState = &state;
  displayPtr d(openDisplay());
  if (!d) return fail(displayErrorText);
  auto size = captureOutputSize(m.width(), m.height(), maxHeight);
  auto c = std::make_unique<x11Capture>(std::move(d), m, size, state);
  if (auto r = c->start(); !r) return std::unexpected(r.error());
  return std::unique_ptr<captureSource>(std::move(c));
}

}  // namespace tarno::worker
