#pragma once
// Relay nodes: the node record and path prefix, node lists, the catalogue offered to
// clients, and the HTTP routes of the relay subsystem (pairing, the control
// connection and the forwarding proxy under "/relay/{id}/").
//
// The routes work on the live server's state through relayHost, which the server
// implements: the node list and tunnel table live under the server lock.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "net/http.h"
#include "net/router.h"
#include "relay/relay_tunnel.h"

namespace tarno {

struct relayNode {
  std::string ID;
  std::string Name;
  std::string URL;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &relayNode::ID), json::field("name", &relayNode::Name),
                      json::omitEmpty("url", &relayNode::URL)};
  }
  bool operator==(const relayNode&) const = default;
};

inline constexpr size_t relayMaxNodes = 8;        // distinct node IDs over nodes and tunnels
inline constexpr size_t relayMaxIDLength = 32;
inline constexpr size_t relayMaxNameBytes = 64;
inline constexpr std::string_view relayCloudName = "云服务器";
inline constexpr std::string_view relayInvalidNodeText = "中转节点无效";

// A lower-case letter followed by at most 31 lower-case letters, digits or "-".
bool validRelayNodeID(std::string_view id);
// "/relay/" + id; "" for the empty ID (the cloud server itself); "中转节点无效" otherwise.
result<std::string> relayPrefix(std::string_view id);

// Texts of parseRelayNodes.
inline constexpr std::string_view relayNodesTooMany = "RELAY_NODES must contain at most 8 relay nodes";
inline constexpr std::string_view relayNodesTrailing = "RELAY_NODES contains trailing data";
inline constexpr std::string_view relayNodesInvalid = "RELAY_NODES requires unique IDs, names and HTTP(S) origins";

// A JSON array of at most 8 nodes with unique valid IDs, names of 1 to 64 bytes and
// HTTP(S) origins; blank text is the empty list.
result<std::vector<relayNode>> parseRelayNodes(std::string_view text);

// The relay part of the live server's state; guarded by the server lock.
struct relayState {
  std::vector<relayNode> relayNodes;                                  // configured and paired, in order
  std::map<std::string, std::shared_ptr<relayTunnel>> relayTunnels;  // node ID → live or ended tunnel
};

// The list for the client configuration: the cloud itself, configured nodes without
// a tunnel, then the live tunnels. Never lists URLs. Call under the server lock.
std::vector<relayNode> relayCatalogue(const relayState& s);

// What the relay routes need from the live server.
class relayHost {
 public:
  virtual ~relayHost() = default;
  // The server lock; it guards relayStateLocked() and relayClosedLocked().
  virtual std::mutex& relayLock() = 0;
  virtual relayState& relayStateLocked() = 0;
  // True once the server is shutting down.
  virtual bool relayClosedLocked() const = 0;
  // File where paired nodes are kept ("" = none).
  virtual std::string relayFile() const = 0;
  // The pairing code nodes must present ("" = pairing refused).
  virtual std::string relayPairToken() const = 0;
  // The server's origin rule.
  virtual bool relayOriginAllowed(const net::request& r) const = 0;
  // Fires once when the server closes.
  virtual event relayDone() const = 0;
};

// Registers "PUT /api/relay-nodes/{id}", "GET /api/relay-nodes/{id}/connect" and the
// proxy on "/relay/" for GET, POST, PATCH, DELETE and OPTIONS, and starts the proxy's
// housekeeping (its idle connections close when the server does).
void registerRelays(net::router& rt, std::weak_ptr<relayHost> host);

// Handlers (registerRelays wires them; exposed for in-process tests).
asio::awaitable<void> pairRelay(relayHost& host, net::responseWriter& w, net::request& r);
asio::awaitable<void> connectRelay(relayHost& host, net::responseWriter& w, net::request& r);

// The pairing code presented by a request: the text after "Bearer ", or the whole
// Authorization header without that prefix.
std::string relayPresentedCode(const net::request& r);
// Whether the request carries the configured pairing code (never with none configured).
bool relayCodeValid(const net::request& r, std::string_view code);

// The WebSocket protocol of the control connection.
inline constexpr std::string_view relayProtocol = "tarno-relay-v1";

}  // namespace tarno
