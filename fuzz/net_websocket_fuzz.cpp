// The WebSocket frame reader as a server runs it: arbitrary bytes from a client, in
// pieces of any size, must never crash. A message that comes out is within the read
// limit, and a text message is valid UTF-8 (anything else fails the connection).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/utf8.h"
#include "net/websocket_internal.h"

namespace {

using namespace tarno;
using namespace tarno::net;

constexpr size_t readLimit = 1024;

// Hands out the input a piece at a time and swallows what the reader writes back
// (pongs, close frames).
class feedStream final : public byteStream {
 public:
  feedStream(asio::any_io_executor ex, std::string_view data, size_t piece) : ex_(std::move(ex)), data_(data), piece_(piece) {}
  asio::any_io_executor executor() const override { return ex_; }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (closed_) co_return fail("closed", errc::closed);
    if (data_.empty()) co_return fail("EOF", errc::eof);
    size_t n = std::min({piece_, buf.size(), data_.size()});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t>) override {
    if (closed_) co_return fail("closed", errc::closed);
    co_return result<>{};
  }
  void close() override { closed_ = true; }
  std::string remoteAddr() const override { return "192.0.2.1:1"; }

 private:
  asio::any_io_executor ex_;
  std::string_view data_;
  size_t piece_;
  bool closed_ = false;
};

// Reads messages until the connection ends (a parameter, not a lambda capture: the
// coroutine outlives the lambda object).
asio::awaitable<void> readAll(std::shared_ptr<websocket> ws) {
  for (int i = 0; i < 256; ++i) {
    auto m = co_await ws->read();
    if (!m) co_return;
    if (m->data.size() > readLimit) __builtin_trap();
    if (!m->binary && !validUTF8(m->data)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: the size of each read; byte 1: how much arrived with the handshake.
  size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string_view leftover = in.substr(0, std::min<size_t>(data[1] % 32, in.size()));
  std::string_view rest = in.substr(leftover.size());

  asio::io_context io;
  auto ws = makeWebSocket(std::make_unique<feedStream>(io.get_executor(), rest, piece), false, leftover, "", readLimit, 64);
  asio::co_spawn(io, readAll(std::move(ws)), asio::detached);
  io.run();
  return 0;
}
