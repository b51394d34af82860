// The helper and the session's setup and end: origin rules, the embedded server,
// local and cloud requests, room creation, finish and stop, the status record.

#include "publisher/desktop.h"

#include <algorithm>

namespace tarno {

result<desktopRoom> decodeDesktopRoom(std::string_view body) {
  // The reply is read through a bound: a longer body is cut there and fails to decode.
  json::options o;
  o.allowUnknown = true;
  o.allowTrailing = true;
  auto r = json::decode<desktopRoom>(body.substr(0, std::min(body.size(), desktopRoomMaxBytes)), o);
  if (!r) return r;
  if (r->ID.empty() || r->PublishToken.empty() || r->WHIPURL != "/api/whip/" + r->ID) return fail(desktopRoomInvalidText);
  return r;
}

result<std::string> normalizeDesktopOrigin(std::string_view origin) {
  auto u = net::parseURL(origin);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUserinfo || u->hasQuery ||
      u->hasFragment || !(u->rawPath.empty() || u->rawPath == "/"))
    return fail(desktopOriginInvalidText);
  std::string s(origin);
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace tarno
