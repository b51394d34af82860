// H.264 on Linux with x264, configured like the hardware encoder: constrained
// baseline (CAVLC, one reference, no B-frames), CBR with a one-frame VBV, an IDR
// every two seconds with SPS/PPS, access unit delimiters, BT.709 limited-range VUI,
// no look-ahead and no reordering, so each call returns the picture just given.

#include <cstdint>

#include <x264.h>

#include <cstring>

#include "worker/capture.h"
#include "worker/encoder_x264.h"
#include "worker/state.h"

namespace tarno::worker {

namespace {

constexpr const char* openErrorText = "H.264 编码器启动失败";
constexpr const char* encodeErrorText = "H.264 帧编码失败";
constexpr const char* reconfigErrorText = "H.264 码率调整失败";

// x264 counts rates in kbit/s and buffers in kbit.
int kbit(int bits) { return std::max(1, (bits + 500) / 1000); }

class x264Encoder final : public videoEncoder {
 public:
  x264Encoder(captureSource& capture, const encoderSettings& s, workerState& state)
      : capture_(capture), settings_(s), state_(state), bitrate_(s.bitrate) {}
  ~x264Encoder() override {
    if (h_) x264_encoder_close(h_);
  }

  result<> open() {
    param_ = x264Parameters(settings_);
    h_ = x264_encoder_open(&param_);
    if (!h_) return fail(openErrorText);
    return {};
  }

  result<> reconfigure(int bitrate) override {
    applyRate(param_, bitrate, settings_.fps);
    if (x264_encoder_reconfig(h_, &param_) < 0) return fail(reconfigErrorText);
    bitrate_ = bitrate;
    return {};
  }

  result<int64_t> encode(uint64_t micros) override {
    composedOutput in = capture_.output();
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    for (int i = 0; i < 3; i++) {
      // x264 only reads its input planes.
      pic.img.plane[i] = const_cast<uint8_t*>(in.planes[i]);
      pic.img.i_stride[i] = in.strides[i];
    }
    pic.i_pts = frameIndex_++;
    pic.i_type = state_.takeKeyFrameRequest() ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const auto& clock = state_.clock();
    int64_t t0 = clock.now();
    int bytes = x264_encoder_encode(h_, &nals, &count, &pic, &out);
    int64_t t1 = clock.now();
    if (bytes < 0) return fail(encodeErrorText);
    if (bytes > 0 && count > 0) {
      // The NAL units of one picture lie back to back in x264's buffer, Annex B framed.
      uint16_t flags = out.b_keyframe && out.i_type == X264_TYPE_IDR ? recordFlagKeyFrame : 0;
      state_.writeRecord(recordKind::video, flags, micros,
                         std::span<const uint8_t>(nals[0].p_payload, static_cast<size_t>(bytes)));
    }
    return ticksToMicros(t1 - t0, clock.frequency);
  }

  int bitrate() const override { return bitrate_; }

 private:
  captureSource& capture_;
  encoderSettings settings_;
  workerState& state_;
  x264_param_t param_{};
  x264_t* h_ = nullptr;
  int64_t frameIndex_ = 0;
  int bitrate_;
};

}  // namespace

void applyRate(x264_param_t& p, int bitrate, int fps) {
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kbit(bitrate);
  p.rc.i_vbv_max_bitrate = kbit(bitrate);
  p.rc.i_vbv_buffer_size = kbit(vbvBufferBits(bitrate, fps));
  p.rc.f_vbv_buffer_init = 1.0f;  // the initial delay is the whole (one-frame) buffer
}

x264_param_t x264Parameters(const encoderSettings& s) {
  x264_param_t p;
  // "superfast" is the quickest preset with quarter-pel motion search.
  x264_param_default_preset(&p, "superfast", "zerolatency");
  p.i_width = s.width;
  p.i_height = s.height;
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = static_cast<uint32_t>(s.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<uint32_t>(s.fps);
  p.b_vfr_input = 0;
  p.i_keyint_max = gopLength(s.fps);
  p.i_keyint_min = gopLength(s.fps);  // x264 clamps it to keyint/2+1
  p.i_scenecut_threshold = 0;         // key frames only every GOP or when asked for
  p.i_bframe = 0;
  p.i_frame_reference = 1;
  p.b_cabac = 0;
  p.b_interlaced = 0;
  p.analyse.i_subpel_refine = std::max(p.analyse.i_subpel_refine, 1);  // quarter-pel
  p.rc.i_aq_mode = X264_AQ_NONE;
  p.rc.b_mb_tree = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.b_intra_refresh = 0;
  applyRate(p, s.bitrate, s.fps);
  p.b_aud = 1;
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.vui.i_vidformat = 5;  // unspecified
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.i_log_level = X264_LOG_NONE;  // the worker writes nothing to standard error
  x264_param_apply_profile(&p, "baseline");
  return p;
}

result<std::unique_ptr<videoEncoder>> openX264Encoder(captureSource& capture, const encoderSettings& s,
                                                     workerState& state) {
  auto e = std::make_unique<x264Encoder>(capture, s, state);
  if (auto r = e->open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<videoEncoder>(std::move(e));
}

}  // namespace tarno::worker
