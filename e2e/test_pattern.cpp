/*
 * Draws and encodes a synthetic picture and a tone, then paces both as RTP into local tracks. A
 * source object creates the tracks and starts one coroutine for video and, if asked, one for
 * audio. Each coroutine owns its encoder and packetizer and runs until the context is done or its
 * timer wait fails. The source and the video coroutine share only reference-counted flags and
 * counters, through which key-frame requests go in and progress comes out.
 */
#include "e2e/test_pattern.h"

#include <opus/opus.h>
#include <stdint.h>
#include <x264.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <cstring>

#include "common/runtime.h"
#include "rtc/media/packetizer.h"

namespace tarno {

namespace {
constexpr uint8_t videoPayloadType = 96;  // rewritten per connection by the track
constexpr uint8_t audioPayloadType = 111;
constexpr int audioFrameSamples = 960;  // 20 ms at 48 kHz
constexpr double toneHz = 440;
}  // namespace

struct testPatternVideo::picture {
  x264_picture_t pic{};
};

// open sets pic_ right after enc_ with no return between them, so a non-null enc_ means there is a
// picture to clean.
testPatternVideo::~testPatternVideo() {
  if (enc_) {
    x264_picture_clean(&pic_->pic);
    x264_encoder_close(enc_);
  }
}

result<> testPatternVideo::open(const testPatternOptions& o) {
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return fail("x264 preset");
  p.i_width = o.width;
  p.i_height = o.height;
  p.i_fps_num = static_cast<uint32_t>(o.fps);
  p.i_fps_den = 1;
  // At most two seconds between key frames: 60 pictures at 30 fps.
  p.i_keyint_max = o.fps * 2;
  // SPS and PPS go out with each key frame, so a receiver that joins late can start decoding
  // there.
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.b_aud = 1;
  p.i_threads = 1;
  p.i_log_level = X264_LOG_NONE;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = o.kbps;
  if (x264_param_apply_profile(&p, "baseline") < 0) return fail("x264 profile");
  enc_ = x264_encoder_open(&p);
  if (!enc_) return fail("x264 open");
  pic_ = std::make_unique<picture>();
  x264_picture_alloc(&pic_->pic, X264_CSP_I420, o.width, o.height);
  width_ = o.width;
  height_ = o.height;
  return {};
}

std::vector<uint8_t> testPatternVideo::next() {
  auto& img = pic_->pic.img;
  // A ramp of 256 luma levels that shifts left by 4 pixels a picture: the value 4 is at column 4
  // when n_ is 0 and at column 0 when n_ is 1. Rows step by the stride, which may exceed the
  // width.
  for (int y = 0; y < height_; y++)
    for (int x = 0; x < width_; x++) img.plane[0][y * img.i_stride[0] + x] = static_cast<uint8_t>((x + n_ * 4) & 0xff);
  // I420 chroma planes are half size both ways. The first cycles through 128 to 191, the second
  // stays at neutral 128.
  for (int pl = 1; pl < 3; pl++)
    for (int y = 0; y < height_ / 2; y++)
      std::memset(img.plane[pl] + y * img.i_stride[pl], 128 + (pl == 1 ? (n_ % 64) : 0), size_t(width_ / 2));
  pic_->pic.i_pts = n_++;
  // The exchange clears the request as it reads it, so several requests before one picture yield a
  // single IDR.
  pic_->pic.i_type = wantIDR_.exchange(false) ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  int size = x264_encoder_encode(enc_, &nals, &count, &pic_->pic, &out);
  if (size <= 0) return {};
  // x264 lays the payloads of all NALs out back to back, so size bytes from the first cover the
  // access unit. They are copied because the encoder reuses that memory on its next call.
  return std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + size);
}

asio::awaitable<void> sendTestVideo(context ctx, std::shared_ptr<rtc::trackLocalStaticRTP> track, testPatternOptions o,
                                    std::shared_ptr<std::atomic<bool>> keyFrame, std::function<void()> onFrame) {
  testPatternVideo src;
  if (auto e = src.open(o); !e) co_return;
  rtc::media::packetizer pk(rtc::media::defaultMaxPacketSize, videoPayloadType, 1,
                            std::make_unique<rtc::media::h264Payloader>(), 1000, 90000);
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto frame = std::chrono::microseconds(1000000 / o.fps);
  // RTP video time runs at 90 kHz: 3000 ticks a picture at 30 fps. Both divisions need a non-zero
  // fps.
  const uint32_t step = 90000 / static_cast<uint32_t>(o.fps);
  uint32_t ts = 0;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.isDone()) {
    if (keyFrame && keyFrame->exchange(false)) src.forceKeyFrame();
    auto au = src.next();
    for (auto& p : pk.packetize(au, ts)) (void)track->writeRTP(p);
    if (!au.empty() && onFrame) onFrame();
    ts += step;
    // At 30 fps, a picture finished 80 ms after its slot moves next to 33 ms, then the loop below
    // to 67 and 100 ms, and ts advances 9000 in all.
    next += frame;
    // A frame that took longer than its period (a loaded machine) skips the ones it
    // missed rather than encoding back to back, which would starve the executor; the
    // clock still moves on, so the receiver sees the gap as time.
    for (auto now = std::chrono::steady_clock::now(); next < now; next += frame) ts += step;
    // An absolute deadline keeps encoding time from adding up as drift.
    t.expires_at(next);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<void> sendTestAudio(context ctx, std::shared_ptr<rtc::trackLocalStaticRTP> track) {
  int err = 0;
  std::unique_ptr<OpusEncoder, void (*)(OpusEncoder*)> enc(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err),
                                                             opus_encoder_destroy);
  if (!enc) co_return;
  rtc::media::packetizer pk(rtc::media::defaultMaxPacketSize, audioPayloadType, 1,
                            std::make_unique<rtc::media::opusPayloader>(), 5000, 48000);
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::vector<float> pcm(audioFrameSamples * 2);
  std::vector<uint8_t> out(1500);
  uint32_t ts = 0;
  double phase = 0;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.isDone()) {
    for (int i = 0; i < audioFrameSamples; i++) {
      float v = static_cast<float>(0.2 * std::sin(phase));
      // The phase carries over between frames: 20 ms holds 8.8 cycles, so restarting at zero would
      // click at each boundary.
      phase += 2 * M_PI * toneHz / 48000;
      pcm[size_t(i) * 2] = pcm[size_t(i) * 2 + 1] = v;
    }
    int n = opus_encode_float(enc.get(), pcm.data(), audioFrameSamples, out.data(), static_cast<int>(out.size()));
    if (n > 0)
      for (auto& p : pk.packetize(std::span(out.data(), size_t(n)), ts)) (void)track->writeRTP(p);
    // Time advances even when encoding gave nothing, so the lost frame shows as a gap.
    ts += audioFrameSamples;
    next += std::chrono::milliseconds(20);
    t.expires_at(next);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

result<std::shared_ptr<testPatternSource>> testPatternSource::start(const context& parent, testPatternOptions o) {
  std::shared_ptr<testPatternSource> s(new testPatternSource());
  s->ctx_ = parent.child();
  rtc::codecCapability video{rtc::mimeH264, 90000, 0, testPatternH264Fmtp, {}};
  s->src_.Video = std::make_shared<rtc::trackLocalStaticRTP>(video, "video", "test-pattern");
  if (o.audio)
    s->src_.Audio = std::make_shared<rtc::trackLocalStaticRTP>(
        rtc::codecCapability{rtc::mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, "audio", "test-pattern");
  s->src_.VideoCodec = video;
  auto keyFrame = s->keyFrame_;
  auto pli = s->pli_;
  // Captures the shared flags, not s: src_ stores this callback, so holding s would form a cycle
  // and the destructor would never run.
  s->src_.PLI = [keyFrame, pli] {
    ++*pli;
    *keyFrame = true;
  };
  // The video task must not keep the source alive: it holds only what it writes to.
  auto ready = s->src_.Ready;
  auto frames = s->frames_;
  auto active = s->active_;
  spawn(s->ctx_, sendTestVideo(s->ctx_, s->src_.Video, o, keyFrame, [ready, frames, active] {
          ++*frames;
          *active = true;
          // Fired after active is set, so whoever wakes on it finds the source active.
          ready.fire();
        }));
  if (s->src_.Audio) spawn(s->ctx_, sendTestAudio(s->ctx_, s->src_.Audio));
  return s;
}

testPatternSource::~testPatternSource() { stop(); }

relaySource testPatternSource::source() const {
  auto r = src_;
  // Active is computed for each copy: true from the first picture written until stop.
  r.Active = active_->load() && !stopped();
  return r;
}

void testPatternSource::stop() {
  ctx_.cancel();
  src_.Done.fire();
}

}  // namespace tarno
