#pragma once
// The broadcaster's half of a live session. `desktopHelper` owns the embedded live
// server (reached in-process through its handler, never over a socket), the HTTP
// client for the cloud, the direct-TCP listener with its ICE-TCP multiplexer, the
// status record the window shows and the diagnostic event log. A `desktopSession`
// pairs a local room (the default media source) with a cloud room (through which
// viewers find the broadcast and the cloud brokers direct-viewer signaling), holds
// the owner link, the direct viewer peers, the relay upstream and the TCP
// reachability state.
//
// Files: desktop_session.cpp (helper, requests, rooms, finish, status),
// desktop_owner.cpp (owner link: dial, queue, reader, writer, reconnect),
// owner_recovery.cpp (re-registering a lost cloud room, kept peers),
// desktop_peers.cpp (source watcher, sending connections, offers, candidates),
// desktop_relay.cpp (WHIP upstream), desktop_tcp.cpp (TCP preflight and candidate
// decoration hooks).
//
// Locks: the helper's `mu` (status, current session, start flags) before a session's
// `mu`; no path takes them the other way round. Network work (HTTP, WebSocket,
// closing peer connections) never happens under either. The event log has its own
// lock, taken alone.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/retry.h"
#include "common/sync.h"
#include "common/tcp_preflight.h"
#include "diagnostics/desktop_diagnostics.h"
#include "net/http.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/pc/relay_source.h"
#include "server/config.h"
#include "server/media_api.h"
#include "server/signal.h"

namespace tarno {

class server;
namespace net {
class httpClient;
struct clientResponse;
class websocket;
}  // namespace net
namespace rtc::transport {
class tcpMux;
}
struct tcpPortMapping;
class natterTCP;
struct natterTCPState;
struct tcpPreflightOptions;
struct tcpCheckRequest;
struct tcpCheckReply;
struct tcpCheckFailure;

// ---- texts ----
inline constexpr const char* desktopOriginInvalidText = "TARNO_SERVER_URL 必须是 http(s) 服务器地址";
inline constexpr const char* desktopListenFailedFormat = "无法监听本机直连 TCP 端口: %w";
inline constexpr const char* desktopLocalFailedFormat = "本地直播操作失败 (%d)";
inline constexpr const char* desktopRoomInvalidText = "服务器返回的直播信息无效";
inline constexpr const char* desktopPrepareFailedText = "无法准备直播";
inline constexpr const char* desktopNoLocalRoomText = "本地直播未创建";
inline constexpr const char* desktopCloudUnreachableText = "无法连接直播服务器，请检查网络";
inline constexpr const char* desktopCloudCreateFailedFormat = "服务器无法创建直播 (%d)";
inline constexpr const char* desktopWaitingText = "正在初始化 NVENC";
inline constexpr const char* desktopStoppedText = "已停止";
inline constexpr const char* desktopEndedText = "直播已结束";
inline constexpr const char* desktopRoomGoneText = "直播间已失效 / 请重新开播";
inline constexpr const char* desktopDefaultSourceName = "OBS";

// ---- limits and times ----
inline constexpr auto desktopCloudTimeout = std::chrono::seconds(12);
inline constexpr size_t desktopRoomMaxBytes = 8192;
inline constexpr size_t desktopDirectTCPConnections = 22;
inline constexpr size_t desktopDefaultTCPWriteBuffer = 262144;
inline constexpr size_t desktopOutQueue = 1342;
inline constexpr auto desktopFinishDeleteTimeout = std::chrono::seconds(5);
inline constexpr size_t desktopMaxPeers = 10;
inline constexpr size_t desktopMaxEarlyCandidates = 128;

// ---- direct viewer peers and relay publishing ----
inline constexpr const char* peerLiveSuffix = " / LIVE";
inline constexpr const char* peerSourceStoppedSuffix = " 已停止";
inline constexpr const char* peerNoVideoText = "尚未收到视频";
inline constexpr const char* peerVideoNotReadyText = "视频尚未准备好";
inline constexpr const char* peerInvalidOfferText = "invalid peer offer";
inline constexpr const char* peerDuplicateOfferText = "duplicate peer offer";
inline constexpr const char* peerLeftText = "peer left";
inline constexpr const char* peerDirectFailedText = "直连失败，正在尝试备用线路";
inline constexpr const char* relayRoomUpdatedText = "中转房间已更新";
inline constexpr const char* relayEndedText = "备用连接已结束";
inline constexpr const char* relayPublishFailedFormat = "备用推流失败 (%d)";
inline constexpr const char* relayLocationInvalidText = "备用推流地址无效";
inline constexpr const char* relayLocationOriginText = "备用推流地址来源无效";
inline constexpr const char* relayAnswerInvalidText = "备用推流响应无效";
inline constexpr const char* relayMediaBrokenText = "中转媒体连接中断";
inline constexpr const char* relayMediaTimeoutText = "中转媒体连接超时";
inline constexpr auto sourceWatchInterval = std::chrono::milliseconds(100);
inline constexpr auto senderVideoWait = std::chrono::seconds(5);
inline constexpr size_t peerMaxIDBytes = 128;
inline constexpr size_t peerMaxOfferBytes = 65536;
inline constexpr auto relayGatherTimeout = std::chrono::seconds(5);
inline constexpr auto relayConnectTimeout = std::chrono::seconds(20);
inline constexpr auto relayDisconnectDelay = std::chrono::seconds(3);
inline constexpr auto relayDeleteTimeout = std::chrono::seconds(4);
inline constexpr size_t relayMaxAnswerBytes = 65536;
inline constexpr size_t relayStateQueue = 8;

// The room description the cloud and the embedded server return on creation.
struct desktopRoom {
  std::string ID;
  std::string Title;
  std::string PublishToken;
  std::string WHIPURL;
  std::string ExpiresAt;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &desktopRoom::ID), json::field("title", &desktopRoom::Title),
                      json::field("publishToken", &desktopRoom::PublishToken),
                      json::field("whipURL", &desktopRoom::WHIPURL),
                      json::field("expiresAt", &desktopRoom::ExpiresAt)};
  }
  bool operator==(const desktopRoom&) const = default;
};

// A room identifier as one path segment. The server's identifiers pass unchanged;
// anything outside the unreserved URL characters is percent-encoded, so a cloud reply
// cannot steer a request to another path or add a query to it.
std::string roomPathSegment(std::string_view id);

// A text with its "%d" replaced by the status code ("服务器无法创建直播 (%d)").
std::string withStatusCode(std::string_view format, int status);

// Reads at most desktopRoomMaxBytes of JSON; refuses a room without id or publish
// token, or whose WHIP path is not exactly "/api/whip/" + id.
result<desktopRoom> decodeDesktopRoom(std::string_view body);

// The status record the window shows.
struct desktopStatus {
  std::string State = "idle";  // "idle", "waiting", "live", "ended", "error"
  std::string Title;
  int Viewers = 0;
  int DirectViewers = 0;
  int RelayViewers = 0;
  bool RelayActive = false;
  std::string WatchURL;
  std::string Message;
  std::optional<tcpPreflight> TCPPreflight;
  std::string RecoveryReason;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("state", &desktopStatus::State),
                      json::field("title", &desktopStatus::Title),
                      json::field("viewers", &desktopStatus::Viewers),
                      json::field("directViewers", &desktopStatus::DirectViewers),
                      json::field("relayViewers", &desktopStatus::RelayViewers),
                      json::field("relayActive", &desktopStatus::RelayActive),
                      json::field("watchURL", &desktopStatus::WatchURL),
                      json::field("message", &desktopStatus::Message),
                      json::omitEmpty("tcpPreflight", &desktopStatus::TCPPreflight),
                      json::omitEmpty("recoveryReason", &desktopStatus::RecoveryReason)};
  }
  bool operator==(const desktopStatus&) const = default;

  static desktopStatus idle() { return {}; }
  static desktopStatus waiting() {
    desktopStatus s;
    s.State = "waiting";
    s.Message = desktopWaitingText;
    return s;
  }
  static desktopStatus ended() {
    desktopStatus s;
    s.State = "ended";
    s.Message = desktopStoppedText;
    return s;
  }
};

// The one option record of newDesktopHelper.
struct desktopHelperOptions {
  mediaConfigurator configure;    // extra media API setup (the rate controller's), may be empty
  int64_t tcpWriteBufferBytes = 0;  // ICE-TCP write buffer; <= 0 means desktopDefaultTCPWriteBuffer
  bool senderPolicy = false;        // the media API's sender policy
};


class desktopSession;

class desktopHelper : public std::enable_shared_from_this<desktopHelper> {
 public:
  ~desktopHelper();

  // Once only: stop, then close the embedded server, then the ICE-TCP multiplexer.
  void close();

  // An in-process request to the embedded server. A final status outside 200..299
  // fails with "本地直播操作失败 (%d)".
  boost::asio::awaitable<result<net::recordedResponse>> localRequest(std::string method, std::string path,
                                                                     std::string token, std::string body);
  // A request to the cloud origin + path (12 s in all, redirects returned as they are).
  // Records one diagnostic event per request.
  boost::asio::awaitable<result<net::clientResponse>> centralRequest(context ctx, std::string method, std::string path,
                                                                     std::string token, std::string contentType,
                                                                     std::string body);

  // A session with its local room, cloud room and owner link; its background tasks are
  // not started (the caller fills the hooks first, then starts them: see startSession).
  boost::asio::awaitable<result<std::shared_ptr<desktopSession>>> createSession(context ctx, std::string title,
                                                                                std::string node = {});
  // Ends the current session, or cancels the start in progress.
  void stop();

  // ---- status (under mu) ----
  desktopStatus snapshotStatus() const;
  void setStatus(desktopStatus s);
  // Applies fn to the status only while s is the current session.
  void updateStatusIfCurrent(const desktopSession* s, const std::function<void(desktopStatus&)>& fn);
  std::shared_ptr<desktopSession> currentSession() const;

  // ---- diagnostic event log ----
  void diagnosticEvent(std::string_view stage, std::string_view code, std::string_view reason, int httpStatus) {
    diagEvents.record(stage, code, reason, httpStatus);
  }

  // ---- state (order of the record) ----
  std::shared_ptr<server> app;
  net::handlerFunc local;
  std::shared_ptr<rtc::api> api;
  std::shared_ptr<rtc::transport::tcpMux> tcpMux;
  int tcpPort = 0;
  std::string probeToken;
  std::string central;  // cloud origin without trailing "/"
  std::shared_ptr<net::httpClient> client;
  context ctx;  // the application context every session derives from

  mutable std::mutex mu;
  std::shared_ptr<desktopSession> current;
  desktopStatus status;
  bool starting = false;
  std::optional<context> startCancel;  // cancelling it cancels the start in progress

  diagnosticEventLog diagEvents;
  std::string diagnosticClient;
  std::string diagnosticNode;
  std::string diagnosticLocalDir;
  std::function<std::optional<diagnosticSender>()> diagnosticSenderSource;

  // Everything the helper opened besides the server and multiplexer (the probe listener).
  std::function<void()> closeListener;

  // Where the TCP preflight looks (interfaces, TCP STUN servers, periods); empty means
  // the machine's interfaces and the built-in servers. Tests and lab runs point it at
  // hosts of their own.
  std::shared_ptr<const tcpPreflightOptions> preflightOptions;

 private:
  friend result<std::shared_ptr<desktopHelper>> newDesktopHelper(context, std::string_view,
                                                                 std::optional<desktopHelperOptions>);
  desktopHelper() = default;
  std::once_flag closeOnce_;
};

// Builds the helper for the cloud origin (http or https, a host, no user information,
// query or fragment, path empty or "/"); any other origin fails with
// desktopOriginInvalidText.
result<std::shared_ptr<desktopHelper>> newDesktopHelper(context ctx, std::string_view origin,
                                                        std::optional<desktopHelperOptions> options = std::nullopt);

// Whether origin is an acceptable cloud origin; the stored form (no trailing "/").
result<std::string> normalizeDesktopOrigin(std::string_view origin);

// The resource path named by a WHIP reply's Location: a single path segment under
// prefix + the room's WHIP endpoint, with neither query nor fragment
// (relayLocationInvalidText), and on the cloud origin when it names one
// (relayLocationOriginText).
result<std::string> relayResourcePath(std::string_view location, std::string_view central, std::string_view prefix,
                                      std::string_view whipURL);

// One direct viewer.
struct desktopPeer {
  std::shared_ptr<rtc::peerConnection> pc;  // none while a placeholder
  bool ready = false;                       // remote description applied
  std::vector<rtc::iceCandidateInit> candidates;  // buffered before ready, at most 128
  // The offer applied as remote description, as the viewer wrote it (the connection
  // keeps a re-serialised copy), so that a repeated offer is recognised.
  std::string offerSDP;
};

// The link whose retry selects the status message.
enum class retryLink { signal, relay };

// Why the owner link could not be opened. `status` is the HTTP status with which the
// cloud refused the WebSocket handshake ("直播信令暂不可用 (%d)"), 0 when it never
// answered one ("无法建立直播信令连接") or did not confirm the link ("服务器未确认直播连接").
struct ownerDialError {
  int status = 0;
  error err;
};

// One one-second tick of watching a viewer kept from a replaced cloud room: `since`
// is when the watcher first saw it without connection (reset by "connected", set on
// the first tick without). True when the viewer is to be closed: it failed or closed,
// or has been without connection for keptPeerGrace or more.
inline constexpr auto keptPeerGrace = std::chrono::seconds(10);
bool keptPeerExpired(rtc::peerConnectionState state, std::optional<std::chrono::steady_clock::time_point>& since,
                     std::chrono::steady_clock::time_point now);

class desktopSession : public std::enable_shared_from_this<desktopSession> {
 public:
  ~desktopSession();

  // ---- session (desktop_session.cpp) ----
  // The helper's centralRequest with the relay prefix applied.
  boost::asio::awaitable<result<net::clientResponse>> centralRequest(context ctx, std::string method, std::string path,
                                                                     std::string token, std::string contentType,
                                                                     std::string body);
  // The cloud room and its generation, read together.
  std::pair<desktopRoom, uint64_t> centralSnapshot() const;
  std::string watchURL() const;
  // Ends the session once (cancel, onFinish, delete the cloud room, close the owner
  // link and every peer, delete the local room, set the status while current).
  boost::asio::awaitable<void> finish(std::string state, std::string message);
  // finish on its own task (for callers that are not coroutines or must not wait).
  void finishLater(std::string state, std::string message);
  // Starts the background tasks of a live session: writer, reader, source watcher.
  void start();

  // ---- owner link (desktop_owner.cpp) ----
  struct ownerLink {
    std::shared_ptr<net::websocket> ws;
    signalMessage ready;
  };
  boost::asio::awaitable<std::expected<ownerLink, ownerDialError>> dialOwner(context ctx);
  bool send(signalMessage m);
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<bool> reconnectOwner(std::shared_ptr<net::websocket> failed);
  // Acts on one message of the cloud; false when the reader is to stop ("ended").
  boost::asio::awaitable<bool> dispatch(signalMessage m);
  void setMessage(const std::string& text);
  void setRetry(retryLink link, bool on);
  void noteRecovery(const std::string& text);

  // ---- room recovery (owner_recovery.cpp) ----
  // True when a new cloud room was registered; false without error when the cloud
  // still has the room.
  boost::asio::awaitable<result<bool>> recoverMissingRoom(context ctx);
  boost::asio::awaitable<void> deleteRoomSnapshot(desktopRoom room);
  boost::asio::awaitable<void> watchOldRoomPeers(std::map<std::string, std::shared_ptr<desktopPeer>> peers);

  // ---- direct viewer peers (desktop_peers.cpp) ----
  boost::asio::awaitable<void> watchSource();
  std::pair<relaySource, bool> currentSource() const;
  boost::asio::awaitable<result<std::shared_ptr<rtc::peerConnection>>> newSender();
  boost::asio::awaitable<result<>> offer(std::string peerID, std::string sdp);
  void candidate(const std::string& peerID, const iceCandidateInit& c);
  void sendPeerCandidates(const std::string& peerID);
  void removePeer(const std::string& peerID);
  std::string captureName() const;

  // ---- relay publishing (desktop_relay.cpp) ----
  boost::asio::awaitable<void> startRelay();
  boost::asio::awaitable<result<>> publishRelayEpoch(uint64_t epoch);
  void relayFailed(const std::shared_ptr<rtc::peerConnection>& pc);

  // ---- TCP reachability (desktop_tcp.cpp) ----
  // Starts the preflight (once per session) in the background: UPnP mapping, NAT
  // observation, and the cloud's checks of the IPv6, IPv4 and relay paths.
  void prepareTCPPreflight();
  // Stores a preflight record, shows it in the status while current, and reports it
  // to a cloud that takes TCP checks.
  void publishTCPPreflight(const tcpPreflight& p);
  // Sends the stored preflight record again after a reconnect.
  void sendTCPPreflightSnapshot();
  // Asks the cloud (or the session's relay node) to check TCP reachability, within
  // 6 s; "source" checks take turns. Learns from the answer whether the cloud takes
  // checks (and with them "tcp-preflight" messages).
  boost::asio::awaitable<std::expected<tcpCheckReply, tcpCheckFailure>> requestTCPCheck(tcpCheckRequest req);
  // The candidates to send in place of one local candidate (non-TCP ones vanish);
  // passive TCP host candidates on the direct port are followed by copies with the
  // mapped and observed public endpoints.
  std::vector<iceCandidateInit> decoratedTCPCandidates(const iceCandidateInit& c);
  std::string decoratedTCPSDP(std::string_view sdp);
  // Sends the public copies of its candidates to every viewer that has a connection.
  void refreshMappedTCPCandidates();
  // Waits (bounded) until a mapping made for this session has been removed again.
  boost::asio::awaitable<void> waitTCPMappingRemoved();

  // ---- state (order of the record) ----
  std::shared_ptr<desktopHelper> h;
  desktopRoom local;
  desktopRoom centralRoom;  // the cloud room ("central"); replaced on re-registration
  uint64_t centralEpoch = 0;
  std::map<std::string, std::shared_ptr<desktopPeer>> oldRoomPeers;
  relaySource source;
  std::function<std::pair<relaySource, bool>()> sourceProvider;
  std::string sourceName;  // "" means "OBS"; the broadcaster sets "NVENC"
  std::function<void()> onFinish;
  std::function<void(const std::shared_ptr<rtc::peerConnection>&)> onPeer;
  std::function<void(const std::shared_ptr<rtc::peerConnection>&, const std::vector<rtc::rtcp::packet>&)> onFeedback;
  std::function<std::optional<error>()> sourceError;
  std::function<void(const std::string& peerID, int64_t bitrate)> onBudget;
  bool rateControlled = false;
  bool ownerResume = false, signalRetry = false, relayRetry = false;
  std::shared_ptr<net::websocket> ws;
  std::vector<iceServer> ice;
  context ctx;  // cancel() is the session's cancel function
  boundedQueue<signalMessage> out{desktopOutQueue};
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<desktopPeer>> peers;
  std::shared_ptr<rtc::peerConnection> relay;
  std::string relayResource;
  bool relayStarting = false;
  uint64_t relayRunEpoch = 0;
  desktopRoom relayRoom;
  std::optional<event> relayDone;
  std::string prefix;  // relayPrefix of the chosen node
  std::string node;
  std::atomic<bool> finished{false};          // closeOnce
  event finishDone;                           // fires once finish has run to its end
  std::atomic<bool> preflightStarted{false};  // preflightOnce
  std::optional<tcpPreflight> tcpPreflightRecord;  // "tcpPreflight"
  bool tcpPreflightSupported = false;
  // One "source" check at a time: holding the check means holding its one token.
  boundedQueue<bool> tcpCheckMu = [] {
    boundedQueue<bool> q(1);
    (void)q.tryPut(true);
    return q;
  }();
  std::shared_ptr<const tcpPortMapping> tcpMapping;
  std::shared_ptr<natterTCP> tcpNatter;  // while stable
  std::shared_ptr<const natterTCPState> natterState;
  std::string recoveryReason;

  // Waits of the retry loops and watchers; always these values in service, tests
  // shorten them instead of sleeping.
  std::function<std::chrono::milliseconds(int attempt)> backoff = retryBackoff;
  std::chrono::milliseconds ownerPingInterval{20000};
  std::chrono::milliseconds keptPeerTick{1000};
  std::chrono::milliseconds videoWait{senderVideoWait};  // how long newSender waits for video
};

}  // namespace tarno
