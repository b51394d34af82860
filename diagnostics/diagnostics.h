/*
 * Models a report as nested plain structs, each mapped to JSON by its own jsonFields tuple, and
 * declares the functions and the store that handle it. A filled diagnosticReport goes through
 * sanitizeDiagnostic, which refuses it or edits it in place, and then to diagnosticStore::save,
 * which wraps it in a diagnosticRecord and writes one file per accepted upload. newDiagnosticStore
 * has to run first, because it supplies the directory the store works in. Uploads share the
 * store's rate counters, while capacity and age are judged from the files in that directory.
 */
#pragma once
// The diagnostic report: an anonymised JSON document that broadcasters, viewers,
// encoder helpers and relay nodes upload when something goes wrong, the sanitiser
// that both sides run over it, and the server's private store for accepted reports.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/tcp_preflight.h"
#include "common/time.h"

namespace tarno {

// One recorded event of the broadcaster's event log.
struct diagnosticError {
  std::string Code;
  std::string Reason;
  std::string Stage;
  // Zero means that no status was recorded and is accepted; otherwise the sanitiser takes 100 to
  // 599, so 99 and 600 both refuse the whole report.
  int HTTPStatus = 0;
  wallClock::time_point At{};

  // Pairs JSON keys with member pointers, so the codec can walk the struct without knowing its
  // members; a member left out of the tuple is not carried. The order of the members themselves
  // matters too: callers write diagnosticError{"http-response", "", "rooms", 99}, and a new member
  // placed before HTTPStatus would shift those values.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("code", &diagnosticError::Code), json::omitEmpty("reason", &diagnosticError::Reason),
                      json::omitEmpty("stage", &diagnosticError::Stage),
                      json::omitEmpty("httpStatus", &diagnosticError::HTTPStatus), json::field("at", &diagnosticError::At)};
  }
};

// Describes one end of a connection by category alone. There is no member for an address or a
// port, so a report cannot carry them here. The sanitiser checks the words and may replace one
// with its canonical form: a Scope of "global" becomes "public".
struct diagnosticCandidate {
  std::string Type;
  std::string Family;
  std::string Protocol;
  std::string TCPType;
  std::string Scope;

  static constexpr auto jsonFields() {
    return std::tuple{json::omitEmpty("type", &diagnosticCandidate::Type),
                      json::omitEmpty("family", &diagnosticCandidate::Family),
                      json::omitEmpty("protocol", &diagnosticCandidate::Protocol),
                      json::omitEmpty("tcpType", &diagnosticCandidate::TCPType),
                      json::omitEmpty("scope", &diagnosticCandidate::Scope)};
  }
};

// State of one peer connection. Local and Remote are optional, so a missing candidate differs from
// one whose strings are empty.
struct diagnosticPeer {
  std::string Role;
  std::string State;
  std::optional<diagnosticCandidate> Local;
  std::optional<diagnosticCandidate> Remote;
  bool RemoteAdvertisedPassive = false;
  bool PairMatchedEndpoint = false;
  bool SourcePortShared = false;
  uint64_t BytesSent = 0;
  uint64_t BytesReceived = 0;
  uint64_t PacketsSent = 0;
  uint64_t PacketsReceived = 0;
  // Empty is distinct from a round trip of 0 ms. The sanitiser refuses 600001, just over ten
  // minutes.
  std::optional<double> RTTMs;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("role", &diagnosticPeer::Role),
                      json::field("state", &diagnosticPeer::State),
                      json::omitEmpty("local", &diagnosticPeer::Local),
                      json::omitEmpty("remote", &diagnosticPeer::Remote),
                      json::omitEmpty("remoteAdvertisedPassive", &diagnosticPeer::RemoteAdvertisedPassive),
                      json::omitEmpty("pairMatchedEndpoint", &diagnosticPeer::PairMatchedEndpoint),
                      json::omitEmpty("sourcePortShared", &diagnosticPeer::SourcePortShared),
                      json::omitEmpty("bytesSent", &diagnosticPeer::BytesSent),
                      json::omitEmpty("bytesReceived", &diagnosticPeer::BytesReceived),
                      json::omitEmpty("packetsSent", &diagnosticPeer::PacketsSent),
                      json::omitEmpty("packetsReceived", &diagnosticPeer::PacketsReceived),
                      json::omitEmpty("rttMs", &diagnosticPeer::RTTMs)};
  }
};

// One server's answer within diagnosticNatter. Server holds a label from a checked vocabulary, not
// free text, so an unknown label refuses the report.
struct diagnosticNatterObservation {
  std::string Server;
  std::string State;
  bool SourcePortShared = false;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("server", &diagnosticNatterObservation::Server),
                      json::field("state", &diagnosticNatterObservation::State),
                      json::field("sourcePortShared", &diagnosticNatterObservation::SourcePortShared)};
  }
};

struct diagnosticNatter {
  std::string State;
  std::string Reason;
  bool Stable = false;
  bool Keepalive = false;
  // Bounded by the sanitiser: a value of 9 is refused.
  int MatchedTargets = 0;
  int DistinctIPs = 0;
  std::vector<diagnosticNatterObservation> Observations;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("state", &diagnosticNatter::State), json::omitEmpty("reason", &diagnosticNatter::Reason),
                      json::field("stable", &diagnosticNatter::Stable),
                      json::field("keepalive", &diagnosticNatter::Keepalive),
                      json::field("matchedTargets", &diagnosticNatter::MatchedTargets),
                      json::field("distinctIPs", &diagnosticNatter::DistinctIPs),
                      json::omitEmpty("observations", &diagnosticNatter::Observations)};
  }
};

// Encoder and rate-control statistics of one sending peer connection.
struct diagnosticSenderPeer {
  std::string Role;
  int64_t EncoderBitrate = 0;
  int64_t GCCBitrate = 0;
  int64_t CapBitrate = 0;
  // Milliseconds, bounded by the sanitiser: 60001, just over one minute, is refused.
  int64_t CapRemainingMS = 0;
  uint64_t ZeroWrites = 0;
  uint64_t PressureEvents = 0;
  // The two ages are optional because 0 is a real age, meaning just now, and could not also stand
  // for an event that has no age to report.
  std::optional<int64_t> PressureAgeMS;
  std::optional<int64_t> ClosedAgeMS;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("role", &diagnosticSenderPeer::Role),
                      json::field("encoderBitrate", &diagnosticSenderPeer::EncoderBitrate),
                      json::field("gccBitrate", &diagnosticSenderPeer::GCCBitrate),
                      json::field("capBitrate", &diagnosticSenderPeer::CapBitrate),
                      json::field("capRemainingMS", &diagnosticSenderPeer::CapRemainingMS),
                      json::field("zeroWrites", &diagnosticSenderPeer::ZeroWrites),
                      json::field("pressureEvents", &diagnosticSenderPeer::PressureEvents),
                      json::omitEmpty("pressureAgeMS", &diagnosticSenderPeer::PressureAgeMS),
                      json::omitEmpty("closedAgeMS", &diagnosticSenderPeer::ClosedAgeMS)};
  }
};

// The broadcaster's encoder and rate-control statistics.
struct diagnosticSender {
  int64_t TargetBitrate = 0;
  // Bits per second, like the target. The sanitiser accepts a target of 24000000 and refuses a
  // ceiling of 24000001; a negative target is refused as well.
  int64_t CeilingBitrate = 0;
  int64_t EncodedOutputBitrate = 0;
  // Has to be finite and within bounds: the sanitiser refuses infinity and 1001.
  double EncodedFPS = 0;
  int64_t SampleMilliseconds = 0;
  // Limited to seven days: 7 * 24 * 3600 * 1000 is 604800000, and 604800001 is refused.
  std::optional<int64_t> SampleAgeMilliseconds;
  uint64_t CaptureDrops = 0;
  int64_t ViewerBudgetBitrate = 0;
  int64_t LastViewerBudgetBitrate = 0;
  std::optional<int64_t> LastViewerBudgetAgeMS;
  uint64_t ViewerBudgetReceived = 0;
  std::vector<diagnosticSenderPeer> Peers;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("targetBitrate", &diagnosticSender::TargetBitrate),
                      json::field("ceilingBitrate", &diagnosticSender::CeilingBitrate),
                      json::field("encodedOutputBitrate", &diagnosticSender::EncodedOutputBitrate),
                      json::field("encodedFPS", &diagnosticSender::EncodedFPS),
                      json::field("sampleMilliseconds", &diagnosticSender::SampleMilliseconds),
                      json::omitEmpty("sampleAgeMilliseconds", &diagnosticSender::SampleAgeMilliseconds),
                      json::field("captureDrops", &diagnosticSender::CaptureDrops),
                      json::field("viewerBudgetBitrate", &diagnosticSender::ViewerBudgetBitrate),
                      json::field("lastViewerBudgetBitrate", &diagnosticSender::LastViewerBudgetBitrate),
                      json::omitEmpty("lastViewerBudgetAgeMS", &diagnosticSender::LastViewerBudgetAgeMS),
                      json::field("viewerBudgetReceived", &diagnosticSender::ViewerBudgetReceived),
                      json::omitEmpty("peers", &diagnosticSender::Peers)};
  }
};

// Root of the uploaded document. The strings at the top are checked against fixed words or
// patterns and are case sensitive, so "windows" passes while "Windows" does not. Arch and Node may
// be empty; the optional sections may be absent.
struct diagnosticReport {
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string Client;
  std::string State;
  std::string Node;
  // Set by whoever collects the report, so it follows that machine's clock; the server's own time
  // is kept apart in diagnosticRecord::ReceivedAt.
  wallClock::time_point CollectedAt{};
  // Three states: empty when nothing is known, otherwise a definite yes or no. A plain bool would
  // turn unknown into no.
  std::optional<bool> PublicPortRewritten;
  std::optional<tcpPreflight> Stages;
  std::vector<diagnosticPeer> Peers;
  std::vector<diagnosticError> Errors;
  std::optional<diagnosticNatter> Natter;
  std::optional<diagnosticSender> Sender;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("version", &diagnosticReport::Version),
                      json::field("os", &diagnosticReport::OS),
                      json::omitEmpty("arch", &diagnosticReport::Arch),
                      json::field("client", &diagnosticReport::Client),
                      json::field("state", &diagnosticReport::State),
                      json::omitEmpty("node", &diagnosticReport::Node),
                      json::field("collectedAt", &diagnosticReport::CollectedAt),
                      json::omitEmpty("publicPortRewritten", &diagnosticReport::PublicPortRewritten),
                      json::omitEmpty("stages", &diagnosticReport::Stages),
                      json::omitEmpty("peers", &diagnosticReport::Peers),
                      json::omitEmpty("errors", &diagnosticReport::Errors),
                      json::omitEmpty("natter", &diagnosticReport::Natter),
                      json::omitEmpty("sender", &diagnosticReport::Sender)};
  }
};

// The limits on peers and errors are inclusive, and an excess refuses the report instead of
// shortening the list: 16 errors pass, 17 do not.
inline constexpr size_t maxDiagnosticPeers = 24;
inline constexpr size_t maxDiagnosticErrors = 16;
// Counts characters, not bytes: 160 characters of three UTF-8 bytes each occupy 480 bytes.
inline constexpr size_t maxDiagnosticReasonChars = 160;

// Refuses a report with any value outside its vocabulary or bounds and rewrites a few
// values into canonical form. Every refusal is "invalid diagnostic schema".
result<> sanitizeDiagnostic(diagnosticReport& report);

// Removes URLs, secrets, addresses, long tokens, e-mail addresses and file paths from
// a free-text reason, flattens white space and keeps at most 160 characters.
std::string cleanDiagnosticReason(std::string_view text);

// ---- the server's store ----

// A count and the start of its counting window (also used for room creation limits).
struct createLimit {
  // Grows only with uploads that were stored; refused or failed ones leave it as it was.
  int count = 0;
  // The default is the clock's epoch, far more than one window in the past, so a fresh entry
  // counts as expired and the first upload starts a new window.
  wallClock::time_point window{};
};

// The JSON content of one stored file. ID repeats the file name without ".json", and ReceivedAt
// comes from the store's clock.
struct diagnosticRecord {
  std::string ID;
  wallClock::time_point ReceivedAt{};
  diagnosticReport Report;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &diagnosticRecord::ID), json::field("receivedAt", &diagnosticRecord::ReceivedAt),
                      json::field("report", &diagnosticRecord::Report)};
  }
};

struct diagnosticReceipt {
  std::string ID;
  std::filesystem::path path;  // where the report was saved; never sent

  static constexpr auto jsonFields() { return std::tuple{json::field("id", &diagnosticReceipt::ID)}; }
};

// Outcome of save. On success err is empty, status is 201, and path is the store's directory plus
// id and ".json". Otherwise err holds the text and status the reason: 429 for a rate limit, 507
// for a full store, 503 for a failed prune or write.
struct diagnosticSaveResult {
  std::string id;
  std::filesystem::path path;
  int status = 0;
  std::optional<error> err;
};

class diagnosticStore {
 public:
  // The end is exclusive: a window opened at 12:00 still counts at 12:09 and is over at exactly
  // 12:10.
  static constexpr auto rateWindow = std::chrono::minutes(10);
  static constexpr int perClientLimit = 3;
  static constexpr int totalLimit = 30;
  // Counts files with store names only; other files in the directory take no place.
  static constexpr int capacity = 500;
  static constexpr auto retention = std::chrono::hours(24 * 7);
  // Encoded at six bits per character, 18 bytes give 18 * 8 / 6 = 24 characters with no padding,
  // the length isDiagnosticFileName expects. Changing one means changing the other.
  static constexpr size_t idBytes = 18;

  // Number of store files kept after removing those 7 days old or older.
  result<int> prune(wallClock::time_point now);
  // Prunes expired files before judging capacity, so a store full of old records still accepts an
  // upload. A failed prune stops the call before anything is written, and a failed write removes
  // the partial file.
  diagnosticSaveResult save(std::string_view clientAddr, const diagnosticReport& report);

  const std::filesystem::path& dir() const { return dir_; }
  // The clock; tests replace it.
  std::function<wallClock::time_point()> now = [] { return wallClock::now(); };

 private:
  // No constructor takes a path, so the factory needs access to dir_ to set it.
  friend result<std::unique_ptr<diagnosticStore>> newDiagnosticStore(const std::filesystem::path& dir);
  result<int> pruneLocked(wallClock::time_point now);

  std::filesystem::path dir_;
  // A mutex can be neither copied nor moved, and so neither can the store; this is why the factory
  // returns it through a unique_ptr.
  std::mutex mu_;
  std::map<std::string, createLimit> ipRates_;  // key: SHA-256 of the client address
  // Counts uploads from all clients together, so 30 clients with one upload each exhaust it
  // although none is near its own limit.
  createLimit total_;
};

result<std::unique_ptr<diagnosticStore>> newDiagnosticStore(const std::filesystem::path& dir);

// True for the names the store writes: 24 identifier characters + ".json".
bool isDiagnosticFileName(std::string_view name);

}  // namespace tarno
