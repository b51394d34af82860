/*
 * Converts ICE candidates between their text form and the candidate struct, and computes candidate
 * priorities. Parsing trims the optional prefixes and line end, splits the rest at spaces, checks
 * eight fixed fields in order, then reads key/value pairs. The pairs it interprets fill their own
 * members, while the others are kept verbatim so that formatting can write them back. Checks that
 * span several fields run last, once the pairs are known.
 */
#include "rtc/ice/candidate.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

namespace tarno::rtc::ice {

std::string_view toString(candidateType t) {
  switch (t) {
    case candidateType::host: return "host";
    case candidateType::srflx: return "srflx";
    case candidateType::prflx: return "prflx";
    case candidateType::relay: return "relay";
  }
  return "host";
}

std::string_view toString(transportProto p) { return p == transportProto::udp ? "udp" : "tcp"; }

std::string_view toString(tcpType t) {
  switch (t) {
    case tcpType::active: return "active";
    case tcpType::passive: return "passive";
    case tcpType::so: return "so";
    case tcpType::none: break;
  }
  // An empty result stands for "no tcptype"; format() tests for none itself and leaves the whole
  // pair out.
  return "";
}

uint32_t candidatePriority(candidateType t, transportProto p, tcpType tt, uint16_t localPreference,
                           uint16_t component) {
  uint32_t local = localPreference;
  if (p == transportProto::tcp) {
    // RFC 6544 §4.2: direction preference (active 6, passive 4, so 2 for host) in the
    // top 3 bits, the interface preference below.
    uint32_t dir = tt == tcpType::active ? 6 : tt == tcpType::passive ? 4 : 2;
    local = (dir << 13) | (localPreference & 0x1FFF);
  }
  // Type in the top 8 bits, local preference in the middle 16, component in the low 8. Host, 65535
  // and component 1 give 126<<24 | 65535<<8 | 255 = 2130706431. Components start at 1; the cap at
  // 256 keeps the subtraction from going below zero.
  return (typePreference(t) << 24) | (local << 8) | (256 - std::min<uint16_t>(component, 256));
}

namespace {

// Longest candidate text (after "a=candidate:") we take from a peer.
constexpr size_t maxCandidateText = 1024;

// The views point into s, so they are valid only as long as its characters. Runs of spaces yield
// no empty fields.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
bool number(std::string_view s, T& out) {
  // Ten digits are enough for the largest uint32_t, 4294967295, and cannot overflow the uint64_t
  // used below.
  if (s.empty() || s.size() > 10) return false;
  // from_chars would stop at the first non-digit and still succeed, so "12a" would read as 12
  // without this loop.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || v > std::numeric_limits<T>::max()) return false;
  out = T(v);
  return true;
}

bool iceChars(std::string_view s) {
  // foundation = 1*32ice-char; ice-char = ALPHA / DIGIT / "+" / "/"
  if (s.empty() || s.size() > 32) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

// A character filter only; whether the text is an IP literal is left to resolved().
bool hostChars(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_' || c == '%' ||
          c == '[' || c == ']'))
      return false;
  return true;
}

// Only a is lowered, so b must already be lower case.
bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

}  // namespace

result<candidate> candidate::parse(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (text.size() > maxCandidateText) return fail("candidate: too long");
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // splitFields breaks at spaces alone, so a tab would otherwise end up inside a field.
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return fail("candidate: control character");
  auto f = splitFields(text);
  if (f.size() < 8) return fail("candidate: too few fields");
  candidate c;
  if (!iceChars(f[0])) return fail("candidate: bad foundation");
  c.foundation = f[0];
  if (!number(f[1], c.component) || c.component == 0 || c.component > 256) return fail("candidate: bad component");
  if (lowerEq(f[2], "udp")) {
    c.proto = transportProto::udp;
  } else if (lowerEq(f[2], "tcp")) {
    c.proto = transportProto::tcp;
  } else {
    return fail("candidate: unsupported transport");
  }
  if (!number(f[3], c.priority) || c.priority == 0) return fail("candidate: bad priority");
  if (!hostChars(f[4])) return fail("candidate: bad address");
  c.address = f[4];
  if (!number(f[5], c.port)) return fail("candidate: bad port");
  if (f[6] != "typ") return fail("candidate: missing typ");
  if (f[7] == "host") c.type = candidateType::host;
  else if (f[7] == "srflx") c.type = candidateType::srflx;
  else if (f[7] == "prflx") c.type = candidateType::prflx;
  else if (f[7] == "relay") c.type = candidateType::relay;
  else return fail("candidate: unknown type");
  // The loop below reads f[i + 1], which exists only when the fields after the type come in pairs.
  if ((f.size() - 8) % 2 != 0) return fail("candidate: odd extension list");
  // "rport 0" is valid, so the port value can't show whether the key was present.
  bool sawRport = false;
  for (size_t i = 8; i < f.size(); i += 2) {
    auto k = f[i], v = f[i + 1];
    if (k == "raddr") {
      if (!hostChars(v)) return fail("candidate: bad raddr");
      c.relatedAddress = v;
    } else if (k == "rport") {
      if (!number(v, c.relatedPort)) return fail("candidate: bad rport");
      sawRport = true;
    } else if (k == "tcptype") {
      if (v == "active") c.tcptype = tcpType::active;
      else if (v == "passive") c.tcptype = tcpType::passive;
      else if (v == "so") c.tcptype = tcpType::so;
      else return fail("candidate: bad tcptype");
    } else {
      c.extensions.emplace_back(k, v);
    }
  }
  // raddr and rport come together or not at all.
  if (c.relatedAddress.empty() == sawRport) return fail("candidate: raddr without rport");
  if (c.proto == transportProto::tcp && c.tcptype == tcpType::none) {
    // RFC 6544 requires tcptype; a TCP candidate without one cannot be paired sensibly.
    return fail("candidate: tcp without tcptype");
  }
  if (c.proto == transportProto::udp && c.tcptype != tcpType::none) return fail("candidate: tcptype on udp");
  return c;
}

// tcptype is written before the other extensions wherever it stood in the parsed text, and the
// transport comes out in lower case. The text may therefore differ from the input while parsing it
// again gives an equal candidate.
std::string candidate::format() const {
  std::string s = "candidate:" + foundation + " " + std::to_string(component) + " " +
                  std::string(toString(proto)) + " " + std::to_string(priority) + " " + address + " " +
                  std::to_string(port) + " typ " + std::string(toString(type));
  if (!relatedAddress.empty()) s += " raddr " + relatedAddress + " rport " + std::to_string(relatedPort);
  if (tcptype != tcpType::none) s += " tcptype " + std::string(toString(tcptype));
  for (auto& [k, v] : extensions) s += " " + k + " " + v;
  return s;
}

std::optional<rtc::address> candidate::resolved() const { return rtc::address::parse(address, port); }

bool candidate::isMDNS() const {
  // Requires at least one character before ".local".
  if (address.size() <= 6) return false;
  return lowerEq(std::string_view(address).substr(address.size() - 6), ".local");
}

}  // namespace tarno::rtc::ice
