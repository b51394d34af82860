#pragma once
// Test helpers (header only): a private Xvfb display, a private PulseAudio server
// with a null sink, the worker program as a child with pipes, and a record reader.
// Tests that need a server start it themselves; nothing is assumed to be running.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarno::worker::testing {

inline std::string findProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    auto candidate = p.substr(i, j - i) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    i = j + 1;
  }
  return {};
}

// extraFD, when given, is passed to the child as its descriptor 3.
inline pid_t spawnQuiet(const std::vector<std::string>& argv, int stdinFD = -1, int stdoutFD = -1, int extraFD = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, stdinFD >= 0 ? stdinFD : devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, stdoutFD >= 0 ? stdoutFD : devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  if (extraFD >= 0) posix_spawn_file_actions_adddup2(&fa, extraFD, 3);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  return pid;
}

// Waits for a child for at most `limit`; the exit status, or nothing on time-out.
inline std::optional<int> waitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitChild(pid, std::chrono::seconds(3))) {
    ::kill(pid, SIGKILL);
    waitChild(pid, std::chrono::seconds(3));
  }
}

inline bool waitForPath(const std::string& path, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Xvfb on a free display number; sets DISPLAY for this process and its children.
class xvfbServer {
 public:
  bool start(int width = 1920, int height = 1080) {
    auto xvfb = findProgram("Xvfb");
    if (xvfb.empty()) return false;
    // Xvfb picks a free display itself and writes its number to descriptor 3, so
    // parallel tests never share (or kill) one another's server. -noreset keeps it
    // from resetting (and refusing connections) each time its last client leaves.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = spawnQuiet({xvfb, "-displayfd", "3", "-screen", "0",
                       std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"},
                      -1, -1, fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 10'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    return true;
  }
  ~xvfbServer() { stopChild(pid_); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// PulseAudio with a 48 kHz stereo null sink "test" in a private runtime folder;
// sets XDG_RUNTIME_DIR for this process and its children.
class pulseServer {
 public:
  bool start() {
    auto pulse = findProgram("pulseaudio");
    if (pulse.empty()) return false;
    char tmpl[] = "/tmp/tarno-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);  // its cookie and state stay in the private folder
    pid_ = spawnQuiet({pulse, "--exit-idle-time=-1", "--system=false", "--disallow-exit", "-n", "--daemonize=no",
                       "--load=module-null-sink sink_name=test rate=48000 channels=2",
                       "--load=module-native-protocol-unix"});
    return pid_ > 0 && waitForPath(dir_ + "/pulse/native", std::chrono::seconds(10));
  }
  ~pulseServer() {
    stopChild(pid_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& runtimeDir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  std::string dir_;
};

struct parsedRecord {
  uint16_t kind = 0;
  uint16_t flags = 0;
  uint64_t micros = 0;
  std::string payload;
};

// The worker as a child: its standard input and output are pipes.
class workerProcess {
 public:
  // The program is built beside the test binary (build/worker/).
  static std::string programPath() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "tarno-capture").string();
  }
  bool start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv{programPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawnQuiet(argv, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return pid_ > 0;
  }
  ~workerProcess() {
    closeInput();
    stopChild(pid_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool send(std::string_view text) { return ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size()); }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads exactly n bytes, waiting at most `limit`; false at the end of output or on time-out.
  bool readExactly(char* buf, size_t n, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (n > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t r = ::read(stdout_, buf, n);
      if (r <= 0) return false;
      buf += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  std::optional<parsedRecord> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    char h[24];
    if (!readExactly(h, 24, limit)) return std::nullopt;
    if (std::memcmp(h, "TAR1", 4) != 0) return std::nullopt;
    uint32_t len;
    parsedRecord r;
    std::memcpy(&len, h + 4, 4);
    std::memcpy(&r.kind, h + 8, 2);
    std::memcpy(&r.flags, h + 10, 2);
    std::memcpy(&r.micros, h + 12, 8);
    r.payload.resize(len);
    if (!readExactly(r.payload.data(), len, limit)) return std::nullopt;
    return r;
  }
  // Everything until the end of output.
  std::string readAll(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string all;
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t r = ::read(stdout_, buf, sizeof buf);
      if (r <= 0) break;
      all.append(buf, static_cast<size_t>(r));
    }
    return all;
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto r = waitChild(pid_, limit);
    if (r) pid_ = -1;
    return r;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace tarno::worker::testing
