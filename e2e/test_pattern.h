#pragma once
// A synthetic broadcast for tests and demos: moving bars encoded with x264 (constrained
// baseline, as the capture worker's Linux encoder) and a 440 Hz Opus tone, paced in
// real time into local RTP tracks. testPatternSource offers them as a relaySource, the
// way the capture link offers the worker's stream.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "rtc/pc/relay_source.h"
#include "rtc/pc/track.h"

struct x264_t;

namespace tarno {

struct testPatternOptions {
  int width = 640;
  int height = 360;
  int fps = 30;
  int kbps = 800;
  bool audio = true;
};

// The H.264 format line the pattern's stream matches (x264 writes 42c01f, which every
// 42e01f decoder takes).
inline constexpr const char* testPatternH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";

class testPatternVideo {
 public:
  testPatternVideo() = default;
  ~testPatternVideo();
  testPatternVideo(const testPatternVideo&) = delete;
  testPatternVideo& operator=(const testPatternVideo&) = delete;

  result<> open(const testPatternOptions& o);
  // The next picture is encoded as an IDR picture.
  void forceKeyFrame() { wantIDR_ = true; }
  // One Annex B access unit (empty when the encoder held the picture back).
  std::vector<uint8_t> next();

 private:
  struct picture;
  x264_t* enc_ = nullptr;
  std::unique_ptr<picture> pic_;
  int width_ = 0, height_ = 0;
  int n_ = 0;
  std::atomic<bool> wantIDR_{false};
};

// Paces the pattern into track at o.fps until ctx ends. A set keyFrame flag makes the
// next picture a key frame; onFrame runs after each access unit is written.
boost::asio::awaitable<void> sendTestVideo(context ctx, std::shared_ptr<rtc::trackLocalStaticRTP> track,
                                           testPatternOptions o, std::shared_ptr<std::atomic<bool>> keyFrame,
                                           std::function<void()> onFrame = {});
// 20 ms Opus frames of a 440 Hz tone until ctx ends.
boost::asio::awaitable<void> sendTestAudio(context ctx, std::shared_ptr<rtc::trackLocalStaticRTP> track);

class testPatternSource : public std::enable_shared_from_this<testPatternSource> {
 public:
  // Starts encoding at once; Ready fires with the first access unit written.
  static result<std::shared_ptr<testPatternSource>> start(const context& parent, testPatternOptions o = {});
  ~testPatternSource();

  relaySource source() const;
  // The form of a session's source provider.
  std::pair<relaySource, bool> current() const { return {source(), !stopped()}; }
  // Ends the media and raises Done. Idempotent.
  void stop();
  bool stopped() const { return src_.Done.fired(); }

  uint64_t keyFrameRequests() const { return pli_->load(); }
  uint64_t framesSent() const { return frames_->load(); }

 private:
  testPatternSource() = default;
  context ctx_;
  relaySource src_;
  std::shared_ptr<std::atomic<bool>> keyFrame_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<uint64_t>> pli_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> frames_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarno
