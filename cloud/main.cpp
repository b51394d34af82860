// tarno-server: the live server as a cloud program. It serves the HTTP(S) surface and
// the web pages on one address and stops cleanly on SIGINT or SIGTERM.

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>

#include "cloud/options.h"
#include "common/runtime.h"
#include "net/server.h"
#include "server/server.h"

using namespace tarno;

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

  auto srv = newServer(opts.cfg);
  if (!srv) {
    std::fprintf(stderr, "tarno-server: %s\n", srv.error().text().c_str());
    stopRuntime();
    return 1;
  }
  net::serverOptions httpOpts;
  if (!opts.tlsCert.empty()) httpOpts.tls = net::tlsFiles{opts.tlsCert, opts.tlsKey};
  auto http = net::httpServer::listen(opts.cfg.listenAddr, (*srv)->handler(opts.webRoot), httpOpts);
  if (!http) {
    std::fprintf(stderr, "tarno-server: listen %s: %s\n", opts.cfg.listenAddr.c_str(), http.error().text().c_str());
    (*srv)->close();
    stopRuntime();
    return 1;
  }

  runBlocking([]() -> asio::awaitable<void> {
    asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
    co_await signals.async_wait(asio::use_awaitable);
  }());

  (*http)->close();
  (*srv)->close();
  stopRuntime();
  return 0;
}
