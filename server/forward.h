#pragma once
// Forwarding of a publisher's media into its room's outgoing tracks, and the viewers'
// key-frame requests going the other way.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

#include "rtc/pc/peer_connection.h"
#include "rtc/pc/track.h"
#include "server/timing.h"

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

inline constexpr auto relayFailureLogInterval = std::chrono::seconds(5);

// Failed writes into one outgoing track: the first is logged at once, later ones at
// most once per 5 s, each line with the number of failures since the last line.
class relayWriteFailures {
 public:
  relayWriteFailures(std::string roomID, std::string kind) : room_(std::move(roomID)), kind_(std::move(kind)) {}
  // Counts a failure; returns the log line when one is due.
  std::optional<std::string> note(const error& e, std::chrono::steady_clock::time_point now);

 private:
  std::string room_, kind_;
  int count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastLine_;
};

}  // namespace tarno
