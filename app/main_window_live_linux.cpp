// The real tarno-broadcast window under a private Xvfb display at 96 and 144 DPI,
// broadcasting that display (a moving picture, the real capture worker) to a local
// tarno-server with a diagnostics store, watched directly by one viewer of our stack. The test clicks through the X server (XTest),
// reads the clipboard as any other X client would, takes pictures of the window for
// each state, and reads what the controls show from the window's probe file:
//
//   idle → live with a direct viewer (link copied) → diagnostics uploaded (identifier copied; the stored
//   report checked) → upload refused by the rate limit → the worker killed → upload
//   with the server gone → the window closed (exit status 0).
//
// The pictures land in the build tree (window-screenshots/<state>-<dpi>.png).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <re2/re2.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/broadcast_view.h"
#include "app/window_probe.h"
#include "common/json.h"
#include "common/runtime.h"
#include "diagnostics/diagnostics.h"
#include "net/websocket.h"
#include "rtc/pc/peer_connection.h"
#include "server/media_api.h"
#include "server/signal.h"

// Xlib's macros (Bool, Status, None …) would rewrite the C++ headers above: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using namespace tarno;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifndef TARNO_BROADCAST_PROGRAM
#define TARNO_BROADCAST_PROGRAM ""
#define TARNO_SERVER_PROGRAM ""
#define TARNO_CLOCK_PROGRAM ""
#define TARNO_SHOTS_DIR ""
#endif

namespace {

// ---- processes ----------------------------------------------------------------------------

// A child process of the test, ended (SIGTERM, then SIGKILL) when the object goes.
struct child {
  pid_t pid = -1;
  child() = default;
  child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
        const fs::path& log) {
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // Loopback requests never go through a proxy of the machine.
      for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  child(const child&) = delete;
  child& operator=(child&& o) noexcept {
    stop();
    pid = std::exchange(o.pid, -1);
    return *this;
  }
  ~child() { stop(); }

  // The exit status once it ended within the time, else none.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid <= 0) return std::nullopt;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool running() {
    if (pid <= 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait(5s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

// The child of `parent` running the program named `comm`, or -1.
pid_t childNamed(pid_t parent, std::string_view comm) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) return std::stoi(name);
  }
  return -1;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

size_t filesIn(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) n++;
  return n;
}

// ---- the X display --------------------------------------------------------------------------

// A private Xvfb on a display number no other server holds.
struct xvfb {
  child proc;
  std::string display;
  xvfb(int dpi, const fs::path& log) {
    for (int n = 500 + ::getpid() % 300, tries = 0; tries < 50 && display.empty(); n++, tries++) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock") || fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
        continue;
      std::string d = ":" + std::to_string(n);
      proc = child({"/usr/bin/Xvfb", d, "-screen", "0", "1920x1080x24", "-dpi", std::to_string(dpi), "-nolisten", "tcp",
                    "-noreset"},
                   {}, log);
      auto socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (waitUntil([&] { return fs::exists(socket) || !proc.running(); }, 5s) && proc.running()) display = d;
    }
  }
};

// The test's own connection to the display: finds the window, clicks, reads the
// clipboard and takes pictures.
struct xClient {
  Display* d = nullptr;
  Window helper = 0;
  explicit xClient(const std::string& display) {
    d = XOpenDisplay(display.c_str());
    if (d) helper = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  }
  ~xClient() {
    if (d) XCloseDisplay(d);
  }

  std::string nameOf(Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False), netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  // The mapped top-level window with this title, or 0.
  Window find(std::string_view title) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable && nameOf(kids[i]) == title) found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
  }

  std::pair<int, int> origin(Window w) {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // A left click at a point of the window, as a user's pointer would make it.
  void click(Window w, int x, int y) {
    auto [ox, oy] = origin(w);
    XTestFakeMotionEvent(d, -1, ox + x, oy + y, 0);
    XFlush(d);
    std::this_thread::sleep_for(80ms);
    XTestFakeButtonEvent(d, 1, True, 0);
    XFlush(d);
    std::this_thread::sleep_for(40ms);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
  }

  // Asks the window to close, as a window manager's close button does.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
  }

  // The CLIPBOARD selection as UTF-8 text; empty when nobody owns it or it does not answer.
  std::string clipboard() {
    Atom clip = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
         prop = XInternAtom(d, "TARNO_CLIP", False);
    XDeleteProperty(d, helper, prop);
    XConvertSelection(d, clip, utf8, prop, helper, CurrentTime);
    XFlush(d);
    XEvent e;
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
      if (XCheckTypedWindowEvent(d, helper, SelectionNotify, &e)) {
        if (e.xselection.property == None) return {};
        Atom type;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d, helper, prop, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            data) {
          out.assign(reinterpret_cast<char*>(data), n);
          XFree(data);
        }
        return out;
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  windowColor colourAt(Window w, int x, int y) {
    XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {};
    unsigned long p = XGetPixel(img, 0, 0);
    windowColor c{static_cast<uint8_t>((p & img->red_mask) >> 16), static_cast<uint8_t>((p & img->green_mask) >> 8),
                  static_cast<uint8_t>(p & img->blue_mask)};
    XDestroyImage(img);
    return c;
  }

  // The window's picture as a PNG.
  bool picture(Window w, const fs::path& out) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return false;
    XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    int stride = gdk_pixbuf_get_rowstride(pb);
    for (int y = 0; y < a.height; y++)
      for (int x = 0; x < a.width; x++) {
        unsigned long p = XGetPixel(img, x, y);
        guchar* o = px + y * stride + x * 3;
        o[0] = static_cast<guchar>((p & img->red_mask) >> 16);
        o[1] = static_cast<guchar>((p & img->green_mask) >> 8);
        o[2] = static_cast<guchar>(p & img->blue_mask);
      }
    XDestroyImage(img);
    bool ok = gdk_pixbuf_save(pb, out.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    return ok;
  }
};

// ---- the window's probe -------------------------------------------------------------------

std::optional<windowProbeState> readProbe(const fs::path& p) {
  auto text = readAll(p);
  if (text.empty()) return std::nullopt;
  auto s = json::decode<windowProbeState>(text);
  if (!s) return std::nullopt;
  return *s;
}

const windowProbeControl& ctl(const windowProbeState& s, windowControl c) {
  static const windowProbeControl none;
  auto* x = s.control(c);
  return x ? *x : none;
}

std::string describe(const std::optional<windowProbeState>& s) {
  if (!s) return "(no probe)";
  std::string out;
  for (auto c : {windowControl::status, windowControl::metrics, windowControl::link, windowControl::diagStatus})
    out += std::string(windowControlNames[static_cast<size_t>(c)]) + "=\"" + ctl(*s, c).Text + "\" ";
  return out;
}

// ---- a viewer ----------------------------------------------------------------------------

// A browser stand-in watching the broadcast directly: our stack, receive-only, over
// ICE-TCP, dialing the broadcaster's direct port; its signaling goes through the cloud.
struct directViewer {
  std::shared_ptr<rtc::api> api;
  std::shared_ptr<rtc::peerConnection> pc;
  std::shared_ptr<net::websocket> ws;
  context ctx;

  ~directViewer() {
    ctx.cancel();
    if (pc) pc->close();
    if (ws) ws->abort();
  }

  static asio::awaitable<void> candidates(std::shared_ptr<net::websocket> ws, std::shared_ptr<rtc::peerConnection> pc) {
    for (;;) {
      auto in = co_await ws->read();
      if (!in) co_return;
      auto m = decodeSignal(in->data);
      if (m && m->Type == "candidate" && m->Candidate)
        (void)pc->addICECandidate(
            {m->Candidate->Candidate, m->Candidate->SDPMid, m->Candidate->SDPMLineIndex, m->Candidate->UsernameFragment});
    }
  }

  // Joins the room and sends the offer; returns once the answer is applied.
  asio::awaitable<result<>> join(std::string origin, std::string room) {
    rtc::settingEngine se;
    se.setNetworkTypes({rtc::transport::networkType::tcp4});
    se.setIncludeLoopbackCandidate(true);
    se.ice.tcpActive = true;
    auto a = mediaAPIWithPolicy(false, {}, se);
    if (!a) co_return fail(a.error());
    api = *a;
    auto made = api->newPeerConnection({});
    if (!made) co_return fail(made.error());
    pc = *made;
    for (auto k : {rtc::mediaKind::video, rtc::mediaKind::audio}) (void)pc->addTransceiver(k, rtc::direction::recvonly);
    auto dialed = co_await net::dialWebSocket(ctx, "ws" + origin.substr(4) + "/ws?role=viewer&room=" + room);
    if (!dialed) co_return fail(dialed.error());
    ws = *dialed;
    std::vector<signalMessage> early;
    for (;;) {
      auto in = co_await ws->read();
      if (!in) co_return fail(in.error());
      auto m = decodeSignal(in->data);
      if (!m) continue;
      if (m->Type == "ready") break;
      if (m->Type == "error" || m->Type == "ended") co_return fail("viewer refused: " + m->Message);
    }
    auto offer = pc->createOffer();
    if (!offer) co_return fail(offer.error());
    if (auto r = pc->setLocalDescription(*offer); !r) co_return fail(r.error());
    co_await pc->gatheringComplete().wait();
    signalMessage om;
    om.Type = "offer";
    om.SDP = pc->localDescription()->sdp;
    if (auto r = co_await ws->write(encodeSignal(om)); !r) co_return fail(r.error());
    for (;;) {
      auto in = co_await ws->read();
      if (!in) co_return fail(in.error());
      auto m = decodeSignal(in->data);
      if (!m) continue;
      if (m->Type == "candidate") early.push_back(*m);
      if (m->Type == "error" || m->Type == "ended") co_return fail("viewer refused: " + m->Message);
      if (m->Type != "answer") continue;
      if (auto r = pc->setRemoteDescription({rtc::sdpType::answer, m->SDP}); !r) co_return fail(r.error());
      break;
    }
    for (const auto& m : early)
      if (m.Candidate)
        (void)pc->addICECandidate(
            {m.Candidate->Candidate, m.Candidate->SDPMid, m.Candidate->SDPMLineIndex, m.Candidate->UsernameFragment});
    spawn(ctx, candidates(ws, pc));
    co_return result<>{};
  }
};

// The viewer's tasks end with the runtime, before the program's statics go.
struct runtimeStopsAtExit : ::testing::Environment {
  void TearDown() override { stopRuntime(); }
};
const bool runtimeStopRegistered = (::testing::AddGlobalTestEnvironment(new runtimeStopsAtExit), true);

class WindowLive : public ::testing::TestWithParam<int> {};

}  // namespace

TEST_P(WindowLive, RealBroadcastStatesUploadsAndFailures) {
  if (std::string(TARNO_BROADCAST_PROGRAM).empty() || !fs::exists("/usr/bin/Xvfb"))
    GTEST_SKIP() << "Xvfb or the programs are missing";
  const int dpi = GetParam();
  const std::string tag = std::to_string(dpi);
  const fs::path shots = TARNO_SHOTS_DIR;
  fs::create_directories(shots);
  const fs::path tmp = fs::temp_directory_path() / ("tarno-window-live-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(tmp);
  fs::create_directories(tmp / "config");
  fs::create_directories(tmp / "home");
  const fs::path store = tmp / "store", probe = tmp / "probe.json";
  const fs::path localDir = tmp / "config" / "tarno" / "diagnostics";

  xvfb x(dpi, tmp / "xvfb.log");
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  const int port = freePort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  child server({TARNO_SERVER_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(port), "--diagnostics-dir",
                store.string(), "--stun-port", "0"},
               {}, shots / ("server-" + tag + ".log"));
  ASSERT_TRUE(waitUntil([&] { return accepting(port) || !server.running(); }, 20s) && server.running())
      << "tarno-server did not start";
  child clock({TARNO_CLOCK_PROGRAM, "--display", x.display, "--fps", "30"}, {}, tmp / "clock.log");

  // The TCP preflight stays on this machine: no UPnP discovery on its networks, a closed
  // loopback port instead of the public TCP STUN servers.
  child app({TARNO_BROADCAST_PROGRAM, "--no-upnp", "--tcp-stun", "127.0.0.1:9"},
            {{"DISPLAY", x.display},
             {"TARNO_SERVER_URL", origin},
             {"XDG_CONFIG_HOME", (tmp / "config").string()},
             {"HOME", (tmp / "home").string()},
             {windowProbeEnv, probe.string()},
             {"ASAN_OPTIONS", "detect_leaks=0"}},  // GTK keeps its caches until exit
            shots / ("broadcast-" + tag + ".log"));

  xClient xc(x.display);
  ASSERT_TRUE(xc.d);
  Window win = 0;
  std::optional<windowProbeState> s;
  // Waits until the probe shows what `ok` wants; the last state read is in `s`.
  auto until = [&](const std::function<bool(const windowProbeState&)>& ok, std::chrono::milliseconds limit) {
    return waitUntil(
        [&] {
          s = readProbe(probe);
          return s && ok(*s);
        },
        limit);
  };
  auto text = [&](windowControl c) { return s ? ctl(*s, c).Text : std::string(); };
  auto enabled = [&](windowControl c) { return s && ctl(*s, c).Enabled; };
  auto press = [&](windowControl c) {
    auto r = scale(controlSpecOf(c).rect, dpi);
    int h = controlSpecOf(c).kind == controlKind::combo ? scale(comboClosedHeightUnits, dpi) : r.height;
    xc.click(win, r.x + r.width / 2, r.y + h / 2);
  };
  // A picture of the window, and its palette checked on screen: the background, the
  // link box's fill and each button's fill for its state.
  auto shoot = [&](std::string_view state) {
    auto out = shots / (std::string(state) + "-" + tag + ".png");
    EXPECT_TRUE(xc.picture(win, out)) << out;
    auto same = [](windowColor a, windowColor b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    auto show = [](windowColor c) {
      return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
    };
    auto bg = xc.colourAt(win, scale(4, dpi), scale(4, dpi));
    EXPECT_TRUE(same(bg, windowBackgroundColor)) << state << ": background " << show(bg);
    auto link = scale(controlSpecOf(windowControl::link).rect, dpi);
    auto fill = xc.colourAt(win, link.x + scale(3, dpi), link.y + link.height / 2);
    EXPECT_TRUE(same(fill, windowInputColor)) << state << ": link box " << show(fill);
    for (auto c : {windowControl::start, windowControl::stop, windowControl::copy, windowControl::diag,
                   windowControl::copyDiag}) {
      auto r = scale(controlSpecOf(c).rect, dpi);
      auto got = xc.colourAt(win, r.x + scale(3, dpi), r.y + scale(3, dpi));
      auto want = enabled(c) ? windowAccentColor : windowMutedColor;
      EXPECT_TRUE(same(got, want)) << state << ": " << windowControlNames[static_cast<size_t>(c)] << " " << show(got);
    }
  };

  // ---- idle: the lists are in, nothing runs ----
  ASSERT_TRUE(waitUntil([&] { return (win = xc.find(windowTitleText)) != 0 || !app.running(); }, 30s) && win)
      << "the window did not appear";
  ASSERT_TRUE(until([](const windowProbeState& p) { return !ctl(p, windowControl::screen).Items.empty() &&
                                                           ctl(p, windowControl::status).Text == windowReadyText; },
                    30s))
      << describe(s);
  EXPECT_EQ(s->Title, windowTitleText);
  EXPECT_EQ(s->DPI, dpi);
  EXPECT_EQ(s->Width, scale(windowWidthUnits, dpi));
  EXPECT_EQ(s->Height, scale(windowHeightUnits, dpi));
  {
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(xc.d, win, &a));
    EXPECT_EQ(a.width, scale(windowWidthUnits, dpi));
    EXPECT_EQ(a.height, scale(windowHeightUnits, dpi));
  }
  // Every control where the layout table puts it (a combo box stands one row high; its
  // list opens as a pop-up of its own).
  for (const auto& spec : windowControlTable) {
    auto want = scale(spec.rect, dpi);
    if (spec.kind == controlKind::combo) want.height = scale(comboClosedHeightUnits, dpi);
    const auto& c = ctl(*s, spec.which);
    layoutRect got{c.X, c.Y, c.Width, c.Height};
    EXPECT_EQ(got, want) << c.Name << " at " << dpi << " dpi: " << got.x << "," << got.y << " " << got.width << "x"
                         << got.height << ", want " << want.x << "," << want.y << " " << want.width << "x"
                         << want.height;
  }
  for (size_t i = 0; i < windowLabelTexts.size(); i++)
    EXPECT_EQ(ctl(*s, static_cast<windowControl>(i)).Text, windowLabelTexts[i]);
  EXPECT_EQ(text(windowControl::heading), windowHeadingText);
  ASSERT_EQ(ctl(*s, windowControl::screen).Items.size(), 1u);
  EXPECT_TRUE(ctl(*s, windowControl::screen).Text.ends_with(" / 1920x1080")) << ctl(*s, windowControl::screen).Text;
  std::vector<std::string> presets;
  for (auto p : qualityPresets) presets.emplace_back(p.text);
  EXPECT_EQ(ctl(*s, windowControl::quality).Items, presets);
  EXPECT_EQ(text(windowControl::quality), qualityPresets[0].text);
  EXPECT_EQ(ctl(*s, windowControl::node).Items, std::vector<std::string>{std::string(windowCloudNodeText)});
  EXPECT_EQ(text(windowControl::audio), windowAudioText);
  EXPECT_TRUE(ctl(*s, windowControl::audio).Checked);
  EXPECT_EQ(text(windowControl::mic), windowMicText);
  EXPECT_FALSE(ctl(*s, windowControl::mic).Checked);
  EXPECT_EQ(text(windowControl::metrics), "");
  EXPECT_EQ(text(windowControl::link), "");
  EXPECT_EQ(text(windowControl::diag), windowDiagText);
  EXPECT_EQ(text(windowControl::copyDiag), windowCopyDiagText);
  EXPECT_EQ(text(windowControl::diagStatus), windowDiagIdleText);
  EXPECT_TRUE(enabled(windowControl::start));
  for (auto c : {windowControl::stop, windowControl::copy, windowControl::copyDiag}) EXPECT_FALSE(enabled(c));
  for (auto c : {windowControl::diag, windowControl::screen, windowControl::quality, windowControl::node,
                 windowControl::audio, windowControl::mic})
    EXPECT_TRUE(enabled(c));
  shoot("idle");

  // ---- live: the display is broadcast without system sound (no sound server here) ----
  press(windowControl::audio);
  ASSERT_TRUE(until([](const windowProbeState& p) { return !ctl(p, windowControl::audio).Checked; }, 5s))
      << "the system sound box did not take the click";
  press(windowControl::start);
  const RE2 liveStatus(
      "NVENC / LIVE( / TCP6 (通|不通|检查|未测|—) · TCP4 (通|不通|检查|未测|—) · 中转 (通|不通|检查|未测|—)"
      "( · NAT (已备|映射不一致|未取得|准备))?)?");
  const RE2 liveMetrics("1280x720 / [0-9]+\\.[0-9]{2} Mbps / 编码 [0-9]+\\.[0-9] ms / 直连 ([01]) · 中转 0");
  const RE2 shareLink(RE2::QuoteMeta(origin) + "/\\?room=[A-Za-z0-9_-]{16}");
  ASSERT_TRUE(until(
      [&](const windowProbeState& p) {
        return RE2::FullMatch(ctl(p, windowControl::status).Text, liveStatus) &&
               RE2::FullMatch(ctl(p, windowControl::metrics).Text, liveMetrics) &&
               ctl(p, windowControl::stop).Enabled;
      },
      60s))
      << describe(s);
  EXPECT_TRUE(RE2::FullMatch(text(windowControl::link), shareLink)) << text(windowControl::link);
  const std::string liveStatusText = text(windowControl::status);
  EXPECT_FALSE(enabled(windowControl::start));
  EXPECT_TRUE(enabled(windowControl::copy));
  for (auto c : {windowControl::screen, windowControl::quality, windowControl::node, windowControl::audio,
                 windowControl::mic})
    EXPECT_FALSE(enabled(c));
  const std::string link = text(windowControl::link);
  const std::string room = link.substr(link.find("room=") + 5);
  // A viewer watches directly; the metrics line counts it.
  directViewer viewer;
  auto joined = runBlocking(viewer.join(origin, room));
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_TRUE(until([](const windowProbeState& p) { return ctl(p, windowControl::metrics).Text.ends_with("直连 1 · 中转 0"); },
                    30s))
      << describe(s) << " viewer " << rtc::toString(viewer.pc->connectionState());
  EXPECT_TRUE(RE2::FullMatch(text(windowControl::metrics), liveMetrics)) << text(windowControl::metrics);
  press(windowControl::copy);
  EXPECT_TRUE(waitUntil([&] { return xc.clipboard() == link; }, 5s)) << "clipboard: " << xc.clipboard();
  shoot("live");

  // ---- a diagnostics upload from the live broadcast, its identifier copied ----
  press(windowControl::diag);
  const RE2 uploaded("ID / ([A-Za-z0-9_-]{24})");
  ASSERT_TRUE(until([&](const windowProbeState& p) {
                return RE2::FullMatch(ctl(p, windowControl::diagStatus).Text, uploaded) &&
                       ctl(p, windowControl::copyDiag).Enabled;
              },
              25s))
      << describe(s);
  const std::string id = text(windowControl::diagStatus).substr(5);
  EXPECT_EQ(text(windowControl::diag), windowDiagText);
  press(windowControl::copyDiag);
  ASSERT_TRUE(until(
      [&](const windowProbeState& p) {
        return ctl(p, windowControl::diagStatus).Text == std::string(windowDiagIDPrefix) + id + "" +
                                                             std::string(windowDiagCopiedSuffix);
      },
      5s))
      << describe(s);
  EXPECT_EQ(xc.clipboard(), id);
  shoot("uploaded");

  // The server stored the sanitised report of this broadcast; the same report is kept
  // locally in a private folder.
  const auto storedText = readAll(store / (id + ".json"));
  auto record = json::decode<diagnosticRecord>(storedText);
  ASSERT_TRUE(record) << storedText;
  EXPECT_EQ(record->ID, id);
  EXPECT_EQ(record->Report.Client, "broadcast");
  EXPECT_EQ(record->Report.State, "live");
  EXPECT_EQ(record->Report.Version, "2026.10.07-tcp-pressure");
  ASSERT_TRUE(record->Report.Sender);
  EXPECT_GT(record->Report.Sender->TargetBitrate, 0);
  bool roomCreated = false;
  for (const auto& e : record->Report.Errors)
    roomCreated |= e.Stage == "rooms-create" && e.Code == "http-response" && e.HTTPStatus == 201;
  EXPECT_TRUE(roomCreated) << storedText;
  // Once the status line shows the TCP reachability words, the report carries the stages.
  if (liveStatusText.find(" / TCP6 ") != std::string::npos) {
    EXPECT_TRUE(record->Report.Stages) << storedText;
  }
  // The viewer's connection, summarised without its addresses or ports.
  bool directPeer = false;
  for (const auto& p : record->Report.Peers)
    directPeer |= p.Role == "direct" && p.State == "connected" && p.Local && p.Local->Protocol == "tcp" && p.Remote;
  EXPECT_TRUE(directPeer) << storedText;
  for (const std::string& leak : {std::string("127.0.0.1"), std::string("::1"), room, std::string("room="),
                                  std::string("http://"), tmp.string(), std::string("/home/"), std::string("/root")})
    EXPECT_EQ(storedText.find(leak), std::string::npos) << leak << " in " << storedText;
  ASSERT_EQ(filesIn(localDir), 1u);
  EXPECT_EQ(modeOf(localDir), 0700u);
  for (const auto& f : fs::directory_iterator(localDir)) {
    EXPECT_EQ(modeOf(f.path()), 0600u) << f.path();
    auto local = json::decode<diagnosticReport>(readAll(f.path()));
    ASSERT_TRUE(local);
    EXPECT_EQ(json::encode(*local), json::encode(record->Report));
  }

  // ---- refused: the fourth upload from this address within ten minutes ----
  for (int i = 2; i <= 4; i++) {
    const std::string before = text(windowControl::diagStatus);
    press(windowControl::diag);
    ASSERT_TRUE(until(
        [&](const windowProbeState& p) {
          auto t = ctl(p, windowControl::diagStatus).Text;
          return ctl(p, windowControl::diag).Enabled && t != before && t != windowDiagBusyText &&
                 filesIn(localDir) == static_cast<size_t>(i);
        },
        25s))
        << "upload " << i << ": " << describe(s);
    if (i < 4) {
      EXPECT_TRUE(RE2::FullMatch(text(windowControl::diagStatus), uploaded)) << describe(s);
    }
  }
  EXPECT_EQ(text(windowControl::diagStatus), windowDiagFailedText);
  EXPECT_FALSE(enabled(windowControl::copyDiag));
  EXPECT_EQ(filesIn(store), 3u);
  shoot("refused");

  // ---- the worker fails: killed, its error shows in the status line ----
  pid_t worker = childNamed(app.pid, "tarno-capture");
  ASSERT_GT(worker, 0) << "no worker under the broadcaster";
  ::kill(worker, SIGKILL);
  ASSERT_TRUE(until(
      [](const windowProbeState& p) {
        return ctl(p, windowControl::status).Text == "采集进程已退出" && ctl(p, windowControl::start).Enabled;
      },
      20s))
      << describe(s);
  EXPECT_EQ(text(windowControl::metrics), "");
  EXPECT_FALSE(enabled(windowControl::stop));
  EXPECT_TRUE(enabled(windowControl::screen));
  shoot("failed");

  // ---- the server is gone: the upload fails, the local copy stays ----
  server.stop();
  press(windowControl::diag);
  ASSERT_TRUE(until(
      [&](const windowProbeState& p) {
        return ctl(p, windowControl::diag).Enabled && filesIn(localDir) == 5u &&
               ctl(p, windowControl::diagStatus).Text == windowDiagFailedText;
      },
      25s))
      << describe(s);
  shoot("offline");

  // ---- closing the window ends the program cleanly ----
  xc.close(win);
  EXPECT_EQ(app.wait(15s), std::optional<int>(0));
  // Kept after a failure: the probe, the store and the local copies tell what happened.
  if (!HasFailure()) fs::remove_all(tmp);
}

INSTANTIATE_TEST_SUITE_P(Dpi, WindowLive, ::testing::Values(96, 144));
