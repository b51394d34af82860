/*
 * Turns text into worker settings, once from the arguments at start and then line by line from
 * standard input while the worker runs. Both paths convert numbers with stoiPrefix, but a bad
 * argument is an error while a bad rate is ignored. The command reader shares a workerState with
 * the rest of the worker and always ends by requesting a stop.
 */
#include "worker/options.h"

#include <limits>
#include <vector>

#include "worker/state.h"

namespace tarno::worker {

namespace {
// Nothing more of a line is kept: it is over the limit long before and stops the worker.
constexpr size_t maxKeptLine = 64 * 1024;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::optional<int32_t> stoiPrefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t digits = 0;
  int64_t v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
    if (!overflow) {
      v = v * 10 + (text[i] - '0');
      // The cap keeps v × 10 far inside 64 bits. Later digits are still consumed but no longer
      // added.
      if (v > int64_t{1} << 32) overflow = true;
    }
  }
  if (digits == 0 || overflow) return std::nullopt;
  if (negative) v = -v;
  // Checked after the sign is applied, so -2147483648 passes while 2147483648 does not.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(v);
}

bool isListing(std::span<const std::string> args) { return args.size() == 1 && args[0] == "--list"; }

result<workerOptions> parseWorkerOptions(std::span<const std::string> args) {
  workerOptions o;
  for (size_t i = 0; i < args.size(); i++) {
    const auto& name = args[i];
    if (name == "--audio") {
      o.audio = true;
      continue;
    }
    if (name == "--mic") {
      o.mic = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail("采集参数缺失");
    // The value is converted before the name is looked at, so a bad value wins over a bad name.
    auto v = stoiPrefix(args[++i]);
    if (!v) return fail("stoi");
    if (name == "--screen") o.screen = *v;
    else if (name == "--height") o.height = *v;
    else if (name == "--fps") o.fps = *v;
    else if (name == "--bitrate") o.bitrate = *v;
    else return fail("采集参数无效");
  }
  // Ranges are checked once, on the final values, so "--fps 14 --fps 30" is accepted. The screen
  // index is not checked here.
  if (o.height < minHeight || o.height > maxHeight || o.fps < minFPS || o.fps > maxFPS || o.bitrate < minBitrate ||
      o.bitrate > maxBitrate) {
    return fail("采集参数越界");
  }
  return o;
}

bool handleCommand(std::string_view line, workerState& state) {
  if (line == "idr") {
    state.requestKeyFrame();
  } else if (line == "stop") {
    return false;
  } else if (line.starts_with("rate ")) {
    // An unreadable number leaves the old rate in place; a readable one is clamped, so "rate 1"
    // still takes effect.
    if (auto v = stoiPrefix(line.substr(5))) state.requestedBitrate.store(clampBitrate(*v));
  }
  return line.size() <= maxCommandLine;
}

void runCommandReader(byteSource& in, workerState& state) {
  std::string line;
  size_t lineLength = 0;  // including what was not kept
  uint8_t buf[4096];
  for (;;) {
    long n = in.read(buf, sizeof buf);
    if (n <= 0) {
      // A last line without its line feed is still a line.
      if (lineLength > 0) handleCommand(line, state);
      break;
    }
    bool keepGoing = true;
    for (long i = 0; i < n && keepGoing; i++) {
      char c = static_cast<char>(buf[i]);
      if (c != '\n') {
        if (line.size() < maxKeptLine) line += c;
        lineLength++;
        continue;
      }
      // The command is carried out before the length check, so an over-long line still has its
      // effect. Bytes after a stopping line are dropped.
      keepGoing = handleCommand(line, state) && lineLength <= maxCommandLine;
      line.clear();
      lineLength = 0;
    }
    if (!keepGoing) break;
  }
  state.requestStop();
}

}  // namespace tarno::worker
