#pragma once
// Helpers shared by the server's source files.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "net/http.h"
#include "server/signal_socket.h"

namespace tarno {

class server;
struct config;
class tcpProbeListener;
class tcpReflectionServerRef;

namespace rtc {
class api;
namespace transport {
class udpMux;
class tcpMux;
}  // namespace transport
}  // namespace rtc

// The media transports newServer opens before the server exists.
struct mediaTransports {
  std::shared_ptr<rtc::api> api;
  std::shared_ptr<rtc::transport::udpMux> udp;
  std::shared_ptr<rtc::transport::tcpMux> tcp;
  std::shared_ptr<tcpProbeListener> probe;
  std::shared_ptr<tcpReflectionServerRef> reflection;
};
// Opens the UDP multiplexer and the ICE-TCP port and builds the media API from cfg;
// stores the bound TCP port into cfg. On failure nothing stays open.
result<mediaTransports> openMediaTransports(config& cfg);
// Hands the transports to the server, binds the reflection validator to it and
// installs the rooms' audio track factory.
void installMedia(const std::shared_ptr<server>& s, mediaTransports t);
// Closes the transports (the end of close()).
void closeMedia(server& s);

// Runs fn after d unless the returned context is cancelled first (a stoppable timer).
context afterFunc(const context& parent, std::chrono::steady_clock::duration d, std::function<void()> fn);

// The route handlers of this folder.
boost::asio::awaitable<void> createRoom(std::shared_ptr<server> s, net::responseWriter& w, net::request& r);
boost::asio::awaitable<void> listRooms(std::shared_ptr<server> s, net::responseWriter& w, net::request& r);
boost::asio::awaitable<void> roomStatus(std::shared_ptr<server> s, net::responseWriter& w, net::request& r);
boost::asio::awaitable<void> deleteRoom(std::shared_ptr<server> s, net::responseWriter& w, net::request& r);
boost::asio::awaitable<void> janitor(std::weak_ptr<server> s);

// Static pages under root for GET and HEAD.
boost::asio::awaitable<void> serveStatic(const std::filesystem::path& root, net::responseWriter& w, net::request& r);

}  // namespace tarno
