// The decisions of the NAT observation: reading one STUN answer, agreement of a
// sweep, the final state. The I/O lives in natter_tcp_client.cpp.
#include "tcp/natter_tcp.h"

#include <set>

#include "tcp/tcp_probe.h"

namespace tarno {

namespace stun = rtc::stun;

// Turns raw STUN replies received over TCP into a verdict on whether the NAT maps one local port
// to the same public endpoint for different destinations. A reply passes the header check and then
// the full parse, which yields one observation; a sweep of observations is then judged for
// agreement. When a mapping ends, the final-state function rewrites the last state with the cause.
// These steps work only on their arguments, while the class accessors read shared state under a
// mutex.
const std::vector<STUNTCPServer>& natterTCPBuiltinTargets() {
  // At least three of them sit at distinct addresses of distinct operators, so that
  // agreement means the NAT really maps the port the same way for everyone.
  static const std::vector<STUNTCPServer> targets = {
      {"stun.voip.blackberry.com:3478", "blackberry"}, {"turn.cloudflare.com:3478", "cloudflare"},
      {"global.turn.twilio.com:3478", "twilio"},       {"fwa.lifesizecloud.com:3478", "lifesize"},
      {"stun.radiojar.com:3478", "radiojar"},          {"stun.isp.net.au:3478", "isp-net-au"},
      {"turn.cloud-rtc.com:80", "cloud-rtc"},
  };
  return targets;
}

// Needs only the header, so the body length is known before the body is read. Length bytes 01 04
// give 260, subject to the limit. An empty body yields a present 0, so test the optional for
// presence, not its value.
std::optional<size_t> natterTCPAnswerLength(std::span<const uint8_t> h) {
  if (h.size() < stun::headerSize) return std::nullopt;
  size_t len = (size_t(h[2]) << 8) | h[3];
  uint32_t cookie = (uint32_t(h[4]) << 24) | (uint32_t(h[5]) << 16) | (uint32_t(h[6]) << 8) | h[7];
  if (len > natterTCPMaxSTUNBody || len % 4 != 0 || cookie != stun::magicCookie) return std::nullopt;
  return len;
}

natterTCPAnswer natterTCPReadAnswer(std::span<const uint8_t> bytes, const stun::transactionID& tid) {
  // Starts out as a failure, so each early return reports an invalid response with no endpoint.
  natterTCPAnswer out{std::string(natterInvalidResponse), "", 0};
  if (!natterTCPAnswerLength(bytes)) return out;
  // parse() refuses a FINGERPRINT that does not verify.
  auto m = stun::message::parse(bytes);
  if (!m || m->type() != stun::bindingSuccess || m->transaction() != tid) return out;
  // The XOR form is preferred because some NATs rewrite plain addresses they find in a payload.
  auto a = m->xorMappedAddress();
  if (!a) a = m->mappedAddress();
  if (!a) return out;
  auto u = a->unmapped();
  if (u.v6 || u.port == 0 || !tcpProbePublicIP(u.ipText())) {
    out.State = std::string(natterNonPublic);
    return out;
  }
  out.State = std::string(natterObserved);
  out.IP = u.ipText();
  out.Port = u.port;
  return out;
}

bool natterTCPSourceMatches(const boost::asio::ip::tcp::endpoint& local, std::string_view localIP, int localPort) {
  if (!local.address().is_v4() || local.port() != localPort) return false;
  // An empty localIP accepts any IPv4 source, but the port has already had to match.
  if (localIP.empty()) return true;
  boost::system::error_code ec;
  auto want = boost::asio::ip::make_address(std::string(localIP), ec);
  if (ec) return false;
  // IPv4-mapped IPv6 text has to compare equal to the plain IPv4 address.
  if (want.is_v6() && want.to_v6().is_v4_mapped())
    want = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, want.to_v6());
  return want.is_v4() && want.to_v4() == local.address().to_v4();
}

namespace {

// Cuts at the last colon and strips brackets, so "[::1]:3478" becomes "::1".
std::string hostOf(std::string_view destination) {
  auto colon = destination.rfind(':');
  std::string_view h = colon == std::string_view::npos ? destination : destination.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

}  // namespace

natterTCPOutcome natterTCPAgreement(const std::vector<natterTCPObservation>& sweep, std::string_view localIP) {
  natterTCPOutcome out;
  auto& s = out.state;
  s.State = "insufficient";
  s.Reason = "too-few-targets";
  s.Method = std::string(natterTCPMethod);
  s.Observations = sweep;
  bool first = true, inconsistent = false;
  std::set<std::string> destinations, ips;
  for (const auto& o : sweep) {
    // Skipped entries neither count nor contradict, yet they stay in Observations.
    if (o.State != natterObserved || o.LocalIP != localIP) continue;
    if (first) {
      s.IP = o.IP;
      s.Port = o.Port;
      s.LocalPort = o.LocalPort;
      first = false;
    } else if (o.IP != s.IP || o.Port != s.Port) {
      inconsistent = true;
    }
    destinations.insert(o.Destination);
    ips.insert(hostOf(o.Destination));
  }
  s.MatchedTargets = int(destinations.size());
  s.DistinctIPs = int(ips.size());
  // Tested before the counts: two answers that differ are already proof of disagreement, even if
  // too few to prove stability.
  if (inconsistent) {
    s.State = "inconsistent";
    s.Reason = "destination-dependent";
    out.err = error(std::string(natterDisagreeText));
  } else if (destinations.size() < natterTCPMinAgreeing || ips.size() < natterTCPMinAgreeing) {
    out.err = error(std::string(natterTooFewText));
  } else {
    s.State = "stable";
    s.Reason.clear();
    s.Stable = true;
  }
  return out;
}

natterTCPState natterTCPFinalState(natterTCPState s, const error& err, bool ownerEnded) {
  s.Stable = false;
  s.Keepalive = false;
  s.State = "invalidated";
  // Keeps a reason set by the agreement step; a stable state arrives with an empty one and gets
  // the keepalive reason.
  if (s.Reason != "destination-dependent" && s.Reason != "too-few-targets") s.Reason = "keepalive-failed";
  // Matches on the error's wording, and a changed endpoint outranks an owner's stop, leaving the
  // state "invalidated".
  if (err.text().find("endpoint changed") != std::string::npos) {
    s.Reason = "mapping-changed";
  } else if (ownerEnded) {
    s.State = "stopped";
    s.Reason = "cancelled";
  }
  return s;
}

natterTCPState natterTCP::Snapshot() const {
  // The returned copy is made before the lock is released, so callers never see a half-written
  // state.
  std::lock_guard lk(mu_);
  return state_;
}

std::optional<error> natterTCP::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

}  // namespace tarno
