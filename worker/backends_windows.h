#pragma once
// The Windows backends of the worker (DXGI + Direct3D 11, NVENC, WASAPI), wired
// into workerBackends by backends_windows.cpp.

#include <windows.h>
#include <mmreg.h>

#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "worker/audio.h"
#include "worker/capture.h"
#include "worker/encoder.h"

namespace tarno::worker {

class workerState;

// Attached outputs of NVIDIA hardware adapters, in adapter order then output order.
// "DXGI 初始化失败" when no DXGI factory can be created.
result<std::vector<monitorInfo>> enumerateDxgiMonitors();
// Duplication of one listed monitor composed on that adapter's GPU.
result<std::unique_ptr<captureSource>> openDxgiCapture(const monitorInfo& monitor, int maxHeight,
                                                       workerState& state);
// NVENC on the capture's Direct3D device, reading its output texture.
result<std::unique_ptr<videoEncoder>> openNvencEncoder(captureSource& capture, const encoderSettings& settings,
                                                       workerState& state);
// A device's shared-mode mix format as channels, rate, frame size and sample type:
// plain PCM, IEEE float, or the extensible format (with its full 22-byte extension)
// of either subtype; nothing for any other format.
std::optional<audioFormat> classifyMixFormat(const WAVEFORMATEX* format);
// COM and the multimedia device enumerator for the calling (audio) thread.
result<std::unique_ptr<audioDevices>> openWasapiDevices();

}  // namespace tarno::worker
