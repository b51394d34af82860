#pragma once
// The PulseAudio backend (Linux).

#include <memory>

#include "worker/audio.h"

namespace tarno::worker {

// Connects to the sound server: "音频枚举失败" when there is none.
result<std::unique_ptr<audioDevices>> openPulseDevices();

}  // namespace tarno::worker
