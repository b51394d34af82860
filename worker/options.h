#pragma once
// The command line and the command lines read from standard input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "worker/io.h"

namespace tarno::worker {

struct workerOptions {
  int screen = 0;
  int height = 720;
  int fps = 60;
  int bitrate = 2'000'000;
  bool audio = false;  // system sound (loopback of the default playback device)
  bool mic = false;    // the default microphone
};

inline constexpr int minHeight = 360, maxHeight = 2160;
inline constexpr int minFPS = 15, maxFPS = 120;
inline constexpr size_t maxCommandLine = 128;  // a longer line stops the worker

// Exactly one argument, "--list".
bool isListing(std::span<const std::string> args);
// Options from the first argument on (the program name is not included). Errors:
// "采集参数缺失", "stoi", "采集参数无效", "采集参数越界".
result<workerOptions> parseWorkerOptions(std::span<const std::string> args);

// The standard string-to-int conversion: leading white space and a sign allowed,
// parsing stops at the first non-digit; nothing when there is no digit or the value
// does not fit in 32 bits.
std::optional<int32_t> stoiPrefix(std::string_view text);

class workerState;
// Handles one command line (without its line feed): "idr", "stop", "rate N"; others
// are ignored. False when the worker must stop (after "stop", or a line over 128 bytes).
bool handleCommand(std::string_view line, workerState& state);
// Reads lines until "stop", an over-long line, the end of input or a read error,
// then sets the stop flag.
void runCommandReader(byteSource& in, workerState& state);

}  // namespace tarno::worker
