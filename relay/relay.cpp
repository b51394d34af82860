/*
 * Validates relay node IDs and node lists, builds the list of nodes clients may pick from, and
 * compares the pairing code on a request. parseRelayNodes applies the ID and origin rules to each
 * entry; the pairing route and the node's settings check pass single nodes through it too, so they
 * share one standard. Nothing here locks or waits.
 */
#include "relay/relay.h"

#include <set>

#include "common/crypto.h"

namespace tarno {

bool validRelayNodeID(std::string_view id) {
  if (id.empty() || id.size() > relayMaxIDLength) return false;
  if (id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

result<std::string> relayPrefix(std::string_view id) {
  // The empty ID succeeds with an empty prefix, so a caller that needs a real node must test for
  // it separately.
  if (id.empty()) return std::string();
  if (!validRelayNodeID(id)) return fail(std::string(relayInvalidNodeText));
  return "/relay/" + std::string(id);
}

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// An origin a node can be reached at: http(s), a host, nothing but an optional "/".
bool validRelayOrigin(std::string_view text) {
  auto u = net::parseURL(text);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (u->host.empty() || u->hasUserinfo) return false;
  if (u->rawPath != "" && u->rawPath != "/") return false;
  if (u->hasQuery || u->hasFragment) return false;
  return true;
}

}  // namespace

result<std::vector<relayNode>> parseRelayNodes(std::string_view text) {
  text = trimSpace(text);
  if (text.empty()) return std::vector<relayNode>{};
  // This first pass tolerates trailing data so that the size limit is reported ahead of it; the
  // json::parse below then looks for it.
  json::options first;
  first.allowTrailing = true;
  auto nodes = json::decode<std::vector<relayNode>>(text, first);
  if (!nodes || nodes->size() > relayMaxNodes) return fail(std::string(relayNodesTooMany));
  if (auto whole = json::parse(text); !whole && whole.error().is(errc::trailing_data))
    return fail(std::string(relayNodesTrailing));
  std::set<std::string> seen;
  for (const auto& n : *nodes) {
    // The insert doubles as the uniqueness test: second is false for an ID already seen. An
    // omitted URL fails too, having no http or https scheme.
    if (!validRelayNodeID(n.ID) || !seen.insert(n.ID).second || n.Name.empty() ||
        n.Name.size() > relayMaxNameBytes || !validRelayOrigin(n.URL))
      return fail(std::string(relayNodesInvalid));
  }
  return std::move(*nodes);
}

std::vector<relayNode> relayCatalogue(const relayState& s) {
  std::vector<relayNode> out;
  out.push_back(relayNode{"", std::string(relayCloudName), ""});
  for (const auto& n : s.relayNodes) {
    // A tunnel entry hides the configured record even when it has ended, and the next loop adds
    // live tunnels alone, so a node whose tunnel dropped is not listed.
    if (!s.relayTunnels.contains(n.ID)) out.push_back(relayNode{n.ID, n.Name, ""});
  }
  for (const auto& [id, t] : s.relayTunnels) {
    if (t && t->live()) out.push_back(relayNode{id, t->Name, ""});
  }
  return out;
}

std::string relayPresentedCode(const net::request& r) {
  std::string h = r.header.get("Authorization");
  if (h.size() > 6 && h.starts_with("Bearer ")) return h.substr(7);
  return h;
}

bool relayCodeValid(const net::request& r, std::string_view code) {
  // Without this an empty configured code would match a request that has no Authorization header.
  if (code.empty()) return false;
  return constantTimeEqual(relayPresentedCode(r), code);
}

}  // namespace tarno
