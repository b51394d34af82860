#pragma once
// What the peer connection's files share about directions and media sections; not
// part of the stack's interface.

#include <algorithm>

#include "rtc/pc/peer_connection.h"

namespace tarno::rtc::pcdetail {

inline bool sends(direction d) { return d == direction::sendrecv || d == direction::sendonly; }
inline bool receives(direction d) { return d == direction::sendrecv || d == direction::recvonly; }

// Whether a remote section carries media. Port 0 rejects a section, except that a
// max-bundle offerer writes port 0 with "bundle-only" on every section after the first
// it bundles (RFC 9143): those ride the bundle's transport and are as live as the first.
inline bool liveSection(const sdp::sessionDescription& d, const sdp::mediaDescription& m) {
  if (m.port != 0) return true;
  if (!m.has("bundle-only")) return false;
  auto group = d.bundle();
  return std::find(group.begin(), group.end(), m.mid()) != group.end();
}

}  // namespace tarno::rtc::pcdetail
