// From a picture's capture to the first RTP packet of its access unit leaving the
// video sender, at 720p60 and 1080p60, on a private Xvfb whose content keeps changing.
//
// Two runs per size:
//  - InProcess: the worker's own program (X11/XShm capture, CPU composition, x264,
//    record writer) runs on threads of this process and writes its records into a
//    pipe; the link reads them with readRecords, and sendMedia paces them into the
//    video track, whose binding notes the moment each access unit's first packet is
//    written. The worker's clock origin is known here, so every latency is exact on
//    one clock (CLOCK_MONOTONIC): capture instant = origin + the record's micros.
//  - Process: the real tarno-capture as a child process, its standard output read
//    by readRecords, and the same sender and track. The child's clock origin is not
//    visible from here, only bounded: it lies after the moment we started the child
//    and before (arrival − micros) of every record. Status records are stamped at
//    the moment they are written, so for them arrival − micros is only the pipe's
//    hand-over; the latest possible origin is therefore the true one plus the
//    smallest such hand-over (typically tens of microseconds), and the lat_* figures
//    taken with it are slightly low but close. hi_lat_* take the origin at the
//    child's start instead (too early by the program's start-up, origin_span_ms at
//    most) and are a strict upper bound. The run also reports the worker's CPU
//    seconds per second from /proc/<pid>/stat (capture, composition, encode and
//    record writing; Xvfb's own work for XShmGetImage is not in it).
//
// The capture instant is the worker's timestamp of the picture: taken right after
// the screen grab returned, before composition and encode. "First RTP packet" is
// the moment the track hands the packet to its binding (where a peer connection's
// interceptors and SRTP would start); network sending is not included.
//
// Counters (milliseconds): lat_p50/p99/max = capture → first packet; link_p50/p99 =
// record fully read → first packet (queue wait + pacing of the previous picture);
// enc_p50/p99_us = the encoder's own encode duration (what it reports as encode_us);
// fps = pictures per second the worker delivered; cpu_s_per_s (process run) = the
// worker's CPU seconds per second of wall time, and cpu_s_per_s_at_60 the same per
// 60 pictures when it delivered fewer.
// The first second of each run (start-up, first IDR) is not counted.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "capture/broadcast_media.h"
#include "common/runtime.h"
#include "worker/encoder.h"
#include "worker/platform.h"
#include "worker/state.h"
#include "worker/testing.h"
#include "worker/worker.h"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tarno;
using namespace std::chrono_literals;
using sclock = std::chrono::steady_clock;

namespace {

constexpr auto runFor = 11s;
constexpr auto warmUp = 1s;
constexpr int bitrate = 4'000'000;

worker::testing::xvfbServer* xvfb = nullptr;

// Keeps the screen changing: a patch of new pixels moves across it every 16 ms, so
// that pictures are real P-frames of a few kilobytes rather than empty ones.
class animator {
 public:
  animator() {
    t_ = std::thread([this] { run(); });
  }
  ~animator() {
    stop_ = true;
    t_.join();
  }

 private:
  void run() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    int scr = DefaultScreen(d);
    Window root = RootWindow(d, scr);
    GC gc = XCreateGC(d, root, 0, nullptr);
    const int w = 480, h = 270;
    auto* pixels = static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4));
    XImage* img = XCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap, 0,
                               pixels, w, h, 32, 0);
    uint32_t seed = 1;
    for (int frame = 0; !stop_; frame++) {
      for (int y = 0; y < h; y++) {
        auto* row = reinterpret_cast<uint32_t*>(pixels + static_cast<size_t>(y) * w * 4);
        for (int x = 0; x < w; x++) {
          seed = seed * 1664525 + 1013904223;
          // Gradients with some noise: compressible, but never the same twice.
          row[x] = (static_cast<uint32_t>((x + frame * 3) & 0xff) << 16) |
                   (static_cast<uint32_t>((y + frame) & 0xff) << 8) | ((seed >> 24) & 0x3f);
        }
      }
      XPutImage(d, root, gc, img, 0, 0, (frame * 37) % (1920 - w), (frame * 23) % (1080 - h), w, h);
      XSync(d, False);
      std::this_thread::sleep_for(16ms);
    }
    XDestroyImage(img);  // frees pixels
    XFreeGC(d, gc);
    XCloseDisplay(d);
  }
  std::thread t_;
  std::atomic<bool> stop_{false};
};

// Notes where each record begins and when it was completely read, as the bytes
// pass on to readRecords.
class tapReader final : public captureByteReader {
 public:
  struct seen {
    uint16_t kind;
    uint64_t micros;
    sclock::time_point readAt;
  };
  explicit tapReader(captureByteReader& in) : in_(in) {}
  result<size_t> read(uint8_t* buf, size_t n) override {
    auto k = in_.read(buf, n);
    if (k && *k > 0) feed(buf, *k);
    return k;
  }
  std::vector<seen> records;

 private:
  void feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (skip_ > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(skip_, n));
        skip_ -= take;
        p += take;
        n -= take;
        if (skip_ == 0) records.push_back({kind_, micros_, sclock::now()});
        continue;
      }
      size_t take = std::min(n, sizeof hdr_ - have_);
      std::memcpy(hdr_ + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
      if (have_ == sizeof hdr_) {
        have_ = 0;
        uint32_t len;
        std::memcpy(&len, hdr_ + 4, 4);
        std::memcpy(&kind_, hdr_ + 8, 2);
        std::memcpy(&micros_, hdr_ + 12, 8);
        skip_ = len;
      }
    }
  }
  captureByteReader& in_;
  uint8_t hdr_[captureRecordHeaderSize];
  size_t have_ = 0;
  uint64_t skip_ = 0;
  uint16_t kind_ = 0;
  uint64_t micros_ = 0;
};

class fdReader final : public captureByteReader {
 public:
  explicit fdReader(int fd) : fd_(fd), buf_(captureReadBuffer) {}
  result<size_t> read(uint8_t* out, size_t n) override {
    if (pos_ == end_) {
      ssize_t k;
      do k = ::read(fd_, buf_.data(), buf_.size());
      while (k < 0 && errno == EINTR);
      if (k < 0) return fail("read");
      pos_ = 0;
      end_ = static_cast<size_t>(k);
      if (end_ == 0) return size_t{0};
    }
    size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

class fdWriter final : public captureLineWriter {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  result<> writeLine(std::string_view line) override {
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return fail("write");
    return {};
  }

 private:
  int fd_;
};

// The first packet of every access unit (a new RTP timestamp) and when it was written.
class firstPackets final : public rtc::interceptor::rtpWriter {
 public:
  result<size_t> write(rtc::interceptor::outgoingPacket& p, rtc::interceptor::timePoint) override {
    auto now = sclock::now();
    auto b = p.bytes();
    uint32_t ts = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
    std::lock_guard g(mu);
    packets++;
    if (first.empty() || first.back().first != ts) first.emplace_back(ts, now);
    return p.length;
  }
  std::mutex mu;
  std::vector<std::pair<uint32_t, sclock::time_point>> first;
  uint64_t packets = 0;
};

class fdSink final : public worker::byteSink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  bool writeAll(const uint8_t* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

 private:
  int fd_;
};

class fdSource final : public worker::byteSource {
 public:
  explicit fdSource(int fd) : fd_(fd) {}
  ~fdSource() override { ::close(fd_); }
  long read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? -1 : static_cast<long>(r);
    }
  }

 private:
  int fd_;
};

// The platform encoder, with every encode duration it reports kept.
class timedEncoder final : public worker::videoEncoder {
 public:
  timedEncoder(std::unique_ptr<worker::videoEncoder> in, std::vector<int64_t>& out) : in_(std::move(in)), out_(out) {}
  result<> reconfigure(int b) override { return in_->reconfigure(b); }
  result<int64_t> encode(uint64_t micros) override {
    auto r = in_->encode(micros);
    if (r) out_.push_back(*r);
    return r;
  }
  int bitrate() const override { return in_->bitrate(); }

 private:
  std::unique_ptr<worker::videoEncoder> in_;
  std::vector<int64_t>& out_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

struct matched {
  std::vector<double> latencyMS;  // capture (origin + micros) → first packet
  std::vector<double> linkMS;     // completely read → first packet
  size_t unmatched = 0;           // video records whose access unit never left (dropped)
  double fps = 0;                 // pictures per second of capture time, counted or not
};

// Pairs each video record with its access unit's first packet. The sender's RTP
// timestamp base is random: it is found as the one under which most records match.
matched pairUp(const std::vector<tapReader::seen>& records, const firstPackets& sent, sclock::time_point origin) {
  std::vector<const tapReader::seen*> video;
  for (const auto& r : records) {
    if (r.kind == captureKindVideo) video.push_back(&r);
  }
  matched m;
  if (video.empty() || sent.first.empty()) return m;
  uint32_t bestBase = 0;
  size_t bestCount = 0;
  for (size_t i = 0; i < std::min<size_t>(video.size(), 8); i++) {
    uint32_t base = sent.first.front().first - captureRTPTimestamp(0, 90'000, video[i]->micros);
    std::map<uint32_t, int> want;
    for (const auto* r : video) want[captureRTPTimestamp(base, 90'000, r->micros)]++;
    size_t count = 0;
    for (const auto& [ts, at] : sent.first) count += want.count(ts);
    if (count > bestCount) {
      bestCount = count;
      bestBase = base;
    }
  }
  std::map<uint32_t, sclock::time_point> at;
  for (const auto& [ts, t] : sent.first) at.emplace(ts, t);
  uint64_t skipBefore = video.front()->micros + std::chrono::duration_cast<std::chrono::microseconds>(warmUp).count();
  size_t counted = 0;
  uint64_t firstCounted = 0, lastCounted = 0;
  for (const auto* r : video) {
    if (r->micros < skipBefore) continue;
    if (counted++ == 0) firstCounted = r->micros;
    lastCounted = r->micros;
    auto it = at.find(captureRTPTimestamp(bestBase, 90'000, r->micros));
    if (it == at.end()) {
      m.unmatched++;
      continue;
    }
    auto captured = origin + std::chrono::microseconds(r->micros);
    m.latencyMS.push_back(std::chrono::duration<double, std::milli>(it->second - captured).count());
    m.linkMS.push_back(std::chrono::duration<double, std::milli>(it->second - r->readAt).count());
  }
  if (counted > 1) m.fps = static_cast<double>(counted - 1) * 1e6 / static_cast<double>(lastCounted - firstCounted);
  return m;
}

void report(benchmark::State& st, const matched& m, const std::string& prefix) {
  st.counters[prefix + "lat_p50"] = percentile(m.latencyMS, 0.50);
  st.counters[prefix + "lat_p99"] = percentile(m.latencyMS, 0.99);
  st.counters[prefix + "lat_max"] = m.latencyMS.empty() ? 0 : *std::max_element(m.latencyMS.begin(), m.latencyMS.end());
}

void drain(int fd) {
  char buf[65536];
  while (true) {
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k > 0 || (k < 0 && errno == EINTR)) continue;
    break;
  }
}

std::vector<std::string> workerArgs(int height) {
  return {"--screen", "0", "--height", std::to_string(height), "--fps", "60", "--bitrate", std::to_string(bitrate)};
}

// The link's half, shared by both runs: a capture object with its video sender and
// command writer, and a bound track that notes first packets.
struct linkSide {
  std::shared_ptr<nativeCapture> cap;
  std::shared_ptr<firstPackets> sink = std::make_shared<firstPackets>();
  explicit linkSide(std::shared_ptr<captureLineWriter> commands) {
    cap = *newNativeCapture(context::background(), false);
    cap->pacingFPS.store(60);
    cap->pacingBitrate.store(bitrate);
    auto b = std::make_shared<rtc::trackBinding>();
    b->id = "bench";
    b->ssrc = 1;
    b->payloadType = 102;
    b->writer = sink;
    cap->video->bind(b);
    spawn(cap->ctx, nativeCapture::commands(cap, std::move(commands)));
    spawn(cap->ctx, nativeCapture::sendMedia(cap, cap->videoQueue, cap->video,
                                             std::make_unique<rtc::media::h264Payloader>(), 90'000));
  }
  ~linkSide() { cap->cancel(); }
};

void BM_CaptureToFirstRTP_InProcess(benchmark::State& st) {
  if (!xvfb) {
    st.SkipWithError("Xvfb is not installed");
    return;
  }
  int height = static_cast<int>(st.range(0));
  for (auto _ : st) {
    animator anim;
    int rec[2], cmd[2];
    if (::pipe2(rec, O_CLOEXEC) != 0 || ::pipe2(cmd, O_CLOEXEC) != 0) {
      st.SkipWithError("pipe");
      return;
    }
    linkSide link(std::make_shared<fdWriter>(cmd[1]));
    std::vector<int64_t> encodeUS;
    auto backends = worker::platformBackends();
    auto openEncoder = backends.openEncoder;
    backends.openEncoder = [&](worker::captureSource& c, const worker::encoderSettings& s,
                               worker::workerState& ws) -> result<std::unique_ptr<worker::videoEncoder>> {
      auto e = openEncoder(c, s, ws);
      if (!e) return std::unexpected(e.error());
      return std::make_unique<timedEncoder>(std::move(*e), encodeUS);
    };
    auto clock = worker::workerClock::start();
    fdSink out(rec[1]);
    auto state = std::make_shared<worker::workerState>(out, clock);
    std::shared_ptr<worker::byteSource> commands = std::make_shared<fdSource>(cmd[0]);
    auto args = workerArgs(height);
    std::thread workerThread([&] {
      worker::runWorker(args, state, commands, backends);
      ::close(rec[1]);
    });
    fdReader raw(rec[0]);
    tapReader tap(raw);
    std::thread reader([&] { (void)link.cap->readRecords(tap); });
    std::this_thread::sleep_for(runFor);
    // The link stops first (its reader at the next record), so that its command
    // writer is done with cmd[1]; then end of input stops the worker, whose last
    // records are drained.
    link.cap->cancel();
    std::this_thread::sleep_for(50ms);
    reader.join();
    ::close(cmd[1]);
    drain(rec[0]);
    workerThread.join();
    ::close(rec[0]);

    std::lock_guard g(link.sink->mu);
    auto m = pairUp(tap.records, *link.sink, sclock::time_point(std::chrono::nanoseconds(clock.origin)));
    report(st, m, "");
    st.counters["link_p50"] = percentile(m.linkMS, 0.50);
    st.counters["link_p99"] = percentile(m.linkMS, 0.99);
    st.counters["frames"] = static_cast<double>(m.latencyMS.size());
    st.counters["fps"] = m.fps;
    st.counters["unsent"] = static_cast<double>(m.unmatched);
    auto snap = link.cap->snapshot();
    st.counters["dropped"] = static_cast<double>(snap.Dropped);
    // The encoded rate over the whole run: how much the changing screen gave x264 to do.
    st.counters["kbit_per_s"] = static_cast<double>(snap.Bytes) * 8 / 1000 / std::chrono::duration<double>(runFor).count();
    std::vector<double> enc(encodeUS.begin() + std::min<size_t>(encodeUS.size(), 60), encodeUS.end());
    st.counters["enc_p50_us"] = percentile(enc, 0.50);
    st.counters["enc_p99_us"] = percentile(enc, 0.99);
  }
}
BENCHMARK(BM_CaptureToFirstRTP_InProcess)->Arg(720)->Arg(1080)->Iterations(1)->Unit(benchmark::kSecond);

// utime + stime of a process in seconds.
double processCPU(uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::filesystem::path workerProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "worker" / "tarno-capture";
}

void BM_CaptureToFirstRTP_Process(benchmark::State& st) {
  if (!xvfb) {
    st.SkipWithError("Xvfb is not installed");
    return;
  }
  int height = static_cast<int>(st.range(0));
  for (auto _ : st) {
    animator anim;
    auto args = workerArgs(height);
    auto started = sclock::now();
    auto p = startCaptureProcess(workerProgram(), args);
    if (!p) {
      st.SkipWithError(p.error().text().c_str());
      return;
    }
    std::shared_ptr<captureProcess> proc = std::move(*p);
    linkSide link(std::make_shared<processLineWriter>(proc));
    bufferedProcessReader raw(*proc);
    tapReader tap(raw);
    std::thread reader([&] { (void)link.cap->readRecords(tap); });
    std::this_thread::sleep_for(warmUp);
    double cpu0 = processCPU(proc->id());
    auto t0 = sclock::now();
    std::this_thread::sleep_for(runFor - warmUp);
    double cpu1 = processCPU(proc->id());
    auto t1 = sclock::now();
    link.cap->cancel();
    std::this_thread::sleep_for(50ms);
    reader.join();
    proc->closeInput();  // end of input: the worker stops
    uint8_t scratch[65536];
    while (true) {
      auto k = proc->read(scratch);
      if (!k || *k == 0) break;
    }
    (void)proc->wait();

    // The child's origin lies between its start and the earliest (arrival − micros).
    auto latest = sclock::time_point::max();
    for (const auto& r : tap.records) latest = std::min(latest, r.readAt - std::chrono::microseconds(r.micros));
    std::lock_guard g(link.sink->mu);
    auto upper = pairUp(tap.records, *link.sink, started);
    auto best = pairUp(tap.records, *link.sink, latest);
    report(st, upper, "hi_");
    report(st, best, "");
    st.counters["origin_span_ms"] = std::chrono::duration<double, std::milli>(latest - started).count();
    st.counters["link_p50"] = percentile(upper.linkMS, 0.50);
    st.counters["link_p99"] = percentile(upper.linkMS, 0.99);
    st.counters["frames"] = static_cast<double>(upper.latencyMS.size());
    st.counters["unsent"] = static_cast<double>(upper.unmatched);
    st.counters["fps"] = upper.fps;
    double cpuPerSecond = (cpu1 - cpu0) / std::chrono::duration<double>(t1 - t0).count();
    st.counters["cpu_s_per_s"] = cpuPerSecond;
    // The same at a full 60 pictures per second, when the worker fell short of it.
    if (upper.fps > 0) st.counters["cpu_s_per_s_at_60"] = cpuPerSecond / upper.fps * 60;
    auto s = link.cap->snapshot();
    st.counters["dropped"] = static_cast<double>(s.Dropped);
    st.counters["last_encode_us"] = static_cast<double>(s.EncodeUS);
  }
}
BENCHMARK(BM_CaptureToFirstRTP_Process)->Arg(720)->Arg(1080)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  worker::testing::xvfbServer server;
  if (server.start()) xvfb = &server;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopRuntime();
  return 0;
}
