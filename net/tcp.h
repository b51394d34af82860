#pragma once
// TCP helpers: shared-port listening and fixed-source-port dialing (the direct-TCP
// listener and outbound connections from the same port), and byteStream over TCP.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace tarno::net {

// Sets the options that let a listener and fixed-source-port dials share one port
// (Linux: SO_REUSEADDR + SO_REUSEPORT; Windows: SO_REUSEADDR). Call before bind.
result<> setSharedPortOptions(asio::ip::tcp::socket::native_handle_type fd);

// Opens a listening socket on ep with the shared-port options.
result<asio::ip::tcp::acceptor> listenSharedTCP(asio::any_io_executor ex, const asio::ip::tcp::endpoint& ep,
                                                int backlog = asio::socket_base::max_listen_connections);

// Connects to remote from local (shared-port options set), within ctx.
asio::awaitable<result<asio::ip::tcp::socket>> dialTCPFrom(context ctx, asio::any_io_executor ex,
                                                           const asio::ip::tcp::endpoint& local,
                                                           const asio::ip::tcp::endpoint& remote);

// Resolves host (numeric or by name) within ctx.
asio::awaitable<result<std::vector<asio::ip::tcp::endpoint>>> resolveHost(context ctx, asio::any_io_executor ex,
                                                                          std::string host, uint16_t port);

// Connects to the first of eps that answers, within ctx; from `local` when given
// (endpoints of the other address family are then skipped).
asio::awaitable<result<asio::ip::tcp::socket>> dialFirst(context ctx, asio::any_io_executor ex,
                                                         const std::vector<asio::ip::tcp::endpoint>& eps,
                                                         const std::optional<asio::ip::tcp::endpoint>& local);

// Resolves and connects "host:port" within ctx.
asio::awaitable<result<asio::ip::tcp::socket>> dialTCP(context ctx, asio::any_io_executor ex,
                                                       std::string_view host, std::string_view port);

// "host:port" → endpoint for numeric hosts ("" or "0.0.0.0" host = any IPv4, "[::]" = any IPv6).
result<asio::ip::tcp::endpoint> parseEndpoint(std::string_view hostPort);
std::string formatEndpoint(const asio::ip::tcp::endpoint& ep);

std::unique_ptr<byteStream> tcpStream(asio::ip::tcp::socket s);

}  // namespace tarno::net
