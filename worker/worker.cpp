/*
 * Runs the worker as either a one-off monitor listing or a paced loop that acquires, composes and
 * encodes pictures. runCapture opens monitor, capture and encoder in that order, since each needs
 * the one before, and returns at the first failure, which runWorker writes as an error record. The
 * loop, the command reader and the audio thread share workerState, whose stop flag ends the loop.
 * The return value is 0 even after a failure, so errors show only in the output.
 */
#include "worker/worker.h"

#include <thread>

#include "worker/documents.h"
#include "worker/options.h"
#include "worker/platform.h"
#include "worker/state.h"

namespace tarno::worker {

namespace {

constexpr int64_t statusIntervalMicros = 1'000'000;

// Joins the audio thread on every way out of the program.
struct audioThread {
  std::thread t;
  ~audioThread() {
    if (t.joinable()) t.join();
  }
};

result<> runCapture(std::span<const std::string> args, const std::shared_ptr<workerState>& state,
                    const std::shared_ptr<byteSource>& commands, const workerBackends& backends, audioThread& audio) {
  auto opts = parseWorkerOptions(args);
  if (!opts) return std::unexpected(opts.error());
  auto monitors = backends.enumerateMonitors();
  if (!monitors) return std::unexpected(monitors.error());
  if (opts->screen < 0 || static_cast<size_t>(opts->screen) >= monitors->size()) return fail(backends.noMonitorText);

  auto capture = backends.openCapture((*monitors)[static_cast<size_t>(opts->screen)], opts->height, *state);
  if (!capture) return std::unexpected(capture.error());
  auto size = (*capture)->outputSize();
  auto encoder = backends.openEncoder(**capture, encoderSettings{size.width, size.height, opts->fps, opts->bitrate},
                                      *state);
  if (!encoder) return std::unexpected(encoder.error());
  // Stored before the command reader starts, so a rate command cannot be overwritten by the
  // starting value.
  state->requestedBitrate.store(opts->bitrate);

  // The reader is never joined: at the end it is simply abandoned in its blocking
  // read, holding its own references to what it uses.
  std::thread([state, commands] { runCommandReader(*commands, *state); }).detach();
  if (opts->audio || opts->mic) {
    // backends is captured by reference; it stays valid because the thread is joined before
    // runWorker returns.
    audio.t = std::thread([state, &backends, sys = opts->audio, mic = opts->mic] { runAudio(*state, sys, mic, backends); });
  }
  auto scheduling = registerThreadTask("Games");
  auto timer = createFrameTimer();
  if (!timer) return std::unexpected(timer.error());

  const auto& clock = state->clock();
  // In whole ticks: a frequency of 1'000'000'000 at 30 fps gives 33'333'333. fps must not be zero.
  const int64_t period = clock.frequency / opts->fps;
  int64_t deadline = counterNow();
  bool statusWritten = false;
  int64_t statusAt = 0;
  int64_t lastEncodeUS = 0;
  int currentBitrate = (*encoder)->bitrate();
  while (!state->stopping()) {
    int64_t remaining = deadline - counterNow();
    if (remaining > 0) (*timer)->wait(remaining);
    // A stop may have arrived during the wait; this avoids encoding one more picture.
    if (state->stopping()) break;
    auto picture = (*capture)->acquire();
    if (!picture) return std::unexpected(picture.error());
    if (*picture) {
      // Taken before composing and encoding, so their duration does not shift the picture's
      // timestamp.
      auto t = static_cast<int64_t>(state->nowMicros());
      if (auto c = (*capture)->compose(); !c) return c;
      // Clamped before the comparison, so an out-of-range request reconfigures the encoder once
      // and not on every picture.
      int32_t wanted = clampBitrate(state->requestedBitrate.load());
      if (wanted != currentBitrate) {
        if (auto r = (*encoder)->reconfigure(wanted); !r) return r;
        currentBitrate = wanted;
      }
      auto took = (*encoder)->encode(static_cast<uint64_t>(t));
      if (!took) return std::unexpected(took.error());
      lastEncodeUS = *took;
      // The first picture reports at once, later ones when a second has passed; without a new
      // picture no status is written.
      if (!statusWritten || t - statusAt >= statusIntervalMicros) {
        statusDocument s;
        s.width = size.width;
        s.height = size.height;
        s.fps = opts->fps;
        s.adapter = (*capture)->adapterName();
        s.warning = (*capture)->lost() ? std::string(captureLostWarning) : std::string();
        s.encodeUS = lastEncodeUS;
        state->writeDocument(recordKind::status, buildStatusDocument(s));
        statusWritten = true;
        statusAt = t;
      }
    }
    deadline += period;
    int64_t now = counterNow();
    // With a period of 33, being 20 late keeps the deadline and the next wait is skipped; being 40
    // late restarts the schedule from now.
    if (now - deadline > period) deadline = now;  // never catch up after a stall
  }
  return {};
}

}  // namespace

int runWorker(std::span<const std::string> args, const std::shared_ptr<workerState>& state,
              const std::shared_ptr<byteSource>& commands, const workerBackends& backends) {
  if (isListing(args)) {
    auto monitors = backends.enumerateMonitors();
    if (!monitors) state->writeError(monitors.error().text());
    else state->writeRaw(buildMonitorListing(*monitors));
    return 0;
  }
  // Lives outside runCapture so that requestStop below comes before the join in its destructor;
  // joining earlier could wait on a thread not yet told to stop.
  audioThread audio;
  if (auto r = runCapture(args, state, commands, backends, audio); !r) state->writeError(r.error().text());
  state->requestStop();
  return 0;
}

}  // namespace tarno::worker
