#pragma once
// Dialing a WebSocket from a chosen local address. A load generator spreads its
// connections over loopback addresses (127.x.y.z) so that a server's limits per
// address count them as the separate clients they stand for.

#include <string>
#include <string_view>

#include "net/websocket.h"

namespace tarno::net {

// As dialWebSocket, from localAddr ("ip:port", port 0 for any); an address this host
// does not have fails the dial. No proxy is used.
asio::awaitable<result<std::shared_ptr<websocket>>> dialWebSocketFrom(context ctx, std::string_view url,
                                                                      std::string localAddr, wsDialOptions opts);

}  // namespace tarno::net
