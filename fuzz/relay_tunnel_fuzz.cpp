// Feeds arbitrary WebSocket messages to a node-side relay tunnel: the frame decoder
// must refuse or accept every message without crashing, and the reader must end
// cleanly whatever the sequence.
//
// Input: a sequence of messages, each [flags][len hi][len lo][len bytes]; bit 0 of
// flags marks a binary message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "relay/relay_testing.h"
#include "relay/relay_tunnel.h"

using namespace tarno;

namespace {

asio::awaitable<result<std::unique_ptr<byteStream>>> refuse(context, std::string) {
  co_return fail("connection refused");
}

asio::awaitable<void> feed(std::vector<net::wsMessage> msgs) {
  auto [cloud, node] = relaytest::memoryWebSocket::pair();
  relayTunnelOptions o;
  o.dial = refuse;
  o.expectStart = true;
  auto t = relayTunnel::create(node, "127.0.0.1:1", o);
  for (auto& m : msgs) (void)co_await cloud->write(m.data, m.binary);
  cloud->abort();
  auto err = co_await t->run();
  (void)err;
  t->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<net::wsMessage> msgs;
  size_t i = 0;
  while (i + 3 <= size && msgs.size() < 64) {
    bool binary = data[i] & 1;
    size_t n = (size_t(data[i + 1]) << 8) | data[i + 2];
    i += 3;
    n = std::min(n, size - i);
    msgs.push_back({binary, std::string(reinterpret_cast<const char*>(data + i), n)});
    i += n;
  }
  for (auto& m : msgs) {
    auto f = decodeRelayFrame(m, true);
    if (f && f->type == relayFrameData && f->payload.size() + relayFrameHeader != m.data.size()) __builtin_trap();
    if (f) {
      auto again = encodeRelayFrame(f->type, f->id, f->payload);
      if (m.binary && again != m.data) __builtin_trap();
    }
  }
  runBlocking(feed(std::move(msgs)));
  return 0;
}
