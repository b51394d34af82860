// The Windows broadcaster under Wine, against a local Linux tarno-server: the real
// tarno-broadcast.exe opens its window, lists the monitors through tarno-capture.exe
// (exactly what the worker itself lists under this Wine, or the empty listing's text)
// and the relay nodes of the cloud, listens on its direct-TCP port (and nowhere else:
// the embedded server is reached in-process); a start, from the window and headless,
// fails with the worker's own error (Wine has no screen duplication), which the test
// takes from the worker run on its own. tarno-window-probe.exe reads and presses the
// window from another Windows process, through Win32 messages only.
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
const std::string readyText = "READY";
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
  // Standard error goes to err, or with standard output to out.
  child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
        const fs::path& err = {}) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(err.empty() ? fd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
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

// A quoted string of the worker's documents at `at` (just after the opening quote); the
// worker escapes only quotes and backslashes.
std::string unquote(const std::string& doc, size_t at) {
  std::string out;
  for (; at < doc.size() && doc[at] != '"'; at++) {
    if (doc[at] == '\\' && at + 1 < doc.size()) at++;
    out.push_back(doc[at]);
  }
  return out;
}

// The window's items for the worker's monitor listing ("<name> / <width>x<height>"), as the
// worker writes it: objects with the keys index, name, adapter, width, height in order.
std::vector<std::string> screenItems(const std::string& listing) {
  std::vector<std::string> items;
  for (size_t at = listing.find("\"name\":\""); at != std::string::npos;
       at = listing.find("\"name\":\"", at + 1)) {
    std::string name = unquote(listing, at + 8);
    int width = 0, height = 0;
    auto w = listing.find("\"width\":", at);
    auto h = listing.find("\"height\":", at);
    if (w == std::string::npos || h == std::string::npos) break;
    width = std::atoi(listing.c_str() + w + 8);
    height = std::atoi(listing.c_str() + h + 9);
    items.push_back(name + " / " + std::to_string(width) + "x" + std::to_string(height));
  }
  return items;
}

// The message of the first record of a worker's output when it is an error record.
std::string errorRecordText(const std::string& out) {
  if (out.size() < 24 || out.compare(0, 4, "TAR1") != 0 || out[8] != 4) return {};
  std::string doc = out.substr(24);
  const std::string prefix = "{\"error\":\"";
  return doc.starts_with(prefix) ? unquote(doc, prefix.size()) : std::string{};
}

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

  // What tarno-capture.exe itself answers under this Wine: its listing, and the error
  // document of a start with the window's first preset (720p, 60 fps, 2 Mbit/s).
  struct workerAnswers {
    std::string listing;
    std::string startError;
  };
  // Wine has no Consolas, the window's font, and links no CJK font to its stand-in the way
  // Windows does: a CJK monospaced font of this machine (fonts-wqy-microhei) takes its
  // place, so that the window's pictures show its Chinese texts. (Run with the display:
  // the first program of a prefix's session sets up its desktop.)
  void replaceWindowFont(const std::string& display) {
    child reg({TARNO_WINE, "reg", "add", "HKCU\\Software\\Wine\\Fonts\\Replacements", "/v", "Consolas", "/t",
               "REG_SZ", "/d", "WenQuanYi Micro Hei Mono", "/f"},
              wineEnv(display), dir / "reg.out");
    EXPECT_EQ(reg.wait(120s), 0) << readFile(dir / "reg.out");
  }

  workerAnswers askWorker(const std::string& display) {
    fs::path worker = windowsBuild() / "app" / "tarno-capture.exe";
    child list({TARNO_WINE, worker.string(), "--list"}, wineEnv(display), dir / "list.out", dir / "list.err");
    EXPECT_EQ(list.wait(120s), 0) << readFile(dir / "list.err");
    child start({TARNO_WINE, worker.string(), "--screen", "0", "--height", "720", "--fps", "60", "--bitrate", "2000000"},
                wineEnv(display), dir / "start.out", dir / "start.err");
    EXPECT_EQ(start.wait(120s), 0) << readFile(dir / "start.err");
    return {readFile(dir / "list.out"), errorRecordText(readFile(dir / "start.out"))};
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

// The listening TCP sockets of the Windows programs of our prefix, as "<address>:<port>"
// (ss's spelling: "0.0.0.0:N", "*:N" for a dual-stack socket). Wine hands a listening
// socket to its wineserver, so they are found under the wineserver of TARNO_WINE_PREFIX.
std::set<std::string> listeningSockets() {
  std::set<std::string> out;
  FILE* p = ::popen("ss -Hltnp 2>/dev/null", "r");
  if (!p) return out;
  const std::string ours = "WINEPREFIX=" + std::string(TARNO_WINE_PREFIX);
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string l = line;
    auto at = l.find("((\"wineserver");
    auto pid = l.find("pid=", at == std::string::npos ? l.size() : at);
    if (pid == std::string::npos) continue;
    std::string env = '\0' + readFile("/proc/" + std::to_string(std::atoi(l.c_str() + pid + 4)) + "/environ");
    bool mine = env.find('\0' + ours + '\0') != std::string::npos;
    if (!mine) continue;
    std::istringstream in(l);
    std::string state, recv, send, local;
    in >> state >> recv >> send >> local;
    out.insert(local);
  }
  ::pclose(p);
  return out;
}

int portOf(const std::string& socket) { return std::atoi(socket.c_str() + socket.rfind(':') + 1); }

// Wine's DXGI may or may not show an adapter the worker accepts (it lists NVIDIA ones
// only); either way the window shows what the worker answered, and a start ends with the
// worker's own error, as duplication is not there to be had.
TEST_F(wineBroadcaster, windowShowsTheWorkersMonitorsAndErrorAndListensOnItsDirectPort) {
  winePrefixTurn turn;
  xvfb x(dir / "xvfb.log");
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  replaceWindowFont(x.display);
  auto worker = askWorker(x.display);
  auto screens = screenItems(worker.listing);
  SCOPED_TRACE("the worker's listing: " + worker.listing);

  child app({TARNO_WINE, broadcaster().string()}, wineEnv(x.display), dir / "broadcast.log");
  int st = 0;
  // The scan lists the monitors and the cloud's relay nodes together.
  std::string state = probe(x.display, {"wait", "90000", "node-item " + nodeName}, &st);
  ASSERT_EQ(st, 0) << state << readFile(dir / "broadcast.log");
  {
    SCOPED_TRACE(state);
    EXPECT_EQ(linesWith(state, "screen-item "), screens);
    EXPECT_EQ(linesWith(state, "status "), std::vector<std::string>{screens.empty() ? listEmptyText : readyText});
    EXPECT_EQ(linesWith(state, "enabled start "), std::vector<std::string>{screens.empty() ? "0" : "1"});
    EXPECT_EQ(linesWith(state, "enabled stop "), std::vector<std::string>{"0"});
    EXPECT_EQ(linesWith(state, "enabled diag "), std::vector<std::string>{"1"});
    EXPECT_EQ(linesWith(state, "quality-item "),
              (std::vector<std::string>{"720p / 60 fps", "1080p / 60 fps", "720p / 30 fps"}));
    auto nodes = linesWith(state, "node-item ");
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), nodeName), nodes.end());
  }

  // Two listeners, both taking connections: the direct-TCP port on every address of
  // both families (one dual-stack socket), and the embedded server's ICE-TCP listener
  // (IPv4, a free port, as any TCP-only server has). Its configured address, 7089 on
  // loopback, is not listened on: the broadcaster calls it in-process.
  auto sockets = listeningSockets();
  ASSERT_EQ(sockets.size(), 2u) << "listening sockets of our Wine prefix";
  std::string direct = *sockets.begin(), ice = *sockets.rbegin();  // "*:…" sorts before "0.0.0.0:…"
  EXPECT_TRUE(direct.starts_with("*:")) << direct;
  EXPECT_TRUE(ice.starts_with("0.0.0.0:")) << ice;
  EXPECT_TRUE(connects(portOf(direct)));
  EXPECT_TRUE(connects(portOf(ice)));
  EXPECT_FALSE(connects(7089));

  fs::create_directories(TARNO_ARTIFACT_DIR);
  auto screenshot = [&](const std::string& name) {
    fs::path shot = fs::path(TARNO_ARTIFACT_DIR) / name;
    fs::remove(shot);
    child s({TARNO_SCREENSHOT_PROGRAM, shot.string()}, {"DISPLAY=" + x.display}, dir / "shot.log");
    EXPECT_EQ(s.wait(30s), 0) << readFile(dir / "shot.log");
    EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u) << shot;
  };
  screenshot("windows-broadcaster-window.png");

  if (!screens.empty()) {
    // Start: the worker fails to duplicate the screen and its error is the status line.
    ASSERT_FALSE(worker.startError.empty()) << "the worker started under Wine: " << readFile(dir / "start.out").size()
                                            << " bytes of records";
    probe(x.display, {"press", "start"});
    state = probe(x.display, {"wait", "60000", "status " + worker.startError}, &st);
    EXPECT_EQ(st, 0) << state << readFile(dir / "broadcast.log");
    EXPECT_EQ(linesWith(state, "status "), std::vector<std::string>{worker.startError}) << state;
    EXPECT_EQ(linesWith(state, "enabled stop "), std::vector<std::string>{"0"}) << state;
    screenshot("windows-broadcaster-start-failed.png");
  }

  // The close box: the program ends cleanly.
  probe(x.display, {"close"});
  EXPECT_EQ(app.wait(30s), 0) << readFile(dir / "broadcast.log");
}

TEST_F(wineBroadcaster, headlessStartFailsWithTheWorkersOwnError) {
  winePrefixTurn turn;
  xvfb x(dir / "xvfb.log");
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  auto worker = askWorker(x.display);
  ASSERT_FALSE(worker.startError.empty()) << "the worker started under Wine";
  child app({TARNO_WINE, broadcaster().string(), "--headless", "--screen", "0"}, wineEnv(x.display),
            dir / "broadcast.log");
  int st = app.wait(120s);
  std::string out = readFile(dir / "broadcast.log");
  std::erase(out, '\r');  // a Windows program's text-mode lines
  EXPECT_EQ(st, 1) << out;
  // The status line carries the error record the worker wrote, unchanged.
  EXPECT_NE(out.find("status: error / " + worker.startError + "\n"), std::string::npos) << out;
}

}  // namespace
