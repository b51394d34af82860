// A broadcaster without capture: a desktop helper for a cloud origin, one session whose
// media source is the x264 + Opus test pattern, and its status as JSON lines. Browser
// tests drive it to watch a session directly from its ICE-TCP port and through the
// cloud's relay; it is also a quick way to see a session live without a screen.
//
//   desktop_publisher --server <cloud origin> [--title T] [--seconds N]
//                     [--width W --height H --fps F --kbps K]   (the pattern; default 640x360, 30 fps, 800 kbit/s)
//                     [--stun ip:port,…] [--upnp] [--natter-retry-ms N] [--mapping-renew-ms N]
//                     [--mapping-refresh-ms N]
//
// The session's TCP preflight stays on this machine unless told otherwise: without
// --upnp no interface is offered for UPnP discovery, and its TCP STUN servers are the
// --stun list (default: a closed loopback port), never the built-in public ones. The
// periods shorten the natter's restart, the mapping's renewal and the record's refresh
// for lab runs.
//
// Output, one JSON object per line: {"type":"helper","tcpPort":N} first, then
// {"type":"status","status":{…}} whenever the status record changes, and
// {"type":"error","message":…} when the session cannot start. Input: "stop" (or the end
// of input) ends the session. The program exits once the session has ended.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/runtime.h"
#include "e2e/test_pattern.h"
#include "publisher/desktop.h"
#include "tcp/tcp_startup.h"

using namespace tarno;

namespace {

struct line {
  std::string Type;
  int TCPPort = 0;
  std::optional<desktopStatus> Status;
  std::string Message;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("type", &line::Type), json::omitEmpty("tcpPort", &line::TCPPort),
                      json::omitEmpty("status", &line::Status), json::omitEmpty("message", &line::Message)};
  }
};

void say(const line& l) {
  std::cout << json::encode(l) << std::endl;
}

struct options {
  std::string server;
  std::string title = "测试图案";
  int seconds = 0;
  testPatternOptions pattern;
  std::vector<std::string> stun;
  bool upnp = false;
  int natterRetryMS = 0, mappingRenewMS = 0, mappingRefreshMS = 0;
};

std::shared_ptr<const tcpPreflightOptions> preflightFor(const options& o) {
  auto p = std::make_shared<tcpPreflightOptions>();
  if (!o.upnp) p->interfaces = [] { return result<std::vector<tcpMappingInterface>>{}; };
  p->mapping.interfaces = p->interfaces;
  // Labels in the form diagnostic reports accept (they carry no addresses).
  for (const auto& a : o.stun) p->natterTargets.push_back({a, "stun-" + std::to_string(p->natterTargets.size() + 1)});
  if (p->natterTargets.empty()) p->natterTargets.push_back({"127.0.0.1:9", "closed"});
  using ms = std::chrono::milliseconds;
  if (o.natterRetryMS > 0) p->natterRetry = ms(o.natterRetryMS);
  if (o.mappingRenewMS > 0) p->mapping.renewPeriod = ms(o.mappingRenewMS);
  if (o.mappingRefreshMS > 0) p->mappingRefresh = ms(o.mappingRefreshMS);
  return p;
}

int run(const options& o) {
  boundedQueue<std::string> input(16);
  std::thread([input] {
    std::string l;
    while (std::getline(std::cin, l)) (void)input.tryPut(l);
    input.close();
  }).detach();

  context app;
  desktopHelperOptions ho;
  ho.senderPolicy = true;
  auto made = newDesktopHelper(app, o.server, ho);
  if (!made) {
    say({"error", 0, std::nullopt, made.error().text()});
    return 2;
  }
  auto h = *made;
  h->preflightOptions = preflightFor(o);
  say({"helper", h->tcpPort, std::nullopt, ""});

  auto tp = testPatternSource::start(app, o.pattern);
  if (!tp) {
    say({"error", 0, std::nullopt, tp.error().text()});
    h->close();
    return 2;
  }
  auto pattern = *tp;

  int rc = 0;
  runBlocking([&]() -> asio::awaitable<void> {
    h->setStatus(desktopStatus::waiting());
    auto created = co_await h->createSession(app, o.title);
    if (!created) {
      say({"error", 0, std::nullopt, created.error().text()});
      rc = 1;
      co_return;
    }
    auto s = *created;
    s->source = pattern->source();
    std::weak_ptr<testPatternSource> weak = pattern;
    s->sourceProvider = [weak]() -> std::pair<relaySource, bool> {
      if (auto p = weak.lock()) return p->current();
      return {relaySource{}, false};
    };
    s->sourceName = "x264";
    s->onFinish = [weak] {
      if (auto p = weak.lock()) p->stop();
    };
    {
      std::lock_guard g(h->mu);
      h->current = s;
      desktopStatus st;
      st.State = "live";
      st.Title = s->centralSnapshot().first.Title;
      st.WatchURL = s->watchURL();
      st.Message = s->captureName() + peerLiveSuffix;
      h->status = st;
    }
    s->start();

    asio::steady_timer t(co_await asio::this_coro::executor);
    std::optional<desktopStatus> last;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    for (;;) {
      auto st = h->snapshotStatus();
      if (!last || !(*last == st)) {
        say({"status", 0, st, ""});
        last = st;
      }
      if (st.State == "ended" || st.State == "error") break;
      bool stop = o.seconds > 0 && std::chrono::steady_clock::now() >= deadline;
      while (auto l = input.tryTake())
        if (*l == "stop" || *l == "quit") stop = true;
      if (input.closed() && input.size() == 0) stop = true;
      if (stop) h->stop();
      t.expires_after(std::chrono::milliseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
  pattern->stop();
  h->close();
  app.cancel();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--upnp") {
      o.upnp = true;
      continue;
    }
    if (i + 1 >= argc) break;
    std::string v = argv[++i];
    if (k == "--server") o.server = v;
    else if (k == "--title") o.title = v;
    else if (k == "--seconds") o.seconds = std::stoi(v);
    else if (k == "--width") o.pattern.width = std::stoi(v);
    else if (k == "--height") o.pattern.height = std::stoi(v);
    else if (k == "--fps") o.pattern.fps = std::stoi(v);
    else if (k == "--kbps") o.pattern.kbps = std::stoi(v);
    else if (k == "--natter-retry-ms") o.natterRetryMS = std::stoi(v);
    else if (k == "--mapping-renew-ms") o.mappingRenewMS = std::stoi(v);
    else if (k == "--mapping-refresh-ms") o.mappingRefreshMS = std::stoi(v);
    else if (k == "--stun") {
      for (size_t at = 0; at <= v.size();) {
        auto comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        if (comma > at) o.stun.push_back(v.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
  if (o.server.empty()) {
    std::fprintf(stderr,
                 "usage: desktop_publisher --server <cloud origin> [--title T] [--seconds N] [--width W] [--height H] "
                 "[--fps F] [--kbps K]\n"
                 "                         [--stun ip:port,…] [--upnp] [--natter-retry-ms N] [--mapping-renew-ms N]\n"
                 "                         [--mapping-refresh-ms N]\n");
    return 2;
  }
  int rc = run(o);
  stopRuntime();
  return rc;
}
