#pragma once
// tarno-broadcast without a window: a broadcast started from command-line flags,
// with its status, metrics and share link printed as lines for a person (servers,
// demos, tests). The presets and the status and metrics lines are the window's.

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/broadcast.h"
#include "common/error.h"

namespace tarno {

// The --quality spellings of the window's presets, in their order.
inline constexpr std::array<std::string_view, 3> headlessQualityFlags = {"720p60", "1080p60", "720p30"};

// The cloud origin when neither --server nor TARNO_SERVER_URL names one.
inline constexpr const char* broadcastDefaultOrigin = "https://live.tarno.example";
inline constexpr const char* broadcastOriginEnv = "TARNO_SERVER_URL";
// Listing the monitors before a start gets this long.
inline constexpr auto headlessScanTimeout = std::chrono::seconds(8);
// A metrics line at most this often (status and link lines whenever they change).
inline constexpr auto headlessMetricsInterval = std::chrono::seconds(5);
// Stopping gets this long to delete the rooms before the program leaves anyway.
inline constexpr auto headlessStopTimeout = std::chrono::seconds(8);

inline constexpr int headlessExitUsage = 2;

inline constexpr const char* headlessUsage =
    "usage: tarno-broadcast [--headless] [--screen N] [--quality 0|1|2|720p60|1080p60|720p30]\n"
    "                       [--node ID] [--audio] [--mic] [--server URL]\n"
    "  --screen N     monitor index as the worker lists it (default: the first)\n"
    "  --quality Q    720p60 (default), 1080p60 or 720p30\n"
    "  --node ID      relay node of the cloud (default: the cloud itself)\n"
    "  --audio        include system sound\n"
    "  --mic          include the microphone\n"
    "  --server URL   cloud origin (default: $TARNO_SERVER_URL, else the built-in one)\n"
    "  --tcp-stun L   TCP STUN servers for the NAT observation, host:port,… (default: built-in)\n"
    "  --no-upnp      no UPnP port mapping\n"
    "  (--tcp-stun and --no-upnp apply to the window too)\n";

struct headlessOptions {
  bool help = false;
  bool headless = false;
  std::optional<int> screen;
  int quality = 0;  // index into qualityPresets
  std::string node;
  bool audio = false;
  bool mic = false;
  std::optional<std::string> server;
  std::vector<std::string> tcpStun;  // replaces the built-in TCP STUN servers when given
  bool noUPnP = false;
};

// Flags as given after the program name. Errors name the flag at fault.
result<headlessOptions> parseHeadlessFlags(std::span<const std::string_view> args);

// Where the broadcaster's TCP preflight looks, from --tcp-stun and --no-upnp (nothing
// changes without them).
void applyTCPPreflightFlags(const headlessOptions& o, desktopHelper& h);

// The origin to use: --server, else a non-empty TARNO_SERVER_URL, else the default;
// validated ("TARNO_SERVER_URL 必须是 http(s) 服务器地址" when it is not an origin).
result<std::string> headlessOrigin(const headlessOptions& o, const char* env);

broadcastParams headlessParams(const headlessOptions& o, int screen);

// Remembers what was printed last so that only changes are printed again.
class headlessPrinter {
 public:
  explicit headlessPrinter(std::FILE* out) : out_(out) {}
  // Prints the status line, the share link and (at most every headlessMetricsInterval)
  // the metrics line when they changed, and once per start how long it took to go live.
  void show(const broadcastSnapshot& s, std::chrono::steady_clock::time_point now);
  // While live, the rate line: the encoder target and what limits it (viewer budget,
  // each peer's congestion estimate and cap), at once when the target moves, else at
  // most every headlessMetricsInterval.
  void showRate(const diagnosticSender& d, bool live, std::chrono::steady_clock::time_point now);
  // Any other line, with the time of day in front like the others.
  void note(const std::string& text);

 private:
  std::FILE* out_;
  std::string status_, state_, link_, metrics_;
  int64_t startupShown_ = -1;  // the link time of the start-up line printed last
  std::chrono::steady_clock::time_point metricsAt_{};
  int64_t rateTarget_ = -1;
  std::chrono::steady_clock::time_point rateAt_{};
};

// The rate line's text (after "rate: "), rates in Mbit/s.
std::string rateLine(const diagnosticSender& d);

// The broadcast of a headless run: returns the exit status.
int runHeadless(const headlessOptions& o, std::string origin);

}  // namespace tarno
