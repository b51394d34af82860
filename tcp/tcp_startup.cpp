/*
 * Turns the outcomes of the TCP startup checks into stages of a tcpPreflight and adds public
 * addresses to the TCP candidates of an SDP. The stage functions translate HTTP statuses, probe
 * replies and mapping states into a state, a method and a reason; those that take the preflight by
 * reference change it in place, and a better IPv4 result is kept over a weaker one. The candidate
 * functions build on decoratedTCPCandidateTexts, which works on one line, and apply it to a whole
 * SDP or collect just the added copies. Nothing here locks, so callers that share a preflight must
 * serialise access.
 */
#include "tcp/tcp_startup.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <charconv>

#include "net/http.h"
#include "tcp/tcp_probe.h"

namespace tarno {

namespace ip = boost::asio::ip;

std::string_view tcpCheckMethod(bool nodeSelected) { return nodeSelected ? "node-check" : "vps-check"; }

tcpPreflight tcpPreflightInitial() {
  tcpPreflight p;
  p.IPv6 = {"checking", "", ""};
  p.IPv4 = {"checking", "", ""};
  p.Mapping = {"checking", std::string(tcpUPnPMethod), ""};
  p.Relay = {"checking", "", ""};
  p.Reflection = TCPStage{"checking", std::string(natterTCPMethod), ""};
  return p;
}

tcpCheckFailure tcpStartupFailure(int status) { return {error(std::string(tcpStartupFailureText)), status}; }

// Statuses without a case of their own, such as 500, end in the general reason.
std::string tcpCheckFailureReason(const tcpCheckFailure& f) {
  switch (f.status) {
    case 401:
    case 403:
      return "owner-expired";
    case 404:
    case 405:
      return "old-node";
    case 429:
      return "probe-rate-limit";
    default:
      return "tcp-map-unavailable";
  }
}

bool tcpCheckReplyState(std::string_view s) {
  return s == "failed" || s == "timeout" || s == "checking" || s == "reachable" || s == "unavailable";
}

// A missing public IP is tested first, because without one the result of the check does not
// matter. Then comes a failed request, and last the state the probe reported.
TCPStage tcpSourceStage(std::string_view method, bool haveIP, const tcpCheckResult& r) {
  std::string m(method);
  if (!haveIP) return {"unavailable", m, "no-public-ip"};
  if (!r) return {"unavailable", m, tcpCheckFailureReason(r.error())};
  const auto& st = r->Stage.State;
  if (st == "reachable") return {st, m, r->Stage.Reason};
  if (st == "timeout") return {st, m, "tcp-probe-timeout"};
  return {st, m, "port-blocked"};
}

// A null f means there is no failed request to explain the stage, so the general reason is used.
TCPStage tcpRelayUnavailableStage(const tcpCheckFailure* f) {
  return {"unavailable", std::string(tcpMediaPortMethod), f ? tcpCheckFailureReason(*f) : "tcp-map-unavailable"};
}

// Takes either address family. A reply that names no address fails to parse and is therefore not
// usable.
bool tcpRelayEndpointUsable(const tcpCheckReply& r) {
  boost::system::error_code ec;
  ip::make_address(r.IP, ec);
  return !ec && r.Port >= 1 && r.Port <= 65535;
}

namespace {

bool natterMethod(std::string_view m) { return m == tcpNatterCheckMethod || m == tcpStunCheckMethod; }

}  // namespace

// A reachable result is not overwritten by a worse one, and one from a natter or STUN check is not
// replaced by a reachable result of another method. The reverse replacement is allowed.
void tcpApplyIPv4Stage(tcpPreflight& p, const TCPStage& s) {
  const auto& cur = p.IPv4;
  if (cur.State == "reachable") {
    if (s.State != "reachable") return;
    if (natterMethod(cur.Method) && !natterMethod(s.Method)) return;
  }
  p.IPv4 = s;
}

// Writes the stage directly, since tcpApplyIPv4Stage would refuse to downgrade a reachable result.
// A result from another method does not depend on this mapping and stays.
void tcpNatterLost(tcpPreflight& p) {
  if (p.IPv4.Method == tcpNatterCheckMethod) p.IPv4 = {"unavailable", std::string(tcpNatterCheckMethod), "mapping-changed"};
}

// Outside "checking", both a stable mapping and a working keepalive are needed for "observed".
TCPStage tcpReflectionStage(const natterTCPState& s) {
  std::string state = s.State == "checking" ? "checking" : (s.Stable && s.Keepalive ? "observed" : "failed");
  return {state, std::string(natterTCPMethod), s.Reason};
}

// Recognises the missing router by the error's wording, so this text must change together with the
// message it looks for.
TCPStage tcpMappingFailedStage(const error& e) {
  bool noRouter = e.text().find("未找到支持 UPnP") != std::string::npos;
  return {"unavailable", std::string(tcpUPnPMethod), noRouter ? "no-upnp-router" : "upnp-map-failed"};
}

TCPStage tcpMappingMappedStage(const tcpPortMapping& m) { return {"mapped", m.Method, ""}; }

// A failing lease also takes down the IPv4 result, unless a natter or STUN check produced it. When
// the lease recovers, just the mapping's state returns; IPv4 waits for a new result.
void updateTCPMappingPreflight(tcpPreflight& p, bool leaseFailing) {
  p.Mapping.State = leaseFailing ? "failed" : "mapped";
  if (!leaseFailing) return;
  TCPStage lost{"unavailable", std::string(tcpUPnPMethod), ""};
  if (!natterMethod(p.IPv4.Method) && p.IPv4 != lost) p.IPv4 = lost;
}

tcpSourceAddrs tcpSourceAddressesFrom(const std::vector<tcpMappingInterface>& ifaces) {
  tcpSourceAddrs out;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& text : i.addresses) {
      std::string a = text.substr(0, text.find('/'));
      if (!tcpProbePublicIP(a)) continue;
      boost::system::error_code ec;
      auto parsed = ip::make_address(a, ec);
      if (ec) continue;
      bool v4 = parsed.is_v4() || parsed.to_v6().is_v4_mapped();
      if (v4 && out.v4.empty()) {
        out.v4 = parsed.is_v4() ? a : ip::make_address_v4(ip::v4_mapped, parsed.to_v6()).to_string();
      } else if (!v4 && out.v6.empty()) {
        out.v6 = a;
      }
    }
  }
  return out;
}

// ---- decoration ----

namespace {

std::vector<std::string> fieldsOf(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string joined(const std::vector<std::string>& f) {
  std::string out;
  for (const auto& x : f) {
    if (!out.empty()) out += ' ';
    out += x;
  }
  return out;
}

bool ipv4Literal(const std::string& s) {
  boost::system::error_code ec;
  auto a = ip::make_address(s, ec);
  return !ec && (a.is_v4() || a.to_v6().is_v4_mapped());
}

// Needs at least six fields in f. An endpoint equal to the candidate's own address and port is
// rejected, as its copy would be a duplicate.
bool usable(const std::optional<tcpPublicEndpoint>& e, const std::vector<std::string>& f) {
  return e && tcpProbePublicIP(e->ip) && e->port >= 1 && e->port <= 65535 &&
         !(e->ip == f[4] && std::to_string(e->port) == f[5]);
}

}  // namespace

// Fields 3, 4, 5 and 7 are the priority, address, port and type. A candidate that is too short or
// not TCP gives an empty list; otherwise the first entry is the unchanged original and copies
// follow.
std::vector<std::string> decoratedTCPCandidateTexts(std::string_view c, const tcpDecoration& d) {
  auto f = fieldsOf(c);
  if (f.size() < 8 || !net::equalFold(f[2], "tcp")) return {};
  std::vector<std::string> out{std::string(c)};
  if (f[7] != "host" || c.find("tcptype passive") == std::string_view::npos || !ipv4Literal(f[4]) ||
      f[5] != std::to_string(d.tcpPort))
    return out;
  if (usable(d.mapped, f)) {
    auto copy = f;
    // The suffix gives the copy a foundation different from the original's.
    copy[0] += "m";
    copy[4] = d.mapped->ip;
    copy[5] = std::to_string(d.mapped->port);
    out.push_back(joined(copy));
  }
  if (usable(d.natter, f)) {
    auto copy = f;
    copy[0] += "n";
    copy[4] = d.natter->ip;
    copy[5] = std::to_string(d.natter->port);
    // Replaces the top byte of the priority and keeps the low 24 bits: 2130706431 (0x7EFFFFFF)
    // becomes 1694498815 (0x64FFFFFF). A field that is not entirely a number stays as it is.
    uint32_t prio = 0;
    auto [p, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), prio);
    // Type preference 100: just below a host candidate, above anything relayed.
    if (ec == std::errc{} && p == f[3].data() + f[3].size()) copy[3] = std::to_string((prio & 0xFFFFFFu) | 0x64000000u);
    out.push_back(joined(copy));
  }
  return out;
}

namespace {

// The views point into sdp, which must outlive them. A final line break yields an empty last
// entry, so joining the lines restores it.
std::vector<std::string_view> sdpLines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    auto nl = sdp.find("\r\n", at);
    if (nl == std::string_view::npos) {
      out.push_back(sdp.substr(at));
      return out;
    }
    out.push_back(sdp.substr(at, nl - at));
    at = nl + 2;
  }
}

constexpr std::string_view candidateLine = "a=candidate:";

}  // namespace

// Candidates that give an empty list, UDP ones among them, disappear from the result; other lines
// pass through unchanged.
std::string decoratedTCPSDPText(std::string_view sdp, const tcpDecoration& d) {
  std::vector<std::string> out;
  for (auto line : sdpLines(sdp)) {
    if (!line.starts_with(candidateLine)) {
      out.emplace_back(line);
      continue;
    }
    for (auto& c : decoratedTCPCandidateTexts(line.substr(2), d)) out.push_back("a=" + c);
  }
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += "\r\n";
    s += out[i];
  }
  return s;
}

// Returns the added copies with the mid and zero-based index of their media section. Candidates
// before the section's a=mid line are skipped.
std::vector<tcpCandidateCopy> tcpRefreshCopies(std::string_view localSDP, const tcpDecoration& d) {
  std::vector<tcpCandidateCopy> out;
  int section = -1;
  std::string mid;
  for (auto line : sdpLines(localSDP)) {
    if (line.starts_with("m=")) {
      ++section;
      // Keeps a section without a mid from inheriting the previous one's.
      mid.clear();
    } else if (line.starts_with("a=mid:")) {
      mid = std::string(line.substr(6));
    } else if (line.starts_with(candidateLine) && section >= 0 && !mid.empty()) {
      auto all = decoratedTCPCandidateTexts(line.substr(2), d);
      // Starts at 1 because entry 0 is the original, which the SDP already contains.
      for (size_t i = 1; i < all.size(); ++i) out.push_back({all[i], mid, section});
    }
  }
  return out;
}

}  // namespace tarno
