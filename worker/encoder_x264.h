#pragma once
// The x264 encoder backend (Linux).

#include <cstdint>

#include <x264.h>

#include <memory>

#include "worker/encoder.h"

namespace tarno::worker {

class captureSource;
class workerState;

// x264 parameters for the settings (exposed for tests).
x264_param_t x264Parameters(const encoderSettings& s);
void applyRate(x264_param_t& p, int bitrate, int fps);
// "H.264 编码器启动失败" when x264 refuses the settings.
result<std::unique_ptr<videoEncoder>> openX264Encoder(captureSource& capture, const encoderSettings& s,
                                                     workerState& state);

}  // namespace tarno::worker
