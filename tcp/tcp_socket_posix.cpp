#include "net/tcp.h"
#include "tcp/tcp_probe.h"

namespace tarno {

// SO_REUSEADDR alone does not let a connecting socket bind a port that a listener
// holds on Linux; the shared-port options add SO_REUSEPORT there.
result<> sharedTCPControl(asio::ip::tcp::socket::native_handle_type fd) { return net::setSharedPortOptions(fd); }

}  // namespace tarno
