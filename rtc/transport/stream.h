#pragma once
// Accepting listeners as the ICE-TCP multiplexer sees them. Abstract so that
// something can stand between the accepting socket and the multiplexer (a listener
// that inspects first frames and replays what it read) and so that tests can hand in
// their own streams. Socket-backed versions: rtc/transport/socket.h.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/error.h"
#include "common/stream.h"
#include "rtc/stun/address.h"

namespace tarno::rtc::transport {

// An accepted connection: its byte stream and its two ends as ICE names them (IPv4
// peers of a dual-stack listener as IPv4). Reads and writes of the stream are started
// from its executor() (a strand); its close() is safe from any thread, more than once.
struct streamConn {
  std::unique_ptr<byteStream> stream;
  rtc::address local, remote;
};

class tcpAcceptor {
 public:
  virtual ~tcpAcceptor() = default;
  // Where accept() must be started from (a strand).
  virtual boost::asio::any_io_executor executor() const = 0;
  // The next connection, or an error once the listener is closed.
  virtual boost::asio::awaitable<result<streamConn>> accept() = 0;
  // Safe from any thread, more than once.
  virtual void close() = 0;
  virtual rtc::address localAddr() const = 0;
};

}  // namespace tarno::rtc::transport
