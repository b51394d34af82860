// Node lists come from the command line, the environment and the node file that
// pairing rewrites: parseRelayNodes must refuse or accept any text without crashing,
// and whatever it accepts must follow the node rules and read back unchanged.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "common/json.h"
#include "relay/relay.h"

using namespace tarno;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto nodes = parseRelayNodes(text);
  if (!nodes) {
    auto t = nodes.error().text();
    if (t != relayNodesTooMany && t != relayNodesTrailing && t != relayNodesInvalid) __builtin_trap();
    return 0;
  }
  if (nodes->size() > relayMaxNodes) __builtin_trap();
  std::set<std::string> ids;
  for (const auto& n : *nodes) {
    if (!validRelayNodeID(n.ID) || !relayPrefix(n.ID) || !ids.insert(n.ID).second) __builtin_trap();
    if (n.Name.empty() || n.Name.size() > relayMaxNameBytes) __builtin_trap();
  }
  // What pairing writes to the node file reads back as the same list.
  auto again = parseRelayNodes(json::encode(*nodes));
  if (!again || *again != *nodes) __builtin_trap();
  return 0;
}
