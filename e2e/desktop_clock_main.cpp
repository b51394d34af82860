// Something to broadcast on a display that has nothing on it (a private Xvfb): a
// full-screen window with a bouncing square, a slowly shifting background and a
// machine-readable clock strip, redrawn 60 times a second.
//
// The strip, at the top-left corner, is 2 marker blocks (white, black) and then 32
// blocks holding the low 32 bits of the wall clock in milliseconds, most significant
// bit first, white for 1. Blocks are `--block` pixels wide (default 24) so they
// survive scaling to 720p and H.264 at a few Mbit/s; a viewer that reads them back
// from a decoded frame and compares with its own clock measures glass-to-glass
// latency on the same machine.
//
//   tarno-desktop-clock [--display :N] [--fps 60] [--block 24]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// The display went away (its server was stopped first): nothing is left to draw on.
// Leave at once; Xlib's own handler calls exit() from inside a locked Xlib call.
int onDisplayLost(Display*) { std::_Exit(0); }

int64_t wallMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r & 255) << 16) | (static_cast<unsigned long>(g & 255) << 8) |
         static_cast<unsigned long>(b & 255);
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  int fps = 60, block = 24;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--display") display = value("--display");
    else if (a == "--fps") fps = std::atoi(value("--fps"));
    else if (a == "--block") block = std::atoi(value("--block"));
    else {
      std::fprintf(stderr, "usage: tarno-desktop-clock [--display :N] [--fps 60] [--block 24]\n");
      return 2;
    }
  }
  if (fps < 1 || fps > 240 || block < 4 || block > 128) {
    std::fprintf(stderr, "--fps must be 1..240 and --block 4..128\n");
    return 2;
  }

  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) {
    std::fprintf(stderr, "cannot open display %s\n", display.empty() ? "(DISPLAY)" : display.c_str());
    return 1;
  }
  XSetIOErrorHandler(onDisplayLost);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  int screen = DefaultScreen(d);
  int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, screen);
  Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, win);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSync(d, False);

  const int64_t frameNS = 1'000'000'000LL / fps;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  int64_t frame = 0;
  const int side = std::max(40, h / 8);
  while (!stopping) {
    // Background: a slow hue walk, so every frame differs a little everywhere.
    double t = static_cast<double>(frame) / fps;
    int r = static_cast<int>(60 + 40 * std::sin(t * 0.7)), g = static_cast<int>(70 + 40 * std::sin(t * 0.9 + 2)),
        b = static_cast<int>(90 + 40 * std::sin(t * 1.1 + 4));
    XSetForeground(d, gc, rgb(r, g, b));
    XFillRectangle(d, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));

    // A square bouncing across the screen.
    int spanX = std::max(1, w - side), spanY = std::max(1, h - side - 3 * block);
    int x = static_cast<int>(frame * 7 % (2 * spanX)), y = static_cast<int>(frame * 5 % (2 * spanY));
    if (x > spanX) x = 2 * spanX - x;
    if (y > spanY) y = 2 * spanY - y;
    XSetForeground(d, gc, rgb(240, 180, 40));
    XFillRectangle(d, win, gc, x, y + 3 * block, static_cast<unsigned>(side), static_cast<unsigned>(side));

    // The clock strip, on a black band with a block of margin.
    XSetForeground(d, gc, rgb(0, 0, 0));
    XFillRectangle(d, win, gc, 0, 0, static_cast<unsigned>(block * 36), static_cast<unsigned>(block * 3));
    uint32_t ms = static_cast<uint32_t>(wallMillis());
    for (int i = 0; i < 34; ++i) {
      bool on;
      if (i == 0) on = true;
      else if (i == 1) on = false;
      else on = (ms >> (31 - (i - 2))) & 1u;
      XSetForeground(d, gc, on ? rgb(255, 255, 255) : rgb(0, 0, 0));
      XFillRectangle(d, win, gc, block * (i + 1), block, static_cast<unsigned>(block), static_cast<unsigned>(block));
    }
    XSync(d, False);

    ++frame;
    next.tv_nsec += frameNS;
    while (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, win);
  XCloseDisplay(d);
  return 0;
}
