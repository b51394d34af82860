// tarno-server: the live server as a cloud program. It serves the HTTP(S) surface and
// the web pages on one address and stops cleanly on SIGINT or SIGTERM. With
// --relay-cloud it runs as a relay node: the same server, plus the control tunnel it
// keeps open to the cloud.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "cloud/options.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "net/server.h"
#include "relay/relay_node.h"
#include "server/server.h"

using namespace tarno;

namespace {

// How long a stopping server waits for its final "ended" messages (each is bounded by
// finalMessageTimeout; the writes run side by side).
constexpr auto shutdownGrace = std::chrono::milliseconds(1500);

// The node side: pair the public origin when one is given, then keep the control
// tunnel open until the program stops. A pairing the cloud refuses is fatal.
asio::awaitable<void> runNode(context ctx, relayNodeSettings s, event fatal, std::shared_ptr<std::string> why) {
  if (!s.url.empty()) {
    auto paired = co_await pairRelayNode(ctx, s);
    if (!paired) {
      if (!ctx.isDone()) {
        *why = paired.error().text();
        fatal.fire();
      }
      co_return;
    }
  }
  co_await runRelayNode(ctx, s);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = cloud::parseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "tarno-server: %s\n", parsed.error().text().c_str());
    return 1;
  }
  if (parsed->help) {
    std::fputs(parsed->helpText.c_str(), stdout);
    return 0;
  }
  auto& opts = parsed->opts;
  // Before anything touches the runtime: its threads start on first use.
  setRuntimeThreads(opts.threads);
  // Every client connection takes a descriptor; the HTTP caps are set below this limit.
  net::raiseDescriptorLimit();

  auto srv = newServer(opts.cfg);
  if (!srv) {
    std::fprintf(stderr, "tarno-server: %s\n", srv.error().text().c_str());
    stopRuntime();
    return 1;
  }
  net::serverOptions httpOpts;
  if (!opts.tlsCert.empty()) httpOpts.tls = net::tlsFiles{opts.tlsCert, opts.tlsKey};
  auto handler = (*srv)->handler(opts.webRoot);
  auto http = net::httpServer::listen(opts.cfg.listenAddr, handler, httpOpts);
  if (!http) {
    std::fprintf(stderr, "tarno-server: listen %s: %s\n", opts.cfg.listenAddr.c_str(), http.error().text().c_str());
    (*srv)->close();
    stopRuntime();
    return 1;
  }

  // A node's tunnel carries plain HTTP; with TLS on the public address, streams are
  // served by a second, loopback-only listener of the same handler.
  std::unique_ptr<net::httpServer> tunnelHTTP;
  context nodeCtx;
  event fatal;
  auto why = std::make_shared<std::string>();
  if (opts.node) {
    auto s = *opts.node;
    if (httpOpts.tls) {
      auto l = net::httpServer::listen("127.0.0.1:0", handler);
      if (!l) {
        std::fprintf(stderr, "tarno-server: listen 127.0.0.1:0: %s\n", l.error().text().c_str());
        (*http)->close();
        (*srv)->close();
        stopRuntime();
        return 1;
      }
      tunnelHTTP = std::move(*l);
      s.localAddr = tunnelHTTP->address();
    } else {
      s.localAddr = cloud::localServiceAddress(opts.cfg.listenAddr, (*http)->port());
    }
    spawn(nodeCtx, runNode(nodeCtx, std::move(s), fatal, why));
  }

  runBlocking([](event fatal) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await (signals.async_wait(asio::as_tuple(asio::use_awaitable)) || fatal.wait());
  }(fatal));

  // The live server goes first so that every session hears "ended" over a connection
  // that is still open; only then do the listeners and their connections go.
  nodeCtx.cancel();
  (*srv)->close();
  runBlocking((*srv)->finalMessagesSent(shutdownGrace));
  if (tunnelHTTP) tunnelHTTP->close();
  (*http)->close();
  stopRuntime();
  if (fatal.fired()) {
    std::fprintf(stderr, "tarno-server: %s\n", why->c_str());
    return 1;
  }
  return 0;
}
