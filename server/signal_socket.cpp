/*
 * Accepts signaling WebSockets, keeps them alive by pongs and ends them within a bounded time. A
 * read deadline is set once at configuration and pushed ahead by each pong, so a silent peer runs
 * into it. Both ways of closing race the close handshake against a timer and then abort.
 */
#include "server/signal_socket.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime.h"
#include "server/server.h"
#include "server/signal.h"
#include "server/timing.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<result<std::shared_ptr<net::websocket>>> acceptSignalSocket(server& srv, net::responseWriter& w,
                                                                           net::request& r) {
  net::wsAcceptOptions o;
  // The callback shares ownership of the server, so it can be called for as long as it exists.
  o.checkOrigin = [self = srv.shared_from_this()](const net::request& req) { return self->allowedOrigin(req); };
  o.handshakeTimeout = signalHandshakeTimeout;
  o.readBufferSize = signalBufferSize;
  o.writeBufferSize = signalBufferSize;
  o.readLimit = maxSignalMessageBytes;
  co_return co_await net::acceptWebSocket(w, r, std::move(o));
}

void configureRouterSocket(net::websocket& ws) {
  ws.setReadLimit(maxSignalMessageBytes);
  extendReadDeadline(ws);
  ws.onPong([p = &ws] { extendReadDeadline(*p); });
}

void extendReadDeadline(net::websocket& ws) { ws.setReadDeadline(std::chrono::steady_clock::now() + readIdleTimeout); }

void closeWebSocket(std::shared_ptr<net::websocket> ws) {
  // The socket is a parameter, not a capture: parameters live in the coroutine frame, while
  // captures would die with the temporary lambda.
  spawn(context(), [](std::shared_ptr<net::websocket> ws) -> asio::awaitable<void> {
    co_await (ws->close(1000) || sleepFor(signalCloseTimeout));
    ws->abort();
  }(std::move(ws)));
}

asio::awaitable<void> dropWebSocket(std::shared_ptr<net::websocket> ws) {
  co_await (ws->close(1011) || sleepFor(signalCloseTimeout));
  ws->abort();
}

}  // namespace tarno
