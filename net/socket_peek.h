#pragma once
// What a connected socket holds right now, without reading it and without waiting:
// how the idle-connection pools and the server's close watch tell a peer that went
// away from one that is merely quiet.

#include <cstdint>

namespace tarno::net {

#ifdef _WIN32
using socketHandle = std::uintptr_t;  // SOCKET
#else
using socketHandle = int;
#endif

enum class peekState {
  nothing,  // connected, nothing to read yet
  data,     // bytes are waiting
  closed,   // the peer closed or reset the connection (or the socket failed)
};

peekState peekSocket(socketHandle s);

}  // namespace tarno::net
