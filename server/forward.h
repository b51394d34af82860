#pragma once
// Forwarding of a publisher's media into its room's outgoing tracks, and the viewers'
// key-frame requests going the other way.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "rtc/pc/peer_connection.h"
#include "rtc/pc/track.h"

namespace tarno {

class server;
class session;
struct room;

// Copies one incoming track of the publisher into the room's outgoing track of its
// kind; runs until the track ends.
boost::asio::awaitable<void> forwardTrack(std::shared_ptr<server> srv, std::shared_ptr<session> publisher,
                                          std::shared_ptr<rtc::trackRemote> track);

// Reads a viewer's RTCP for one outgoing track and turns PLI and FIR into key-frame
// requests for the room; runs until the sender ends.
boost::asio::awaitable<void> readFeedback(std::shared_ptr<server> srv, std::shared_ptr<session> viewer,
                                          std::shared_ptr<rtc::rtpSender> sender);

// Asks the room's publisher for a key frame: at most one per second, plus one trailing
// request for those absorbed within the second.
void requestPLI(server& srv, const std::shared_ptr<room>& rm);

}  // namespace tarno
