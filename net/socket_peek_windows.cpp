// Winsock has no per-call MSG_DONTWAIT and Asio leaves its sockets in blocking mode
// under the completion port: a zero-time select decides first, so that the peek that
// follows returns at once.
#include <winsock2.h>

#include "net/socket_peek.h"

namespace tarno::net {

peekState peekSocket(socketHandle handle) {
  auto s = static_cast<SOCKET>(handle);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval zero{0, 0};
  int ready = ::select(0, &readable, nullptr, nullptr, &zero);
  if (ready == 0) return peekState::nothing;
  if (ready == SOCKET_ERROR) return peekState::closed;
  char b;
  int n = ::recv(s, &b, 1, MSG_PEEK);
  if (n > 0) return peekState::data;
  if (n == 0) return peekState::closed;
  int e = ::WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR ? peekState::nothing : peekState::closed;
}

}  // namespace tarno::net
