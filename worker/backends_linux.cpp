#include "worker/audio_pulse.h"
#include "worker/capture_x11.h"
#include "worker/encoder_x264.h"
#include "worker/worker.h"

namespace tarno::worker {

workerBackends platformBackends() {
  workerBackends b;
  b.noMonitorText = "未找到可采集的屏幕";
  b.enumerateMonitors = enumerateX11Monitors;
  b.openCapture = openX11Capture;
  b.openEncoder = openX264Encoder;
  b.openAudioDevices = openPulseDevices;
  return b;
}

}  // namespace tarno::worker
