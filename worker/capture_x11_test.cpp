// The X11 capture against a private Xvfb.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "worker/capture_x11.h"
#include "worker/io.h"
#include "worker/state.h"
#include "worker/testing.h"

using namespace tarno::worker;

// An X error outside the calls that expect one (Xlib's default handler would end the
// process without a word) fails the next capture step, so it becomes the worker's
// error record; the capture keeps working up to that point.
TEST(X11Capture, StrayXErrorFailsTheNextCaptureStep) {
  tarno::worker::testing::xvfbServer xvfb;
  if (!xvfb.start(640, 480)) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  auto monitors = enumerateX11Monitors();
  ASSERT_TRUE(monitors) << monitors.error().text();
  ASSERT_FALSE(monitors->empty());
  memorySink sink;
  workerState state(sink, workerClock::start());
  auto capture = openX11Capture(monitors->front(), 480, state);
  ASSERT_TRUE(capture) << capture.error().text();
  auto first = (*capture)->acquire();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(*first);

  // Any connection of the process will do: the handler is process-wide.
  Display* other = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(other, nullptr);
  XFreePixmap(other, 0x1fffffff);  // no such pixmap: BadPixmap
  XSync(other, False);
  XCloseDisplay(other);

  auto failed = (*capture)->acquire();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "屏幕读取失败 / X11 " + std::to_string(BadPixmap));
  // Reported once: the capture goes on if its owner lets it.
  auto again = (*capture)->acquire();
  ASSERT_TRUE(again) << again.error().text();
}
