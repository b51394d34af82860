// A headless broadcast from start to Ctrl-C.
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/headless.h"
#include "common/runtime.h"

namespace tarno {

namespace {

// Both polling loops below sleep this long, so a stop request or a state change is noticed up to
// about 200 ms late.
constexpr auto pollInterval = std::chrono::milliseconds(200);

// Shared pointers and parameters are taken by value so the coroutine's own frame keeps them alive
// while it is suspended.
boost::asio::awaitable<void> startTask(std::shared_ptr<broadcaster> b, broadcastParams p,
                                       std::shared_ptr<std::atomic<bool>> done) {
  (void)co_await b->start(std::move(p));  // a failure is in the status, which the printer shows
  // Set on failure as well as success: it means only that start() has returned, not that the
  // broadcast is live.
  done->store(true);
}

}  // namespace

int runHeadless(const headlessOptions& o, std::string origin) {
  context app;
  auto made = newBroadcaster(app, origin);
  if (!made) {
    std::fprintf(stderr, "tarno-broadcast: %s\n", made.error().text().c_str());
    return 1;
  }
  auto b = *made;
  applyTCPPreflightFlags(o, *b->h);

  // The first SIGINT/SIGTERM stops the broadcast and deletes its rooms; a second one
  // leaves at once.
  std::atomic<bool> stopRequested{false};
  boost::asio::signal_set signals(ioContext(), SIGINT, SIGTERM);
  // async_wait delivers one signal, so the handler re-arms itself. It captures itself and
  // stopRequested by reference, so both must outlive the pending wait.
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    // 130 is 128 + 2 (SIGINT), and a second SIGTERM gives it too. _Exit skips destructors and the
    // room deletion below.
    if (stopRequested.exchange(true)) std::_Exit(130);
    signals.async_wait(onSignal);
  };
  signals.async_wait(onSignal);

  // Every return after the signals are armed goes through here. Cancelling completes the pending
  // wait with an error, which onSignal ignores.
  auto leave = [&](int code) {
    signals.cancel();
    b->h->close();
    app.cancel();
    return code;
  };

  int screen = 0;
  if (o.screen) {
    screen = *o.screen;
  } else {
    // Blocks this thread; a first Ctrl-C here only sets the flag, which is read in the loop
    // further down.
    auto monitors = runBlocking(listCaptureMonitors(app.withTimeout(headlessScanTimeout)));
    if (!monitors) {
      std::fprintf(stderr, "tarno-broadcast: %s\n", monitors.error().text().c_str());
      return leave(1);
    }
    for (auto& m : *monitors)
      std::printf("screen %d: %s / %dx%d%s\n", m.Index, m.Name.c_str(), m.Width, m.Height,
                  &m == &monitors->front() ? " (chosen)" : "");
    // Must come before front() below, which is undefined on an empty list.
    if (monitors->empty()) {
      std::fprintf(stderr, "tarno-broadcast: %s\n", captureListEmptyText);
      return leave(1);
    }
    screen = monitors->front().Index;
  }

  auto& preset = qualityPresetAt(o.quality);
  std::printf("tarno-broadcast: %s, server %s%s%s\n", std::string(preset.text).c_str(), origin.c_str(), o.node.empty() ? "" : ", node ",
              o.node.c_str());
  std::fflush(stdout);

  auto started = std::make_shared<std::atomic<bool>>(false);
  spawn(app, startTask(b, headlessParams(o, screen), started));

  headlessPrinter printer(stdout);
  int code = 0;
  bool portShown = false;
  for (;;) {
    auto snap = b->snapshot();
    auto now = std::chrono::steady_clock::now();
    printer.show(snap, now);
    bool live = snap.Status.State == "live";
    if (live && !portShown) {
      // Viewers connect to this port straight (forward it for viewers beyond the router).
      printer.note("direct TCP port: " + std::to_string(b->h->tcpPort));
      portShown = true;
    }
    printer.showRate(b->senderDiagnostics(), live, now);
    // Tested before the ended check, so a requested stop exits with 0 even if the state is already
    // "error".
    if (stopRequested.load()) break;
    // Inactive alone is not enough: before start() returns it may only mean that nothing has begun
    // yet.
    if (started->load() && !windowSnapshotOf(snap).active()) {
      code = snap.Status.State == "error" ? 1 : 0;
      return leave(code);
    }
    std::this_thread::sleep_for(pollInterval);
  }

  // Stopping: the session ends for every viewer and both rooms are deleted.
  b->h->stop();
  auto until = std::chrono::steady_clock::now() + headlessStopTimeout;
  while (std::chrono::steady_clock::now() < until) {
    auto snap = b->snapshot();
    // While start() is still running, "waiting" does not count as stopped, so polling goes on
    // until the state changes or the deadline passes.
    if (!windowSnapshotOf(snap).active() && (started->load() || snap.Status.State != "waiting")) {
      printer.show(snap, std::chrono::steady_clock::now());
      break;
    }
    std::this_thread::sleep_for(pollInterval);
  }
  return leave(0);
}

}  // namespace tarno
