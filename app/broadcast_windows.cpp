// The broadcast window on Windows: one small dark Win32 window with owner-drawn
// buttons, Consolas at the monitor's DPI, a dark title bar, driven by the same
// broadcastWindowModel as the GTK window. The thread that creates the window runs
// its message loop; background tasks reach it only through the private wake message.

#include <windows.h>

#include <array>
#include <string>

#include "app/broadcast_window_ui.h"

namespace tarno {

namespace {

// Carries no data: any thread may post it, and handle() answers by letting the model refresh the
// controls. Numbers from WM_APP up are left to applications.
constexpr UINT wakeMessage = WM_APP + 1;
constexpr DWORD darkModeAttribute = 20;  // DWMWA_USE_IMMERSIVE_DARK_MODE

// UTF-16 for Win32, with every NUL removed first (a NUL would cut the text short).
std::wstring wide(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\0') clean.push_back(c);
  if (clean.empty()) return {};
  // The first call has no output buffer and only returns the number of UTF-16 units needed. With
  // an explicit source length no terminator is counted, and std::wstring adds its own: the two
  // bytes of "é" give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, clean.data(), static_cast<int>(clean.size()), out.data(), n);
  return out;
}

struct controlClass {
  const wchar_t* name;
  DWORD style;
};

// create() adds WS_CHILD and WS_VISIBLE to these styles. WS_TABSTOP lets the Tab key, handled by
// IsDialogMessageW in run(), stop at a control, so labels go without it.
controlClass classOf(const controlSpec& s) {
  switch (s.kind) {
    case controlKind::label:
      return {L"STATIC", s.which == windowControl::status || s.which == windowControl::metrics ||
                                 s.which == windowControl::diagStatus
                             ? static_cast<DWORD>(SS_ENDELLIPSIS)
                             : 0u};
    case controlKind::combo:
      return {L"COMBOBOX", static_cast<DWORD>(CBS_DROPDOWNLIST | WS_TABSTOP) |
                               (s.which == windowControl::screen ? static_cast<DWORD>(WS_VSCROLL) : 0u)};
    case controlKind::check: return {L"BUTTON", static_cast<DWORD>(BS_AUTOCHECKBOX | WS_TABSTOP)};
    case controlKind::button: return {L"BUTTON", static_cast<DWORD>(BS_OWNERDRAW | WS_TABSTOP)};
    case controlKind::edit:
      return {L"EDIT", static_cast<DWORD>(ES_AUTOHSCROLL | ES_READONLY | WS_BORDER | WS_TABSTOP)};
  }
  return {L"STATIC", 0};
}

// Used on one thread in the order create(), run(), destroy(), release(). create() may stop
// halfway, so destroy() and release() accept a window, class, font or brush that was never made.
class win32Window final : public windowControlsPort {
 public:
  explicit win32Window(std::shared_ptr<broadcastWindowModel> model) : model_(std::move(model)) {}

  result<> create();
  int run();
  void destroy() {
    // DestroyWindow sends WM_DESTROY before it returns, and handle() then clears hwnd_. After a
    // normal close the handle is therefore already null and this does nothing.
    if (hwnd_) DestroyWindow(hwnd_);
  }
  void release();
  HWND hwnd() const { return hwnd_; }
  broadcastWindowModel* model() const { return model_.get(); }
  LRESULT handle(HWND h, UINT msg, WPARAM wp, LPARAM lp);

  // ---- windowControlsPort ----
  void setItems(windowControl combo, const std::vector<std::string>& items) override {
    HWND w = at(combo);
    SendMessageW(w, CB_RESETCONTENT, 0, 0);
    for (const auto& i : items) SendMessageW(w, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(i).c_str()));
    // Refilling selects the first entry, whatever was selected before. With no items selected()
    // gives -1.
    SendMessageW(w, CB_SETCURSEL, 0, 0);
  }
  int selected(windowControl combo) override {
    return static_cast<int>(SendMessageW(at(combo), CB_GETCURSEL, 0, 0));  // CB_ERR (-1) when none
  }
  bool checked(windowControl box) override { return SendMessageW(at(box), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  void setText(windowControl c, const std::string& text) override {
    SetWindowTextW(at(c), wide(text).c_str());
    InvalidateRect(at(c), nullptr, TRUE);
  }
  void setEnabled(windowControl c, bool on) override { EnableWindow(at(c), on ? TRUE : FALSE); }
  void setDiagBusy(bool busy) override {
    // Repaint only on a change, to avoid flicker. The label is not kept here: drawButton() asks
    // the model for the busy state when it paints.
    if (busy != diagBusyFace_) {
      diagBusyFace_ = busy;
      InvalidateRect(at(windowControl::diag), nullptr, TRUE);
    }
  }
  bool copyText(const std::string& text) override;

 private:
  HWND at(windowControl c) const { return controls_[static_cast<size_t>(c)]; }
  void setFont();
  void layout();
  void drawButton(const DRAWITEMSTRUCT& d);

  std::shared_ptr<broadcastWindowModel> model_;
  HWND hwnd_ = nullptr;
  HINSTANCE instance_ = nullptr;
  HFONT font_ = nullptr;
  HBRUSH background_ = nullptr, input_ = nullptr, accent_ = nullptr, muted_ = nullptr;
  std::array<HWND, windowControlCount> controls_{};
  int dpi_ = windowBaseDPI;
  bool registered_ = false;
  bool diagBusyFace_ = false;
};

// The one window of the process, for the window procedure.
win32Window* theWindow = nullptr;

// Windows calls this already while CreateWindowExW is running, so theWindow must be set before
// create(). Without it messages get the default treatment.
LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (theWindow) return theWindow->handle(h, msg, wp, lp);
  return DefWindowProcW(h, msg, wp, lp);
}

result<> win32Window::create() {
  // Per-monitor DPI awareness (version 2) and the system DPI, where this Windows has them.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using setAwareness = BOOL(WINAPI*)(HANDLE);
  using getSystemDPI = UINT(WINAPI*)();
  // Awareness must be set before the first window exists. The function is looked up at run time
  // because linking to it would keep the program from starting on a Windows that lacks it.
  if (auto fn = reinterpret_cast<setAwareness>(
          reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"))))
    fn(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (auto fn = reinterpret_cast<getSystemDPI>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem"))))
    if (UINT d = fn(); d != 0) dpi_ = static_cast<int>(d);

  instance_ = GetModuleHandleW(nullptr);
  background_ = CreateSolidBrush(windowBackgroundColor.colorref());
  input_ = CreateSolidBrush(windowInputColor.colorref());
  accent_ = CreateSolidBrush(windowAccentColor.colorref());
  muted_ = CreateSolidBrush(windowMutedColor.colorref());

  auto className = wide(windowClassName);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance_;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = background_;
  wc.lpszClassName = className.c_str();
  if (!RegisterClassExW(&wc)) return fail(std::string(windowRegisterFailedText));
  registered_ = true;

  hwnd_ = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT, className.c_str(), wide(windowTitleText).c_str(),
                          WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                          scale(windowWidthUnits, dpi_), scale(windowHeightUnits, dpi_), nullptr, nullptr, instance_,
                          nullptr);
  if (!hwnd_) return fail(std::string(windowCreateFailedText));

  // Controls start with zero size and get their places from layout(). The table order is also the
  // Tab order, and spec.id comes back in WM_COMMAND and in DRAWITEMSTRUCT::CtlID.
  for (const auto& spec : windowControlTable) {
    auto cls = classOf(spec);
    HWND c = CreateWindowExW(0, cls.name, wide(spec.text).c_str(), WS_CHILD | WS_VISIBLE | cls.style, 0, 0, 0, 0,
                             hwnd_, reinterpret_cast<HMENU>(static_cast<intptr_t>(spec.id)), instance_, nullptr);
    if (!c) return fail(std::string(windowControlsFailedText));
    controls_[static_cast<size_t>(spec.which)] = c;
  }
  setFont();
  layout();
  // The entries keep the order of qualityPresets, so the index from selected() is also an index
  // into that table.
  for (auto p : qualityPresets)
    SendMessageW(at(windowControl::quality), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(p.text).c_str()));
  SendMessageW(at(windowControl::quality), CB_SETCURSEL, 0, 0);
  SendMessageW(at(windowControl::node), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide(windowCloudNodeText).c_str()));
  SendMessageW(at(windowControl::node), CB_SETCURSEL, 0, 0);
  SendMessageW(at(windowControl::audio), BM_SETCHECK, BST_CHECKED, 0);
  for (auto c : {windowControl::start, windowControl::stop, windowControl::copy, windowControl::copyDiag})
    EnableWindow(at(c), FALSE);

  // A dark title bar where DWM offers one; the library comes from the system folder only.
  if (HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    using setAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    if (auto fn = reinterpret_cast<setAttribute>(
            reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")))) {
      BOOL on = TRUE;
      // The result is ignored: a Windows that does not know the attribute just keeps its usual
      // title bar.
      fn(hwnd_, darkModeAttribute, &on, sizeof on);
    }
  }
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  return {};
}

void win32Window::setFont() {
  HFONT f = CreateFontW(windowFontHeight(dpi_), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                        L"Consolas");
  for (HWND c : controls_)
    if (c) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
  // The old font goes only after the controls have the new one: WM_SETFONT hands over the handle,
  // not a copy, so deleting it earlier would leave them a dead handle.
  if (font_) DeleteObject(font_);
  font_ = f;
}

void win32Window::layout() {
  for (const auto& spec : windowControlTable) {
    auto r = scale(spec.rect, dpi_);
    MoveWindow(at(spec.which), r.x, r.y, r.width, r.height, TRUE);
  }
}

void win32Window::drawButton(const DRAWITEMSTRUCT& d) {
  FillRect(d.hDC, &d.rcItem, (d.itemState & ODS_DISABLED) ? muted_ : accent_);
  SetTextColor(d.hDC, windowButtonTextColor.colorref());
  SetBkMode(d.hDC, TRANSPARENT);
  SelectObject(d.hDC, font_);
  auto text = wide(buttonText(static_cast<int>(d.CtlID), model_->diagBusy()));
  RECT r = d.rcItem;
  DrawTextW(d.hDC, text.c_str(), -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  if (d.itemState & ODS_FOCUS) DrawFocusRect(d.hDC, &d.rcItem);
}

bool win32Window::copyText(const std::string& text) {
  // CF_UNICODETEXT ends at the first NUL and wide() would drop it silently, so the clipboard would
  // not hold what was asked for.
  if (text.find('\0') != std::string::npos) return false;
  auto w = wide(text);
  if (!OpenClipboard(hwnd_)) return false;
  bool ok = false;
  // The terminator counts too: two UTF-16 units need (2 + 1) * 2 = 6 bytes.
  size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes)) {
    if (void* p = GlobalLock(mem)) {
      memcpy(p, w.c_str(), bytes);
      GlobalUnlock(mem);
      if (EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, mem)) ok = true;  // the clipboard owns it now
    }
    // Only a block the clipboard did not take is still ours to free.
    if (!ok) GlobalFree(mem);
  }
  CloseClipboard();
  return ok;
}

LRESULT win32Window::handle(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      // Clearing the handle makes a later destroy() do nothing and keeps run() from passing a dead
      // window to IsDialogMessageW. PostQuitMessage then makes GetMessageW return 0, which ends
      // the loop.
      hwnd_ = nullptr;
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (hwnd_) layout();
      return 0;
    case WM_CLOSE:
      // Closed is marked before the cancel, so work that ends because of it finds the model
      // already closed.
      model_->markClosed();
      model_->appContext().cancel();
      DestroyWindow(h);
      return 0;
    case WM_DRAWITEM:
      drawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
      return 1;
    case WM_COMMAND:
      // The high word is the notification code; 0 is BN_CLICKED, for buttons and check boxes.
      // Others, such as a combo box's CBN_SELCHANGE (1), are dropped.
      if (HIWORD(wp) == 0) model_->command(LOWORD(wp), *this);
      return 0;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, windowTextColor.colorref());
      SetBkMode(dc, TRANSPARENT);
      SetBkColor(dc, windowInputColor.colorref());
      return reinterpret_cast<LRESULT>(input_);
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, windowTextColor.colorref());
      SetBkColor(dc, windowBackgroundColor.colorref());
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(background_);
    }
    // The low word is the new DPI and lp points to the rectangle Windows proposes. dpi_ changes
    // first because setFont() and layout() scale by it. An unchanged size brings no WM_SIZE, so
    // layout() is also called directly.
    case WM_DPICHANGED: {
      dpi_ = LOWORD(wp);
      setFont();
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      layout();
      return 0;
    }
    case wakeMessage:
      model_->refresh(*this);
      return 0;
    default: return DefWindowProcW(h, msg, wp, lp);
  }
}

int win32Window::run() {
  MSG msg;
  for (;;) {
    BOOL r = GetMessageW(&msg, nullptr, 0, 0);
    // GetMessageW has three outcomes despite returning BOOL. A loop testing only for nonzero would
    // go on dispatching a message that was never filled in.
    if (r == -1) return -1;
    if (r == 0) return 0;
    // Gives the window dialog keys such as Tab. When it returns true the message has already been
    // dispatched, and handling it again would act twice.
    if (hwnd_ && IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void win32Window::release() {
  if (registered_) UnregisterClassW(wide(windowClassName).c_str(), instance_);
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(font_), static_cast<HGDIOBJ>(background_), static_cast<HGDIOBJ>(input_),
                    static_cast<HGDIOBJ>(accent_), static_cast<HGDIOBJ>(muted_)})
    if (o) DeleteObject(o);
}

struct scriptedPress {
  UINT_PTR timer;
  int id;
};
std::vector<scriptedPress> pendingPresses;
std::string pendingSnapshot;
UINT_PTR snapshotTimer = 0;

// Saves the client area as a 24-bit BMP (the scripted checks compare it).
void saveClientArea(HWND h, const std::string& path) {
  RECT rc;
  GetClientRect(h, &rc);
  int w = rc.right, ht = rc.bottom;
  HDC wdc = GetDC(h);
  HDC mem = CreateCompatibleDC(wdc);
  HBITMAP bmp = CreateCompatibleBitmap(wdc, w, ht);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, ht, wdc, 0, 0, SRCCOPY);  // what the screen shows, children included
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = ht;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  // Rows are padded to a multiple of 4 bytes, as the format demands: a width of 101 gives 303
  // bytes and (303 + 3) & ~3 = 304.
  size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
  std::string pixels(stride * static_cast<size_t>(ht), '\0');
  GetDIBits(mem, bmp, 0, static_cast<UINT>(ht), pixels.data(), reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(h, wdc);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4d42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = static_cast<DWORD>(fh.bfOffBits + pixels.size());
  if (FILE* f = _wfopen(wide(path).c_str(), L"wb")) {
    fwrite(&fh, sizeof fh, 1, f);
    fwrite(&bi, sizeof bi, 1, f);
    fwrite(pixels.data(), 1, pixels.size(), f);
    fclose(f);
  }
}

void CALLBACK onScriptTimer(HWND h, UINT, UINT_PTR id, DWORD) {
  // Windows timers repeat, so stopping it first makes each scripted step happen once.
  KillTimer(h, id);
  if (!theWindow) return;
  if (id == snapshotTimer) {
    saveClientArea(h, pendingSnapshot);
    PostMessageW(h, WM_CLOSE, 0, 0);
    return;
  }
  // The command goes straight to the model, so it runs even while its button is disabled.
  for (const auto& p : pendingPresses)
    if (p.timer == id) theWindow->model()->command(p.id, *theWindow);
}

}  // namespace

bool windowDisplayAvailable() { return true; }

void showWindowError(std::string_view text) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(windowCaptionText).c_str(), MB_ICONERROR);
}

result<> runBroadcastWindow(context appCtx, std::shared_ptr<windowBackend> backend, const windowScript* script) {
  auto model = broadcastWindowModel::create(appCtx, std::move(backend));
  win32Window w(model);
  theWindow = &w;
  auto made = w.create();
  int loop = 0;
  if (made) {
    HWND h = w.hwnd();
    // Callable from any thread, since PostMessageW only queues and does not wait for the window.
    // It is set before start() so that work begun there can already wake the window.
    model->setWakeFunction([h] { PostMessageW(h, wakeMessage, 0, 0); });
    model->start();
    if (script) {
      // One counter numbers presses and snapshot alike, because a second timer with an equal id
      // would replace the first.
      UINT_PTR next = 1;
      for (const auto& [after, id] : script->presses)
        pendingPresses.push_back({SetTimer(h, next++, static_cast<UINT>(after.count()), onScriptTimer), id});
      if (!script->snapshotPath.empty()) {
        pendingSnapshot = script->snapshotPath;
        snapshotTimer = SetTimer(h, next++, static_cast<UINT>(script->snapshotAfter.count()), onScriptTimer);
      }
    }
    loop = w.run();
  }
  // Every way out, in order: closed, cancelled, the window gone, the tasks given their time.
  model->markClosed();
  appCtx.cancel();
  w.destroy();
  // Close the model only after the window has gone from the screen, so that waiting for tasks does
  // not look like a frozen window.
  model->close();
  w.release();
  // destroy() still needs this pointer, since its WM_DESTROY reaches handle() through
  // windowProc().
  theWindow = nullptr;
  if (!made) return made;
  if (loop < 0) return fail(std::string(windowMessageFailedText));
  return {};
}

}  // namespace tarno
