#pragma once
// The one byte-stream interface: TCP and TLS connections, upgraded HTTP connections,
// relay tunnel streams, the probe listener's replaying connections and the ICE-TCP
// multiplexer's connections are all byte streams. TCP-only powers (deadlines, typed
// endpoints) are a refinement in tcp/ (tcpConn); everything else reads and writes
// through this.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace tarno {

class byteStream {
 public:
  virtual ~byteStream() = default;
  // Where reads and writes are started from: one read and one write may be outstanding
  // at a time.
  virtual boost::asio::any_io_executor executor() const = 0;
  // Reads at least one byte; errc::eof at the end of the stream.
  virtual boost::asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) = 0;
  // Writes all of data.
  virtual boost::asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) = 0;
  // Ends the write direction when the transport has one (TCP half-close).
  virtual void shutdownWrite() {}
  // Ends pending and later reads and writes with an error.
  virtual void close() = 0;
  // "ip:port" / "[v6]:port" of the other end, or "" when it has no network address.
  virtual std::string remoteAddr() const = 0;
};

}  // namespace tarno
