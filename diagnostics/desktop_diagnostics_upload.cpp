/*
 * Builds a diagnostic report from what the host exposes, keeps a private local copy and posts the
 * JSON to the cloud. The collector reads the helper state and, when a session reader exists, turns
 * its connections and port observations into the report's summaries through the converters above
 * it. The upload then sanitizes, encodes, saves and sends in that order, and checks the receipt
 * before handing back its id. Failures come back in the result's err field, and a local copy
 * already written stays recorded beside it.
 */
#include "diagnostics/desktop_diagnostics_upload.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "common/json.h"
#include "diagnostics/diagnostic_files.h"
#include "net/client.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/stun/address.h"

namespace tarno {

namespace fs = std::filesystem;

namespace {

// The colon test limits the zone cut to IPv6 text; an IPv4 string with a percent sign goes to the
// parser whole.
std::optional<rtc::address> parseIP(std::string_view text) {
  // A zone ("fe80::1%eth0") names an interface, not a different address.
  if (auto pct = text.find('%'); pct != std::string_view::npos && text.find(':') != std::string_view::npos)
    text = text.substr(0, pct);
  if (text.empty()) return std::nullopt;
  return rtc::address::parse(text);
}

// IPv4 bytes of an IPv4 address or of one written inside IPv6 (::ffff:a.b.c.d).
std::optional<std::array<uint8_t, 4>> v4Bytes(const rtc::address& a) {
  if (!a.v6) return std::array<uint8_t, 4>{a.ip[0], a.ip[1], a.ip[2], a.ip[3]};
  for (int i = 0; i < 10; i++)
    if (a.ip[i] != 0) return std::nullopt;
  if (a.ip[10] != 0xff || a.ip[11] != 0xff) return std::nullopt;
  return std::array<uint8_t, 4>{a.ip[12], a.ip[13], a.ip[14], a.ip[15]};
}

// Runs of spaces or tabs count as one separator, so no empty fields appear and positions stay
// fixed.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Some "a=candidate:" line of the description names this address and port.
bool describedEndpoint(std::string_view sdp, std::string_view address, uint16_t port) {
  std::string portText = std::to_string(port);
  size_t pos = 0;
  while (pos <= sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with("a=candidate:")) {
      auto f = fields(line);
      // Split on blanks, a candidate line holds foundation, component, protocol, priority, address
      // and port, so the last two sit at indexes 4 and 5. The comparison is by text: another
      // spelling of the same IPv6 address does not match.
      if (f.size() >= 6 && f[4] == address && f[5] == portText) return true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return false;
}

// Maps a state outside the allowed words to failed, so the report carries only the listed ones
// plus failed.
std::string keptOr(std::string_view state, std::initializer_list<std::string_view> kept) {
  for (auto k : kept)
    if (state == k) return std::string(state);
  return "failed";
}

}  // namespace

std::string diagnosticScope(std::string_view address) {
  auto a = parseIP(address);
  if (!a) return "unknown";
  if (auto v4 = v4Bytes(*a)) {
    auto b = *v4;
    if (b[0] == 127) return "loopback";
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return "shared";
    // The 172 test keeps the top four bits, so 172.16 to 172.31 match and 172.32 does not.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return "private";
    if (b[0] == 169 && b[1] == 254) return "private";
    bool unspecified = b == std::array<uint8_t, 4>{0, 0, 0, 0};
    bool broadcast = b == std::array<uint8_t, 4>{255, 255, 255, 255};
    bool multicast = (b[0] & 0xf0) == 224;
    if (unspecified || broadcast || multicast) return "unknown";
    return "public";
  }
  const auto& ip = a->ip;
  bool loopback = true, unspecified = true;
  for (int i = 0; i < 16; i++) {
    if (ip[i] != (i == 15 ? 1 : 0)) loopback = false;
    if (ip[i] != 0) unspecified = false;
  }
  if (loopback) return "loopback";
  if ((ip[0] & 0xfe) == 0xfc) return "private";                     // unique local fc00::/7
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return "private";    // link-local fe80::/10
  if (unspecified || ip[0] == 0xff) return "unknown";               // unspecified, multicast
  return "public";
}

std::optional<diagnosticCandidate> diagnosticCandidateFrom(const rtc::ice::candidate* c) {
  if (!c) return std::nullopt;
  diagnosticCandidate d;
  switch (c->type) {
    case rtc::ice::candidateType::host: d.Type = "host"; break;
    case rtc::ice::candidateType::srflx: d.Type = "srflx"; break;
    case rtc::ice::candidateType::prflx: d.Type = "prflx"; break;
    case rtc::ice::candidateType::relay: d.Type = "relay"; break;
    default: d.Type = "unknown";
  }
  auto a = parseIP(c->address);
  d.Family = a && v4Bytes(*a) ? "ipv4" : "ipv6";
  d.Protocol = c->proto == rtc::ice::transportProto::tcp ? "tcp" : "udp";
  d.TCPType = c->tcptype == rtc::ice::tcpType::none ? "unknown" : std::string(rtc::ice::toString(c->tcptype));
  d.Scope = diagnosticScope(c->address);
  return d;
}

diagnosticPeer diagnosticMediaPeerFrom(std::string_view role, std::string_view state,
                                       const rtc::candidatePairStats* pair, std::string_view remoteSDP, int port) {
  diagnosticPeer p;
  p.Role = role;
  p.State = state;
  // Without a selected pair the peer still reports its role and state; everything else keeps its
  // defaults.
  if (!pair) return p;
  p.Local = diagnosticCandidateFrom(&pair->local);
  p.Remote = diagnosticCandidateFrom(&pair->remote);
  p.SourcePortShared = pair->local.port == port;
  p.RemoteAdvertisedPassive = pair->remote.tcptype == rtc::ice::tcpType::passive;
  p.PairMatchedEndpoint = describedEndpoint(remoteSDP, pair->remote.address, pair->remote.port);
  p.BytesSent = pair->bytesSent;
  p.BytesReceived = pair->bytesReceived;
  p.PacketsSent = pair->packetsSent;
  p.PacketsReceived = pair->packetsReceived;
  // A negative round trip time leaves RTTMs at its default; otherwise seconds become milliseconds,
  // 0.025 giving 25.
  if (pair->currentRoundTripTime >= 0) p.RTTMs = pair->currentRoundTripTime * 1000;
  return p;
}

diagnosticPeer diagnosticMediaPeer(std::string_view role, const rtc::peerConnection& pc, int port) {
  auto pair = pc.selectedCandidatePair();
  auto remote = pc.remoteDescription();
  // pair and remote are locals that outlive this call, so the pointer and the view handed over
  // stay valid during it.
  return diagnosticMediaPeerFrom(role, rtc::toString(pc.connectionState()), pair ? &*pair : nullptr,
                                 remote ? std::string_view(remote->sdp) : std::string_view(), port);
}

std::optional<diagnosticNatter> diagnosticNatterFrom(const diagnosticNatterState& s, int directTCPPort) {
  if (s.state.empty()) return std::nullopt;
  diagnosticNatter n;
  n.State = keptOr(s.state, {"checking", "observed", "stable", "unavailable"});
  n.Reason = s.reason;
  n.Stable = s.stable;
  n.Keepalive = s.keepalive;
  n.MatchedTargets = s.matchedTargets;
  n.DistinctIPs = s.distinctIPs;
  for (const auto& t : s.targets)
    n.Observations.push_back({t.label, keptOr(t.state, {"checking", "observed", "timeout", "unavailable"}),
                              t.localPort == directTCPPort});
  return n;
}

diagnosticReport collectDiagnostics(diagnosticHost& host, wallClock::time_point now) {
  auto helper = host.readHelper();
  diagnosticReport r;
  r.Version = diagnosticSenderVersion;
  r.OS = diagnosticSenderOS();
  r.Arch = diagnosticSenderArch();
  r.Client = helper.client.empty() ? "obs" : helper.client;
  r.State = helper.state;
  r.Node = helper.node;
  r.CollectedAt = now;
  r.Sender = host.senderStatistics();
  r.Errors = host.newestEvents();
  // Erasing from the front keeps the tail, which is the newest part when the host returns events
  // oldest first.
  if (r.Errors.size() > maxDiagnosticErrors)
    r.Errors.erase(r.Errors.begin(), r.Errors.end() - static_cast<std::ptrdiff_t>(maxDiagnosticErrors));

  // With no session reader the report ends here, holding the helper's state, the sender statistics
  // and the events.
  if (!helper.session) return r;
  int port = host.directTCPPort();
  auto s = helper.session();
  r.Node = s.node;
  r.Stages = s.stages;
  // Assigned only when an observed public port is available; a port equal to the direct TCP port
  // gives false.
  if (s.observerPublicPort) r.PublicPortRewritten = *s.observerPublicPort != port;
  if (s.natter) r.Natter = diagnosticNatterFrom(*s.natter, port);
  // The connection summaries read each connection's own state, outside the session lock.
  for (const auto& [role, pc] : s.media) {
    if (!pc) continue;
    if (r.Peers.size() >= maxDiagnosticPeers) break;  // a longer list would refuse the whole report
    r.Peers.push_back(diagnosticMediaPeer(role, *pc, port));
  }
  return r;
}

std::string diagnosticLocalFileName(wallClock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // secs is floored, so the remainder is never negative. The instant 2026-12-14T05:47:49.12Z gives
  // 20261214T054749.120000000.json, and the fixed widths make names sort by time.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = wallClock::to_time_t(secs);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09lld.json", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(nanos));
  return buf;
}

result<std::string> decodeDiagnosticReceipt(std::string_view body) {
  // Read through a bound, like any reply: a longer body is cut there and fails to decode.
  json::options opts;
  opts.allowUnknown = true;
  opts.allowTrailing = true;
  auto receipt = json::decode<diagnosticReceipt>(body.substr(0, std::min(body.size(), diagnosticReceiptMaxBytes)), opts);
  if (!receipt || receipt->ID.size() < diagnosticReceiptMinID || receipt->ID.size() > diagnosticReceiptMaxID)
    return fail(std::string(diagnosticReceiptInvalidText));
  // The id must consist of letters, digits, - and _; one other character refuses the whole
  // receipt.
  for (char c : receipt->ID)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return fail(std::string(diagnosticReceiptInvalidText));
  return std::move(receipt->ID);
}

// Runs as a coroutine holding host by reference, so the host must stay alive until it finishes.
// The id is set only after a 201 reply with a valid receipt; on an earlier return err says why it
// stopped.
boost::asio::awaitable<diagnosticUpload> uploadDiagnostics(context ctx, diagnosticHost& host) {
  diagnosticUpload out;
  auto report = collectDiagnostics(host, wallClock::now());
  // A report that fails here is neither saved nor sent.
  if (auto ok = sanitizeDiagnostic(report); !ok) {
    out.err = ok.error();
    co_return out;
  }
  std::string body = json::encode(report);

  // The local copy comes first, so a report exists even when the upload fails; its
  // own failures are silent.
  fs::path dir = host.localDir();
  // If the default is empty as well, the copy is skipped and the upload goes on.
  if (dir.empty()) dir = defaultDiagnosticLocalDir();
  if (!dir.empty() && makePrivateDirs(dir)) {
    auto path = dir / diagnosticLocalFileName(wallClock::now());
    if (writeNewPrivateFile(path, body)) out.localCopy = path;
  }

  net::clientRequest req;
  req.method = "POST";
  req.url = host.cloudOrigin() + "/api/diagnostics";
  req.header.set("Content-Type", "application/json");
  // The body is given away here, so the file write above has to come first.
  req.body = std::move(body);
  auto client = host.httpClient();
  if (!client) {
    out.err = error("no cloud client");
    co_return out;
  }
  auto res = co_await client->send(ctx, std::move(req), diagnosticUploadRequestTimeout);
  if (!res) {
    out.err = res.error();
    co_return out;
  }
  // Any other status is a failure, 200 included, and the reply body is then not read.
  if (res->status != 201) {
    char buf[64];
    std::snprintf(buf, sizeof buf, diagnosticUploadFailedFormat.data(), res->status);
    out.err = error(buf);
    co_return out;
  }
  auto id = decodeDiagnosticReceipt(res->body);
  if (!id) {
    out.err = id.error();
    co_return out;
  }
  out.id = std::move(*id);
  co_return out;
}

}  // namespace tarno
