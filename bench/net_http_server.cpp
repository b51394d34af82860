// A minimal server for load tests: GET /healthz answers the health document with
// keep-alive, through the same server, router and writer as the live server.
//
//   net_http_server 127.0.0.1:18080 [threads]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/runtime.h"
#include "net/router.h"
#include "net/server.h"

int main(int argc, char** argv) {
  using namespace tarno;
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:18080";
  setRuntimeThreads(argc > 2 ? unsigned(std::atoi(argv[2])) : 1);

  net::router rt;
  rt.handle("GET /healthz", [](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.writeHeader(200);
    w.write("{\"application\":\"tarno\",\"status\":\"ok\"}\n");
    co_return;
  });
  auto srv = net::httpServer::listen(addr, rt.handler());
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*srv)->address().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  (*srv)->close();
  stopRuntime();
  return 0;
}
