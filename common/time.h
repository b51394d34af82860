#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

using wallClock = std::chrono::system_clock;

// "2026-12-14T05:47:49Z": whole seconds, UTC.
std::string formatRFC3339(wallClock::time_point t);
// "2026-12-14T05:47:49.12Z": fractional seconds to the nanosecond with trailing
// zeros dropped (no fraction when it is zero), UTC.
std::string formatRFC3339Nano(wallClock::time_point t);
// Parses RFC 3339 text with an optional fraction and a "Z" or ±hh:mm offset.
std::optional<wallClock::time_point> parseRFC3339(std::string_view text);

// "2026/12/14 05:47:49 " in local time: the prefix of process log lines.
std::string logTimestamp(wallClock::time_point t);

}  // namespace tarno
