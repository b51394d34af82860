// The Location of a WHIP reply names the resource the broadcaster deletes when it
// gives up its relay upstream, so a cloud (or anything in its place) must not be able
// to point that deletion anywhere else: whatever relayResourcePath accepts is one
// segment under the room's own WHIP endpoint on the configured cloud origin.
//
// Input: the first byte picks the relay prefix and the cloud origin, the rest is the
// Location header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/http.h"
#include "publisher/desktop.h"

using namespace tarno;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view prefixes[] = {"", "/relay/n1"};
  static constexpr std::string_view origins[] = {"http://127.0.0.1:8080", "https://live.example"};
  std::string_view prefix = prefixes[data[0] & 1];
  std::string_view central = origins[(data[0] >> 1) & 1];
  std::string_view whip = "/api/whip/r1";
  std::string_view location(reinterpret_cast<const char*>(data + 1), size - 1);

  auto got = relayResourcePath(location, central, prefix, whip);
  if (!got) {
    auto t = got.error().text();
    if (t != relayLocationInvalidText && t != relayLocationOriginText) __builtin_trap();
    return 0;
  }
  auto u = net::parseURL(location);
  if (!u || u->hasQuery || u->hasFragment || *got != u->rawPath) __builtin_trap();
  std::string base = std::string(prefix) + std::string(whip) + "/";
  if (!got->starts_with(base) || !u->path.starts_with(base)) __builtin_trap();
  // One segment, as written and as a server decodes it.
  for (std::string_view seg : {std::string_view(*got).substr(base.size()), std::string_view(u->path).substr(base.size())}) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string_view::npos) __builtin_trap();
  }
  if (got->find_first_of("?#") != std::string::npos) __builtin_trap();
  if (!u->scheme.empty() || !u->host.empty()) {
    auto c = net::parseURL(central);
    if (!c || c->scheme != u->scheme || c->hostPort() != u->hostPort()) __builtin_trap();
  }
  return 0;
}
