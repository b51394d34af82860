#pragma once
// WHIP ingest (RFC 9725): an encoder POSTs an SDP offer with the room's publish
// token, gets the answer and a session resource, trickles candidates with PATCH and
// ends with DELETE. The offer is checked strictly before any WebRTC object exists,
// and the publisher's tracks are forwarded to the room like any other publisher's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"
#include "net/http.h"
#include "rtc/pc/peer_connection.h"
#include "rtc/sdp/sdp.h"
#include "server/timing.h"

namespace tarno {

namespace net {
class router;
}

class server;
class session;
class permitHold;
struct room;

inline constexpr size_t maxWHIPOfferBytes = 65536;
inline constexpr size_t maxICEFragmentBytes = 16384;
// Candidates per PATCH and per session.
inline constexpr size_t maxWHIPCandidates = 128;
inline constexpr size_t whipIDBytes = 16;

inline constexpr const char* iceRestartUnsupported = "ICE restarts are not supported; reconnect the WHIP session";

// A parsed offer that follows the WHIP rules.
struct whipOffer {
  rtc::sdp::sessionDescription description;
  std::string ufrag;  // the ICE credentials every media section shares
  std::string pwd;
  std::map<std::string, uint16_t> mids;  // mid → index of its media section
};

// Registers the WHIP routes: POST, OPTIONS (endpoint and resource), GET (endpoint
// and resource, empty 204), PATCH and DELETE.
void registerWHIP(net::router& rt, const std::shared_ptr<server>& srv);

// Headers every WHIP reply carries: no caching, exposed headers, CORS for an
// accepted browser origin, and one Link per ICE server URL.
void whipHeaders(server& srv, net::responseWriter& w, const net::request& r);

// The text enclosed in double quotes, with quotes, backslashes and non-printable
// characters escaped.
std::string quoteHeaderValue(std::string_view s);

// Whether the Content-Type header parses and names the media type (lower case).
bool contentTypeIs(const net::request& r, std::string_view mediaType);

result<whipOffer> parseWHIPOffer(std::string_view sdp);

// The candidates of a trickle-ice-sdpfrag body for a session with these ICE
// credentials and mids; an end-of-candidates marker becomes an entry with empty
// candidate text. A changed ufrag or pwd fails with iceRestartUnsupported.
result<std::vector<rtc::iceCandidateInit>> parseICEFragment(std::string_view fragment, std::string_view ufrag,
                                                            std::string_view pwd,
                                                            const std::map<std::string, uint16_t>& mids);
result<std::vector<rtc::iceCandidateInit>> parseICEFragment(std::string_view fragment, const session& s);

// "/api/whip/<room>/<whipID>"
std::string whipResourcePath(std::string_view roomID, std::string_view whipID);

// The WHIP publisher that the request addresses with the room's token, or null.
std::shared_ptr<session> whipResource(server& srv, const net::request& r);

// The two steps of a POST that tests drive on their own.
//
// Makes `s` the publisher of `rm` when the room is still registered under its ID, the
// server open and the seat free: the session then owns the permit (closing it gives the
// permit back). False leaves the permit with `permit`: another POST took the seat
// between the first look and now, or the room went.
bool claimWHIPSeat(server& srv, const std::shared_ptr<room>& rm, const std::shared_ptr<session>& s,
                   permitHold& permit);
// Waits for the server's candidates (`gathered`) at most srv.waits.whipGather. True
// when the answer may go out. Otherwise the seat is given up (the session closes and
// its permit returns) and the refusal written, unless the client went away (`client`
// ended): 409 "推流连接已关闭" when the session closed meanwhile, 504 "网络候选收集超时"
// when time ran out.
boost::asio::awaitable<bool> awaitWHIPCandidates(std::shared_ptr<server> srv, std::shared_ptr<session> s,
                                                 event gathered, net::responseWriter& w, context client);

boost::asio::awaitable<void> whipPost(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r);
boost::asio::awaitable<void> whipOptions(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r);
boost::asio::awaitable<void> whipPatch(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r);
boost::asio::awaitable<void> whipDelete(std::shared_ptr<server> srv, net::responseWriter& w, net::request& r);

}  // namespace tarno
