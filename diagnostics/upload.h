#pragma once
// "POST /api/diagnostics": accepts one report, sanitises it and saves it in the store.
// The live server owns the store and registers the route.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "diagnostics/diagnostics.h"
#include "net/http.h"

namespace tarno {

inline constexpr size_t maxDiagnosticBodyBytes = 131072;

// The client address used for rate limiting: the connection's host, or the X-Real-IP
// header when the connection comes from a reverse proxy on this machine.
std::string diagnosticRemoteIP(const net::request& r);

// store may be null (no diagnostics directory configured): the upload is refused.
boost::asio::awaitable<void> uploadDiagnostics(diagnosticStore* store, net::responseWriter& w, net::request& r);

}  // namespace tarno
