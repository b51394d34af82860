/*
 * Carries byte streams over one WebSocket. run reads messages, decodeRelayFrame checks them and
 * handle passes payloads to the stream's queue, which inbound drains into the connection; outbound
 * goes the other way, from connection reads to framed writes. Streams enter the table through
 * newStream, called by accept for a local connection and by handle for a peer's open, and bridge
 * starts the two copy loops once a connection exists. Writers take turns through the token in
 * writeMu_. finishNow ends one stream and close the whole tunnel, each behind an atomic flag so
 * that its work is done once.
 */
#include "relay/relay_tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "common/retry.h"
#include "common/runtime.h"

namespace tarno {

namespace {

// Bytes 00 00 00 00 00 00 01 02 give 258. The uint8_t cast keeps a byte above 0x7f from
// sign-extending over the bits already shifted in.
uint64_t readBE64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

void writeHeader(char* p, uint8_t type, uint64_t id) {
  p[0] = char(type);
  for (int i = 0; i < 8; ++i) p[1 + i] = char(uint8_t(id >> (56 - 8 * i)));
}

// Every stream is made by newStream, as one of these: the reader waits for room in a
// full queue on the token the writer leaves after each take. Closed with the queue.
struct tunnelStream : relayTunnelStream {
  using relayTunnelStream::relayTunnelStream;
  // One place is enough: a token means "try again", not how many entries are free.
  boundedQueue<int> room{1};
};
boundedQueue<int>& roomOf(relayTunnelStream& s) { return static_cast<tunnelStream&>(s).room; }

// Queues item for s, waiting for room until the stall timeout; false when it could not
// (the timeout passed, or the stream finished meanwhile).
asio::awaitable<bool> offer(std::shared_ptr<relayTunnelStream> s, std::optional<std::string> item,
                            std::chrono::steady_clock::duration stallTimeout) {
  using namespace asio::experimental::awaitable_operators;
  auto& room = roomOf(*s);
  // Started once, outside the loop, so the timeout covers the whole wait and not each retry.
  asio::steady_timer stall(co_await asio::this_coro::executor, stallTimeout);
  for (;;) {
    // A token left before this try says nothing about the room after it; one left
    // after it wakes the wait below.
    room.tryTake();
    if (s->queue.tryPut(item)) co_return true;
    // finishNow fires done before it closes the queue, so a refusal caused by closing is seen here
    // and not taken for a full queue.
    if (s->done.fired()) co_return false;
    // Index 0 is the room token, empty when room was closed; index 1 is the timer. as_tuple makes
    // the timer's error code a plain value instead of an exception.
    auto woke = co_await (room.take() || stall.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() != 0 || !std::get<0>(woke)) co_return false;
  }
}

// Closes a connection on its own executor: its reads and writes run there, and a
// socket must not be closed from another thread while they do.
void closeConn(const std::shared_ptr<net::byteStream>& c) {
  asio::post(c->executor(), [c] { c->close(); });
}

}  // namespace

result<relayFrame> decodeRelayFrame(const net::wsMessage& m, bool acceptStart) {
  // Must come first: the type byte and the eight ID bytes are read below without further checks.
  if (!m.binary || m.data.size() < relayFrameHeader) return fail(std::string(relayErrInvalidFrame));
  relayFrame f;
  f.type = uint8_t(m.data[0]);
  f.id = readBE64(m.data.data() + 1);
  f.payload = std::string_view(m.data).substr(relayFrameHeader);
  // Only a start frame may carry ID 0. One with ID 1 passes this test and ends in the default case
  // as an unknown frame.
  if (f.id == 0) {
    if (acceptStart && f.type == relayFrameStart && f.payload.empty()) return f;
    return fail(std::string(relayErrInvalidID));
  }
  switch (f.type) {
    case relayFrameOpen:
      if (!f.payload.empty()) return fail(std::string(relayErrInvalidOpen));
      return f;
    case relayFrameData:
      return f;
    case relayFrameClose:
      if (!f.payload.empty()) return fail(std::string(relayErrInvalidClose));
      return f;
    default:
      return fail(std::string(relayErrUnknownFrame));
  }
}

std::string encodeRelayFrame(uint8_t type, uint64_t id, std::string_view payload) {
  std::string out(relayFrameHeader + payload.size(), '\0');
  writeHeader(out.data(), type, id);
  if (!payload.empty()) out.replace(relayFrameHeader, payload.size(), payload);
  return out;
}

relayTunnel::relayTunnel(std::shared_ptr<net::websocket> ws, std::string localAddr, options opts)
    : ws_(std::move(ws)), localAddr_(std::move(localAddr)), opts_(std::move(opts)) {
  // The token stands for "free"; without it the first writeFrame would wait for good.
  writeMu_.tryPut(1);
}

std::shared_ptr<relayTunnel> relayTunnel::create(std::shared_ptr<net::websocket> ws, std::string localAddr,
                                                 options opts) {
  return std::shared_ptr<relayTunnel>(new relayTunnel(std::move(ws), std::move(localAddr), std::move(opts)));
}

// The loops started by run and bridge hold a shared_ptr to the tunnel, so they have ended by now.
// close must not use shared_from_this, which would throw here.
relayTunnel::~relayTunnel() { close(); }

bool relayTunnel::live() const { return !done_.fired(); }

size_t relayTunnel::streamCount() const {
  std::lock_guard g(mu_);
  return streams_.size();
}

asio::awaitable<result<>> relayTunnel::writeFrame(std::string_view frame, bool ping) {
  if (!live()) co_return fail(closedError());
  auto token = co_await writeMu_.take();
  if (!token) co_return fail(closedError());
  // Hands the token back on every way out, exceptions included; a lost token would block all later
  // writers.
  struct release {
    boundedQueue<int>& q;
    ~release() { q.tryPut(1); }
  } unlock{writeMu_};
  // The tunnel may have ended while this call waited for its turn.
  if (!live()) co_return fail(closedError());
  if (ping) {
    // The timeout belongs to the shared socket, so it is set while the token is held; otherwise a
    // ping could change the limit of a data write.
    ws_->setWriteTimeout(opts_.timings.pingTimeout);
    co_return co_await ws_->ping();
  }
  ws_->setWriteTimeout(opts_.timings.writeTimeout);
  co_return co_await ws_->write(frame, true);
}

asio::awaitable<result<>> relayTunnel::send(uint8_t type, uint64_t id, std::string_view payload) {
  if (!live()) co_return fail(closedError());
  auto frame = encodeRelayFrame(type, id, payload);
  co_return co_await writeFrame(frame, false);
}

std::shared_ptr<relayTunnelStream> relayTunnel::newStream(uint64_t id) {
  std::lock_guard g(mu_);
  // close sets closed_ and copies the table under the same lock, so a stream is either in that
  // copy or refused here, and none is left unfinished.
  if (closed_ || streams_.size() >= relayMaxStreams || streams_.contains(id)) return nullptr;
  std::shared_ptr<relayTunnelStream> s = std::make_shared<tunnelStream>(id);
  streams_.emplace(id, s);
  return s;
}

bool relayTunnel::finishNow(const std::shared_ptr<relayTunnelStream>& s) {
  if (s->once.exchange(true)) return false;
  s->done.fire();
  s->queue.close();
  roomOf(*s).close();
  {
    std::lock_guard g(s->mu);
    // bridge checks done under this lock before it stores conn. Whichever comes second closes the
    // connection, so it cannot be left open.
    if (s->conn) closeConn(s->conn);
  }
  std::lock_guard g(mu_);
  auto it = streams_.find(s->id);
  if (it != streams_.end() && it->second == s) streams_.erase(it);
  return true;
}

asio::awaitable<void> relayTunnel::finish(std::shared_ptr<relayTunnelStream> s, bool notify) {
  // inbound and outbound both end here; only the call that really ended the stream goes on to send
  // a close frame.
  if (!finishNow(s) || !notify) co_return;
  auto r = co_await send(relayFrameClose, s->id);
  if (!r) close();
}

void relayTunnel::close() {
  if (once_.exchange(true)) return;
  done_.fire();
  ctx_.cancel();
  ws_->abort();
  // Holds references of its own, because finishNow erases from the map that would otherwise be
  // iterated.
  std::vector<std::shared_ptr<relayTunnelStream>> all;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    for (auto& [id, s] : streams_) all.push_back(s);
  }
  // Outside mu_: finishing a stream takes it again.
  for (auto& s : all) finishNow(s);
}

void relayTunnel::bridge(std::shared_ptr<relayTunnelStream> s, std::unique_ptr<net::byteStream> conn) {
  std::shared_ptr<net::byteStream> c(std::move(conn));
  {
    std::lock_guard g(s->mu);
    if (s->done.fired()) {
      closeConn(c);
      return;
    }
    s->conn = c;
  }
  auto ex = c->executor();
  auto self = shared_from_this();
  // The pointers are passed as parameters, which the coroutine frame keeps. Captures would live in
  // the temporary lambda, which is gone before the coroutine finishes.
  spawn(ctx_, ex,
        [](std::shared_ptr<relayTunnel> t, std::shared_ptr<relayTunnelStream> s,
           std::shared_ptr<net::byteStream> c) -> asio::awaitable<void> { co_await t->outbound(s, c); }(self, s, c));
  spawn(ctx_, ex,
        [](std::shared_ptr<relayTunnel> t, std::shared_ptr<relayTunnelStream> s,
           std::shared_ptr<net::byteStream> c) -> asio::awaitable<void> { co_await t->inbound(s, c); }(self, s, c));
}

asio::awaitable<void> relayTunnel::outbound(std::shared_ptr<relayTunnelStream> s,
                                            std::shared_ptr<net::byteStream> conn) {
  std::string frame(relayFrameHeader + relayReadBuffer, '\0');
  for (;;) {
    // Back to full size, since the last turn shrank it. Data is read in behind the header's place,
    // so nothing is moved: 100 bytes read make a 109-byte frame.
    frame.resize(relayFrameHeader + relayReadBuffer);
    auto n = co_await conn->readSome(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(frame.data()) + relayFrameHeader, relayReadBuffer));
    if (!n) break;
    frame.resize(relayFrameHeader + *n);
    writeHeader(frame.data(), relayFrameData, s->id);
    // A failed frame write concerns the shared socket, so the whole tunnel ends, this stream
    // included.
    if (auto r = co_await writeFrame(frame, false); !r) {
      close();
      co_return;
    }
  }
  co_await finish(s, true);
}

asio::awaitable<void> relayTunnel::inbound(std::shared_ptr<relayTunnelStream> s,
                                           std::shared_ptr<net::byteStream> conn) {
  for (;;) {
    auto item = co_await s->queue.take();
    roomOf(*s).tryPut(1);
    // Ends on a closed queue, on the end marker, or on a finished stream, whose leftover payloads
    // are dropped.
    if (!item || !*item || s->done.fired()) break;
    const std::string& p = **item;
    // An empty data frame is legal and is not the end marker, which is an entry without a string.
    if (p.empty()) continue;
    auto r = co_await conn->writeAll(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    if (!r) break;
  }
  co_await finish(s, true);
}

asio::awaitable<void> relayTunnel::accept(std::shared_ptr<relayListener> l) {
  auto self = shared_from_this();
  // The listener goes away with the tunnel, which also ends a pending accept.
  auto reg = ctx_.onDone([l] { l->close(); });
  for (;;) {
    auto c = co_await l->accept();
    if (!c) break;
    uint64_t id;
    {
      std::lock_guard g(mu_);
      // The number is used up even if newStream refuses: with 256 streams open, 257 is skipped and
      // the next stream may be 258.
      id = ++nextID_;
    }
    auto s = newStream(id);
    if (!s) {
      (*c)->close();
      continue;
    }
    // The stream is registered before the open goes out, so a quick answer finds its queue, and
    // bridged only after it, so no data frame can overtake the open.
    if (auto r = co_await send(relayFrameOpen, id); !r) {
      (*c)->close();
      close();
      break;
    }
    bridge(s, std::move(*c));
  }
  l->close();
}

void relayTunnel::renewReadDeadline() {
  ws_->setReadDeadline(std::chrono::steady_clock::now() + opts_.timings.readTimeout);
}

asio::awaitable<void> relayTunnel::pinger() {
  for (;;) {
    if (!co_await waitRetry(ctx_, opts_.timings.pingInterval)) co_return;
    if (auto r = co_await writeFrame({}, true); !r) {
      close();
      co_return;
    }
  }
}

asio::awaitable<void> relayTunnel::dialAndBridge(std::shared_ptr<relayTunnelStream> s) {
  // Starts as an error, so a missing dialer takes the same path as a failed dial.
  result<std::unique_ptr<net::byteStream>> c = fail("relay tunnel: no local dialer");
  if (opts_.dial) c = co_await opts_.dial(ctx_.withTimeout(opts_.timings.dialTimeout), localAddr_);
  if (!c) {
    co_await finish(s, true);
    co_return;
  }
  bridge(s, std::move(*c));
}

// An empty result lets run go on; an error ends the tunnel.
asio::awaitable<std::optional<error>> relayTunnel::handle(const relayFrame& f) {
  if (f.type == relayFrameStart) {
    started_ = true;
    if (opts_.onStart) opts_.onStart();
    co_return std::nullopt;
  }
  std::shared_ptr<relayTunnelStream> s;
  {
    std::lock_guard g(mu_);
    if (auto it = streams_.find(f.id); it != streams_.end()) s = it->second;
  }
  switch (f.type) {
    case relayFrameOpen: {
      if (localAddr_.empty() || s) co_return error(std::string(relayErrInvalidOpen));
      auto ns = newStream(f.id);
      if (!ns) {
        if (auto r = co_await send(relayFrameClose, f.id); !r) co_return r.error();
        co_return std::nullopt;
      }
      // Spawned so that a slow dial does not stop the reader; data arriving meanwhile collects in
      // the stream's queue.
      spawn(ctx_, [](std::shared_ptr<relayTunnel> t, std::shared_ptr<relayTunnelStream> s) -> asio::awaitable<void> {
        co_await t->dialAndBridge(s);
      }(shared_from_this(), ns));
      co_return std::nullopt;
    }
    // Data for an unknown ID is dropped without an error: this side may have finished the stream
    // while the frame was on its way.
    case relayFrameData: {
      // A stream that is merely slower than the tunnel holds the reader up, and the
      // peer's writes with it, rather than losing data; other streams wait meanwhile,
      // as they would behind any slow frame. One whose connection takes nothing for as
      // long as a frame write may take is cut alone.
      if (!s || s->queue.tryPut(std::string(f.payload))) co_return std::nullopt;
      std::optional<std::string> item(std::in_place, f.payload);
      if (!co_await offer(s, std::move(item), opts_.timings.writeTimeout) && !s->done.fired())
        co_await finish(s, true);
      co_return std::nullopt;
    }
    case relayFrameClose: {
      // The end marker queues behind the data like another payload: finishing at once
      // would drop the peer's last payloads with the connection.
      if (!s || s->queue.tryPut(std::nullopt)) co_return std::nullopt;
      std::optional<std::string> end;
      // No close frame is sent here, since the peer has already closed its side.
      if (!co_await offer(s, std::move(end), opts_.timings.writeTimeout)) finishNow(s);
      co_return std::nullopt;
    }
  }
  co_return error(std::string(relayErrUnknownFrame));
}

asio::awaitable<error> relayTunnel::run() {
  auto self = shared_from_this();
  ws_->setReadLimit(relayMaxMessage);
  renewReadDeadline();
  std::weak_ptr<relayTunnel> weak = self;
  // The tunnel owns the socket and the socket keeps this callback, so a strong pointer would form
  // a cycle.
  ws_->onPong([weak] {
    if (auto t = weak.lock()) t->renewReadDeadline();
  });
  spawn(ctx_, [](std::shared_ptr<relayTunnel> t) -> asio::awaitable<void> { co_await t->pinger(); }(self));
  error why;
  for (;;) {
    auto m = co_await ws_->read();
    if (!m) {
      why = m.error();
      break;
    }
    bool first = !sawFrame_;
    sawFrame_ = true;
    // A start frame counts only as the very first message; any earlier one, even for an unknown
    // stream, rules it out.
    auto f = decodeRelayFrame(*m, opts_.expectStart && first && !started_);
    if (!f) {
      why = f.error();
      break;
    }
    renewReadDeadline();
    if (auto e = co_await handle(*f)) {
      why = *e;
      break;
    }
  }
  close();
  co_return why;
}

}  // namespace tarno
