// HTTP through a relay control tunnel against the same requests made to the node
// directly, in one run: small requests per second and bulk-download throughput.
//
//   direct  client → node
//   tunnel  client → cloud's local tunnel listener → WebSocket → node
//   proxy   client → cloud "/relay/{id}/…" → reverse proxy → tunnel → node
//
// Everything runs on loopback in one process; the ratio tunnel/direct is the figure
// of interest, not the absolute numbers.

#include <benchmark/benchmark.h>

#include <thread>

#include "common/runtime.h"
#include "net/client.h"
#include "net/json_reply.h"
#include "net/router.h"
#include "net/server.h"
#include "relay/relay.h"
#include "relay/relay_node.h"
#include "relay/relay_testing.h"

using namespace tarno;
using namespace std::chrono_literals;

namespace {

constexpr size_t bulkBytes = 8 << 20;

struct rig {
  net::router nodeRT;
  std::unique_ptr<net::httpServer> node;
  std::shared_ptr<relaytest::fakeRelayHost> host = std::make_shared<relaytest::fakeRelayHost>();
  net::router cloudRT;
  std::unique_ptr<net::httpServer> cloud;
  context nodeCtx;
  std::string tunnelURL;
  std::string bulk = std::string(bulkBytes, 'b');

  rig() {
    nodeRT.handle("GET /api/rooms", [](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
      net::jsonReply(w, 200, std::map<std::string, int>{{"rooms", 0}});
      co_return;
    });
    nodeRT.handle("GET /api/rooms/{id}", [this](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
      w.header().set("Content-Type", "application/octet-stream");
      w.write(bulk);
      co_return;
    });
    node = std::move(*net::httpServer::listen("127.0.0.1:0", nodeRT.handler()));
    registerRelays(cloudRT, host);
    cloud = std::move(*net::httpServer::listen("127.0.0.1:0", cloudRT.handler()));
    relayNodeSettings s;
    s.cloud = "http://" + cloud->address();
    s.id = "bench";
    s.name = "bench";
    s.pairToken = host->token;
    s.localAddr = node->address();
    spawn(nodeCtx, runRelayNode(nodeCtx, s));
    for (int i = 0; i < 1000; ++i) {
      if (auto t = host->tunnel("bench"); t && t->live()) {
        tunnelURL = t->URL;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string base(int route) const {
    switch (route) {
      case 0: return "http://" + node->address();
      case 1: return tunnelURL;
      default: return "http://" + cloud->address() + "/relay/bench";
    }
  }
};

rig& theRig() {
  static rig* r = new rig();  // lives for the whole run
  return *r;
}

const char* routeName(int route) { return route == 0 ? "direct" : route == 1 ? "tunnel" : "proxy"; }

void BM_SmallRequests(benchmark::State& state) {
  auto& r = theRig();
  int route = int(state.range(0));
  state.SetLabel(routeName(route));
  if (r.tunnelURL.empty()) {
    state.SkipWithError("tunnel did not come up");
    return;
  }
  net::httpClient client;
  std::string url = r.base(route) + "/api/rooms";
  for (auto _ : state) {
    net::clientRequest req;
    req.url = url;
    auto resp = runBlocking(client.send(context(), std::move(req)));
    if (!resp || resp->status != 200) {
      state.SkipWithError(resp ? "bad status" : resp.error().what());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BulkDownload(benchmark::State& state) {
  auto& r = theRig();
  int route = int(state.range(0));
  state.SetLabel(routeName(route));
  if (r.tunnelURL.empty()) {
    state.SkipWithError("tunnel did not come up");
    return;
  }
  net::clientOptions o;
  o.maxBodyBytes = bulkBytes + 1024;
  net::httpClient client(o);
  std::string url = r.base(route) + "/api/rooms/bulk";
  for (auto _ : state) {
    net::clientRequest req;
    req.url = url;
    auto resp = runBlocking(client.send(context(), std::move(req)));
    if (!resp || resp->status != 200 || resp->body.size() != bulkBytes) {
      state.SkipWithError(resp ? "bad reply" : resp.error().what());
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bulkBytes));
}

}  // namespace

BENCHMARK(BM_SmallRequests)->Arg(0)->Arg(1)->Arg(2)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_BulkDownload)->Arg(0)->Arg(1)->Arg(2)->MinTime(3.0)->UseRealTime();
BENCHMARK_MAIN();
