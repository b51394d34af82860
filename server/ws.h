#pragma once
// "GET /ws": browsers publish into a room, and viewers watch media forwarded by the
// server; viewers of direct rooms and resuming viewers are handed on from here.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "net/http.h"
#include "server/session.h"

namespace tarno {

class server;
struct room;

// The "GET /ws" handler.
boost::asio::awaitable<void> websocket(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r);

// A relayed viewer's read and negotiation loop over its current control (also after a resume).
boost::asio::awaitable<void> readMediaViewer(std::shared_ptr<server> srv, std::shared_ptr<session> v,
                                             std::shared_ptr<viewerControl> c);

// Resumes an earlier viewer session of rm with its resume token on this request's
// connection; the caller holds the permit for the whole call.
boost::asio::awaitable<void> resumeViewer(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r,
                                          std::shared_ptr<room> rm, std::string token);

}  // namespace tarno
