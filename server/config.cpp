#include "server/config.h"

#include "common/base64.h"
#include "common/ascii.h"
#include "common/crypto.h"

namespace tarno {

namespace {

bool isTCPTURN(std::string_view url) {
  auto l = asciiLower(url);
  return (l.starts_with("turn:") || l.starts_with("turns:")) && l.ends_with("?transport=tcp");
}

}  // namespace

config embeddedConfig() {
  config c;
  c.listenAddr = "127.0.0.1:7089";
  c.publicOrigin = "http://127.0.0.1:7089";
  c.tcpOnly = true;
  c.maxRooms = 1;
  c.pendingTTL = std::chrono::seconds(900);
  return c;
}

std::vector<std::string> tcpOnlyTURNURLs(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    if (isTCPTURN(u)) out.push_back(u);
  }
  return out;
}

std::vector<iceServer> tcpOnlyICEServers(const std::vector<iceServer>& servers) {
  std::vector<iceServer> out;
  for (const auto& s : servers) {
    auto kept = s;
    kept.URLs = tcpOnlyTURNURLs(s.URLs);
    if (!kept.URLs.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::vector<iceServer> config::iceServers(wallClock::time_point now) const {
  std::vector<iceServer> out;
  std::vector<std::string> stun;
  if (!tcpOnly) {
    stun = stunURLs;
    if (stunPort > 0 && !publicIP.empty()) {
      std::string host = publicIP.find(':') != std::string::npos ? "[" + publicIP + "]" : publicIP;
      stun.push_back("stun:" + host + ":" + std::to_string(stunPort));
    }
  }
  if (!stun.empty()) out.push_back(iceServer{stun});

  auto turn = tcpOnly ? tcpOnlyTURNURLs(turnURLs) : turnURLs;
  if (!turn.empty()) {
    iceServer s{turn, turnUsername, turnPassword};
    if (!turnSecret.empty()) {
      // TURN REST credentials: "<expiry>:tarno", signed with the shared secret.
      auto expiry = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + turnCredentialLifetime;
      s.Username = std::to_string(expiry.count()) + ":tarno";
      auto mac = hmacSHA1(turnSecret, s.Username);
      s.Credential = base64Encode(mac);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string config::advertisedCandidate(std::string_view candidate) const {
  if (publicTCPPort <= 0 && publicUDPPort <= 0 && !tcpOnly) return std::string(candidate);
  std::vector<std::string> fields;
  size_t i = 0;
  auto isWS = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < candidate.size()) {
    while (i < candidate.size() && isWS(candidate[i])) i++;
    size_t start = i;
    while (i < candidate.size() && !isWS(candidate[i])) i++;
    if (i > start) fields.emplace_back(candidate.substr(start, i - start));
  }
  if (fields.size() < 8) return std::string(candidate);
  auto transport = asciiLower(fields[2]);
  if (tcpOnly && transport == "udp") return {};
  if (fields[7] == "host") {
    if (transport == "tcp" && publicTCPPort > 0) fields[5] = std::to_string(publicTCPPort);
    if (transport == "udp" && publicUDPPort > 0) fields[5] = std::to_string(publicUDPPort);
  }
  std::string out;
  for (size_t k = 0; k < fields.size(); k++) {
    if (k) out += ' ';
    out += fields[k];
  }
  return out;
}

std::string config::advertisedSDP(std::string_view sdp) const {
  if (publicTCPPort <= 0 && publicUDPPort <= 0 && !tcpOnly) return std::string(sdp);
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    auto nl = sdp.find("\r\n", start);
    if (nl == std::string_view::npos) {
      lines.push_back(sdp.substr(start));
      break;
    }
    lines.push_back(sdp.substr(start, nl - start));
    start = nl + 2;
  }
  std::string out;
  bool first = true;
  for (auto line : lines) {
    std::string kept;
    if (line.starts_with("a=candidate:")) {
      auto rewritten = advertisedCandidate(line.substr(2));
      if (rewritten.empty()) continue;
      kept = "a=" + rewritten;
    } else {
      kept = std::string(line);
    }
    if (!first) out += "\r\n";
    first = false;
    out += kept;
  }
  return out;
}

}  // namespace tarno
