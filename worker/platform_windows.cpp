// The worker's Windows platform layer: the performance counter, the DLL search
// path, raw standard handles, the multimedia scheduler and waitable timers.

#include <windows.h>
#include <avrt.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "worker/clock.h"
#include "worker/platform.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace tarno::worker {

int64_t counterNow() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  return v.QuadPart;
}

int64_t counterFrequency() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart > 0 ? f.QuadPart : int64_t{1};
  }();
  return frequency;
}

void restrictLibrarySearch() {
  // Driver libraries (the encoder's, the HLSL compiler's) come only from the system
  // directory, never from beside the program or the working directory.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

namespace {

// Standard output written with WriteFile on the process's handle: no CRT buffering
// or text translation can split or alter a record.
class handleSink final : public byteSink {
 public:
  bool writeAll(const uint8_t* data, size_t n) override {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    while (n > 0) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 30));
      DWORD written = 0;
      if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
      data += written;
      n -= written;
    }
    return true;
  }
};

class handleSource final : public byteSource {
 public:
  long read(uint8_t* buf, size_t n) override {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return -1;
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, size_t{1} << 20));
    if (!ReadFile(h, buf, want, &got, nullptr)) {
      // The broadcaster closing its end of the pipe is the normal end of input.
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(got);
  }
};

class mmcssRegistration final : public schedulerRegistration {
 public:
  explicit mmcssRegistration(HANDLE h) : h_(h) {}
  ~mmcssRegistration() override { AvRevertMmThreadCharacteristics(h_); }

 private:
  HANDLE h_;
};

class waitableTimer final : public frameTimer {
 public:
  explicit waitableTimer(HANDLE h) : h_(h) {}
  ~waitableTimer() override { CloseHandle(h_); }

  void wait(int64_t remaining) override {
    timerWait w = frameWait(remaining, counterFrequency());
    LARGE_INTEGER due;
    due.QuadPart = -w.dueIn100ns;  // negative: relative to now
    SetWaitableTimer(h_, &due, 0, nullptr, nullptr, FALSE);
    // Bounded even if the timer never fires.
    WaitForSingleObject(h_, static_cast<DWORD>(std::max<int64_t>(0, w.boundMs)));
  }

 private:
  HANDLE h_;
};

}  // namespace

void prepareStandardStreams() {
  // Records go through the raw handle; keep the CRT's descriptors binary as well so
  // nothing else could ever translate line feeds.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
}

byteSink& standardOutput() {
  static handleSink sink;
  return sink;
}

byteSource& standardInput() {
  static handleSource source;
  return source;
}

std::unique_ptr<schedulerRegistration> registerThreadTask(const char* taskName) {
  std::wstring name;
  for (const char* p = taskName; *p != '\0'; p++) name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  DWORD index = 0;
  HANDLE h = AvSetMmThreadCharacteristicsW(name.c_str(), &index);
  if (h == nullptr) return nullptr;
  return std::make_unique<mmcssRegistration>(h);
}

result<std::unique_ptr<frameTimer>> createFrameTimer() {
  HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
  if (h == nullptr) h = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  if (h == nullptr) return fail("计时器创建失败");
  return std::make_unique<waitableTimer>(h);
}

}  // namespace tarno::worker
