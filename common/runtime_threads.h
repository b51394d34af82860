#pragma once
// How many threads run the process's executor (common/runtime.h). A program that never
// calls setRuntimeThreads gets TARNO_THREADS when it is set, else one thread.

#include <optional>
#include <string_view>

namespace tarno {

inline constexpr const char* runtimeThreadsEnv = "TARNO_THREADS";
inline constexpr unsigned maxRuntimeThreads = 256;

// A thread count as written on a command line or in TARNO_THREADS: 1…maxRuntimeThreads.
std::optional<unsigned> parseRuntimeThreads(std::string_view s);
// TARNO_THREADS when it holds a valid count.
std::optional<unsigned> runtimeThreadsFromEnv();

}  // namespace tarno
