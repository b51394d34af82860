// The GTK window drawn for real under a private Xvfb display at 96 and 144 DPI: its
// size and the colours inside its controls follow the layout table and the palette,
// and the diagnostics buttons change face after an upload.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/broadcast_view.h"

using namespace tarno;
namespace fs = std::filesystem;

#ifndef TARNO_WINDOW_DEMO
#define TARNO_WINDOW_DEMO ""
#endif

namespace {

// A private X display on a number no other server holds.
struct xvfb {
  pid_t pid = -1;
  std::string display;
  explicit xvfb(int dpi) {
    for (int n = 200 + ::getpid() % 300, tries = 0; tries < 50; n++, tries++) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      std::string d = ":" + std::to_string(n), dpiText = std::to_string(dpi);
      pid = ::fork();
      if (pid == 0) {
        ::execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1600x1000x24", "-dpi", dpiText.c_str(), "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Ready once its socket exists; a server that lost the race for the number exits.
      auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 500; i++) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        if (fs::exists(socket)) {
          display = d;
          return;
        }
        ::usleep(10000);
      }
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
  }
  ~xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

struct picture {
  GdkPixbuf* pb = nullptr;
  explicit picture(const fs::path& p) { pb = gdk_pixbuf_new_from_file(p.c_str(), nullptr); }
  ~picture() {
    if (pb) g_object_unref(pb);
  }
  int width() const { return gdk_pixbuf_get_width(pb); }
  int height() const { return gdk_pixbuf_get_height(pb); }
  windowColor at(int x, int y) const {
    const guchar* px = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb) + x * gdk_pixbuf_get_n_channels(pb);
    return {px[0], px[1], px[2]};
  }
};

bool same(windowColor a, windowColor b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::string show(windowColor c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// A point inside a control away from its text: 3 units in from its top-left corner.
std::pair<int, int> inside(windowControl c, int dpi) {
  auto r = scale(controlSpecOf(c).rect, dpi);
  return {r.x + scale(3, dpi), r.y + scale(3, dpi)};
}

bool runDemo(const std::string& display, const std::string& state, const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK keeps its caches until exit
    ::execl(TARNO_WINDOW_DEMO, TARNO_WINDOW_DEMO, state.c_str(), out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(BroadcastWindowGTK, DrawnByTheLayoutTableAndPalette) {
  if (std::string(TARNO_WINDOW_DEMO).empty() || ::system("command -v Xvfb >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Xvfb or the demo program is missing";
  auto dir = fs::temp_directory_path() / ("tarno-gtk-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int dpi : {96, 144}) {
    xvfb x(dpi);
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    auto idle = dir / ("idle-" + std::to_string(dpi) + ".png");
    auto uploaded = dir / ("uploaded-" + std::to_string(dpi) + ".png");
    ASSERT_TRUE(runDemo(x.display, "idle", idle));
    ASSERT_TRUE(runDemo(x.display, "uploaded", uploaded));

    picture p(idle);
    ASSERT_TRUE(p.pb) << idle;
    EXPECT_EQ(p.width(), scale(windowWidthUnits, dpi));
    EXPECT_EQ(p.height(), scale(windowHeightUnits, dpi));

    struct tc {
      windowControl c;
      windowColor want;
    };
    std::vector<tc> idleCases = {
        {windowControl::start, windowAccentColor},    // a monitor is listed: start is on
        {windowControl::stop, windowMutedColor},      // nothing runs
        {windowControl::copy, windowMutedColor},      // no link yet
        {windowControl::diag, windowAccentColor},
        {windowControl::copyDiag, windowMutedColor},  // no identifier yet
        {windowControl::metrics, windowBackgroundColor},
    };
    for (const auto& c : idleCases) {
      auto [px, py] = inside(c.c, dpi);
      EXPECT_TRUE(same(p.at(px, py), c.want))
          << dpi << " dpi, control " << static_cast<int>(c.c) << ": " << show(p.at(px, py));
    }
    // The link box is filled with the input colour inside its border.
    auto link = scale(controlSpecOf(windowControl::link).rect, dpi);
    EXPECT_TRUE(same(p.at(link.x + link.width / 2, link.y + link.height / 2), windowInputColor))
        << show(p.at(link.x + link.width / 2, link.y + link.height / 2));

    picture u(uploaded);
    ASSERT_TRUE(u.pb) << uploaded;
    auto [cx, cy] = inside(windowControl::copyDiag, dpi);
    EXPECT_TRUE(same(u.at(cx, cy), windowAccentColor)) << dpi << " dpi: " << show(u.at(cx, cy));
  }
  fs::remove_all(dir);
}
