// tarno-window-probe.exe: looks at (and presses) the running broadcast window of
// another process the way a user's tools would, through Win32 messages only. The Wine
// tests of tarno-broadcast.exe use it to read what the real program shows. Nothing
// here is shipped.
//
//   tarno-window-probe.exe wait <ms> [text]
//                                        until the window exists, its status left its
//                                        initial text and (when given) a line of the
//                                        state holds text; then prints the state as
//                                        "state" does
//   tarno-window-probe.exe state         one line per fact: "<control> <text>" for the
//                                        status, metrics and link, "<combo>-item <text>"
//                                        for each combo box item, "enabled <control> 0|1"
//   tarno-window-probe.exe press <id>    a click on the control with that command id
//                                        (or "start" / "stop")
//   tarno-window-probe.exe close         asks the window to close, as its close box does

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "app/broadcast_view.h"

using namespace tarno;

namespace {

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

HWND mainWindow() { return FindWindowW(wide(windowClassName).c_str(), nullptr); }

// The control of the table at its laid-out place (the probe sees the window at 96 DPI).
struct findControl {
  POINT at;
  HWND found = nullptr;
};

BOOL CALLBACK matchChild(HWND child, LPARAM lp) {
  auto* f = reinterpret_cast<findControl*>(lp);
  RECT r;
  GetWindowRect(child, &r);
  POINT p{r.left, r.top};
  ScreenToClient(GetParent(child), &p);
  if (p.x == f->at.x && p.y == f->at.y) {
    f->found = child;
    return FALSE;
  }
  return TRUE;
}

HWND control(HWND main, windowControl c) {
  findControl f;
  auto r = controlSpecOf(c).rect;
  f.at = {r.x, r.y};
  EnumChildWindows(main, matchChild, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

std::string textOf(HWND w) {
  int n = GetWindowTextLengthW(w);
  std::wstring s(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(w, s.data(), n + 1);
  s.resize(static_cast<size_t>(n > 0 ? n : 0));
  return utf8(s);
}

std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

std::string stateOf(HWND main) {
  std::string out;
  auto line = [&](std::string l) { out += l + "\n"; };
  struct named {
    const char* name;
    windowControl c;
  };
  for (auto [name, c] : {named{"status", windowControl::status}, named{"metrics", windowControl::metrics},
                         named{"link", windowControl::link}, named{"diag-status", windowControl::diagStatus}})
    line(std::string(name) + " " + oneLine(textOf(control(main, c))));
  for (auto [name, c] : {named{"screen", windowControl::screen}, named{"quality", windowControl::quality},
                         named{"node", windowControl::node}}) {
    HWND box = control(main, c);
    auto count = SendMessageW(box, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; i++) {
      auto len = SendMessageW(box, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
      if (len < 0) continue;
      std::wstring item(static_cast<size_t>(len) + 1, L'\0');
      SendMessageW(box, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item.data()));
      item.resize(wcslen(item.c_str()));
      line(std::string(name) + "-item " + oneLine(utf8(item)));
    }
  }
  for (auto [name, c] : {named{"start", windowControl::start}, named{"stop", windowControl::stop},
                         named{"copy", windowControl::copy}, named{"diag", windowControl::diag},
                         named{"screen", windowControl::screen}})
    line(std::string("enabled ") + name + (IsWindowEnabled(control(main, c)) ? " 1" : " 0"));
  return out;
}

void printState(HWND main) {
  std::fputs(stateOf(main).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The reader splits lines at "\n" only.
  _setmode(_fileno(stdout), _O_BINARY);
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "wait" && (argc == 3 || argc == 4)) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(argv[2]));
    std::string want;
    if (argc == 4) {
      // From the wide command line: argv holds the text in the ANSI code page.
      int n = 0;
      LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
      if (wargv && n == 4) want = utf8(wargv[3]);
      LocalFree(wargv);
    }
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      if (HWND main = mainWindow()) {
        HWND status = control(main, windowControl::status);
        last = stateOf(main);
        if (status && textOf(status) != windowInitialStatusText && (want.empty() || last.find(want) != std::string::npos)) {
          printState(main);
          return 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "no scanned broadcast window%s%s; last state:\n%s", want.empty() ? "" : " showing ",
                 want.c_str(), last.c_str());
    return 1;
  }
  HWND main = mainWindow();
  if (!main) {
    std::fprintf(stderr, "no broadcast window\n");
    return 1;
  }
  if (verb == "state") {
    printState(main);
    return 0;
  }
  if (verb == "press" && argc == 3) {
    std::string_view which = argv[2];
    int id = which == "start"  ? controlSpecOf(windowControl::start).id
             : which == "stop" ? controlSpecOf(windowControl::stop).id
                               : std::atoi(argv[2]);
    auto c = controlByID(id);
    if (!c) return 2;
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control(main, *c)));
    return 0;
  }
  if (verb == "close") {
    PostMessageW(main, WM_CLOSE, 0, 0);
    return 0;
  }
  std::fprintf(stderr, "usage: tarno-window-probe <wait ms|state|press id|close>\n");
  return 2;
}
