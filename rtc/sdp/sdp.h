#pragma once
// Session descriptions (RFC 8866) as WebRTC uses them. Parsing keeps every line:
// non-attribute fields in their order, then attributes in their order, so a
// description that is parsed and serialised again comes out line for line the
// same (with CRLF line ends). Typed helpers read the attributes the stack needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarno::rtc::sdp {

// One "x=value" line other than an attribute (v, o, s, i, u, e, p, c, b, t, r, z, k).
struct field {
  char type = 0;
  std::string value;
  bool operator==(const field&) const = default;
};

// "a=key" or "a=key:value".
struct attribute {
  std::string key;
  std::string value;
  bool hasValue = false;
  attribute() = default;
  attribute(std::string k) : key(std::move(k)) {}
  attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)), hasValue(true) {}
  bool operator==(const attribute&) const = default;
};

// Attribute list with lookups shared by session and media level.
struct attributeList {
  std::vector<attribute> attributes;

  const attribute* find(std::string_view key) const;
  // Value of the first attribute with the key.
  std::optional<std::string> value(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  std::vector<std::string> values(std::string_view key) const;
  void add(std::string key) { attributes.emplace_back(std::move(key)); }
  void add(std::string key, std::string value) { attributes.emplace_back(std::move(key), std::move(value)); }
  // Removes every attribute with the key; returns how many went.
  size_t remove(std::string_view key);
};

struct mediaDescription : attributeList {
  std::string media;  // "audio", "video", "application"
  uint16_t port = 0;
  uint16_t portCount = 0;  // 0 when the m= line has no "/count"
  std::string proto;       // "UDP/TLS/RTP/SAVPF", "TCP/DTLS/RTP/SAVPF"…
  std::vector<std::string> formats;
  std::vector<field> fields;

  std::string mid() const { return value("mid").value_or(""); }
  // "sendrecv", "sendonly", "recvonly", "inactive", or "" when none is given.
  std::string direction() const;
  void setDirection(std::string_view dir);
};

struct sessionDescription : attributeList {
  std::vector<field> fields;
  std::vector<mediaDescription> media;

  const field* findField(char type) const;
  // The mids of the first "group:BUNDLE" attribute, empty when there is none.
  std::vector<std::string> bundle() const;
  std::string marshal() const;
};

// Longest description accepted; larger inputs are refused before any work.
inline constexpr size_t maxDescriptionSize = 256 * 1024;

result<sessionDescription> parse(std::string_view text);

// --- typed attribute values -------------------------------------------------

struct rtpMap {
  uint8_t payloadType = 0;
  std::string encoding;  // as written ("H264", "opus")
  uint32_t clockRate = 0;
  uint16_t channels = 0;  // 0 when absent
};
// "96 H264/90000" or "111 opus/48000/2".
std::optional<rtpMap> parseRTPMap(std::string_view value);

struct fmtp {
  uint8_t payloadType = 0;
  std::string parameters;
};
std::optional<fmtp> parseFmtp(std::string_view value);

struct rtcpFb {
  std::string payloadType;  // a number or "*"
  std::string type;         // "nack", "ccm", "goog-remb", "transport-cc"
  std::string parameter;    // "pli", "fir" or ""
};
std::optional<rtcpFb> parseRTCPFb(std::string_view value);

struct extMap {
  uint16_t id = 0;
  std::string direction;  // "" or "sendonly"…
  std::string uri;
  std::string attributes;
};
std::optional<extMap> parseExtMap(std::string_view value);

struct fingerprint {
  std::string algorithm;  // lower-case, "sha-256"
  std::string value;      // upper-case hex with colons
};
std::optional<fingerprint> parseFingerprint(std::string_view value);

struct ssrcAttribute {
  uint32_t ssrc = 0;
  std::string name;   // "cname", "msid"
  std::string value;
};
std::optional<ssrcAttribute> parseSSRC(std::string_view value);

// ICE credentials of a media section, falling back to the session level.
std::string iceUfrag(const sessionDescription& d, const mediaDescription& m);
std::string icePwd(const sessionDescription& d, const mediaDescription& m);
std::optional<fingerprint> mediaFingerprint(const sessionDescription& d, const mediaDescription& m);
// "actpass", "active", "passive" or "".
std::string mediaSetup(const sessionDescription& d, const mediaDescription& m);

// Splits on a separator, skipping empty parts.
std::vector<std::string_view> splitFields(std::string_view s, char sep = ' ');
std::string_view trim(std::string_view s);

}  // namespace tarno::rtc::sdp
