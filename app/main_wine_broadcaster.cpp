// The Windows broadcaster under Wine, against a local Linux tarno-server: the real
// tarno-broadcast.exe opens its window, lists the monitors through tarno-capture.exe
// (Wine has no NVIDIA adapter, so the listing's own error text is the status line) and
// the relay nodes of the cloud, listens on its direct-TCP port (and nowhere else: the
// embedded server is reached in-process); a headless start fails with the worker's
// own error. tarno-window-probe.exe reads and presses the window from another Windows
// process, through Win32 messages only.
//
// The build defines TARNO_WINDOWS_BROADCASTER_BUILD (the cross build folder that the
// windows_broadcaster_build test fills), TARNO_WINE, TARNO_WINESERVER,
// TARNO_WINE_PREFIX (a private prefix), TARNO_SERVER_PROGRAM, TARNO_SCREENSHOT_PROGRAM
// and TARNO_ARTIFACT_DIR (where the window's picture is kept).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Texts the broadcaster and the worker show (copied here: the test reads them off the
// Windows program, it does not link the code that writes them).
const std::string listEmptyText = "未检测到 NVIDIA 连接的屏幕；双显卡笔记本请切到独显模式";
const std::string workerNoMonitorText = "未找到 NVIDIA 连接的屏幕；双显卡笔记本请使用独显模式";
const std::string nodeName = "节点A";

fs::path windowsBuild() { return TARNO_WINDOWS_BROADCASTER_BUILD; }

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A loopback port nobody holds right now.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

bool connects(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A child process with its output in a file; ended (SIGTERM, then SIGKILL) on scope exit.
struct child {
  pid_t pid = -1;
  child() = default;
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  // The exit status, or -1 when it is still running after the wait.
  int wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  ~child() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (wait(3s) == -1 && pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A private X server (Wine draws its windows there).
struct xvfb {
  std::unique_ptr<child> proc;
  std::string display;
  xvfb(const fs::path& log) {
    for (int n = 500 + ::getpid() % 300, tries = 0; tries < 50 && display.empty(); n++, tries++) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      std::string d = ":" + std::to_string(n);
      proc = std::make_unique<child>(
          std::vector<std::string>{"Xvfb", d, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
          std::vector<std::string>{}, log);
      for (int i = 0; i < 500; i++) {
        if (proc->wait(0ms) != -1) break;  // lost the race for the number
        if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
          display = d;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (display.empty()) proc.reset();
    }
  }
};

// The Wine prefix is used by one test at a time; its Wine server ends with the test.
struct winePrefixTurn {
  int fd = -1;
  winePrefixTurn() {
    fd = ::open((std::string(TARNO_WINE_PREFIX) + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ::flock(fd, LOCK_EX);
  }
  ~winePrefixTurn() {
    std::string kill = "WINEPREFIX='" + std::string(TARNO_WINE_PREFIX) + "' '" TARNO_WINESERVER "' -k 2>/dev/null";
    (void)std::system(kill.c_str());
    ::close(fd);
  }
};

class wineBroadcaster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(broadcaster())) << broadcaster();
    ASSERT_TRUE(fs::exists(windowsBuild() / "app" / "tarno-capture.exe")) << "the worker is shipped beside it";
    char d[] = "/tmp/tarno-winbc-XXXXXX";
    ASSERT_NE(::mkdtemp(d), nullptr);
    dir = d;
    cloudPort = freePort();
    cloud = std::make_unique<child>(
        std::vector<std::string>{TARNO_SERVER_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(cloudPort),
                                 "--relay-nodes",
                                 R"([{"id":"node-a","name":")" + nodeName + R"(","url":"http://127.0.0.1:9"}])"},
        std::vector<std::string>{}, dir / "cloud.log");
    for (int i = 0; i < 200 && !connects(cloudPort); i++) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(connects(cloudPort)) << readFile(dir / "cloud.log");
  }
  void TearDown() override {
    cloud.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  fs::path broadcaster() const { return windowsBuild() / "app" / "tarno-broadcast.exe"; }
  std::vector<std::string> wineEnv(const std::string& display) const {
    return {"WINEPREFIX=" + std::string(TARNO_WINE_PREFIX), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=",
            "DISPLAY=" + display, "TARNO_SERVER_URL=http://127.0.0.1:" + std::to_string(cloudPort)};
  }
  // Runs the probe to its end; its standard output.
  std::string probe(const std::string& display, const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv{TARNO_WINE, (windowsBuild() / "app" / "tarno-window-probe.exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child p(argv, wineEnv(display), dir / "probe.out");
    int st = p.wait(120s);
    if (status) *status = st;
    return readFile(dir / "probe.out");
  }

  fs::path dir;
  int cloudPort = 0;
  std::unique_ptr<child> cloud;
};

std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

// Listening TCP ports of the processes whose name starts with name (from ss).
std::set<int> listeningPorts(const std::string& name) {
  std::set<int> ports;
  FILE* p = ::popen("ss -Hltnp 2>/dev/null", "r");
  if (!p) return ports;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string l = line;
    if (l.find("((\"" + name) == std::string::npos) continue;
    std::istringstream in(l);
    std::string state, recv, send, local;
    in >> state >> recv >> send >> local;
    auto colon = local.rfind(':');
    if (colon != std::string::npos) ports.insert(std::stoi(local.substr(colon + 1)));
  }
  ::pclose(p);
  return ports;
}

TEST_F(wineBroadcaster, windowListsMonitorsAndNodesAndListensOnlyOnItsDirectPort) {
  winePrefixTurn turn;
  xvfb x(dir / "xvfb.log");
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  child app({TARNO_WINE, broadcaster().string()}, wineEnv(x.display), dir / "broadcast.log");

  int st = 0;
  std::string state = probe(x.display, {"wait", "90000"}, &st);
  ASSERT_EQ(st, 0) << state << readFile(dir / "broadcast.log");
  SCOPED_TRACE(state);
  // The worker listed no NVIDIA monitor: its listing's error is the status line and
  // nothing can be started.
  EXPECT_EQ(linesWith(state, "status "), std::vector<std::string>{listEmptyText});
  EXPECT_TRUE(linesWith(state, "screen-item ").empty());
  EXPECT_EQ(linesWith(state, "enabled start "), std::vector<std::string>{"0"});
  EXPECT_EQ(linesWith(state, "enabled stop "), std::vector<std::string>{"0"});
  EXPECT_EQ(linesWith(state, "enabled diag "), std::vector<std::string>{"1"});
  EXPECT_EQ(linesWith(state, "quality-item "),
            (std::vector<std::string>{"720p / 60 fps", "1080p / 60 fps", "720p / 30 fps"}));
  // The cloud's relay node, by name.
  auto nodes = linesWith(state, "node-item ");
  EXPECT_NE(std::find(nodes.begin(), nodes.end(), nodeName), nodes.end());

  // The picture of the screen with the window on it.
  fs::create_directories(TARNO_ARTIFACT_DIR);
  fs::path shot = fs::path(TARNO_ARTIFACT_DIR) / "windows-broadcaster-window.png";
  fs::remove(shot);
  child s({TARNO_SCREENSHOT_PROGRAM, shot.string()}, {"DISPLAY=" + x.display}, dir / "shot.log");
  EXPECT_EQ(s.wait(30s), 0) << readFile(dir / "shot.log");
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u);

  // One listening port, the direct-TCP one, and it takes connections; the embedded
  // server's configured address is not listened on.
  auto ports = listeningPorts("tarno-broadcast");
  ASSERT_EQ(ports.size(), 1u) << "listening ports of tarno-broadcast";
  int direct = *ports.begin();
  EXPECT_NE(direct, 7089);
  EXPECT_TRUE(connects(direct));
  EXPECT_FALSE(connects(7089));

  // The close box: the program ends cleanly.
  probe(x.display, {"close"});
  EXPECT_EQ(app.wait(30s), 0) << readFile(dir / "broadcast.log");
}

TEST_F(wineBroadcaster, headlessStartFailsWithTheWorkersOwnError) {
  winePrefixTurn turn;
  xvfb x(dir / "xvfb.log");
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  child app({TARNO_WINE, broadcaster().string(), "--headless", "--screen", "0"}, wineEnv(x.display),
            dir / "broadcast.log");
  int st = app.wait(120s);
  std::string out = readFile(dir / "broadcast.log");
  EXPECT_EQ(st, 1) << out;
  // The status line carries the error record the worker wrote.
  EXPECT_NE(out.find("status: error / " + workerNoMonitorText), std::string::npos) << out;
}

}  // namespace
