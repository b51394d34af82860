/*
 * Implements the platform interface with POSIX calls: standard streams on file descriptors, a
 * monotonic counter and a sleeping frame timer. Counter values and timer waits share one unit, the
 * nanosecond, so a deadline worked out from counterNow needs no conversion. prepareStandardStreams
 * has to run before the first write, or a closed pipe would kill the process instead of making
 * writeAll return false.
 */
#include <csignal>
#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "worker/clock.h"
#include "worker/platform.h"

namespace tarno::worker {

namespace {

constexpr int64_t nanosPerSecond = 1'000'000'000;

class fdSink final : public byteSink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  bool writeAll(const uint8_t* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      // A signal before any byte was taken is no failure; a short write just moves data and n on
      // for the next round.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
};

class fdSource final : public byteSource {
 public:
  explicit fdSource(int fd) : fd_(fd) {}
  long read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? -1 : static_cast<long>(r);
    }
  }

 private:
  int fd_;
};

// The monotonic clock has nanosecond resolution; a relative sleep bounded the same
// way as a waitable timer with its wait limit.
class sleepTimer final : public frameTimer {
 public:
  void wait(int64_t remaining) override {
    auto w = frameWait(remaining, nanosPerSecond);
    // With boundMs at 100, a deadline 250'000'000 ns away sleeps 100'000'000 ns, so wait can
    // return before the deadline.
    int64_t ns = std::min<int64_t>(remaining, w.boundMs * 1'000'000);
    if (ns <= 0) return;
    timespec ts{static_cast<time_t>(ns / nanosPerSecond), static_cast<long>(ns % nanosPerSecond)};
    // An interrupted sleep stores the time left in ts, so the repeat sleeps only the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
};

}  // namespace

int64_t counterNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * nanosPerSecond + ts.tv_nsec;
}

int64_t counterFrequency() { return nanosPerSecond; }

void restrictLibrarySearch() {}

void prepareStandardStreams() { std::signal(SIGPIPE, SIG_IGN); }

byteSink& standardOutput() {
  static fdSink out(STDOUT_FILENO);
  return out;
}

byteSource& standardInput() {
  static fdSource in(STDIN_FILENO);
  return in;
}

// Linux has no multimedia scheduler class to join; the threads keep their default class.
std::unique_ptr<schedulerRegistration> registerThreadTask(const char*) { return nullptr; }

result<std::unique_ptr<frameTimer>> createFrameTimer() { return std::make_unique<sleepTimer>(); }

}  // namespace tarno::worker
