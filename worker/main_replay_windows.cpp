// tarno-capture-replay.exe: a stand-in for the capture worker that plays back a record
// stream recorded from a real worker, for tests on machines without an NVIDIA GPU (Wine).
// Copied beside tarno-broadcast.exe as tarno-capture.exe, it reads
// "tarno-capture.records" from its own folder and behaves as the worker does on the
// link: "--list" prints one monitor, any other command line starts the stream.
//
// The stream is played at the pace it was recorded, in a loop, with every timestamp
// moved onto this process's own clock (the broadcaster judges records by their age). An
// "idr" command restarts the loop, whose first video record is a key picture; "stop",
// the end of standard input or a line over 128 bytes ends the program. Only video and
// status records are played back. A missing or malformed file ends the program with an
// error record, as the worker reports its own failures. Test-only: never shipped.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "worker/record.h"

namespace {

using namespace tarno::worker;
using clock_type = std::chrono::steady_clock;

constexpr const wchar_t* recordsFile = L"tarno-capture.records";
constexpr size_t maxCommandLine = 128;

struct record {
  recordKind kind;
  uint16_t flags;
  uint64_t micros;
  std::string payload;
};

std::atomic<bool> stopping{false};
std::atomic<bool> restart{false};

bool writeAll(const void* data, size_t size) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    size -= written;
  }
  return true;
}

bool writeRecord(recordKind kind, uint16_t flags, uint64_t micros, std::string_view payload) {
  auto header = encodeRecordHeader(static_cast<uint32_t>(payload.size()), kind, flags, micros);
  return writeAll(header.data(), header.size()) && writeAll(payload.data(), payload.size());
}

// The worker's error document; the message is ours, so it needs no quoting.
void fail(const std::string& message, uint64_t micros) {
  writeRecord(recordKind::error, 0, micros, "{\"error\":\"" + message + "\"}");
}

std::wstring ownFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

uint64_t readLE(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The video and status records of the file, or an error text.
std::string loadRecords(std::vector<record>& out) {
  std::ifstream f(std::filesystem::path(ownFolder()) / recordsFile, std::ios::binary);
  if (!f) return "stand-in: tarno-capture.records is missing";
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = 0;
  while (at < all.size()) {
    if (all.size() - at < recordHeaderSize) return "stand-in: tarno-capture.records ends inside a header";
    auto h = reinterpret_cast<const unsigned char*>(all.data() + at);
    auto length = readLE(h + 4, 4);
    auto kind = readLE(h + 8, 2);
    if (std::string_view(all.data() + at, 4) != recordMagic || length == 0 || length > maxRecordPayload || kind < 1 ||
        kind > 4 || readLE(h + 20, 4) != 0)
      return "stand-in: tarno-capture.records holds a malformed header";
    if (all.size() - at - recordHeaderSize < length) return "stand-in: tarno-capture.records ends inside a record";
    record r{static_cast<recordKind>(kind), static_cast<uint16_t>(readLE(h + 10, 2)), readLE(h + 12, 8),
             all.substr(at + recordHeaderSize, length)};
    at += recordHeaderSize + length;
    if (r.kind == recordKind::video || r.kind == recordKind::status) out.push_back(std::move(r));
  }
  size_t first = 0;
  while (first < out.size() && !(out[first].kind == recordKind::video && (out[first].flags & recordFlagKeyFrame)))
    first++;
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(first));
  if (out.empty()) return "stand-in: tarno-capture.records holds no key picture";
  for (size_t i = 1; i < out.size(); i++)
    if (out[i].micros < out[i - 1].micros) return "stand-in: tarno-capture.records goes back in time";
  return {};
}

// Commands, one per line: "idr" restarts the loop; "stop", the end of the input, a read
// error or an overlong line end the program.
void readCommands() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::string line;
  char buf[256];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in, buf, sizeof buf, &n, nullptr) || n == 0) break;
    bool overlong = false;
    for (DWORD i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        line.push_back(buf[i]);
        continue;
      }
      if (line == "idr") restart = true;
      if (line == "stop") stopping = true;
      overlong = overlong || line.size() > maxCommandLine;
      line.clear();
    }
    if (stopping || overlong || line.size() > maxCommandLine) break;
  }
  stopping = true;
}

// The listing of the one monitor the stand-in "captures", sized like its recording.
int list(const std::vector<record>& records) {
  int width = 1280, height = 720;
  for (const auto& r : records) {
    if (r.kind != recordKind::status) continue;
    std::sscanf(r.payload.c_str(), "{\"Width\":%d,\"Height\":%d", &width, &height);
    break;
  }
  std::string text = "[{\"index\":0,\"name\":\"\\\\\\\\.\\\\DISPLAY1\",\"adapter\":\"Tarno stand-in\",\"width\":" +
                     std::to_string(width) + ",\"height\":" + std::to_string(height) + "}]";
  writeAll(text.data(), text.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto start = clock_type::now();
  auto micros = [&] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count());
  };
  std::vector<record> records;
  std::string problem = loadRecords(records);
  if (argc == 2 && std::string_view(argv[1]) == "--list") {
    if (!problem.empty()) fail(problem, micros());
    return problem.empty() ? list(records) : 0;
  }
  if (!problem.empty()) {
    fail(problem, micros());
    return 0;
  }
  std::thread(readCommands).detach();

  // One pass takes as long as the recording plus one frame gap, so that its last picture
  // is shown as long as the others before the loop starts again.
  uint64_t firstVideo = records.front().micros, lastVideo = firstVideo;
  size_t videos = 0;
  for (const auto& r : records)
    if (r.kind == recordKind::video) {
      lastVideo = r.micros;
      videos++;
    }
  uint64_t gap = videos > 1 ? (lastVideo - firstVideo) / (videos - 1) : 16'667;
  uint64_t pass = lastVideo - firstVideo + gap;

  uint64_t base = micros();  // this clock's time of the pass's first record
  size_t i = 0;
  while (!stopping) {
    if (restart.exchange(false)) {
      base = micros();
      i = 0;
    }
    const record& r = records[i];
    uint64_t due = base + (r.micros - firstVideo);
    if (uint64_t now = micros(); due > now) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(due - now, 10'000)));
      continue;
    }
    if (!writeRecord(r.kind, r.flags, due, r.payload)) break;
    if (++i == records.size()) {
      i = 0;
      base += pass;
    }
  }
  return 0;
}
