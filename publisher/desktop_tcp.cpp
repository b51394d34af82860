// The session's TCP reachability hooks: starting the preflight, resending its record
// after a reconnect, and what the session sends of its own TCP candidates. Until the
// session learns a public endpoint for its direct-TCP port (a port mapping or an
// observed NAT endpoint) there is nothing to add, so the decoration only filters:
// viewers reach the broadcaster over ICE-TCP alone, every other candidate is dropped.

#include <algorithm>
#include <cctype>

#include "publisher/desktop.h"

namespace tarno {

namespace {

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>"
constexpr size_t candidateMinFields = 8;
constexpr size_t candidateTransportField = 2;

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void desktopSession::prepareTCPPreflight() {
  // Once per session. The checks themselves come with the TCP reachability units;
  // until then a session publishes no record, so the snapshot below sends nothing.
  if (preflightStarted.exchange(true)) return;
}

void desktopSession::sendTCPPreflightSnapshot() {
  std::optional<tcpPreflight> record;
  bool supported = false;
  {
    std::lock_guard g(mu);
    record = tcpPreflightRecord;
    supported = tcpPreflightSupported;
  }
  // Nothing to repeat before a preflight has started, or to a cloud without TCP checks.
  if (!supported || !record || record->IPv6.State.empty()) return;
  signalMessage m;
  m.Type = "tcp-preflight";
  m.TCPPreflight = std::move(record);
  send(std::move(m));
}

std::vector<iceCandidateInit> desktopSession::decoratedTCPCandidates(const iceCandidateInit& c) {
  auto fields = splitFields(c.Candidate);
  if (fields.size() < candidateMinFields || !equalsFold(fields[candidateTransportField], "tcp")) return {};
  return {c};
}

std::string desktopSession::decoratedTCPSDP(std::string_view sdp) {
  static constexpr std::string_view crlf = "\r\n";
  static constexpr std::string_view candidatePrefix = "a=candidate:";
  std::string out;
  out.reserve(sdp.size());
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) out += crlf;
    first = false;
    out += line;
  };
  size_t pos = 0;
  for (;;) {
    size_t end = sdp.find(crlf, pos);
    std::string_view line = sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.starts_with(candidatePrefix)) {
      iceCandidateInit c;
      c.Candidate = std::string(line.substr(2));
      for (auto& d : decoratedTCPCandidates(c)) emit("a=" + d.Candidate);
    } else {
      emit(line);
    }
    if (end == std::string_view::npos) break;
    pos = end + crlf.size();
  }
  return out;
}

void desktopSession::refreshMappedTCPCandidates() {}

}  // namespace tarno
