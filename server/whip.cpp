/*
 * Validates WHIP offers and trickle fragments, and serves the OPTIONS, PATCH and DELETE requests
 * of a publishing encoder. Each handler calls whipHeaders first, so refusals carry the common
 * headers too. PATCH and DELETE then look their session up with whipResource, which holds srv.mu
 * for the lookup and hands back a shared_ptr that stays usable after the lock is released. PATCH
 * runs its header checks, parses the body against the session's ICE credentials and mids, charges
 * the candidate budget, and feeds the entries to the peer connection one by one.
 */
#include "server/whip.h"

#include <algorithm>
#include <set>

#include "common/ascii.h"
#include "common/crypto.h"
#include "net/json_reply.h"
#include "net/router.h"
#include "server/server.h"

namespace tarno {

namespace {

// Bytes from 0x80 up fail whether char is signed or not: as signed values they are negative and
// fall to the first test, as unsigned ones to the second.
bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// The result is a view into s, so the text behind s must outlive it. Input made of blanks alone
// gives an empty view.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Value of the first fmtp parameter key (parameters are lower-cased), "" when absent.
std::string fmtpParameter(std::string_view line, std::string_view key) {
  std::string out;
  for (auto& [k, v] : rtc::parseFmtpLine(line)) {
    if (k == key) out = v;  // later duplicates win, as in a key → value map
  }
  return out;
}

bool supportedH264(const rtc::sdp::mediaDescription& m, std::string_view payloadType) {
  // The trailing space makes the match exact: the prefix for payload type 10 is "10 ", which does
  // not match an fmtp value that begins with "102 ".
  std::string prefix = std::string(payloadType) + " ";
  for (const auto& a : m.attributes) {
    if (a.key != "fmtp" || !a.value.starts_with(prefix)) continue;
    auto params = std::string_view(a.value).substr(prefix.size());
    if (fmtpParameter(params, "packetization-mode") != "1") continue;
    auto profile = fmtpParameter(params, "profile-level-id");
    // The value is six characters, of which the first four are compared and the level in the last
    // two is left open: 42e01f and 42e034 both pass as 42e0. A missing parameter arrives as an
    // empty string and is skipped here.
    if (profile.size() != 6) continue;
    // 42c0 is constrained baseline as x264 and GStreamer write it (the 42e0 profile).
    for (const char* p : {"42e0", "42c0", "4200", "4d00", "6400"}) {
      if (profile.starts_with(p)) return true;
    }
  }
  return false;
}

// Whether an audio or video section offers a codec the server can forward.
bool offersSupportedCodec(const rtc::sdp::mediaDescription& m) {
  for (const auto& a : m.attributes) {
    if (a.key != "rtpmap") continue;
    // For "111 opus/48000/2" the fields are "111" and "opus/48000/2", and the second splits into
    // three parts. H264/90000 gives two parts, since video has no channel count.
    auto fields = rtc::sdp::splitFields(a.value, ' ');
    if (fields.size() != 2) continue;
    auto enc = rtc::sdp::splitFields(fields[1], '/');
    if (enc.size() < 2 || enc.size() > 3) continue;
    auto name = asciiLower(enc[0]);
    if (m.media == "audio" && name == "opus") return true;
    if (m.media == "video" && name == "vp8") return true;
    if (m.media == "video" && name == "h264" && supportedH264(m, fields[0])) return true;
  }
  return false;
}

bool hasDirection(const rtc::sdp::attributeList& l, std::string_view dir) { return l.has(dir); }

}  // namespace

// Works byte by byte on ASCII and sequence by sequence on UTF-8. A tab becomes \t, the byte 0x01
// becomes \x01, and an empty input gives just the two quotes.
std::string quoteHeaderValue(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    // Multi-byte UTF-8 is kept when well formed and not a C1 control; stray bytes are escaped.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more.
    // For E4 B8 AD, n is 3, 0xE4 & 0x0F is 4, and the two steps give 0x138 and then U+4E2D.
    char32_t cp = ok ? (c & (0x7F >> n)) : 0;
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length, this is the smallest code point that needs that many bytes. It
    // rejects overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes require.
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      // Only the lead byte is consumed, so the bytes after it are examined again and a valid
      // character right behind a stray byte survives.
      i++;
      continue;
    }
    if (cp < 0xA0) {
      out += "\\u00";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

bool contentTypeIs(const net::request& r, std::string_view mediaType) {
  if (!r.header.has("Content-Type")) return false;
  std::string header = r.header.get("Content-Type");
  std::string_view v = header;
  auto semi = v.find(';');
  auto type = trimOWS(v.substr(0, semi));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
    return false;
  }
  // The parameters must be well formed too, though their values do not matter.
  if (semi == std::string_view::npos) return asciiLower(type) == mediaType;
  auto rest = v.substr(semi + 1);
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) i++;
  };
  // Each round reads one name=value pair, where the value is a token or a quoted string. The end
  // test at the top of the loop lets a trailing semicolon through, as in "application/sdp;".
  for (;;) {
    skipSpace();
    if (i == rest.size()) break;
    size_t start = i;
    while (i < rest.size() && isTokenChar(rest[i])) i++;
    if (i == start || i == rest.size() || rest[i] != '=') return false;
    i++;
    if (i < rest.size() && rest[i] == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string. A
      // backslash at the very end moves i past size(), which is why the check below uses >= and
      // not ==.
      for (i++; i < rest.size() && rest[i] != '"'; i++) {
        if (rest[i] == '\\') i++;
      }
      if (i >= rest.size()) return false;
      i++;
    } else {
      start = i;
      while (i < rest.size() && isTokenChar(rest[i])) i++;
      if (i == start) return false;
    }
    skipSpace();
    if (i == rest.size()) break;
    if (rest[i] != ';') return false;
    i++;
  }
  return asciiLower(type) == mediaType;
}

result<whipOffer> parseWHIPOffer(std::string_view text) {
  auto parsed = rtc::sdp::parse(text);
  if (!parsed) return fail(parsed.error());
  whipOffer offer;
  offer.description = std::move(*parsed);
  const auto& d = offer.description;

  if (d.media.empty() || d.media.size() > 2) return fail("one video and optional Opus audio are supported");

  const auto* group = d.find("group");
  if (!group || !group->value.starts_with("BUNDLE ")) return fail("BUNDLE is required");
  std::set<std::string> bundled;
  for (auto mid : rtc::sdp::splitFields(std::string_view(group->value).substr(7), ' ')) bundled.emplace(mid);
  // Session-level credentials are the starting value. A section without its own inherits them, one
  // with its own must repeat them, and when the session has none the first section that carries
  // them sets the value for the rest.
  offer.ufrag = d.value("ice-ufrag").value_or("");
  offer.pwd = d.value("ice-pwd").value_or("");
  bool sessionSilent = hasDirection(d, "recvonly") || hasDirection(d, "inactive");

  bool video = false, audio = false;
  for (size_t i = 0; i < d.media.size(); i++) {
    const auto& m = d.media[i];
    auto mid = m.value("mid").value_or("");
    if (mid.empty()) return fail("media mid is required");
    if (offer.mids.contains(mid)) return fail("duplicate media mid");
    // The index is the section's position in the offer, which parseICEFragment later returns with
    // each candidate of that mid. The cast cannot overflow, as there are at most two sections.
    offer.mids[mid] = static_cast<uint16_t>(i);
    if (!bundled.contains(mid)) return fail("all media must be bundled");
    if (sessionSilent || hasDirection(m, "recvonly") || hasDirection(m, "inactive")) {
      return fail("WHIP media must send");
    }
    // A data channel or other non-RTP section is named as what it is rather than
    // by the RTP rules it cannot meet.
    if (m.media != "audio" && m.media != "video") return fail("unsupported media type");
    if (!m.has("rtcp-mux")) return fail("rtcp-mux is required");
    if (auto u = m.value("ice-ufrag")) {
      if (!offer.ufrag.empty() && *u != offer.ufrag) return fail("all media must share ICE credentials");
      offer.ufrag = *u;
    }
    if (auto p = m.value("ice-pwd")) {
      if (!offer.pwd.empty() && *p != offer.pwd) return fail("all media must share ICE credentials");
      offer.pwd = *p;
    }
    if (!offersSupportedCodec(m)) return fail("supported codecs are H.264 packetization-mode 1 / VP8 and Opus");
    if (m.media == "audio") {
      if (audio) return fail("multiple audio tracks unsupported");
      audio = true;
    } else {
      if (video) return fail("multiple video tracks unsupported");
      video = true;
    }
  }
  // Reached by an offer with audio alone, or with no ICE credentials at either level.
  if (!video || offer.ufrag.empty() || offer.pwd.empty()) return fail("video and ICE credentials are required");
  return offer;
}

result<std::vector<rtc::iceCandidateInit>> parseICEFragment(std::string_view fragment, std::string_view ufrag,
                                                            std::string_view pwd,
                                                            const std::map<std::string, uint16_t>& mids) {
  std::vector<rtc::iceCandidateInit> out;
  int mLines = 0;
  std::optional<std::string> mid;
  uint16_t index = 0;
  std::optional<std::string> fragUfrag, fragPwd;
  bool restart = false;
  bool end = false;
  size_t pos = 0;
  // The condition is <= so that a last line without a newline is still read. When the text does
  // end in a newline, the extra round sees an empty line and is skipped.
  while (pos <= fragment.size()) {
    auto nl = fragment.find('\n', pos);
    if (nl == std::string_view::npos) nl = fragment.size();
    auto line = rtc::sdp::trim(fragment.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    if (line.starts_with("m=")) {
      if (++mLines > 1) return fail("only one bundled media section is allowed");
    } else if (line.starts_with("a=mid:")) {
      auto it = mids.find(std::string(line.substr(6)));
      if (it == mids.end()) return fail("unknown mid");
      mid = it->first;
      index = it->second;
    } else if (line.starts_with("a=ice-ufrag:")) {
      // A changed credential is only noted here and reported after the loop, so an unsupported
      // line or an unknown mid elsewhere in the fragment wins over the restart error.
      if (line.substr(12) != ufrag) restart = true;
    } else if (line.starts_with("a=ice-pwd:")) {
      if (line.substr(10) != pwd) restart = true;
    } else if (line.starts_with("a=candidate:")) {
      if (!mid) return fail("candidate requires media mid");
      if (out.size() >= maxWHIPCandidates) return fail("too many candidates");
      // substr(2) drops "a=", leaving text that starts with "candidate:". The entry takes the mid
      // seen last, so a=mid has to come before the candidates.
      out.push_back(rtc::iceCandidateInit{std::string(line.substr(2)), *mid, index, std::nullopt});
    } else if (line == "a=end-of-candidates") {
      end = true;
    } else if (line.starts_with("a=group:BUNDLE ") || line.starts_with("a=ice-options:") ||
               line.starts_with("a=ice-pacing:") || line == "a=ice-lite") {
      // Session-level context a client may repeat; nothing to act on.
    } else {
      return fail("fragment contains unsupported SDP changes");
    }
  }
  if (restart) return fail(iceRestartUnsupported);
  // A fragment holding nothing but the end marker is valid as long as it names its section. The
  // marker's entry goes last, after the candidates it closes.
  if (mLines != 1 || !mid || (out.empty() && !end)) return fail("fragment needs a bundled media section and candidates");
  if (end) out.push_back(rtc::iceCandidateInit{"", *mid, index, std::nullopt});
  return out;
}

result<std::vector<rtc::iceCandidateInit>> parseICEFragment(std::string_view fragment, const session& s) {
  return parseICEFragment(fragment, s.iceUfrag, s.icePwd, s.iceMids);
}

std::string whipResourcePath(std::string_view roomID, std::string_view whipID) {
  return "/api/whip/" + std::string(roomID) + "/" + std::string(whipID);
}

void whipHeaders(server& srv, net::responseWriter& w, const net::request& r) {
  auto& h = w.header();
  h.set("Cache-Control", "no-store");
  h.set("Access-Control-Expose-Headers", "Location, ETag, Link");
  // Vary is added together with the echoed origin, because the reply then differs by Origin and a
  // shared cache must not hand it to another site.
  if (r.header.has("Origin") && srv.allowedOrigin(r)) {
    h.set("Access-Control-Allow-Origin", r.header.get("Origin"));
    h.add("Vary", "Origin");
  }
  std::vector<iceServer> servers;
  {
    // The lock covers only the read of the configuration; the links are built afterwards from the
    // local copy.
    std::lock_guard g(srv.mu);
    servers = srv.cfg.iceServers(wallClock::now());
  }
  for (const auto& s : servers) {
    for (const auto& u : s.URLs) {
      std::string link = "<" + u + ">; rel=\"ice-server\"";
      if (!s.Username.empty()) {
        link += "; username=" + quoteHeaderValue(s.Username) + "; credential=" + quoteHeaderValue(s.Credential) +
                "; credential-type=\"password\"";
      }
      h.add("Link", link);
    }
  }
}

asio::awaitable<void> whipOptions(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r) {
  whipHeaders(*srv, w, r);
  auto& h = w.header();
  // No room is looked up, so a preflight for an unknown room gets the same reply as one for a real
  // room.
  h.set("Allow", "OPTIONS, GET, POST, PATCH, DELETE");
  h.set("Accept-Post", "application/sdp");
  h.set("Accept-Patch", "application/trickle-ice-sdpfrag");
  h.set("Access-Control-Allow-Methods", "POST, PATCH, DELETE, OPTIONS");
  h.set("Access-Control-Allow-Headers", "Authorization, Content-Type, If-Match");
  w.writeHeader(200);
  co_return;
}

// An unknown room, a wrong token and a wrong session ID all give null, so the caller's 404 does
// not tell them apart. The token is compared in constant time, and a publisher with an empty
// whipID is never matched.
std::shared_ptr<session> whipResource(server& srv, const net::request& r) {
  auto id = r.pathValue("id");
  auto whipID = r.pathValue("session");
  auto token = bearerToken(r);
  std::lock_guard g(srv.mu);
  auto it = srv.rooms.find(id);
  if (it == srv.rooms.end()) return nullptr;
  const auto& rm = it->second;
  if (!constantTimeEqual(token, rm->token)) return nullptr;
  const auto& p = rm->publisher;
  if (!p || p->whipID.empty() || p->whipID != whipID) return nullptr;
  return p;
}

asio::awaitable<void> whipDelete(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r) {
  whipHeaders(*srv, w, r);
  auto s = whipResource(*srv, r);
  if (!s) {
    net::jsonError(w, 404, "推流会话不存在或密钥无效");
    co_return;
  }
  srv->closeSession(s);
  w.writeHeader(200);
}

asio::awaitable<void> whipPatch(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r) {
  whipHeaders(*srv, w, r);
  auto s = whipResource(*srv, r);
  if (!s) {
    net::jsonError(w, 404, "推流会话不存在或密钥无效");
    co_return;
  }
  if (!contentTypeIs(r, "application/trickle-ice-sdpfrag")) {
    net::jsonError(w, 415, "PATCH 需要 application/trickle-ice-sdpfrag");
    co_return;
  }
  // The order of the If-Match checks decides the status: a missing header is 428, "*" asks for an
  // ICE restart and is 422, and any other value must equal the stored ETag, quotes included, or it
  // is 412.
  if (!r.header.has("If-Match")) {
    net::jsonError(w, 428, "需要 If-Match");
    co_return;
  }
  auto ifMatch = r.header.get("If-Match");
  if (ifMatch == "*") {
    net::jsonError(w, 422, iceRestartUnsupported);
    co_return;
  }
  if (ifMatch != s->etag) {
    net::jsonError(w, 412, "推流会话版本不匹配");
    co_return;
  }
  if (net::bodyExceeds(r, maxICEFragmentBytes)) {
    net::jsonError(w, 400, "ICE 片段无效或过大");
    co_return;
  }
  auto entries = parseICEFragment(r.body, *s);
  if (!entries) {
    net::jsonError(w, entries.error().text() == iceRestartUnsupported ? 422 : 400, entries.error().text());
    co_return;
  }
  // fetch_add returns the old count, so adding the size again gives the new total: 127 plus 1 is
  // 128 and passes, one more is 129 and fails. An end marker counts as an entry, and a refused
  // PATCH stays counted.
  auto total = s->iceCandidates.fetch_add(static_cast<uint32_t>(entries->size())) + entries->size();
  if (total > maxWHIPCandidates) {
    net::jsonError(w, 400, "网络候选过多");
    co_return;
  }
  auto pc = s->pc;
  for (const auto& c : *entries) {
    // Entries are applied in order, so those before an invalid one have already been added when
    // the 400 goes out.
    if (!pc || !pc->addICECandidate(c)) {
      net::jsonError(w, 400, "网络候选无效");
      co_return;
    }
  }
  w.writeHeader(204);
}

}  // namespace tarno
