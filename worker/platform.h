#pragma once
// What the worker's entry needs from the platform beyond capture, encoding and
// audio (platform_linux.cpp, platform_windows.cpp).

#include <cstdint>
#include <memory>

#include "common/error.h"
#include "worker/io.h"

namespace tarno::worker {

// Keeps libraries loaded later from being planted next to the program (Windows:
// system directory only). Nothing to do on Linux.
void restrictLibrarySearch();
// Makes the standard streams raw byte streams; on Linux a closed pipe becomes a
// failed write instead of a signal.
void prepareStandardStreams();
byteSink& standardOutput();
byteSource& standardInput();

// Registration of the calling thread with the system's scheduler class for
// multimedia ("Games", "Pro Audio"); reverted when dropped. May be empty: a failure
// to register is ignored.
class schedulerRegistration {
 public:
  virtual ~schedulerRegistration() = default;
};
std::unique_ptr<schedulerRegistration> registerThreadTask(const char* taskName);

// The timer of a loop with a deadline in counter ticks.
class frameTimer {
 public:
  virtual ~frameTimer() = default;
  // Waits for a deadline `remaining` ticks away (remaining > 0), at most the bound
  // of frameWait (clock.h).
  virtual void wait(int64_t remaining) = 0;
};
// "计时器创建失败" when no timer can be made.
result<std::unique_ptr<frameTimer>> createFrameTimer();

}  // namespace tarno::worker
