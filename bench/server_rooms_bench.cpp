// The rooms API over HTTP keep-alive: create → status → delete round trips per second,
// and the memory a pending (created, never started) room holds.
//
// Each connection comes from its own loopback address (127.x.y.z) and makes at most as
// many rooms as one address may create per window, then the next connection takes over.
// The server tracks a bounded number of addresses per window, so the benchmark moves the
// server's clock past the window after every thousand addresses.

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>
#include <unistd.h>

#include "common/json.h"
#include "common/runtime.h"
#include "net/server.h"
#include "server/rooms.h"
#include "server/server.h"

using namespace tarno;

namespace {

std::atomic<int64_t> clockOffset{0};  // seconds

struct rig {
  std::shared_ptr<server> srv;
  std::unique_ptr<net::httpServer> http;
  rig() {
    config c;
    c.listenAddr = "127.0.0.1:0";
    c.tcpOnly = true;
    c.maxRooms = 100000;
    c.pendingTTL = std::chrono::hours(1);
    srv = std::move(*newServer(c));
    srv->now = [] { return wallClock::now() + std::chrono::seconds(clockOffset.load()); };
    http = std::move(*net::httpServer::listen("127.0.0.1:0", srv->handler()));
  }
};

rig& theRig() {
  static rig* r = new rig();  // lives for the whole run
  return *r;
}

// One keep-alive connection from a given loopback source address.
class conn {
 public:
  conn(uint16_t port, uint32_t source) : sock_(io_) {
    sock_.open(asio::ip::tcp::v4());
    sock_.bind({asio::ip::address_v4(source), 0});
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  // Sends one request and returns (status, body).
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body = {},
                                    const std::string& extra = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    asio::write(sock_, asio::buffer(req));
    size_t n = asio::read_until(sock_, buf_, "\r\n\r\n");
    std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + n);
    buf_.consume(n);
    size_t length = 0;
    if (auto at = head.find("Content-Length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    if (buf_.size() < length) asio::read(sock_, buf_, asio::transfer_exactly(length - buf_.size()));
    std::string out(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + length);
    buf_.consume(length);
    return {std::atoi(head.c_str() + 9), out};
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  asio::streambuf buf_;
};

uint32_t nextSource() {
  static uint32_t n = 0;
  ++n;
  if (n % 1000 == 0) clockOffset += createLimitWindow.count() + 1;
  return (127u << 24) | ((n / 250 % 250 + 1) << 16) | ((n % 250 + 1) << 8) | 1u;
}

void BM_CreateStatusDelete(benchmark::State& state) {
  auto& r = theRig();
  std::unique_ptr<conn> c;
  int made = 0;
  for (auto _ : state) {
    if (!c || made == createLimitPerWindow) {
      c = std::make_unique<conn>(r.http->port(), nextSource());
      made = 0;
    }
    auto created = c->call("POST", "/api/rooms", R"({"title":"bench","mode":"browser"})",
                           "Content-Type: application/json\r\n");
    ++made;
    auto room = json::decode<createRoomReply>(created.second);
    if (created.first != 201 || !room) {
      state.SkipWithError(("create: " + std::to_string(created.first) + " " + created.second).c_str());
      return;
    }
    auto status = c->call("GET", "/api/rooms/" + room->ID);
    auto deleted = c->call("DELETE", "/api/rooms/" + room->ID, {}, "Authorization: Bearer " + room->PublishToken + "\r\n");
    if (status.first != 200 || deleted.first != 204) {
      state.SkipWithError(("status/delete: " + std::to_string(status.first) + "/" + std::to_string(deleted.first)).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

long residentBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident memory added per pending room, over batches of rooms that stay.
void BM_PendingRoomMemory(benchmark::State& state) {
  auto& r = theRig();
  constexpr int batch = 2000;
  long grown = 0, rooms = 0;
  for (auto _ : state) {
    long before = residentBytes();
    std::unique_ptr<conn> c;
    for (int i = 0; i < batch; ++i) {
      if (i % createLimitPerWindow == 0) c = std::make_unique<conn>(r.http->port(), nextSource());
      auto created = c->call("POST", "/api/rooms", R"({"title":"pending","mode":"direct"})",
                             "Content-Type: application/json\r\n");
      if (created.first != 201) {
        state.SkipWithError(("create: " + std::to_string(created.first) + " " + created.second).c_str());
        return;
      }
    }
    grown += residentBytes() - before;
    rooms += batch;
  }
  state.counters["bytes_per_room"] = rooms ? double(grown) / double(rooms) : 0;
}

}  // namespace

BENCHMARK(BM_CreateStatusDelete)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PendingRoomMemory)->Iterations(5)->UseRealTime();
BENCHMARK_MAIN();
