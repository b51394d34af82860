#pragma once
// The signaling broker of direct rooms: the broadcaster (owner) sends media straight
// to each viewer and the server only passes offers, answers, candidates and errors
// between them, tagged with the viewer's peer identifier.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "net/http.h"
#include "server/session.h"
#include "server/signal.h"

namespace tarno {

class server;
struct room;

// "GET /api/direct/{id}/signal": the owner's WebSocket.
boost::asio::awaitable<void> directOwner(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r);

// Queues msgs for the owner in order, waiting at most 5 s for each.
boost::asio::awaitable<void> replayOwner(std::shared_ptr<server> srv, std::shared_ptr<session> owner,
                                         std::vector<signalMessage> msgs);

// Admits a viewer of a direct room that did not ask for relay; called by "GET /ws"
// after its room and permit checks (the caller holds the permit for the whole call).
// Upgrades the connection itself and returns when the viewer's connection ends.
boost::asio::awaitable<void> directViewer(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r,
                                          std::shared_ptr<room> rm);

// A direct viewer's read loop over its current control (also after a resume).
boost::asio::awaitable<void> readDirectViewer(std::shared_ptr<server> srv, std::shared_ptr<session> v,
                                              std::shared_ptr<viewerControl> c);

// Passes a viewer's bandwidth report (bits per second) to an owner that adapts its rate.
void forwardBudget(server& srv, const std::shared_ptr<session>& v, int64_t bitrate);

// Closes every relayed viewer of the room that waits for media with {"type": "error", message}.
void failRelayWaiters(server& srv, const std::shared_ptr<room>& rm, const std::string& message);

}  // namespace tarno
