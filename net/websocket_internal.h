#pragma once
// WebSocket pieces shared between the accepting and the dialling side.

#include <memory>
#include <string>
#include <string_view>

#include "net/websocket.h"

namespace tarno::net {

// One final frame; client frames are masked.
std::string buildFrame(uint8_t opcode, std::string_view payload, bool mask);
// A WebSocket over an established stream; leftover are bytes already read past the handshake.
std::shared_ptr<websocket> makeWebSocket(std::unique_ptr<byteStream> s, bool client, std::string_view leftover,
                                         std::string subprotocol, size_t readLimit, size_t readBuffer);
std::string webSocketAcceptKey(std::string_view key);

}  // namespace tarno::net
