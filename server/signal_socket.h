#pragma once
// The server side of every signaling WebSocket (publishers, viewers, room owners): how
// one is accepted, kept alive and let go. Knows the server only as a forward
// declaration: the origin rule is all it asks of it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/error.h"
#include "net/http.h"
#include "net/websocket.h"

namespace tarno {

class server;

// WebSocket acceptance settings of every signaling endpoint.
inline constexpr auto signalHandshakeTimeout = std::chrono::seconds(5);
inline constexpr size_t signalBufferSize = 4096;
// A connection that shows no sign of life this long is dropped.
inline constexpr auto readIdleTimeout = std::chrono::seconds(65);
// A close handshake gets this long before the connection is simply dropped.
inline constexpr auto signalCloseTimeout = std::chrono::seconds(1);

// Upgrades a signaling request: 5 s handshake, 4 KiB buffers, no compression, 64 KiB
// messages, and the server's origin rule. A refused upgrade has been answered already.
boost::asio::awaitable<result<std::shared_ptr<net::websocket>>> acceptSignalSocket(server& srv, net::responseWriter& w,
                                                                                   net::request& r);

// Keepalive settings of a server-side WebSocket: 65,536-byte messages, and a read
// deadline 65 s ahead that every pong moves.
void configureRouterSocket(net::websocket& ws);
// Moves the read deadline 65 s ahead (readers call it after each message that counts
// as a sign of life).
void extendReadDeadline(net::websocket& ws);

// Sends a normal close when the peer still listens and drops the connection either
// way, on a task of its own.
void closeWebSocket(std::shared_ptr<net::websocket> ws);
// Closes with 1011 a WebSocket given up before any session owned it, and drops it.
boost::asio::awaitable<void> dropWebSocket(std::shared_ptr<net::websocket> ws);

}  // namespace tarno
