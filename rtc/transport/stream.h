#pragma once
// Byte-stream connections and accepting listeners as the ICE-TCP multiplexer sees them.
// Abstract so that something can stand between the accepting socket and the
// multiplexer (a listener that inspects first frames and replays what it read) and so
// that tests can hand in their own streams. Socket-backed versions: rtc/transport/socket.h.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "rtc/stun/address.h"

namespace tarno::rtc::transport {

class tcpConn {
 public:
  virtual ~tcpConn() = default;
  // Where reads and writes must be started from (a strand): one read and one write may
  // be outstanding at a time.
  virtual boost::asio::any_io_executor executor() const = 0;
  // Reads at least one byte; an error at the end of the stream or after close().
  virtual boost::asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) = 0;
  // Writes all of data.
  virtual boost::asio::awaitable<result<>> write(std::span<const uint8_t> data) = 0;
  // Ends pending and later reads and writes with an error; safe from any thread, more
  // than once.
  virtual void close() = 0;
  virtual rtc::address localAddr() const = 0;
  virtual rtc::address remoteAddr() const = 0;
};

class tcpAcceptor {
 public:
  virtual ~tcpAcceptor() = default;
  // Where accept() must be started from (a strand).
  virtual boost::asio::any_io_executor executor() const = 0;
  // The next connection, or an error once the listener is closed.
  virtual boost::asio::awaitable<result<std::unique_ptr<tcpConn>>> accept() = 0;
  // Safe from any thread, more than once.
  virtual void close() = 0;
  virtual rtc::address localAddr() const = 0;
};

}  // namespace tarno::rtc::transport
