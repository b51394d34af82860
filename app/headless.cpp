/*
 * Turns command-line arguments into broadcast settings and prints a broadcast's progress as lines
 * that start with the local time. The parsed options feed separate steps that choose the server
 * origin, build the start parameters and replace the helper's preflight options. The printer is
 * handed snapshots and sender figures together with the current time, and remembers what it last
 * showed, so it can be called often without repeating itself. Parse errors are returned to the
 * caller, not printed.
 */
#include "app/headless.h"

#include <charconv>
#include <ctime>

#include "tcp/tcp_startup.h"

namespace tarno {

namespace {

error flagError(std::string text) { return error("tarno-broadcast: " + std::move(text)); }

std::optional<int> parseIndex(std::string_view v) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be a number: "1x" stops before the end, an empty text or an overflow sets
  // ec, and "-1" parses but is negative.
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// Accepts a name or a preset index. A name's position is returned as the preset index, so
// headlessQualityFlags must keep the order of qualityPresets.
std::optional<int> parseQuality(std::string_view v) {
  for (size_t i = 0; i < headlessQualityFlags.size(); i++)
    if (v == headlessQualityFlags[i]) return static_cast<int>(i);
  auto n = parseIndex(v);
  if (n && *n < static_cast<int>(qualityPresets.size())) return n;
  return std::nullopt;
}

std::string clockText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

result<headlessOptions> parseHeadlessFlags(std::span<const std::string_view> args) {
  headlessOptions o;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view flag = args[i];
    std::optional<std::string_view> inlineValue;
    // "--screen=1" becomes the flag "--screen" with the value "1". The split is at the first '=',
    // so a value may contain more of them.
    if (auto eq = flag.find('='); flag.starts_with("--") && eq != std::string_view::npos) {
      inlineValue = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Moves i past the argument it takes, so a branch may call it only once. The next argument is
    // taken even when it looks like a flag.
    auto value = [&]() -> result<std::string_view> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return fail(flagError(std::string(flag) + " needs a value"));
      return args[++i];
    };
    // Refuses "--audio=off", which would otherwise switch audio on.
    auto noValue = [&]() -> result<> {
      if (inlineValue) return fail(flagError(std::string(flag) + " takes no value"));
      return {};
    };
    if (flag == "--help" || flag == "-h") {
      if (auto r = noValue(); !r) return fail(r.error());
      o.help = true;
    } else if (flag == "--headless" || flag == "--audio" || flag == "--mic") {
      if (auto r = noValue(); !r) return fail(r.error());
      (flag == "--headless" ? o.headless : flag == "--audio" ? o.audio : o.mic) = true;
    } else if (flag == "--no-upnp") {
      if (auto r = noValue(); !r) return fail(r.error());
      o.noUPnP = true;
    } else if (flag == "--tcp-stun") {
      auto v = value();
      if (!v) return fail(v.error());
      std::vector<std::string> list;
      // "a:1,b:2" gives "a:1", then "b:2" from position 4, and ends with at = 8. The test is <= so
      // that a trailing comma or an empty value yields an empty item, which is refused.
      for (size_t at = 0; at <= v->size();) {
        auto comma = v->find(',', at);
        if (comma == std::string_view::npos) comma = v->size();
        auto item = v->substr(at, comma - at);
        // The last colon starts the port, so a host such as "[::1]" may contain colons itself.
        auto colon = item.rfind(':');
        if (item.empty() || colon == std::string_view::npos || colon == 0 || !parseIndex(item.substr(colon + 1)))
          return fail(flagError("invalid --tcp-stun \"" + std::string(*v) + "\" (host:port,…)"));
        list.emplace_back(item);
        at = comma + 1;
      }
      o.tcpStun = std::move(list);
    } else if (flag == "--screen") {
      auto v = value();
      if (!v) return fail(v.error());
      auto n = parseIndex(*v);
      if (!n) return fail(flagError("invalid --screen \"" + std::string(*v) + "\" (a monitor index: 0, 1, …)"));
      o.screen = n;
    } else if (flag == "--quality") {
      auto v = value();
      if (!v) return fail(v.error());
      auto q = parseQuality(*v);
      if (!q) return fail(flagError("invalid --quality \"" + std::string(*v) + "\" (720p60, 1080p60 or 720p30)"));
      o.quality = *q;
    } else if (flag == "--node") {
      auto v = value();
      if (!v) return fail(v.error());
      // The prefix serves only as a check; the name is stored as typed.
      if (auto p = relayPrefix(*v); !p) return fail(flagError("--node: " + p.error().text()));
      o.node = std::string(*v);
    } else if (flag == "--server") {
      auto v = value();
      if (!v) return fail(v.error());
      o.server = std::string(*v);
    } else {
      return fail(flagError("unknown flag \"" + std::string(args[i]) + "\""));
    }
  }
  return o;
}

result<std::string> headlessOrigin(const headlessOptions& o, const char* env) {
  // The flag wins over the environment, and that over the default. An empty environment value
  // counts as unset, while an empty --server value is passed on.
  std::string origin = broadcastDefaultOrigin;
  if (o.server) origin = *o.server;
  else if (env && *env) origin = env;
  return normalizeDesktopOrigin(origin);
}

broadcastParams headlessParams(const headlessOptions& o, int screen) {
  auto& q = qualityPresetAt(o.quality);
  broadcastParams p;
  p.Screen = screen;
  p.Height = q.height;
  p.FPS = q.fps;
  p.Bitrate = q.bitrate;
  p.SystemAudio = o.audio;
  p.Mic = o.mic;
  p.Node = o.node;
  return p;
}

void headlessPrinter::show(const broadcastSnapshot& s, std::chrono::steady_clock::time_point now) {
  auto view = windowSnapshotOf(s);
  auto line = statusLine({}, view);
  if (line != status_ || s.Status.State != state_) {
    std::fprintf(out_, "%s status: %s / %s\n", clockText().c_str(), s.Status.State.c_str(), line.c_str());
    status_ = line;
    state_ = s.Status.State;
  }
  if (s.Status.WatchURL != link_) {
    // An empty link is remembered too, so the same link prints again if it returns.
    link_ = s.Status.WatchURL;
    if (!link_.empty()) std::fprintf(out_, "%s share link: %s\n", clockText().c_str(), link_.c_str());
  }
  const auto& up = s.Startup;
  // LiveMS is negative until the broadcast is live; LinkMS then marks the start-up figures already
  // printed.
  if (up.LiveMS >= 0 && up.LinkMS != startupShown_) {
    std::fprintf(out_, "%s start to live: %lld ms (first key frame %lld ms, first media packet %lld ms, share link %lld ms)\n",
                 clockText().c_str(), static_cast<long long>(up.LiveMS), static_cast<long long>(up.KeyFrameMS),
                 static_cast<long long>(up.FirstPacketMS), static_cast<long long>(up.LinkMS));
    startupShown_ = up.LinkMS;
  }
  auto metrics = metricsLine(view);
  // The first metrics after an empty spell print at once, later ones at most once per interval.
  if (!metrics.empty() && (metrics_.empty() || now - metricsAt_ >= headlessMetricsInterval)) {
    std::fprintf(out_, "%s metrics: %s\n", clockText().c_str(), metrics.c_str());
    metricsAt_ = now;
  }
  metrics_ = metrics;
  std::fflush(out_);
}

void headlessPrinter::note(const std::string& text) {
  std::fprintf(out_, "%s %s\n", clockText().c_str(), text.c_str());
  std::fflush(out_);
}

std::string rateLine(const diagnosticSender& d) {
  auto mbps = [](int64_t bps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bps) / 1e6);
    return std::string(buf);
  };
  std::string line = "target " + mbps(d.TargetBitrate) + " Mbps / ceiling " + mbps(d.CeilingBitrate) +
                     " / viewer budget " + mbps(d.ViewerBudgetBitrate);
  for (const auto& p : d.Peers) {
    if (p.Role == "recently-closed") continue;
    line += " / " + p.Role + " gcc " + mbps(p.GCCBitrate);
    if (p.CapBitrate > 0) line += " cap " + mbps(p.CapBitrate);
    if (p.PressureEvents > 0) line += " pressure " + std::to_string(p.PressureEvents);
  }
  return line;
}

void headlessPrinter::showRate(const diagnosticSender& d, bool live, std::chrono::steady_clock::time_point now) {
  if (!live) {
    // No target is negative, so the next live call prints without waiting; after that only a
    // changed target skips the interval.
    rateTarget_ = -1;
    return;
  }
  if (d.TargetBitrate == rateTarget_ && now - rateAt_ < headlessMetricsInterval) return;
  std::fprintf(out_, "%s rate: %s\n", clockText().c_str(), rateLine(d).c_str());
  std::fflush(out_);
  rateTarget_ = d.TargetBitrate;
  rateAt_ = now;
}

void applyTCPPreflightFlags(const headlessOptions& o, desktopHelper& h) {
  // With neither flag the helper keeps the preflight options it has.
  if (o.tcpStun.empty() && !o.noUPnP) return;
  auto pre = std::make_shared<tcpPreflightOptions>();
  // Labels in the form diagnostic reports accept (they carry no addresses).
  for (const auto& a : o.tcpStun) pre->natterTargets.push_back({a, "stun-" + std::to_string(pre->natterTargets.size() + 1)});
  // No interface for discovery: nothing goes out to look for a router.
  if (o.noUPnP) pre->mapping.interfaces = [] { return result<std::vector<tcpMappingInterface>>{}; };
  h.preflightOptions = std::move(pre);
}

}  // namespace tarno
