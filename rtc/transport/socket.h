#pragma once
// Socket-backed connections and listeners for the ICE-TCP multiplexer, and the
// conversions between our addresses and Asio endpoints.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>

#include "rtc/transport/stream.h"

namespace tarno::rtc::transport {

boost::asio::ip::address toAsio(const rtc::address& a);
boost::asio::ip::tcp::endpoint toTCP(const rtc::address& a);
boost::asio::ip::udp::endpoint toUDP(const rtc::address& a);
rtc::address fromAsio(const boost::asio::ip::address& ip, uint16_t port);
inline rtc::address fromEndpoint(const boost::asio::ip::tcp::endpoint& e) { return fromAsio(e.address(), e.port()); }
inline rtc::address fromEndpoint(const boost::asio::ip::udp::endpoint& e) { return fromAsio(e.address(), e.port()); }

// A connection over an open socket, on a strand of its own.
streamConn socketConn(boost::asio::ip::tcp::socket sock);
// An accepting listener over an open, listening acceptor.
std::shared_ptr<tcpAcceptor> socketAcceptor(boost::asio::ip::tcp::acceptor acc);
// Listens on addr (port 0: any free port) on the runtime's executor.
result<std::shared_ptr<tcpAcceptor>> listenTCP(const rtc::address& addr);
// Dials addr with a time-out.
boost::asio::awaitable<result<std::unique_ptr<byteStream>>> dialTCP(const rtc::address& addr,
                                                                    std::chrono::milliseconds timeout);

}  // namespace tarno::rtc::transport
