// The shared-port hook on Windows: SO_REUSEADDR lets the fixed-source-port dialer
// bind the local port that the direct-TCP listener holds.

#include <winsock2.h>

#include <string>

#include "tcp/tcp_probe.h"

namespace tarno {

result<> sharedTCPControl(asio::ip::tcp::socket::native_handle_type fd) {
  BOOL one = TRUE;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) == SOCKET_ERROR) {
    return fail("setsockopt SO_REUSEADDR: error " + std::to_string(WSAGetLastError()));
  }
  return {};
}

}  // namespace tarno
