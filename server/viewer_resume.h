#pragma once
// A viewer session outlives its WebSocket: the session owns a replaceable control (one
// WebSocket with its own queue and write task). Answers and candidates sent to the
// viewer are remembered so that a viewer who reconnects with its resume token gets
// them again.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "common/sync.h"
#include "net/websocket.h"
#include "server/session.h"

namespace tarno {

class server;

inline constexpr size_t maxRememberedCandidates = 128;

// Makes ws the session's current connection and queues "ready" (unless holdReady) and,
// when resumed, every remembered candidate. None when the session is closed or expired.
std::shared_ptr<viewerControl> bindViewerControl(server& srv, const std::shared_ptr<session>& s,
                                                 std::shared_ptr<net::websocket> ws, bool resumed,
                                                 bool holdReady = false);
// True when c is the current control and the session has not expired.
bool activeViewerControl(session& s, const std::shared_ptr<viewerControl>& c);
// A control's reader or writer ended: a resumable session waits 90 s for a resume,
// any other closes.
void detachViewerControl(server& srv, const std::shared_ptr<session>& s, const std::shared_ptr<viewerControl>& c);
void expireViewerControl(server& srv, const std::shared_ptr<session>& s, uint64_t epoch);
// The final stop, when the session closes.
void stopViewerControl(session& s);
// Remembers answers and candidates; false when the message must not be sent again.
bool rememberViewerSignal(session& s, const signalMessage& m);
// Queues m on the current control; false when there is none or it is gone.
bool sendViewerControl(server& srv, const std::shared_ptr<session>& s, const signalMessage& m,
                       std::optional<event> written);
// The write task of one control.
boost::asio::awaitable<void> writeViewerControl(std::shared_ptr<server> srv, std::shared_ptr<session> s,
                                                std::shared_ptr<viewerControl> c);

}  // namespace tarno
