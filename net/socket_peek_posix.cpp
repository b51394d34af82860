/*
 * Maps one recv peek to a peekState: zero bytes means end of stream, while would-block and EINTR
 * mean still connected.
 */
#include <sys/socket.h>

#include <cerrno>

#include "net/socket_peek.h"

namespace tarno::net {

peekState peekSocket(socketHandle s) {
  char b;
  ssize_t n = ::recv(s, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return peekState::data;
  if (n == 0) return peekState::closed;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? peekState::nothing : peekState::closed;
}

}  // namespace tarno::net
