#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "common/time.h"

namespace tarno {

void logLine(std::string_view text) {
  static std::mutex mu;
  std::string line = logTimestamp(wallClock::now());
  line.append(text);
  line.push_back('\n');
  std::lock_guard g(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tarno
