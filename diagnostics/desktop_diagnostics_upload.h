#pragma once
// The broadcaster's diagnostics button: assemble a report from the status, the event
// log, the session's TCP reachability, NAT observation and media connections and the
// sender statistics; sanitise it; keep a private local copy; post it to the cloud.
//
// The publisher's helper and session live above this folder, so collection reads
// them through diagnosticHost, which the publisher implements.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/tcp_preflight.h"
#include "common/time.h"
#include "diagnostics/diagnostics.h"

namespace tarno {

namespace net {
class httpClient;
}
namespace rtc {
class peerConnection;
struct candidatePairStats;
namespace ice {
struct candidate;
}
}  // namespace rtc

// Fixed values of this sender's reports.
inline constexpr std::string_view diagnosticSenderVersion = "2026.10.07-tcp-pressure";
// "windows" or "linux", and "amd64" (or "arm64"), as built.
std::string_view diagnosticSenderOS();
std::string_view diagnosticSenderArch();

inline constexpr auto diagnosticUploadRequestTimeout = std::chrono::seconds(12);
inline constexpr size_t diagnosticReceiptMaxBytes = 2048;
inline constexpr size_t diagnosticReceiptMinID = 12;
inline constexpr size_t diagnosticReceiptMaxID = 64;
inline constexpr std::string_view diagnosticReceiptInvalidText = "invalid diagnostic receipt";
inline constexpr std::string_view diagnosticUploadFailedFormat = "diagnostic upload failed (%d)";

// "public", "private", "shared", "loopback" or "unknown" for an address text.
std::string diagnosticScope(std::string_view address);
std::optional<diagnosticCandidate> diagnosticCandidateFrom(const rtc::ice::candidate* c);

// The summary of one media connection from its parts (state name, selected pair when
// there is one, remote description) and from a live connection.
diagnosticPeer diagnosticMediaPeerFrom(std::string_view role, std::string_view state,
                                       const rtc::candidatePairStats* pair, std::string_view remoteSDP, int port);
diagnosticPeer diagnosticMediaPeer(std::string_view role, const rtc::peerConnection& pc, int port);

// A NAT observation as the session holds it.
struct diagnosticNatterTarget {
  std::string label;
  std::string state;
  int localPort = 0;
};
struct diagnosticNatterState {
  std::string state;
  std::string reason;
  bool stable = false;
  bool keepalive = false;
  int matchedTargets = 0;
  int distinctIPs = 0;
  std::vector<diagnosticNatterTarget> targets;
};
// The report's NAT record; none when the state is empty.
std::optional<diagnosticNatter> diagnosticNatterFrom(const diagnosticNatterState& s, int directTCPPort);

// What collection reads of the current session, under the session's lock.
struct diagnosticSessionView {
  std::string node;
  std::optional<tcpPreflight> stages;
  // The running observer's snapshot, else the last state the session kept.
  std::optional<diagnosticNatterState> natter;
  // The public port the running observer saw; none without an observer.
  std::optional<int> observerPublicPort;
  // Media connections with their roles ("direct", "upstream").
  std::vector<std::pair<std::string, std::shared_ptr<rtc::peerConnection>>> media;
};

// What collection reads of the helper, under the helper's lock.
struct diagnosticHelperView {
  std::string state;   // the status state
  std::string client;  // empty means "obs"
  std::string node;    // the node chosen at the last start
  // Reads the session that was current (under its lock); empty without one.
  std::function<diagnosticSessionView()> session;
};

class diagnosticHost {
 public:
  virtual ~diagnosticHost() = default;
  virtual diagnosticHelperView readHelper() = 0;
  virtual std::optional<diagnosticSender> senderStatistics() = 0;
  // The newest entries of the event log, oldest first.
  virtual std::vector<diagnosticError> newestEvents() = 0;
  virtual int directTCPPort() = 0;
  // The cloud origin (no trailing "/"), its HTTP client and the local copy folder
  // ("" for the user's configuration folder).
  virtual std::string cloudOrigin() = 0;
  virtual std::shared_ptr<net::httpClient> httpClient() = 0;
  virtual std::string localDir() = 0;
};

diagnosticReport collectDiagnostics(diagnosticHost& host, wallClock::time_point now);

// The user's configuration folder + "tarno" + "diagnostics"; empty when unknown.
std::filesystem::path defaultDiagnosticLocalDir();
// "20261214T193000.123456789.json" for a UTC time.
std::string diagnosticLocalFileName(wallClock::time_point t);

// The identifier of a 201 reply: at most 2048 bytes of JSON with an "id" of 12 to 64
// letters, digits, "-" or "_"; anything else is "invalid diagnostic receipt".
result<std::string> decodeDiagnosticReceipt(std::string_view body);

struct diagnosticUpload {
  std::string id;
  std::filesystem::path localCopy;  // empty when none was written
  std::optional<error> err;
};
// Collects, sanitises, keeps the local copy, then posts to the cloud's diagnostics
// endpoint; the local copy is kept whatever the upload's outcome.
boost::asio::awaitable<diagnosticUpload> uploadDiagnostics(context ctx, diagnosticHost& host);

}  // namespace tarno
