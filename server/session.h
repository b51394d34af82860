#pragma once
// One signaling party of a room: a WebSocket publisher, a viewer (relayed or direct),
// the room owner, or a WHIP publisher (no WebSocket).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/sync.h"
#include "common/time.h"
#include "net/websocket.h"
#include "rtc/pc/api.h"
#include "server/signal.h"
#include "server/signal_socket.h"
#include "server/timing.h"

namespace tarno {

namespace rtc {
class peerConnection;
}

struct room;
class server;

inline constexpr size_t sessionQueueSize = 160;
inline constexpr size_t ownerQueueSize = 1342;
inline constexpr auto wsWriteTimeout = std::chrono::seconds(5);
inline constexpr auto finalMessageTimeout = std::chrono::milliseconds(500);

// One queued message; `written` fires once it is on the wire.
struct outbound {
  signalMessage value;
  std::optional<event> written;
};

struct viewerControl;

class session : public std::enable_shared_from_this<session> {
 public:
  session(std::weak_ptr<server> srv, std::shared_ptr<room> rm, std::string role, size_t queueSize)
      : srv(std::move(srv)), rm(std::move(rm)), role(std::move(role)), out(queueSize) {}

  bool isClosed() const { return done.fired(); }

  std::weak_ptr<server> srv;
  std::shared_ptr<room> rm;
  std::string role;  // "publisher", "viewer" or "owner"
  std::shared_ptr<net::websocket> ws;
  std::shared_ptr<rtc::peerConnection> pc;
  // Closes `pc`; set by whoever created the peer connection.
  std::function<void()> closePeer;
  boundedQueue<outbound> out;
  event done;
  std::once_flag closeOnce;
  std::atomic<bool> negotiated{false};

  // WHIP publisher.
  std::string whipID;
  std::string etag;
  bool whipPermit = false;
  std::function<void()> releasePermit;
  std::string iceUfrag;
  std::string icePwd;
  std::map<std::string, uint16_t> iceMids;
  std::atomic<uint32_t> iceCandidates{0};

  // Viewers and the owner.
  std::string peerID;
  bool direct = false;
  bool owner = false;
  std::chrono::steady_clock::time_point budgetAt{};
  std::vector<signalMessage> pendingSignal;  // guarded by the server lock
  std::atomic<bool> mediaReady{false};

  // Viewer resume.
  std::string resumeToken;
  bool viewerResumable = false;
  std::mutex viewerControlMu;
  std::mutex viewerInputMu;
  std::shared_ptr<viewerControl> control;  // guarded by viewerControlMu
  uint64_t viewerEpoch = 0;
  std::optional<context> viewerTimeout;
  bool viewerExpired = false;
  std::string viewerAnswer;
  std::vector<iceCandidateInit> viewerCandidates;
  std::set<std::string> viewerCandidateKeys;
  bool viewerOffered = false;
  std::vector<iceCandidateInit> viewerPending;
  std::set<std::string> viewerRemoteCandidates;
  int viewerIncomingCount = 0;
  rtc::codecCapability viewerVideoCodec;  // the room's video codec when the relayed viewer was made ready
};

// The current WebSocket of a viewer session, with its own queue and write task.
struct viewerControl {
  explicit viewerControl(std::shared_ptr<net::websocket> ws, uint64_t epoch)
      : ws(std::move(ws)), out(sessionQueueSize), epoch(epoch) {}
  void close();

  std::shared_ptr<net::websocket> ws;
  boundedQueue<outbound> out;
  event done;
  uint64_t epoch;
  std::once_flag once;
};

}  // namespace tarno
