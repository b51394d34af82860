#pragma once
// The front door of every TCP media port. One accepting socket serves the ICE-TCP
// multiplexer (real media), reachability probes and reflection connections: the
// probe listener reads the first RFC 4571 frame of each new connection, answers
// probes itself, hands reflection requests over, and passes everything else on with
// the consumed bytes replayed in front of the rest of the stream.
//
// Also here: the frame format of the reachability protocol, the client side of a
// probe, the probe nonce rule, probe result → stage, the public-address rule, and
// listening on a port that fixed-source-port dials may share.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"
#include "net/http.h"
#include "rtc/stun/stun.h"
#include "tcp/tcp_conn.h"
#include "common/tcp_preflight.h"

namespace tarno {

// Limits of the front door.
constexpr size_t tcpProbeInspectionSlots = 64;
constexpr auto tcpProbeInspectTimeout = std::chrono::milliseconds(2500);
constexpr size_t tcpProbeMinFrame = 20;    // a STUN header
constexpr size_t tcpProbeMaxFrame = 4096;
constexpr auto tcpProbeDialTimeout = std::chrono::milliseconds(2500);
constexpr auto tcpProbeIOTimeout = std::chrono::milliseconds(2500);

constexpr std::string_view tcpProbeUsernamePrefix = "tarnoprobe:";
constexpr std::string_view tcpReflectUsernamePrefix = "tarnoreflect:";

// What the reflection service grants one connection.
struct tcpProbeReflectionGrant {
  std::string Key;               // MESSAGE-INTEGRITY key for the whole connection
  event Done;                    // fires when the room ends
  std::function<void()> Release;  // call once when the connection ends
};

// (room ID, nonce, first message) → a grant, or nullopt to refuse.
using tcpProbeReflectionValidator = std::function<std::optional<tcpProbeReflectionGrant>(
    std::string_view roomID, std::string_view nonce, const rtc::stun::message& msg)>;

// Reads return the replayed bytes first, then the wrapped connection's stream; every
// other operation goes straight to the wrapped connection.
class tcpReplayConn final : public tcpConn {
 public:
  tcpReplayConn(tcpConnPtr inner, std::vector<uint8_t> replay) : inner_(std::move(inner)), replay_(std::move(replay)) {}
  asio::any_io_executor executor() const override { return inner_->executor(); }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override;
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) override { return inner_->writeAll(data); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  void close() override { inner_->close(); }
  void setDeadline(clock::time_point t) override { inner_->setDeadline(t); }
  void setReadDeadline(clock::time_point t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(clock::time_point t) override { inner_->setWriteDeadline(t); }
  std::optional<asio::ip::tcp::endpoint> localEndpoint() const override { return inner_->localEndpoint(); }
  std::optional<asio::ip::tcp::endpoint> remoteEndpoint() const override { return inner_->remoteEndpoint(); }

 private:
  tcpConnPtr inner_;
  std::vector<uint8_t> replay_;
  size_t off_ = 0;
};

class tcpProbeListener final : public tcpListener, public std::enable_shared_from_this<tcpProbeListener> {
 public:
  // Use newTCPProbeListenerWithReflection.
  tcpProbeListener(tcpListenerPtr inner, std::string token, tcpProbeReflectionValidator reflection);
  ~tcpProbeListener() override;

  asio::any_io_executor executor() const override { return inner_->executor(); }
  // The next connection that passed inspection; listenerClosedError() once closed.
  // May be awaited from any executor.
  asio::awaitable<result<tcpConnPtr>> accept() override;
  // The first call returns the result of closing the inner listener; later calls succeed.
  result<> close() override;
  asio::ip::tcp::endpoint addr() const override { return inner_->addr(); }

  bool closed() const { return done_.fired(); }
  const event& doneSignal() const { return done_; }
  const tcpProbeReflectionValidator& reflectionValidator() const { return reflection_; }
  // Connections being inspected right now (for tests and diagnostics).
  size_t pendingCount() const;

 private:
  friend std::shared_ptr<tcpProbeListener> newTCPProbeListenerWithReflection(tcpListenerPtr, std::string,
                                                                             tcpProbeReflectionValidator);
  struct handoff;
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> inspectTask(tcpConnPtr c);
  asio::awaitable<tcpConnPtr> inspect(tcpConnPtr c);
  bool tryTakeSlot();
  void returnSlot();

  tcpListenerPtr inner_;
  std::string token_;
  std::shared_ptr<handoff> incoming_;
  event done_;
  std::once_flag once_;
  result<> closeResult_;
  mutable std::mutex mu_;
  std::unordered_set<tcpConnPtr> pending_;
  std::atomic<size_t> slots_{tcpProbeInspectionSlots};
  tcpProbeReflectionValidator reflection_;
};

// Starts the accept task at once. An empty token accepts any well-formed nonce.
std::shared_ptr<tcpProbeListener> newTCPProbeListenerWithReflection(tcpListenerPtr inner, std::string token,
                                                                    tcpProbeReflectionValidator reflection = {});
inline std::shared_ptr<tcpProbeListener> newTCPProbeListener(tcpListenerPtr inner, std::string token) {
  return newTCPProbeListenerWithReflection(std::move(inner), std::move(token), {});
}

// One whole frame (the two-byte length prefix included) from a stream. A length
// outside 20..4096 fails with "invalid first ICE TCP frame".
asio::awaitable<result<std::vector<uint8_t>>> readTCPProbeFrame(byteStream& s);
// The payload behind its two-byte prefix, written as one buffer.
asio::awaitable<result<>> writeTCPProbeFrame(byteStream& s, std::span<const uint8_t> payload);

// True for 32..86 characters of unpadded URL-safe base64.
bool tcpProbeNonce(std::string_view s);

// Probes "host:port" with token. Succeeds when the address answered a valid probe.
asio::awaitable<result<>> checkTCPProbe(context ctx, std::string address, std::string token);

// reachable / timeout / failed, with only the state set.
TCPStage tcpProbeStage(const result<>& r);

// True for a public unicast address (see the excluded ranges in the implementation).
bool tcpProbePublicIP(std::string_view ip);

// Listens on network "tcp", "tcp4" or "tcp6" at "host:port" with the shared-port
// option set, so that fixed-source-port dials can use the same local port.
result<tcpListenerPtr> listenSharedTCP(const context& ctx, std::string_view network, std::string_view address);
// The socket hook that sets the shared-port option on a socket before it is bound.
// Also given to the fixed-source-port dialer.
result<> sharedTCPControl(asio::ip::tcp::socket::native_handle_type fd);

// What inspection decides from a connection's first frame (prefix included).
struct tcpProbeVerdict {
  enum kind { drop, pass, answer, reflect } what = drop;
  std::vector<uint8_t> reply;                 // answer: the probe response (payload)
  std::optional<rtc::stun::message> message;  // reflect: the decoded first message
  std::string username;                       // reflect: the full USERNAME
};
tcpProbeVerdict inspectTCPProbeFrame(std::span<const uint8_t> frame, std::string_view token,
                                     const std::optional<asio::ip::tcp::endpoint>& remote);

// The probe request a client sends with token (USERNAME, MESSAGE-INTEGRITY, FINGERPRINT).
std::vector<uint8_t> buildTCPProbeRequest(std::string_view token, const rtc::stun::transactionID& tid);

// Conversions between socket endpoints and the stack's plain addresses.
rtc::address toStunAddress(const asio::ip::tcp::endpoint& ep);

}  // namespace tarno
