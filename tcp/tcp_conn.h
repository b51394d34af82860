#pragma once
// Accepted TCP connections and accepting listeners as the media port's users see
// them. A connection is a byte stream with socket-style deadlines (as the ICE-TCP
// multiplexer and the probe front door need them) and typed endpoints; a listener
// hands out such connections. The probe listener is itself a listener of this kind,
// so it can stand between the socket and whoever accepts media connections.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/stream.h"
#include "rtc/transport/stream.h"

namespace tarno {

namespace asio = boost::asio;

class tcpConn : public byteStream {
 public:
  using clock = std::chrono::steady_clock;
  // No deadline.
  static constexpr clock::time_point noDeadline = clock::time_point::max();

  // Reads and writes that would run past their deadline fail with timeoutError()
  // (errc::timeout); a deadline already in the past fails the next operation at once.
  // Safe to call from any thread; an operation already waiting keeps its old deadline.
  virtual void setDeadline(clock::time_point t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  virtual void setReadDeadline(clock::time_point t) = 0;
  virtual void setWriteDeadline(clock::time_point t) = 0;

  // The TCP endpoints, or nullopt when the connection is not a TCP socket underneath.
  virtual std::optional<asio::ip::tcp::endpoint> localEndpoint() const = 0;
  virtual std::optional<asio::ip::tcp::endpoint> remoteEndpoint() const = 0;

  // "ip:port" / "[v6]:port", or "" when there is no TCP remote.
  std::string remoteAddr() const override;
};

using tcpConnPtr = std::shared_ptr<tcpConn>;

class tcpListener {
 public:
  virtual ~tcpListener() = default;
  // The executor accept() should be awaited from (the acceptor's own, for sockets).
  virtual asio::any_io_executor executor() const = 0;
  // The next connection, or listenerClosedError() once the listener is closed.
  virtual asio::awaitable<result<tcpConnPtr>> accept() = 0;
  // Closes the listener. Safe from any thread and more than once.
  virtual result<> close() = 0;
  virtual asio::ip::tcp::endpoint addr() const = 0;
};

using tcpListenerPtr = std::shared_ptr<tcpListener>;

// What accept returns on a closed listener (errc::closed).
error listenerClosedError();

// A connection over a connected socket. Read and write from coroutines running on the
// connection's executor() (its own strand); close may be called from any thread.
tcpConnPtr newTCPSocketConn(asio::ip::tcp::socket s);

// A listener over a listening acceptor; each accepted socket gets a strand of its own.
tcpListenerPtr newTCPSocketListener(asio::ip::tcp::acceptor a);

// Wraps a listener so that at most `limit` accepted connections are open at once;
// further connections wait in the kernel's backlog until one of them closes.
tcpListenerPtr newTCPLimitListener(tcpListenerPtr inner, size_t limit);

// The listener as the WebRTC stack's ICE-TCP multiplexer takes it. Reads and writes of
// the connections it hands out run on each connection's own executor, whichever
// executor the multiplexer awaits them from.
std::shared_ptr<rtc::transport::tcpAcceptor> asMuxAcceptor(tcpListenerPtr l);

}  // namespace tarno
