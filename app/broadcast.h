#pragma once
// The broadcaster: ties the capture link to the publisher session. It owns the one
// desktop helper, the encoder rate control and, once a broadcast was started, the
// running capture. The window (or the headless entry) starts and stops broadcasts
// through it and reads a snapshot for its display; the diagnostics upload reads its
// sender statistics.
//
// Locks: the helper's lock before a session's lock and before `mu` (the capture);
// the rate control's and the embedded server's locks are taken alone.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/broadcast_view.h"
#include "app/broadcast_window.h"
#include "capture/broadcast_media.h"
#include "capture/broadcast_network.h"
#include "common/context.h"
#include "common/error.h"
#include "diagnostics/diagnostics.h"
#include "publisher/desktop.h"
#include "relay/relay.h"

namespace tarno {

inline constexpr const char* broadcastTitle = "桌面";
inline constexpr const char* broadcastSourceName = "NVENC";
inline constexpr const char* broadcastLiveMessage = "NVENC / LIVE";
inline constexpr const char* broadcastBusyText = "请先停止当前直播";
inline constexpr const char* broadcastNodesFailedText = "无法读取中转节点";
inline constexpr const char* broadcastClientName = "broadcast";

inline constexpr int64_t broadcastTCPWriteBuffer = 262144;
// Viewers show each desktop frame as soon as it is decoded: a live desktop is read,
// pointed at and talked over, so its delay matters more than smooth motion.
inline constexpr auto broadcastPlayoutDelay = std::chrono::milliseconds(0);
inline constexpr auto broadcastControlInterval = std::chrono::milliseconds(500);
inline constexpr size_t broadcastConfigMaxBytes = 16384;
inline constexpr size_t broadcastMaxNodes = 9;
// Diagnostics leave out ages beyond a week: such a figure describes nothing current.
inline constexpr int64_t broadcastMaxReportedAgeMS = 604'800'000;
inline constexpr size_t broadcastMaxSenderPeers = 24;

// What a start asks for (the window's choices).
// The capture's own options, and where to publish.
struct broadcastParams : captureOptions {
  std::string Node;  // relay node, empty for the cloud itself
};

// How long the latest start took, in milliseconds from `start` (-1 until reached): the
// worker's first key frame, the first media packet on the outgoing video track, and
// the session going live with its share link. The broadcast is live for a viewer once
// both the packet and the link are out (`LiveMS`, the later of the two).
struct broadcastStartup {
  int64_t KeyFrameMS = -1;
  int64_t FirstPacketMS = -1;
  int64_t LinkMS = -1;
  int64_t LiveMS = -1;
};

struct broadcastSnapshot {
  desktopStatus Status;  // DirectViewers counted locally while a session runs
  captureStatus Capture;
  int TargetBitrate = 0;
  broadcastStartup Startup;
};

class broadcaster : public std::enable_shared_from_this<broadcaster> {
 public:
  // Starts the worker.  Tests substitute a scripted capture.
  using captureStarter =
      std::function<boost::asio::awaitable<result<std::shared_ptr<nativeCapture>>>(const context&, const captureOptions&)>;

  // Returns once the broadcast is live or has failed; a failure is also left in the status.
  boost::asio::awaitable<result<>> start(broadcastParams p);
  // The relay nodes the cloud offers.
  boost::asio::awaitable<result<std::vector<relayNode>>> nodes(context ctx);
  broadcastSnapshot snapshot() const;
  diagnosticSender senderDiagnostics(captureTime now) const;
  diagnosticSender senderDiagnostics() const { return senderDiagnostics(captureClock::now()); }

  context ctx;
  std::shared_ptr<desktopHelper> h;
  std::shared_ptr<captureRateControl> control;
  mutable std::mutex mu;
  std::shared_ptr<nativeCapture> capture;  // the latest broadcast's, kept after it ended
  // When the latest start began and when its session went live (under `mu`).
  std::chrono::steady_clock::time_point startedAt{}, liveAt{};
  captureStarter startCapture;

 private:
  boost::asio::awaitable<result<>> begin(const context& startCtx, const broadcastParams& p);
  static boost::asio::awaitable<void> controlLoop(std::shared_ptr<broadcaster> self, context startCtx,
                                                  std::shared_ptr<nativeCapture> c, std::shared_ptr<desktopSession> s,
                                                  int startBitrate);
};

// Builds the broadcaster for the cloud origin; errors are the helper's.
result<std::shared_ptr<broadcaster>> newBroadcaster(context ctx, std::string_view origin);

// One control tick at t: the telemetry takes its sample, the rate control gives the
// target; a target other than `previous` goes to the capture. Returns the target.
int broadcastControlTick(nativeCapture& c, captureRateControl& control, int previous, captureTime t);

// Decodes the cloud's client configuration down to its relay nodes (at most
// broadcastMaxNodes); any problem is "无法读取中转节点".
result<std::vector<relayNode>> decodeRelayConfig(std::string_view body);

// What the window (and the headless printer) shows of a snapshot.
windowSnapshot windowSnapshotOf(const broadcastSnapshot& s);

// The window's view of the broadcaster: monitors through the worker, nodes through
// the cloud, start, stop and snapshots. Diagnostics uploads collect from the helper
// and its session (the publisher's diagnostics host) unless `upload` replaces them.
class broadcastBackend final : public windowBackend {
 public:
  explicit broadcastBackend(std::shared_ptr<broadcaster> b) : b_(std::move(b)) {}
  boost::asio::awaitable<result<std::vector<monitorChoice>>> listMonitors(context ctx) override;
  boost::asio::awaitable<result<std::vector<nodeChoice>>> listNodes(context ctx) override;
  boost::asio::awaitable<result<>> start(windowStart s) override;
  bool cancelStart() override;
  boost::asio::awaitable<void> stop() override;
  windowSnapshot snapshot() override;
  boost::asio::awaitable<result<std::string>> uploadDiagnostics(context ctx) override;

  std::function<boost::asio::awaitable<result<std::string>>(context)> upload;

 private:
  std::shared_ptr<broadcaster> b_;
};

}  // namespace tarno
