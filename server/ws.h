#pragma once
// "GET /ws": browsers publish into a room, and viewers watch media forwarded by the
// server; viewers of direct rooms and resuming viewers are handed on from here.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "net/http.h"
#include "server/session.h"
#include "server/timing.h"

namespace tarno {

class server;
struct room;

// Messages a WebSocket publisher may send per 5 s window, and a relayed viewer.
inline constexpr int wsPublisherMessagesPerWindow = 129;
inline constexpr int wsViewerMessagesPerWindow = 132;
inline constexpr std::chrono::seconds wsMessageWindow{5};
// Candidates one party may send, and how many may wait for the offer.
inline constexpr uint32_t wsMaxCandidates = 128;
inline constexpr size_t wsMaxEarlyCandidates = 32;

// The "GET /ws" handler.
boost::asio::awaitable<void> websocket(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r);

// A WebSocket publisher's read and negotiation loop (after "ready"). Only pongs keep its
// connection alive: its messages do not move the read deadline.
boost::asio::awaitable<void> readPublisher(std::shared_ptr<server> srv, std::shared_ptr<session> s);

// A relayed viewer's read and negotiation loop over its current control (also after a resume).
boost::asio::awaitable<void> readMediaViewer(std::shared_ptr<server> srv, std::shared_ptr<session> v,
                                             std::shared_ptr<viewerControl> c);

// Resumes an earlier viewer session of rm with its resume token on this request's
// connection; the caller holds the permit for the whole call.
boost::asio::awaitable<void> resumeViewer(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r,
                                          std::shared_ptr<room> rm, std::string token);

}  // namespace tarno
