#include "rtc/sdp/sdp.h"

#include <algorithm>
#include <charconv>

namespace tarno::rtc::sdp {

namespace {

template <class T>
bool parseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

attribute parseAttribute(std::string_view v) {
  auto colon = v.find(':');
  if (colon == std::string_view::npos) return attribute(std::string(v));
  return attribute(std::string(v.substr(0, colon)), std::string(v.substr(colon + 1)));
}

result<mediaDescription> parseMediaLine(std::string_view v) {
  auto parts = splitFields(v);
  if (parts.size() < 3) return fail("sdp: malformed media line \"" + std::string(v) + "\"");
  mediaDescription m;
  m.media = std::string(parts[0]);
  auto portText = parts[1];
  auto slash = portText.find('/');
  if (slash != std::string_view::npos) {
    if (!parseNumber(portText.substr(slash + 1), m.portCount))
      return fail("sdp: malformed media port \"" + std::string(portText) + "\"");
    portText = portText.substr(0, slash);
  }
  if (!parseNumber(portText, m.port)) return fail("sdp: malformed media port \"" + std::string(portText) + "\"");
  m.proto = std::string(parts[2]);
  for (size_t i = 3; i < parts.size(); i++) m.formats.emplace_back(parts[i]);
  return m;
}

void appendLine(std::string& out, char type, std::string_view value) {
  out += type;
  out += '=';
  out += value;
  out += "\r\n";
}

void appendAttributes(std::string& out, const attributeList& l) {
  for (auto& a : l.attributes) {
    out += "a=";
    out += a.key;
    if (a.hasValue) {
      out += ':';
      out += a.value;
    }
    out += "\r\n";
  }
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitFields(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= s.size()) {
    auto j = s.find(sep, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

const attribute* attributeList::find(std::string_view key) const {
  for (auto& a : attributes)
    if (a.key == key) return &a;
  return nullptr;
}

std::optional<std::string> attributeList::value(std::string_view key) const {
  auto* a = find(key);
  if (!a) return std::nullopt;
  return a->value;
}

std::vector<std::string> attributeList::values(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& a : attributes)
    if (a.key == key) out.push_back(a.value);
  return out;
}

size_t attributeList::remove(std::string_view key) {
  return std::erase_if(attributes, [&](const attribute& a) { return a.key == key; });
}

std::string mediaDescription::direction() const {
  for (auto& a : attributes)
    if (a.key == "sendrecv" || a.key == "sendonly" || a.key == "recvonly" || a.key == "inactive") return a.key;
  return "";
}

void mediaDescription::setDirection(std::string_view dir) {
  for (auto& a : attributes) {
    if (a.key == "sendrecv" || a.key == "sendonly" || a.key == "recvonly" || a.key == "inactive") {
      a = attribute(std::string(dir));
      return;
    }
  }
  add(std::string(dir));
}

const field* sessionDescription::findField(char type) const {
  for (auto& f : fields)
    if (f.type == type) return &f;
  return nullptr;
}

std::vector<std::string> sessionDescription::bundle() const {
  for (auto& a : attributes) {
    if (a.key != "group" || !a.value.starts_with("BUNDLE")) continue;
    auto parts = splitFields(a.value);
    if (parts.empty() || parts[0] != "BUNDLE") continue;
    std::vector<std::string> mids;
    for (size_t i = 1; i < parts.size(); i++) mids.emplace_back(parts[i]);
    return mids;
  }
  return {};
}

std::string sessionDescription::marshal() const {
  std::string out;
  out.reserve(1024 + media.size() * 1024);
  for (auto& f : fields) appendLine(out, f.type, f.value);
  appendAttributes(out, *this);
  for (auto& m : media) {
    out += "m=";
    out += m.media;
    out += ' ';
    out += std::to_string(m.port);
    if (m.portCount) {
      out += '/';
      out += std::to_string(m.portCount);
    }
    out += ' ';
    out += m.proto;
    for (auto& f : m.formats) {
      out += ' ';
      out += f;
    }
    out += "\r\n";
    for (auto& f : m.fields) appendLine(out, f.type, f.value);
    appendAttributes(out, m);
  }
  return out;
}

result<sessionDescription> parse(std::string_view text) {
  if (text.size() > maxDescriptionSize) return fail("sdp: description too large");
  sessionDescription d;
  mediaDescription* cur = nullptr;
  bool first = true;
  size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return fail("sdp: malformed line \"" + std::string(line.substr(0, 64)) + "\"");
    char type = line[0];
    auto value = line.substr(2);
    if (first) {
      if (type != 'v' || value != "0") return fail("sdp: description must start with \"v=0\"");
      first = false;
    }
    if (type == 'm') {
      auto m = parseMediaLine(value);
      if (!m) return fail(m.error());
      d.media.push_back(std::move(*m));
      cur = &d.media.back();
    } else if (type == 'a') {
      auto a = parseAttribute(value);
      if (a.key.empty()) return fail("sdp: empty attribute");
      (cur ? cur->attributes : d.attributes).push_back(std::move(a));
    } else {
      (cur ? cur->fields : d.fields).push_back(field{type, std::string(value)});
    }
  }
  if (first) return fail("sdp: empty description");
  return d;
}

std::optional<rtpMap> parseRTPMap(std::string_view value) {
  auto parts = splitFields(trim(value));
  if (parts.size() != 2) return std::nullopt;
  rtpMap r;
  unsigned pt = 0;
  if (!parseNumber(parts[0], pt) || pt > 127) return std::nullopt;
  r.payloadType = static_cast<uint8_t>(pt);
  auto enc = splitFields(parts[1], '/');
  if (enc.size() < 2 || enc.size() > 3) return std::nullopt;
  r.encoding = std::string(enc[0]);
  if (!parseNumber(enc[1], r.clockRate)) return std::nullopt;
  if (enc.size() == 3 && !parseNumber(enc[2], r.channels)) return std::nullopt;
  return r;
}

std::optional<fmtp> parseFmtp(std::string_view value) {
  auto sp = value.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  unsigned pt = 0;
  if (!parseNumber(value.substr(0, sp), pt) || pt > 127) return std::nullopt;
  return fmtp{static_cast<uint8_t>(pt), std::string(trim(value.substr(sp + 1)))};
}

std::optional<rtcpFb> parseRTCPFb(std::string_view value) {
  auto parts = splitFields(trim(value));
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  rtcpFb f{std::string(parts[0]), std::string(parts[1]), parts.size() == 3 ? std::string(parts[2]) : ""};
  return f;
}

std::optional<extMap> parseExtMap(std::string_view value) {
  auto parts = splitFields(trim(value));
  if (parts.size() < 2) return std::nullopt;
  extMap e;
  auto idText = parts[0];
  auto slash = idText.find('/');
  if (slash != std::string_view::npos) {
    e.direction = std::string(idText.substr(slash + 1));
    idText = idText.substr(0, slash);
  }
  if (!parseNumber(idText, e.id) || e.id == 0 || e.id > 255) return std::nullopt;
  e.uri = std::string(parts[1]);
  for (size_t i = 2; i < parts.size(); i++) {
    if (!e.attributes.empty()) e.attributes += ' ';
    e.attributes += parts[i];
  }
  return e;
}

std::optional<fingerprint> parseFingerprint(std::string_view value) {
  auto parts = splitFields(trim(value));
  if (parts.size() != 2) return std::nullopt;
  fingerprint f;
  for (char c : parts[0]) f.algorithm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : parts[1]) f.value += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return f;
}

std::optional<ssrcAttribute> parseSSRC(std::string_view value) {
  auto sp = value.find(' ');
  ssrcAttribute s;
  if (!parseNumber(value.substr(0, sp), s.ssrc)) return std::nullopt;
  if (sp == std::string_view::npos) return s;
  auto rest = value.substr(sp + 1);
  auto colon = rest.find(':');
  s.name = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) s.value = std::string(rest.substr(colon + 1));
  return s;
}

std::string iceUfrag(const sessionDescription& d, const mediaDescription& m) {
  if (auto v = m.value("ice-ufrag")) return *v;
  return d.value("ice-ufrag").value_or("");
}

std::string icePwd(const sessionDescription& d, const mediaDescription& m) {
  if (auto v = m.value("ice-pwd")) return *v;
  return d.value("ice-pwd").value_or("");
}

std::optional<fingerprint> mediaFingerprint(const sessionDescription& d, const mediaDescription& m) {
  if (auto v = m.value("fingerprint")) return parseFingerprint(*v);
  if (auto v = d.value("fingerprint")) return parseFingerprint(*v);
  return std::nullopt;
}

std::string mediaSetup(const sessionDescription& d, const mediaDescription& m) {
  if (auto v = m.value("setup")) return *v;
  return d.value("setup").value_or("");
}

}  // namespace tarno::rtc::sdp
