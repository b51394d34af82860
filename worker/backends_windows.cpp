#include "worker/backends_windows.h"

#include "worker/worker.h"

namespace tarno::worker {

workerBackends platformBackends() {
  workerBackends b;
  b.enumerateMonitors = enumerateDxgiMonitors;
  b.openCapture = openDxgiCapture;
  b.openEncoder = openNvencEncoder;
  b.openAudioDevices = openWasapiDevices;
  return b;
}

}  // namespace tarno::worker
