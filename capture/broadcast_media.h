#pragma once
// The broadcaster's side of the capture worker: finding and starting it, reading
// and sorting its records, keeping its last status and first error, sending it
// bitrate and key-frame commands, and feeding its media into the two outgoing
// tracks (with pacing for video).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/broadcast_process.h"
#include "capture/capture_diagnostics.h"
#include "common/context.h"
#include "common/sync.h"
#include "rtc/media/packetizer.h"
#include "rtc/pc/relay_source.h"
#include "rtc/pc/track.h"

namespace tarno {

// Record layout shared with the worker.
inline constexpr size_t captureRecordHeaderSize = 24;
inline constexpr uint32_t captureMaxRecordPayload = 8 * 1024 * 1024;
inline constexpr uint16_t captureKindVideo = 1, captureKindAudio = 2, captureKindStatus = 3, captureKindError = 4;
inline constexpr uint16_t captureFlagKeyFrame = 1;

inline constexpr size_t captureVideoQueue = 2;
inline constexpr size_t captureAudioQueue = 8;
inline constexpr size_t captureMaxStatusDocument = 8'192;
inline constexpr size_t captureMaxErrorDocument = 2'048;
inline constexpr size_t captureMaxMonitors = 64;
inline constexpr size_t captureReadBuffer = 64 * 1024;
inline constexpr auto captureStartTimeout = std::chrono::seconds(12);
inline constexpr auto captureIDRInterval = std::chrono::milliseconds(200);
inline constexpr auto captureMaxRecordAge = std::chrono::milliseconds(80);
inline constexpr size_t captureMaxPacketSize = 1'180;
inline constexpr uint8_t captureInitialPayloadType = 96;
inline constexpr uint32_t captureInitialSSRC = 1;

inline constexpr const char* captureWorkerName =
#ifdef _WIN32
    "tarno-capture.exe";
#else
    "tarno-capture";
#endif

// Texts of the link.
inline constexpr const char* captureMissingWorkerText = "请完整解压下载包，再打开 Tarno-Broadcast.exe";
inline constexpr const char* captureListFailedText = "无法检测 NVIDIA 屏幕，请检查显卡驱动";
inline constexpr const char* captureListInvalidText = "屏幕检测数据无效";
inline constexpr const char* captureListEmptyText = "未检测到 NVIDIA 连接的屏幕；双显卡笔记本请切到独显模式";
inline constexpr const char* captureStartFailedText = "无法启动采集进程";
inline constexpr const char* captureProtectFailedFormat = "无法保护采集进程生命周期: %w";
inline constexpr const char* captureNoVideoText = "采集进程未产生视频";
inline constexpr const char* captureTimeoutText = "屏幕采集超时，请更新 NVIDIA 驱动并关闭占用编码器的软件";
inline constexpr const char* captureInvalidDataText = "采集进程返回了无效数据";
inline constexpr const char* captureInvalidStatusText = "采集状态数据无效";
inline constexpr const char* captureFailedText = "采集失败";
inline constexpr const char* captureExitedText = "采集进程已退出";

struct captureMonitor {
  int Index = 0;
  std::string Name;
  std::string Adapter;
  int Width = 0;
  int Height = 0;
  bool operator==(const captureMonitor&) const = default;
};

struct captureStatus {
  int Width = 0;
  int Height = 0;
  int FPS = 0;
  std::string Adapter;
  int64_t EncodeUS = 0;  // "encode_us"
  std::string Warning;
  uint64_t Frames = 0;   // counted by the link, never taken from the worker
  uint64_t Bytes = 0;
  uint64_t Dropped = 0;
};

struct captureOptions {
  int Screen = 0;
  int Height = 720;
  int FPS = 60;
  int Bitrate = 2'000'000;
  bool SystemAudio = false;
  bool Mic = false;
};

struct captureRecord {
  uint16_t kind = 0;
  uint16_t flags = 0;
  uint64_t micros = 0;
  std::vector<uint8_t> data;
  std::chrono::steady_clock::time_point receivedAt{};
};

// Where records come from: the worker's standard output, or memory in tests.
class captureByteReader {
 public:
  virtual ~captureByteReader() = default;
  // Bytes read, 0 at the end of the stream.
  virtual result<size_t> read(uint8_t* buf, size_t n) = 0;
};

// Where command lines go: the worker's standard input, or memory in tests.
class captureLineWriter {
 public:
  virtual ~captureLineWriter() = default;
  virtual result<> writeLine(std::string_view line) = 0;
};

// The worker's standard output, read through a buffer of captureReadBuffer bytes.
class bufferedProcessReader final : public captureByteReader {
 public:
  explicit bufferedProcessReader(captureProcess& p) : p_(p), buf_(captureReadBuffer) {}
  result<size_t> read(uint8_t* out, size_t n) override;

 private:
  captureProcess& p_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Command lines to the worker's standard input.
class processLineWriter final : public captureLineWriter {
 public:
  explicit processLineWriter(std::shared_ptr<captureProcess> p) : p_(std::move(p)) {}
  result<> writeLine(std::string_view line) override;

 private:
  std::shared_ptr<captureProcess> p_;
};

// One record. A clean end of the stream before any header byte is errc::eof; a bad
// header is "采集进程返回了无效数据"; a short payload is an error.
result<captureRecord> readCaptureRecord(captureByteReader& r);

// The decoders of the worker's JSON texts (keys matched without regard to case).
result<std::vector<captureMonitor>> decodeCaptureMonitors(std::string_view json);
std::optional<captureStatus> decodeCaptureStatus(std::string_view json);

// Now on the steady clock, in nanoseconds since its epoch (the start-up marks below).
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class nativeCapture : public std::enable_shared_from_this<nativeCapture> {
 public:
  // Use newNativeCapture.
  nativeCapture(const context& parent, std::shared_ptr<rtc::trackLocalStaticRTP> video,
                std::shared_ptr<rtc::trackLocalStaticRTP> audio);

  context ctx;
  void cancel() const { ctx.cancel(); }

  std::shared_ptr<rtc::trackLocalStaticRTP> video;
  std::shared_ptr<rtc::trackLocalStaticRTP> audio;  // null without system sound or microphone
  event ready;  // the first video record passed the key-frame gate
  event done;   // the worker exited and was reaped
  // Start-up marks, steady-clock nanoseconds since its epoch (0 until reached): when
  // `ready` was raised, and when the first RTP packet went onto the video track.
  std::atomic<int64_t> readyAtNS{0};
  std::atomic<int64_t> firstPacketAtNS{0};
  std::once_flag readyOnce;
  std::atomic<bool> active{false};
  boundedQueue<std::monostate> idr{1};
  boundedQueue<int> rate{1};
  std::atomic<int32_t> pacingFPS{60};
  std::atomic<int64_t> pacingBitrate{2'000'000};
  captureEncodingTelemetry encoding;
  boundedQueue<captureRecord> videoQueue{captureVideoQueue};
  boundedQueue<captureRecord> audioQueue{captureAudioQueue};

  captureStatus snapshot(std::optional<error>* err = nullptr) const;
  std::optional<error> lastError() const;
  void setError(const error& e);
  void requestIDR();
  void setBitrate(int bps);
  // The capture as a media source, and whether it is still running.
  std::pair<relaySource, bool> source() const;

  // Sorts records until the stream ends or a record ends it; returns that error.
  result<> readRecords(captureByteReader& r);
  // The command writer task. The tasks hold the capture alive while they run.
  static boost::asio::awaitable<void> commands(std::shared_ptr<nativeCapture> self,
                                               std::shared_ptr<captureLineWriter> w);
  // A sender task: drains queue into track.
  static boost::asio::awaitable<void> sendMedia(std::shared_ptr<nativeCapture> self, boundedQueue<captureRecord> queue,
                                                std::shared_ptr<rtc::trackLocalStaticRTP> track,
                                                std::unique_ptr<rtc::media::payloader> payloader, uint32_t clockRate);

 private:
  friend boost::asio::awaitable<result<std::shared_ptr<nativeCapture>>> startNativeCaptureAt(
      const context&, const captureOptions&, const std::filesystem::path&, std::chrono::milliseconds);
  void raiseReady();
  // Lets the command writer wake when a value was put into idr or rate.
  boundedQueue<std::monostate> wake_{1};
  mutable std::mutex mu;
  captureStatus status;
  std::optional<error> err;
};

// The worker beside the running broadcaster.
result<std::filesystem::path> captureWorkerPath();
result<std::shared_ptr<nativeCapture>> newNativeCapture(const context& ctx, bool wantAudio);

// Runs the worker with "--list". Bound by ctx.
boost::asio::awaitable<result<std::vector<captureMonitor>>> listCaptureMonitors(const context& ctx);
boost::asio::awaitable<result<std::vector<captureMonitor>>> listCaptureMonitorsAt(const context& ctx,
                                                                                 const std::filesystem::path& worker);

// Starts the worker and returns once its first key frame arrived, or with an error.
boost::asio::awaitable<result<std::shared_ptr<nativeCapture>>> startNativeCapture(const context& ctx,
                                                                                  const captureOptions& o);
// The same with a given worker program and start time-out (captureStartTimeout in service).
boost::asio::awaitable<result<std::shared_ptr<nativeCapture>>> startNativeCaptureAt(
    const context& ctx, const captureOptions& o, const std::filesystem::path& worker,
    std::chrono::milliseconds startTimeout = captureStartTimeout);

// base + clockRate × micros ÷ 1,000,000, modulo 2^32.
uint32_t captureRTPTimestamp(uint32_t base, uint32_t clockRate, uint64_t micros);

}  // namespace tarno
