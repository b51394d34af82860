#include "capture/broadcast_media.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <cctype>
#include <cstring>
#include <thread>

#include "capture/capture_pacing.h"
#include "common/ascii.h"
#include "common/json.h"
#include "common/random.h"
#include "common/runtime.h"

namespace tarno {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr uint32_t videoClockRate = 90'000;
constexpr uint32_t audioClockRate = 48'000;
constexpr uint16_t maxFirstSequence = 32'766;
// Nothing the listing run prints is read beyond this.
constexpr size_t maxListingOutput = 1024 * 1024;
// What a read of a record that the stream cut off returns.
constexpr const char* recordCutOffText = "unexpected EOF";

// Reads until n bytes or the end of the stream; the count read.
result<size_t> readFull(captureByteReader& r, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.read(buf + got, n - got);
    if (!k) return std::unexpected(k.error());
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

uint32_t getLE32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
uint16_t getLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads an object's members into fields matched by name without regard to case;
// null leaves a field as it is, members it does not know are ignored, a value of
// the wrong type fails.
struct memberSink {
  std::string_view key;
  std::function<bool(const bj::value&)> set;
};
bool readMembers(const bj::value& v, const std::vector<memberSink>& sinks) {
  if (!v.is_object()) return false;
  for (const auto& kv : v.as_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    // An exact match wins over a case-insensitive one.
    const memberSink* match = nullptr;
    for (const auto& s : sinks) {
      if (s.key == key) {
        match = &s;
        break;
      }
    }
    if (!match) {
      for (const auto& s : sinks) {
        if (equalFoldASCII(s.key, key)) {
          match = &s;
          break;
        }
      }
    }
    if (match && !kv.value().is_null() && !match->set(kv.value())) return false;
  }
  return true;
}

template <class T>
std::function<bool(const bj::value&)> intoInt(T& out) {
  return [&out](const bj::value& v) {
    if (v.is_int64() && std::in_range<T>(v.get_int64())) out = static_cast<T>(v.get_int64());
    else if (v.is_uint64() && std::in_range<T>(v.get_uint64())) out = static_cast<T>(v.get_uint64());
    else return false;
    return true;
  };
}
std::function<bool(const bj::value&)> intoString(std::string& out) {
  return [&out](const bj::value& v) {
    if (!v.is_string()) return false;
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  };
}

std::optional<bj::value> parseWhole(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return *v;
}

std::string trimSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) b--;
  return std::string(s.substr(a, b - a));
}

result<> checkWorkerFile(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return fail(captureMissingWorkerText);
  return {};
}

}  // namespace

result<size_t> bufferedProcessReader::read(uint8_t* out, size_t n) {
  if (pos_ == end_) {
    auto k = p_.read(buf_);
    if (!k) return k;
    pos_ = 0;
    end_ = *k;
    if (end_ == 0) return size_t{0};
  }
  size_t take = std::min(n, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

result<> processLineWriter::writeLine(std::string_view line) {
  return p_->write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

result<captureRecord> readCaptureRecord(captureByteReader& r) {
  uint8_t h[captureRecordHeaderSize];
  auto got = readFull(r, h, sizeof h);
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return fail(eofError());
  if (*got < sizeof h) return fail(recordCutOffText);
  uint32_t length = getLE32(h + 4);
  uint16_t kind = getLE16(h + 8);
  if (std::memcmp(h, "TAR1", 4) != 0 || length < 1 || length > captureMaxRecordPayload || kind < 1 || kind > 4 ||
      getLE32(h + 20) != 0) {
    return fail(captureInvalidDataText);
  }
  captureRecord rec;
  rec.kind = kind;
  rec.flags = getLE16(h + 10);
  rec.micros = uint64_t{getLE32(h + 12)} | uint64_t{getLE32(h + 16)} << 32;
  rec.data.resize(length);
  got = readFull(r, rec.data.data(), length);
  if (!got) return std::unexpected(got.error());
  if (*got < length) return fail(recordCutOffText);
  rec.receivedAt = std::chrono::steady_clock::now();
  return rec;
}

result<std::vector<captureMonitor>> decodeCaptureMonitors(std::string_view text) {
  auto v = parseWhole(text);
  if (!v || !v->is_array() || v->as_array().size() > captureMaxMonitors) return fail(captureListInvalidText);
  std::vector<captureMonitor> out;
  for (const auto& e : v->as_array()) {
    captureMonitor m;
    if (!e.is_null() && !readMembers(e, {{"index", intoInt(m.Index)},
                                         {"name", intoString(m.Name)},
                                         {"adapter", intoString(m.Adapter)},
                                         {"width", intoInt(m.Width)},
                                         {"height", intoInt(m.Height)}})) {
      return fail(captureListInvalidText);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<captureStatus> decodeCaptureStatus(std::string_view text) {
  auto v = parseWhole(text);
  if (!v) return std::nullopt;
  captureStatus s;
  uint64_t ignored = 0;
  if (!readMembers(*v, {{"Width", intoInt(s.Width)},
                        {"Height", intoInt(s.Height)},
                        {"FPS", intoInt(s.FPS)},
                        {"Adapter", intoString(s.Adapter)},
                        {"encode_us", intoInt(s.EncodeUS)},
                        {"Warning", intoString(s.Warning)},
                        // The link's own counters: a worker cannot set them.
                        {"Frames", intoInt(ignored)},
                        {"Bytes", intoInt(ignored)},
                        {"Dropped", intoInt(ignored)}})) {
    return std::nullopt;
  }
  return s;
}

uint32_t captureRTPTimestamp(uint32_t base, uint32_t clockRate, uint64_t micros) {
  return static_cast<uint32_t>(uint64_t{base} + uint64_t{clockRate} * micros / 1'000'000);
}

// ---- nativeCapture ----

nativeCapture::nativeCapture(const context& parent, std::shared_ptr<rtc::trackLocalStaticRTP> v,
                             std::shared_ptr<rtc::trackLocalStaticRTP> a)
    : ctx(parent.child()), video(std::move(v)), audio(std::move(a)) {}

captureStatus nativeCapture::snapshot(std::optional<error>* errOut) const {
  std::lock_guard g(mu);
  if (errOut) *errOut = err;
  return status;
}

std::optional<error> nativeCapture::lastError() const {
  std::lock_guard g(mu);
  return err;
}

void nativeCapture::setError(const error& e) {
  std::lock_guard g(mu);
  if (!err) err = e;
}

void nativeCapture::requestIDR() {
  if (idr.tryPut(std::monostate{})) wake_.tryPut(std::monostate{});
}

void nativeCapture::setBitrate(int bps) {
  pacingBitrate.store(bps);
  // The worker always gets the latest value: a pending one is replaced.
  while (!rate.tryPut(bps)) rate.tryTake();
  wake_.tryPut(std::monostate{});
}

void nativeCapture::raiseReady() {
  std::call_once(readyOnce, [this] {
    readyAtNS.store(steadyNanos());
    ready.fire();
  });
}

std::pair<relaySource, bool> nativeCapture::source() const {
  relaySource s;
  s.Video = video;
  s.Audio = audio;
  if (video) {
    s.VideoCodec = video->codec();
    s.VideoCodec.feedback.clear();
  }
  s.Ready = ready;
  s.Done = done;
  s.Active = active.load();
  std::weak_ptr<const nativeCapture> self = weak_from_this();
  s.PLI = [self] {
    if (auto c = self.lock()) const_cast<nativeCapture*>(c.get())->requestIDR();
  };
  return {s, !ctx.isDone()};
}

result<> nativeCapture::readRecords(captureByteReader& r) {
  bool gateOpen = false;
  for (;;) {
    auto rec = readCaptureRecord(r);
    if (!rec) return std::unexpected(rec.error());
    if (auto e = ctx.err()) return fail(*e);
    switch (rec->kind) {
      case captureKindVideo: {
        uint64_t length = rec->data.size();
        encoding.record(length);
        if (!gateOpen && !(rec->flags & captureFlagKeyFrame)) {
          requestIDR();
          break;
        }
        {
          std::lock_guard g(mu);
          status.Frames++;
          status.Bytes += length;
        }
        if (!videoQueue.tryPut(std::move(*rec))) {
          // The sender is behind: everything queued goes, and the stream restarts
          // at the next key frame so no picture depends on a dropped one.
          videoQueue.takeAll();
          {
            std::lock_guard g(mu);
            status.Dropped++;
          }
          requestIDR();
          gateOpen = false;
        } else {
          gateOpen = true;
        }
        active.store(true);
        raiseReady();
        break;
      }
      case captureKindAudio: {
        if (!audio) break;
        captureRecord copy = *rec;
        if (!audioQueue.tryPut(std::move(*rec))) {
          audioQueue.tryTake();
          audioQueue.tryPut(std::move(copy));
        }
        break;
      }
      case captureKindStatus: {
        std::optional<captureStatus> s;
        if (rec->data.size() <= captureMaxStatusDocument) {
          s = decodeCaptureStatus(std::string_view(reinterpret_cast<const char*>(rec->data.data()), rec->data.size()));
        }
        if (!s) return fail(captureInvalidStatusText);
        std::lock_guard g(mu);
        s->Frames = status.Frames;
        s->Bytes = status.Bytes;
        s->Dropped = status.Dropped;
        status = std::move(*s);
        break;
      }
      case captureKindError: {
        std::string message;
        bool ok = false;
        if (rec->data.size() <= captureMaxErrorDocument) {
          if (auto v = parseWhole(std::string_view(reinterpret_cast<const char*>(rec->data.data()), rec->data.size()))) {
            ok = readMembers(*v, {{"error", intoString(message)}}) && !trimSpace(message).empty();
          }
        }
        if (!ok) return fail(captureFailedText);
        setError(error(message));
        return fail(message);
      }
    }
  }
}

asio::awaitable<void> nativeCapture::commands(std::shared_ptr<nativeCapture> self,
                                             std::shared_ptr<captureLineWriter> w) {
  using clock = std::chrono::steady_clock;
  auto& ctx = self->ctx;
  auto& rate = self->rate;
  auto& idr = self->idr;
  auto& wake_ = self->wake_;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool pending = false;
  std::optional<clock::time_point> lastIDR;
  auto writeIDR = [&]() {
    lastIDR = clock::now();
    return w->writeLine("idr\n");
  };
  for (;;) {
    if (ctx.isDone()) break;
    if (auto v = rate.tryTake()) {
      if (!w->writeLine("rate " + std::to_string(*v) + "\n")) break;
      continue;
    }
    if (pending && clock::now() >= timer.expiry()) {
      pending = false;
      if (!writeIDR()) break;
      continue;
    }
    if (idr.tryTake()) {
      if (pending) continue;  // absorbed by the line already scheduled
      if (!lastIDR || clock::now() - *lastIDR >= captureIDRInterval) {
        if (!writeIDR()) break;
      } else {
        timer.expires_at(*lastIDR + captureIDRInterval);
        pending = true;
      }
      continue;
    }
    if (pending) {
      co_await (wake_.take() || timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.done());
    } else {
      co_await (wake_.take() || ctx.done());
    }
  }
  timer.cancel();
}

asio::awaitable<void> nativeCapture::sendMedia(std::shared_ptr<nativeCapture> self, boundedQueue<captureRecord> queue,
                                               std::shared_ptr<rtc::trackLocalStaticRTP> track,
                                               std::unique_ptr<rtc::media::payloader> payloader, uint32_t clockRate) {
  auto& ctx = self->ctx;
  bool isVideo = track && track->kind() == rtc::mediaKind::video;
  auto seq = randomUint32();
  auto base = randomUint32();
  if (!seq || !base || !track) co_return;
  rtc::media::packetizer pk(captureMaxPacketSize, captureInitialPayloadType, captureInitialSSRC, std::move(payloader),
                            static_cast<uint16_t>(*seq % (maxFirstSequence + 1)), clockRate);
  bool gateOpen = true;
  for (;;) {
    auto next = co_await (queue.take() || ctx.done());
    if (next.index() != 0) break;
    auto& rec = std::get<0>(next);
    if (!rec) break;
    if (std::chrono::steady_clock::now() - rec->receivedAt > captureMaxRecordAge) {
      // Late video is replaced by a fresh key frame; late audio is just dropped.
      if (isVideo) {
        self->requestIDR();
        gateOpen = false;
      }
      continue;
    }
    if (isVideo && !gateOpen) {
      if (!(rec->flags & captureFlagKeyFrame)) continue;
      gateOpen = true;
    }
    auto packets = pk.packetize(rec->data, captureRTPTimestamp(*base, clockRate, rec->micros));
    if (isVideo) {
      co_await paceCaptureFrame(ctx, packets, self->pacingFPS.load(), self->pacingBitrate.load(),
                                [&track, &self](const rtc::rtp::packet& p) {
                                  auto r = track->writeRTP(p);
                                  if (self->firstPacketAtNS.load(std::memory_order_relaxed) == 0)
                                    self->firstPacketAtNS.store(steadyNanos());
                                  return r;
                                });
    } else {
      for (const auto& p : packets) (void)track->writeRTP(p);
    }
  }
}

// ---- construction, listing, start ----

result<std::filesystem::path> captureWorkerPath() {
  auto dir = executableDirectory();
  if (!dir) return std::unexpected(dir.error());
  auto p = *dir / captureWorkerName;
  if (auto ok = checkWorkerFile(p); !ok) return std::unexpected(ok.error());
  return p;
}

result<std::shared_ptr<nativeCapture>> newNativeCapture(const context& ctx, bool wantAudio) {
  rtc::codecCapability v;
  v.mimeType = "video/H264";
  v.clockRate = videoClockRate;
  v.sdpFmtpLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  auto video = std::make_shared<rtc::trackLocalStaticRTP>(v, "video", "screen");
  std::shared_ptr<rtc::trackLocalStaticRTP> audio;
  if (wantAudio) {
    rtc::codecCapability a;
    a.mimeType = "audio/opus";
    a.clockRate = audioClockRate;
    a.channels = 2;
    a.sdpFmtpLine = "minptime=10;useinbandfec=1";
    audio = std::make_shared<rtc::trackLocalStaticRTP>(a, "audio", "screen");
  }
  return std::make_shared<nativeCapture>(ctx, std::move(video), std::move(audio));
}

asio::awaitable<result<std::vector<captureMonitor>>> listCaptureMonitors(const context& ctx) {
  auto path = captureWorkerPath();
  if (!path) co_return std::unexpected(path.error());
  co_return co_await listCaptureMonitorsAt(ctx, *path);
}

asio::awaitable<result<std::vector<captureMonitor>>> listCaptureMonitorsAt(const context& ctx,
                                                                          const std::filesystem::path& worker) {
  if (auto ok = checkWorkerFile(worker); !ok) co_return std::unexpected(ok.error());
  std::vector<std::string> listArgs{"--list"};
  auto started = startCaptureProcess(worker, listArgs);
  if (!started) co_return fail(captureListFailedText);
  std::shared_ptr<captureProcess> p = std::move(*started);

  // The pipe is read on a thread of its own; the run ends early when ctx does.
  struct outcome {
    std::string output;
    bool ok = false;
    event finished;
  };
  auto out = std::make_shared<outcome>();
  auto killOnEnd = ctx.onDone([p] { p->kill(); });
  std::thread([p, out] {
    uint8_t buf[4096];
    bool tooLong = false;
    for (;;) {
      auto k = p->read(buf);
      if (!k || *k == 0) break;
      if (out->output.size() + *k > maxListingOutput) tooLong = true;
      if (!tooLong) out->output.append(reinterpret_cast<const char*>(buf), *k);
    }
    p->closeInput();
    auto st = p->wait();
    out->ok = st && *st == 0 && !tooLong;
    out->finished.fire();
  }).detach();
  co_await (out->finished.wait() || ctx.done());
  if (!out->finished.fired()) {
    p->kill();
    co_await out->finished.wait();
  }
  if (ctx.isDone() || !out->ok) co_return fail(captureListFailedText);
  auto monitors = decodeCaptureMonitors(out->output);
  if (!monitors) co_return std::unexpected(monitors.error());
  if (monitors->empty()) co_return fail(captureListEmptyText);
  co_return monitors;
}

asio::awaitable<result<std::shared_ptr<nativeCapture>>> startNativeCapture(const context& ctx,
                                                                           const captureOptions& o) {
  auto path = captureWorkerPath();
  if (!path) co_return std::unexpected(path.error());
  co_return co_await startNativeCaptureAt(ctx, o, *path);
}

asio::awaitable<result<std::shared_ptr<nativeCapture>>> startNativeCaptureAt(const context& ctx,
                                                                             const captureOptions& o,
                                                                             const std::filesystem::path& worker,
                                                                             std::chrono::milliseconds startTimeout) {
  if (auto ok = checkWorkerFile(worker); !ok) co_return std::unexpected(ok.error());
  auto built = newNativeCapture(ctx, o.SystemAudio || o.Mic);
  if (!built) co_return std::unexpected(built.error());
  std::shared_ptr<nativeCapture> c = *built;
  c->pacingFPS.store(o.FPS);
  c->pacingBitrate.store(o.Bitrate);

  std::vector<std::string> args{"--screen", std::to_string(o.Screen), "--height", std::to_string(o.Height),
                                "--fps",    std::to_string(o.FPS),    "--bitrate", std::to_string(o.Bitrate)};
  if (o.SystemAudio) args.push_back("--audio");
  if (o.Mic) args.push_back("--mic");

  auto started = startCaptureProcess(worker, args);
  if (!started) {
    c->cancel();
    co_return fail(captureStartFailedText);
  }
  std::shared_ptr<captureProcess> p = std::move(*started);
  // Ending the object's context kills the worker.
  auto killOnEnd = std::make_shared<context::registration>(c->ctx.onDone([p] { p->kill(); }));
  auto release = ownCaptureProcess(p->id());
  if (!release) {
    c->cancel();
    p->wait();
    co_return wrapf(captureProtectFailedFormat, release.error());
  }

  spawn(c->ctx, nativeCapture::commands(c, std::make_shared<processLineWriter>(p)));
  spawn(c->ctx, nativeCapture::sendMedia(c, c->videoQueue, c->video, std::make_unique<rtc::media::h264Payloader>(),
                                         videoClockRate));
  if (c->audio) {
    spawn(c->ctx, nativeCapture::sendMedia(c, c->audioQueue, c->audio, std::make_unique<rtc::media::opusPayloader>(),
                                           audioClockRate));
  }
  // The reader runs on its own thread: reads of the pipe block.
  std::thread([c, p, killOnEnd, release = std::move(*release)] {
    bufferedProcessReader reader(*p);
    auto r = c->readRecords(reader);
    error e = r ? eofError() : r.error();
    // A worker killed halfway through writing a record leaves it cut off: the stream
    // ended there too, and the exit status tells a crash from a worker that wrote
    // half a record and left normally (bad data).
    bool cutOff = e.code() == errc::none && e.text() == recordCutOffText;
    bool endOfStream = e.is(errc::eof) || cutOff;
    // A worker we killed ourselves (the broadcast was stopped) did not fail.
    bool stoppedByUs = c->ctx.isDone();
    if (!stoppedByUs && !endOfStream) c->setError(e);
    c->cancel();
    p->closeInput();
    auto st = p->wait();
    if (endOfStream && !stoppedByUs && (!st || *st != 0)) c->setError(error(captureExitedText));
    if (cutOff && !stoppedByUs) c->setError(error(captureInvalidDataText));
    release();
    c->done.fire();
  }).detach();

  asio::steady_timer timeout(co_await asio::this_coro::executor, startTimeout);
  co_await (c->ready.wait() || c->done.wait() || ctx.done() || timeout.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (c->ready.fired()) co_return c;
  if (auto e = ctx.err()) {
    c->cancel();
    co_return fail(*e);
  }
  if (c->done.fired()) {
    if (auto e = c->lastError()) co_return fail(*e);
    co_return fail(captureNoVideoText);
  }
  c->cancel();
  co_return fail(captureTimeoutText);
}

}  // namespace tarno
