// Audio capture on Linux through the PulseAudio client API (PipeWire serves it
// too): system sound is the monitor of the default sink, the microphone is the
// default source. The device's own sample format is asked for, so the shared
// conversion does the same work it does on Windows; formats it cannot read are
// converted to 32-bit float by the server.

#include <pulse/pulseaudio.h>

#include <chrono>

#include "worker/audio.h"
#include "worker/audio_pulse.h"

namespace tarno::worker {

namespace {

constexpr const char* systemSoundDevice = "@DEFAULT_MONITOR@";
constexpr const char* microphoneDevice = "@DEFAULT_SOURCE@";
constexpr auto serverWait = std::chrono::seconds(5);  // connecting, looking up, starting
constexpr pa_usec_t pollStepMicros = 50'000;
constexpr pa_usec_t fragmentMicros = 10'000;

class pulseDevices;

class pulseSource final : public audioSource {
 public:
  pulseSource(pulseDevices& owner, pa_stream* s, audioFormat f) : owner_(owner), stream_(s), format_(f) {
    pa_stream_set_overflow_callback(s, &pulseSource::onOverflow, this);
  }
  ~pulseSource() override {
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  const audioFormat& format() const override { return format_; }
  result<> pull(const std::function<void(const audioPacket&)>& fn) override;

 private:
  static void onOverflow(pa_stream*, void* self) { static_cast<pulseSource*>(self)->discontinuity_ = true; }
  pulseDevices& owner_;
  pa_stream* stream_;
  audioFormat format_;
  bool discontinuity_ = false;
};

class pulseDevices final : public audioDevices {
 public:
  ~pulseDevices() override {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }

  result<> connect() {
    ml_ = pa_mainloop_new();
    if (!ml_) return fail("音频线程初始化失败");
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "tarno-capture");
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail("音频枚举失败");
    bool ok = waitFor([&] {
      auto st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!ok || pa_context_get_state(ctx_) != PA_CONTEXT_READY) return fail("音频枚举失败");
    return {};
  }

  result<std::unique_ptr<audioSource>> open(audioEndpoint which) override {
    const char* device = which == audioEndpoint::systemSound ? systemSoundDevice : microphoneDevice;
    const char* missing = which == audioEndpoint::systemSound ? "未找到系统音频设备" : "未找到麦克风";
    struct lookup {
      bool done = false;
      bool found = false;
      pa_sample_spec spec{};
    } info;
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx_, device,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* l = static_cast<lookup*>(u);
          if (eol != 0 || i == nullptr) {
            l->done = true;
            return;
          }
          l->found = true;
          l->spec = i->sample_spec;
        },
        &info);
    if (!op) return fail(missing);
    bool answered = waitFor([&] { return info.done; });
    pa_operation_unref(op);
    if (!answered || !info.found) return fail(missing);

    pa_sample_spec spec = info.spec;
    audioFormat f;
    f.channels = spec.channels;
    f.sampleRate = static_cast<int>(spec.rate);
    switch (spec.format) {
      case PA_SAMPLE_U8: f.bitsPerSample = 8, f.isFloat = false; break;
      case PA_SAMPLE_S16LE: f.bitsPerSample = 16, f.isFloat = false; break;
      case PA_SAMPLE_S24LE: f.bitsPerSample = 24, f.isFloat = false; break;
      case PA_SAMPLE_S32LE: f.bitsPerSample = 32, f.isFloat = false; break;
      default:
        spec.format = PA_SAMPLE_FLOAT32LE;
        f.bitsPerSample = 32, f.isFloat = true;
        break;
    }
    f.blockAlign = f.channels * f.bitsPerSample / 8;
    if (!pa_sample_spec_valid(&spec)) return fail("不支持当前音频设备格式");
    if (auto r = checkAudioFormat(f); !r) return std::unexpected(r.error());

    // The Windows channel order (front left, front right, centre, LFE, back left, back right, …)
    // so that the shared downmix sees the channels where it expects them.
    pa_channel_map map;
    if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX)) return fail("不支持当前音频设备格式");
    pa_stream* s = pa_stream_new(ctx_, "capture", &spec, &map);
    if (!s) return fail("音频设备启动失败");
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragmentMicros, &spec));
    if (pa_stream_connect_record(s, device, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      pa_stream_unref(s);
      return fail("音频采集初始化失败");
    }
    bool ready = waitFor([&] {
      auto st = pa_stream_get_state(s);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ready || pa_stream_get_state(s) != PA_STREAM_READY) {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      return fail("音频采集启动失败");
    }
    return std::unique_ptr<audioSource>(std::make_unique<pulseSource>(*this, s, f));
  }

  // Dispatches whatever the server sent, without waiting.
  bool poll() {
    int r = 0;
    while ((r = pa_mainloop_iterate(ml_, 0, nullptr)) > 0) {
    }
    return r >= 0 && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }

 private:
  template <class Pred>
  bool waitFor(Pred done) {
    auto until = std::chrono::steady_clock::now() + serverWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      if (pa_mainloop_prepare(ml_, static_cast<int>(pollStepMicros)) < 0 || pa_mainloop_poll(ml_) < 0 ||
          pa_mainloop_dispatch(ml_) < 0) {
        return false;
      }
    }
    return true;
  }

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

result<> pulseSource::pull(const std::function<void(const audioPacket&)>& fn) {
  if (!owner_.poll() || pa_stream_get_state(stream_) != PA_STREAM_READY) return fail("音频包读取失败");
  while (pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail("音频帧读取失败");
    if (bytes == 0) break;
    audioPacket p;
    p.data = static_cast<const uint8_t*>(data);
    p.frames = static_cast<uint32_t>(bytes / static_cast<size_t>(format_.blockAlign));
    p.silent = data == nullptr;  // a hole in the stream
    p.discontinuity = discontinuity_;
    discontinuity_ = false;
    fn(p);
    if (pa_stream_drop(stream_) < 0) return fail("音频帧释放失败");
  }
  return {};
}

}  // namespace

result<std::unique_ptr<audioDevices>> openPulseDevices() {
  auto d = std::make_unique<pulseDevices>();
  if (auto r = d->connect(); !r) return std::unexpected(r.error());
  return std::unique_ptr<audioDevices>(std::move(d));
}

}  // namespace tarno::worker
