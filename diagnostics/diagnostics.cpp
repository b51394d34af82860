/*
 * Decides whether a diagnostic report fits the fixed schema and removes private details from its
 * free text. sanitizeDiagnostic walks the whole report: words must come from the lists below,
 * codes and names must match a pattern, and figures must lie within a range. A value outside these
 * rules refuses the report, while error reasons are cleaned and kept. A few known spellings are
 * rewritten to their schema word on the way, so the report is changed in place.
 */
#include "diagnostics/diagnostics.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "common/ascii.h"
#include "common/utf8.h"

namespace tarno {

namespace {

// One text serves all refusals, so a caller learns that the report failed but not which field
// caused it.
const char* const schemaError = "invalid diagnostic schema";

bool inVocab(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

// An empty string appears only in lists whose field may be left blank: the architecture may be
// empty, the operating system may not. The arrays behind these lists live as long as the lists
// themselves, so the views stay valid.
const std::initializer_list<std::string_view> osWords = {"windows", "darwin", "linux", "unknown"};
const std::initializer_list<std::string_view> archWords = {"", "amd64", "arm64", "386", "arm", "unknown"};
const std::initializer_list<std::string_view> clientWords = {"broadcast", "obs", "viewer", "relay"};
const std::initializer_list<std::string_view> stateWords = {"idle",      "starting",  "waiting",      "live",
                                                            "connecting", "connected", "disconnected", "retrying",
                                                            "error",     "failed",    "closed",       "ended"};
const std::initializer_list<std::string_view> stageWords = {"",          "rooms-create", "rooms", "config",
                                                            "owner-signal", "whip-post",  "whip-delete", "tcp-check",
                                                            "candidate", "ice",          "upload", "media",
                                                            "capture",   "compat"};
// An error code missing from this list refuses the whole report, not just its entry, so a new code
// has to be added here before it is recorded.
const std::initializer_list<std::string_view> codeWords = {
    "",                  "unknown",          "none",              "http-response",   "http-failed",
    "ice-state",         "signal-error",     "relay-error",       "signal-retry",    "relay-retry",
    "unknown-signal",    "compat",           "natter",            "old-node",        "node-offline",
    "room-missing",      "room-recreated",   "owner-expired",     "probe-rate-limit", "tcp-map-unavailable",
    "tcp-probe-timeout", "proxy-address",    "no-public-ip",      "no-upnp-router",  "upnp-map-failed",
    "port-blocked",      "candidate-missing", "whip-post-failed", "whip-invalid-answer", "media-timeout",
    "media-disconnected", "capture-error",   "unsupported-codec", "api-unavailable", "transport-error",
    "signal-closed",     "signal-timeout",   "no-igd",            "cgnat",           "inbound-timeout"};
const std::initializer_list<std::string_view> tcpStateWords = {
    "",        "checking", "pending",     "ready",    "reachable", "connected", "mapped", "observed",
    "failed",  "timeout",  "unavailable", "disabled", "unknown",   "stable",    "unstable", "refreshing"};
const std::initializer_list<std::string_view> tcpMethodWords = {
    "",          "upnp",      "pcp",      "nat-pmp",        "manual",     "public-ip",
    "node-check", "vps-check", "media-port", "tcp-stun",    "tcp-stun-check", "no-mapping",
    "single-end-natter", "natter-tcp", "natter-check"};
const std::initializer_list<std::string_view> peerRoleWords = {"upstream", "direct", "relay", "source"};
const std::initializer_list<std::string_view> peerStateWords = {"new",          "connecting", "connected",
                                                                "disconnected", "failed",     "closed", "unknown"};
const std::initializer_list<std::string_view> candTypeWords = {"", "host", "srflx", "prflx", "relay", "unknown"};
const std::initializer_list<std::string_view> candFamilyWords = {"", "ipv4", "ipv6", "unknown"};
const std::initializer_list<std::string_view> candProtocolWords = {"", "tcp", "udp", "unknown"};
const std::initializer_list<std::string_view> candTCPTypeWords = {"", "active", "passive", "so", "unknown", "unspecified"};
const std::initializer_list<std::string_view> candScopeWords = {"", "public", "private", "shared", "loopback", "unknown"};
const std::initializer_list<std::string_view> natterStateWords = {"checking", "observed", "failed",    "stable",
                                                                  "unstable", "unavailable", "refreshing"};
const std::initializer_list<std::string_view> observationStateWords = {"checking", "observed", "failed", "timeout",
                                                                       "unavailable"};
const std::initializer_list<std::string_view> senderRoleWords = {"direct", "upstream", "recently-closed"};

const RE2& versionRule() {
  // In "2026.10.07-tcp-pressure" the date part takes "2026.10.07" and the optional suffix takes
  // "-tcp-pressure". The suffix must start with a lowercase letter after its separator. Month and
  // day are checked as digits only, not as a calendar date.
  static const RE2 re(R"(^(?:20[0-9]{2}[._-]?[0-9]{2}[._-]?[0-9]{2}(?:[._-][a-z][a-z0-9-]{0,40})?|dev|unknown)$)");
  return re;
}
const RE2& codeRule() {
  // Empty, or a lowercase letter followed by up to 47 more characters, so 48 at most.
  static const RE2 re(R"(^(?:[a-z][a-z0-9-]{0,47})?$)");
  return re;
}
const RE2& nodeRule() {
  static const RE2 re(R"(^[a-z][a-z0-9-]{0,31}$)");
  return re;
}

bool matches(const RE2& re, std::string_view v) { return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re); }

// Integers are bounded as unsigned values, so a negative figure fails every range.
bool within(int64_t v, uint64_t max) { return v >= 0 && static_cast<uint64_t>(v) <= max; }
// An absent value passes; only a value that is present has to lie in the range.
bool withinOpt(const std::optional<int64_t>& v, uint64_t max) { return !v || within(*v, max); }
bool finiteWithin(double v, double max) { return std::isfinite(v) && v >= 0 && v <= max; }

constexpr uint64_t maxBitrate = 24000000;
constexpr uint64_t maxEncodedOutputBitrate = 512000000;
constexpr double maxEncodedFPS = 1000;
// Ten minutes: 10 × 60 × 1000 milliseconds.
constexpr uint64_t maxSampleMilliseconds = 600000;
constexpr uint64_t maxAgeMilliseconds = 604800000;  // 7 days
constexpr uint64_t maxCapRemainingMS = 60000;
constexpr size_t maxSenderPeers = 24;
constexpr double maxRTTMs = 600000;
constexpr int maxNatterTargets = 8;
constexpr size_t maxNatterObservations = 8;
constexpr size_t maxNodeBytes = 32;

// Only checks and never clamps: one figure out of range, such as a target of 24000001, makes the
// whole report invalid.
bool senderValid(const diagnosticSender& s) {
  if (!within(s.TargetBitrate, maxBitrate) || !within(s.CeilingBitrate, maxBitrate) ||
      !within(s.ViewerBudgetBitrate, maxBitrate) || !within(s.LastViewerBudgetBitrate, maxBitrate)) {
    return false;
  }
  if (!within(s.EncodedOutputBitrate, maxEncodedOutputBitrate)) return false;
  if (!finiteWithin(s.EncodedFPS, maxEncodedFPS)) return false;
  if (!within(s.SampleMilliseconds, maxSampleMilliseconds)) return false;
  if (!withinOpt(s.SampleAgeMilliseconds, maxAgeMilliseconds) || !withinOpt(s.LastViewerBudgetAgeMS, maxAgeMilliseconds)) {
    return false;
  }
  if (s.Peers.size() > maxSenderPeers) return false;
  for (const auto& p : s.Peers) {
    if (!inVocab(p.Role, senderRoleWords)) return false;
    if (!within(p.EncoderBitrate, maxBitrate) || !within(p.GCCBitrate, maxBitrate) || !within(p.CapBitrate, maxBitrate)) {
      return false;
    }
    if (!within(p.CapRemainingMS, maxCapRemainingMS)) return false;
    if (!withinOpt(p.PressureAgeMS, maxAgeMilliseconds) || !withinOpt(p.ClosedAgeMS, maxAgeMilliseconds)) return false;
  }
  return true;
}

// Takes the stage by reference because the method is normalised before the check: "UPnP / TCP"
// becomes "upnp / tcp" and then "upnp". The reason needs only the shape of a code and is not
// compared with a word list.
bool stageValid(TCPStage& st) {
  st.Method = asciiLower(st.Method);
  if (st.Method == "upnp / tcp") st.Method = "upnp";
  return inVocab(st.State, tcpStateWords) && inVocab(st.Method, tcpMethodWords) && matches(codeRule(), st.Reason);
}

bool candidateValid(diagnosticCandidate& c) {
  // "global" is accepted as another name for "public", and the report then carries only the
  // latter.
  if (c.Scope == "global") c.Scope = "public";
  return inVocab(c.Type, candTypeWords) && inVocab(c.Family, candFamilyWords) &&
         inVocab(c.Protocol, candProtocolWords) && inVocab(c.TCPType, candTCPTypeWords) &&
         inVocab(c.Scope, candScopeWords);
}

// ---- UTF-8 helpers for reason cleaning ----

// Decodes one code point at s[i]; returns its length, or 0 when the bytes are not valid
// UTF-8 (overlong forms, surrogates and values beyond U+10FFFF included).
size_t decodeRune(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t n;
  char32_t min;
  // The leading byte gives the length and the top bits. min is the smallest value that needs that
  // length. A continuation byte or 0xF8 and above cannot start a character and ends in the last
  // branch.
  if ((c0 & 0xE0) == 0xC0) {
    n = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    n = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    n = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // b does not check bounds, so this test must come before the loop reads the continuation bytes.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Each byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The min test catches overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); }

const std::array<RE2*, 8>& reasonPatterns() {
  // The patterns are compiled once and kept until the process ends. They cover URLs, keywords with
  // the value after them, IPv4 addresses with an optional port, hardware addresses, IPv6
  // addresses, runs of 24 or more token characters, mail addresses and user paths. The IPv6
  // pattern needs only two groups that end in a colon, so a time such as 12:34:56 is replaced as
  // well.
  static const std::array<RE2*, 8> patterns = {
      new RE2(R"((?i)(?:https?|wss?|file)://[^\s]+)"),
      new RE2(R"((?i)\b(?:bearer|token|password|secret|authorization|credential|publishToken)\b\s*[:=]?\s*[^\s,;]+)"),
      new RE2(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]+)?\b)"),
      new RE2(R"(\b[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}\b)"),
      new RE2(R"((?i)(?:[0-9a-f]{0,4}:){2,}[0-9a-f:.]*(?:%[a-z0-9_-]+)?)"),
      new RE2(R"(\b[A-Za-z0-9_-]{24,}\b)"),
      new RE2(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)"),
      new RE2(R"((?i)(?:[A-Z]:\\|/Users/|/home/)[^\s]+)"),
  };
  return patterns;
}

}  // namespace

std::string cleanDiagnosticReason(std::string_view text) {
  // Text that is not valid UTF-8 is dropped entirely, so the patterns and the decoder below work
  // on valid input.
  if (!validUTF8(text)) return {};
  std::string s(text);
  // Each pattern works on the result of the one before. Redaction must come before the length
  // limit: a cut first could leave less than 24 characters of a token, which the pattern would
  // then miss.
  for (RE2* re : reasonPatterns()) RE2::GlobalReplace(&s, *re, "[redacted]");

  // Control characters become spaces, then words are joined by single spaces.
  std::string out;
  size_t chars = 0;
  bool pendingSpace = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeRune(s, i, cp);
    if (n == 0) return {};  // cannot happen: replacements keep the text valid
    if (isControl(cp) || unicodeSpace(cp)) {
      // The space is only noted here and written when another character follows, so leading and
      // trailing whitespace disappears and a run shrinks to one: "a", two tabs and "b" give "a b".
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) {
        // The joining space counts towards the limit like any other character.
        if (chars == maxDiagnosticReasonChars) break;
        out += ' ';
        chars++;
        pendingSpace = false;
      }
      if (chars == maxDiagnosticReasonChars) break;
      // All n bytes are copied together and the limit counts code points, so a cut never splits a
      // multi-byte character.
      out.append(s, i, n);
      chars++;
    }
    i += n;
  }
  return out;
}

// Checks and rewrites r in one pass, so a refusal can leave earlier fields already changed; the
// caller must then discard the report.
result<> sanitizeDiagnostic(diagnosticReport& r) {
  auto refuse = [] { return fail(schemaError); };
  if (!matches(versionRule(), r.Version) || !inVocab(r.OS, osWords) || !inVocab(r.Arch, archWords) ||
      !inVocab(r.Client, clientWords) || !inVocab(r.State, stateWords)) {
    return refuse();
  }
  // An empty node means none is known and is allowed; otherwise it is a lowercase letter with up
  // to 31 further characters.
  if (!r.Node.empty() && (r.Node.size() > maxNodeBytes || !matches(nodeRule(), r.Node))) return refuse();
  if (r.Peers.size() > maxDiagnosticPeers || r.Errors.size() > maxDiagnosticErrors) return refuse();
  if (r.Sender && !senderValid(*r.Sender)) return refuse();
  if (r.Stages) {
    auto& st = *r.Stages;
    // These four stages are part of the record and must be valid even when blank, which the empty
    // words in the lists permit. Reflection is optional and checked only when present.
    for (TCPStage* s : {&st.IPv6, &st.IPv4, &st.Mapping, &st.Relay}) {
      if (!stageValid(*s)) return refuse();
    }
    if (st.Reflection && !stageValid(*st.Reflection)) return refuse();
  }
  for (auto& p : r.Peers) {
    if (!inVocab(p.Role, peerRoleWords) || !inVocab(p.State, peerStateWords)) return refuse();
    if (p.RTTMs && !finiteWithin(*p.RTTMs, maxRTTMs)) return refuse();
    if (p.Local && !candidateValid(*p.Local)) return refuse();
    if (p.Remote && !candidateValid(*p.Remote)) return refuse();
  }
  for (auto& e : r.Errors) {
    if (!inVocab(e.Code, codeWords) || !inVocab(e.Stage, stageWords)) return refuse();
    // 0 stands for an event without an HTTP status; otherwise the value must lie between 100 and
    // 599.
    if (e.HTTPStatus != 0 && (e.HTTPStatus < 100 || e.HTTPStatus > 599)) return refuse();
    // The reason is free text, so it is cleaned and not refused; at worst it ends up empty.
    e.Reason = cleanDiagnosticReason(e.Reason);
  }
  if (r.Natter) {
    auto& n = *r.Natter;
    if (!inVocab(n.State, natterStateWords) || !matches(codeRule(), n.Reason)) return refuse();
    if (n.MatchedTargets < 0 || n.MatchedTargets > maxNatterTargets || n.DistinctIPs < 0 ||
        n.DistinctIPs > maxNatterTargets) {
      return refuse();
    }
    if (n.Observations.size() > maxNatterObservations) return refuse();
    for (const auto& o : n.Observations) {
      // The server is held to the rule for node names, so a label such as "stun-a" passes while a
      // dotted host name or an IPv4 address refuses the report.
      if (o.Server.size() > maxNodeBytes || !matches(nodeRule(), o.Server) || !inVocab(o.State, observationStateWords)) {
        return refuse();
      }
    }
  }
  return {};
}

}  // namespace tarno
