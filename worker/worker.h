#pragma once
// The worker program: listing mode, start-up, the frame clock and the orderly stop.
// The platform's capture, encoder and audio come in through workerBackends, so the
// same entry runs the Windows and the Linux backends (and fakes in tests).

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "worker/audio.h"
#include "worker/capture.h"
#include "worker/encoder.h"
#include "worker/io.h"

namespace tarno::worker {

class workerState;

struct workerBackends {
  // Reported when the screen index is not among the listed monitors.
  std::string noMonitorText = "未找到 NVIDIA 连接的屏幕；双显卡笔记本请使用独显模式";
  // The ordered list of capturable monitors.
  std::function<result<std::vector<monitorInfo>>()> enumerateMonitors;
  // Capture and composition for one monitor and a largest output height.
  std::function<result<std::unique_ptr<captureSource>>(const monitorInfo&, int maxHeight, workerState&)> openCapture;
  // The encoder on the capture's output.
  std::function<result<std::unique_ptr<videoEncoder>>(captureSource&, const encoderSettings&, workerState&)>
      openEncoder;
  // Called on the audio thread before any source is opened.
  std::function<result<std::unique_ptr<audioDevices>>()> openAudioDevices;
};

// This platform's backends (backends_linux.cpp, backends_windows.cpp).
workerBackends platformBackends();

// The whole program after the clock origin was taken: listing or capture until the
// stop flag. `args` excludes the program name. Returns the exit status (always 0).
// The command reader thread keeps its own references to state and commands.
int runWorker(std::span<const std::string> args, const std::shared_ptr<workerState>& state,
              const std::shared_ptr<byteSource>& commands, const workerBackends& backends);

}  // namespace tarno::worker
