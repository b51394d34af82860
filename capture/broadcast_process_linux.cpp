// The worker's process on Linux: fork and exec with two pipes; the child asks the
// kernel for SIGKILL when its parent dies (PR_SET_PDEATHSIG), which is what the
// kill-on-close job object gives on Windows.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/broadcast_process.h"

namespace tarno {

namespace {

error systemError(std::string_view what, int err) { return error(std::string(what) + ": " + std::strerror(err)); }

class linuxCaptureProcess final : public captureProcess {
 public:
  linuxCaptureProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~linuxCaptureProcess() override {
    closeInput();
    if (out_ >= 0) ::close(out_);
    if (!reaped()) {
      kill();
      wait();
    }
  }

  uint32_t id() const override { return static_cast<uint32_t>(pid_); }

  result<size_t> read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t r = ::read(out_, buf.data(), buf.size());
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return fail(systemError("read |0", errno));
    }
  }

  result<> write(std::span<const uint8_t> data) override {
    std::lock_guard g(inMu_);
    if (in_ < 0) return fail(closedError());
    while (!data.empty()) {
      ssize_t w = ::write(in_, data.data(), data.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(systemError("write |1", errno));
      data = data.subspan(static_cast<size_t>(w));
    }
    return {};
  }

  void closeInput() override {
    std::lock_guard g(inMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Never signals an id that was already reaped (it may belong to another process by now).
  void kill() override {
    std::lock_guard g(waitMu_);
    if (!answer_) ::kill(pid_, SIGKILL);
  }

  result<int> wait() override {
    std::lock_guard once(reapMu_);
    {
      std::lock_guard g(waitMu_);
      if (answer_) return *answer_;
    }
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    result<int> a;
    if (r < 0) a = fail(systemError("wait", errno));
    else if (WIFEXITED(st)) a = WEXITSTATUS(st);
    else a = fail("signal: " + std::string(strsignal(WTERMSIG(st))));
    std::lock_guard g(waitMu_);
    answer_ = a;
    return a;
  }

 private:
  bool reaped() {
    std::lock_guard g(waitMu_);
    return answer_.has_value();
  }
  pid_t pid_;
  std::mutex inMu_;
  int in_;
  int out_;
  std::mutex reapMu_;  // one waiter at a time
  std::mutex waitMu_;  // guards answer_ (kill checks it without waiting)
  std::optional<result<int>> answer_;
};

}  // namespace

result<std::unique_ptr<captureProcess>> startCaptureProcess(const std::filesystem::path& path,
                                                            std::span<const std::string> args) {
  // A worker that dies while we write a command must give us EPIPE, not kill the
  // whole broadcaster with SIGPIPE.
  static const bool sigpipeIgnored = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)sigpipeIgnored;
  int in[2], out[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return fail(systemError("pipe", e));
  }
  // Closed by a successful exec; carries errno when exec fails.
  if (::pipe2(status, O_CLOEXEC) != 0) status[0] = status[1] = -1;
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::string program = path.string();
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (devnull >= 0) ::dup2(devnull, 2);
    if (status[1] >= 0 && status[1] != 3) {
      ::dup2(status[1], 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    ::execv(argv[0], argv.data());
    int e = errno;
    if (status[1] >= 0) (void)!::write(3, &e, sizeof e);
    ::_exit(127);
  }
  int forkErr = errno;
  if (devnull >= 0) ::close(devnull);
  ::close(in[0]);
  ::close(out[1]);
  int execErr = 0;
  if (status[1] >= 0) {
    ::close(status[1]);
    if (pid > 0) {
      ssize_t r;
      do {
        r = ::read(status[0], &execErr, sizeof execErr);
      } while (r < 0 && errno == EINTR);
      if (r != static_cast<ssize_t>(sizeof execErr)) execErr = 0;
    }
    ::close(status[0]);
  }
  if (pid < 0 || execErr != 0) {
    ::close(in[1]);
    ::close(out[0]);
    if (pid > 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return fail(systemError("exec " + program, execErr));
    }
    return fail(systemError("fork", forkErr));
  }
  return std::unique_ptr<captureProcess>(std::make_unique<linuxCaptureProcess>(pid, in[1], out[0]));
}

result<std::function<void()>> ownCaptureProcess(uint32_t processID) {
  // The tie itself (the parent-death signal) is set inside the child before it
  // runs the program; here it is only confirmed that the child exists.
  if (::kill(static_cast<pid_t>(processID), 0) != 0) return fail(systemError("kill", errno));
  return std::function<void()>([] {});
}

result<std::filesystem::path> executableDirectory() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("readlink /proc/self/exe: " + ec.message());
  return self.parent_path();
}

}  // namespace tarno
