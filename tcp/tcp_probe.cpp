/*
 * Sorts new TCP connections by their first length-prefixed frame, and holds the client that sends
 * such probes. The accept loop takes an inspection slot for each connection and starts a task that
 * reads one frame under a deadline. A probe is answered and closed, a reflection request is handed
 * over, and other STUN traffic is queued for accept() with its frame put back in front. Slots and
 * the pending set bound and track these tasks, while a shared hand-off object links them to
 * accept(). Closing ends the loop, the waiters and the pending connections. Address checks and the
 * shared-port listener stand apart from that path.
 */
#include "tcp/tcp_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "common/scope_exit.h"
#include "tcp/tcp_reflection.h"

namespace tarno {

namespace stun = rtc::stun;
using tcpEndpoint = asio::ip::tcp::endpoint;

// ---- replay ----

asio::awaitable<result<size_t>> tcpReplayConn::readSome(std::span<uint8_t> buf) {
  // Replayed and live bytes are never mixed in one read, so a caller may get fewer bytes than it
  // asked for while more wait on the socket. With 22 stored bytes and a 2-byte buffer, the first
  // call returns 2 and leaves off_ at 2; a following 100-byte read returns the remaining 20.
  if (off_ < replay_.size()) {
    size_t n = std::min(buf.size(), replay_.size() - off_);
    std::memcpy(buf.data(), replay_.data() + off_, n);
    off_ += n;
    // Frees the stored frame as soon as it is used up, since the connection may live long after.
    // Size and offset are both 0 from then on, so later reads go to the inner connection.
    if (off_ == replay_.size()) {
      replay_.clear();
      replay_.shrink_to_fit();
      off_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->readSome(buf);
}

// ---- frames ----

namespace {

// TCP may deliver a frame in pieces, so this keeps reading into the unfilled tail. An error
// partway discards what was already read, and the stream can't be resumed at a frame boundary
// after that.
asio::awaitable<result<>> readFull(byteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.readSome(buf.subspan(got));
    if (!n) co_return fail(n.error());
    got += *n;
  }
  co_return result<>{};
}

}  // namespace

asio::awaitable<result<std::vector<uint8_t>>> readTCPProbeFrame(byteStream& s) {
  std::vector<uint8_t> frame(2);
  if (auto r = co_await readFull(s, frame); !r) co_return fail(r.error());
  // The length is big-endian: bytes 0x01 0x2C give 300, and the returned frame is then 302 bytes
  // long.
  size_t n = (size_t(frame[0]) << 8) | frame[1];
  // Checked before the resize, so a peer's length field can't cause a large allocation or a long
  // read.
  if (n < tcpProbeMinFrame || n > tcpProbeMaxFrame) co_return fail("invalid first ICE TCP frame");
  // The prefix stays in the vector. Parsers skip it with subspan(2), while the replay needs it to
  // reproduce the stream exactly.
  frame.resize(2 + n);
  if (auto r = co_await readFull(s, std::span(frame).subspan(2)); !r) co_return fail(r.error());
  co_return frame;
}

asio::awaitable<result<>> writeTCPProbeFrame(byteStream& s, std::span<const uint8_t> payload) {
  // 0xffff is the largest length two bytes can hold; a bigger payload would have its length cut
  // off by the casts below.
  if (payload.size() > 0xffff) co_return fail("TCP frame too large");
  std::vector<uint8_t> frame(2 + payload.size());
  frame[0] = uint8_t(payload.size() >> 8);
  frame[1] = uint8_t(payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  // Awaited here instead of returning the inner awaitable, because writeAll only gets a view of
  // frame, which must live until the write ends.
  co_return co_await s.writeAll(frame);
}

// ---- nonce, stage, addresses ----

bool tcpProbeNonce(std::string_view s) {
  // In unpadded base64, 32 characters carry 24 bytes and 86 carry 64. The cheap length test runs
  // before any decoding.
  if (s.size() < 32 || s.size() > 86) return false;
  return base64URLDecode(s).has_value();
}

TCPStage tcpProbeStage(const result<>& r) {
  if (r) return {"reachable", "", ""};
  if (r.error().is(errc::deadline_exceeded) || r.error().is(errc::timeout)) return {"timeout", "", ""};
  return {"failed", "", ""};
}

namespace {

bool inV4(uint32_t ip, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}

// Puts the first octet in the top byte, the same order as to_uint(), so table entries and parsed
// addresses compare directly.
constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

bool publicV4(uint32_t ip) {
  struct range {
    uint32_t net;
    int bits;
  };
  static constexpr range excluded[] = {
      // not global unicast, private, loopback, link-local
      {v4(127, 0, 0, 0), 8},
      {v4(10, 0, 0, 0), 8},
      {v4(172, 16, 0, 0), 12},
      {v4(192, 168, 0, 0), 16},
      {v4(169, 254, 0, 0), 16},
      // special-purpose and documentation ranges that no peer can be reached at
      {v4(0, 0, 0, 0), 8},
      {v4(100, 64, 0, 0), 10},
      {v4(192, 0, 0, 0), 24},
      {v4(192, 0, 2, 0), 24},
      {v4(192, 88, 99, 0), 24},
      {v4(198, 18, 0, 0), 15},
      {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24},
      {v4(224, 0, 0, 0), 4},
      {v4(240, 0, 0, 0), 4},  // also the limited broadcast address
  };
  // The table is a deny list: an address that matches no entry counts as public, so a new special
  // range has to be added above.
  for (const auto& r : excluded) {
    if (inV4(ip, r.net, r.bits)) return false;
  }
  return true;
}

bool inV6(const std::array<uint8_t, 16>& ip, std::array<uint8_t, 16> net, int bits) {
  // Compares byte by byte, with a partial mask for the last one. A 23-bit prefix uses 0xff, 0xff,
  // 0xfe, so 2001:1ff:: matches 2001::/23 and 2001:200:: does not.
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

bool publicV6(const std::array<uint8_t, 16>& ip) {
  // Global unicast space only; everything outside it (loopback, link-local, unique
  // local, multicast, unspecified) is not public.
  if (!inV6(ip, {0x20, 0x00}, 3)) return false;
  if (inV6(ip, {0x20, 0x01, 0x00, 0x00}, 23)) return false;  // IETF protocol assignments
  if (inV6(ip, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;  // documentation
  if (inV6(ip, {0x20, 0x02}, 16)) return false;              // 6to4
  if (inV6(ip, {0x3f, 0xff, 0x00}, 20)) return false;        // documentation
  return true;
}

}  // namespace

bool tcpProbePublicIP(std::string_view text) {
  // Only plain literals: no brackets, zones or surrounding space.
  if (text.empty() || text.find_first_of("%[] ") != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (a.is_v4()) return publicV4(a.to_v4().to_uint());
  auto b = a.to_v6().to_bytes();
  if (a.to_v6().is_v4_mapped()) return publicV4(v4(b[12], b[13], b[14], b[15]));
  return publicV6(b);
}

// An IPv4 address fills only the first four bytes of ip. A v4-mapped address keeps its IPv6 form
// here; a caller that wants IPv4 has to unmap it, as the multiplexer's acceptor does.
rtc::address toStunAddress(const tcpEndpoint& ep) {
  rtc::address out;
  out.port = ep.port();
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
  } else {
    auto b = ep.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.begin());
    out.v6 = true;
  }
  return out;
}

// The token is both the username suffix and the integrity key. The attribute order matters:
// integrity covers what comes before it, and the fingerprint has to be last.
std::vector<uint8_t> buildTCPProbeRequest(std::string_view token, const stun::transactionID& tid) {
  stun::builder b(stun::bindingRequest, tid);
  b.username(std::string(tcpProbeUsernamePrefix) + std::string(token)).integrity(token).fingerprint();
  return b.take();
}

// ---- listener ----

struct tcpProbeListener::handoff : detail::waitState {
  // Shared between the queue and the inspection task that made it, so the task can still read
  // taken after accept() has removed the offer. Both sides touch taken under the hand-off's mutex.
  struct offer {
    tcpConnPtr conn;
    bool taken = false;
  };
  std::deque<std::shared_ptr<offer>> offers;
  bool closed = false;
};

tcpProbeListener::tcpProbeListener(tcpListenerPtr inner, std::string token, tcpProbeReflectionValidator reflection)
    : inner_(std::move(inner)),
      token_(std::move(token)),
      incoming_(std::make_shared<handoff>()),
      reflection_(std::move(reflection)) {}

tcpProbeListener::~tcpProbeListener() = default;

std::shared_ptr<tcpProbeListener> newTCPProbeListenerWithReflection(tcpListenerPtr inner, std::string token,
                                                                    tcpProbeReflectionValidator reflection) {
  // The accept task's own reference outlives the caller's, so dropping the returned pointer does
  // not stop accepting; close() is the way to end it.
  auto l = std::make_shared<tcpProbeListener>(std::move(inner), std::move(token), std::move(reflection));
  // The task holds the listener from the moment it is made, not from its first step:
  // a listener closed and dropped before the task ever ran must still be there for it.
  spawn(context::background(), l->inner_->executor(),
        [](std::shared_ptr<tcpProbeListener> self) -> asio::awaitable<void> { co_await self->acceptLoop(); }(l));
  return l;
}

bool tcpProbeListener::tryTakeSlot() {
  size_t n = slots_.load();
  // A failed exchange reloads n, so the zero test is repeated on the fresh value. A plain
  // decrement could wrap the unsigned counter below zero when several callers compete.
  while (n > 0) {
    if (slots_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Must run exactly once per slot taken: acceptLoop does it if the listener has closed before
// inspection starts, otherwise inspectTask's guard does.
void tcpProbeListener::returnSlot() { slots_.fetch_add(1); }

// Also counts connections that passed inspection but that accept() has not taken yet, since their
// task is still waiting.
size_t tcpProbeListener::pendingCount() const {
  std::lock_guard g(mu_);
  return pending_.size();
}

result<> tcpProbeListener::close() {
  bool first = false;
  std::call_once(once_, [&] {
    first = true;
    // Fires before mu_ is locked below. acceptLoop tests it under mu_ before inserting, so a new
    // connection either sees the signal or is already in pending_ when the loop below closes
    // everything there.
    done_.fire();
    {
      std::lock_guard g(incoming_->mu);
      incoming_->closed = true;
    }
    incoming_->wakeAll();
    closeResult_ = inner_->close();
    std::lock_guard g(mu_);
    for (const auto& c : pending_) c->close();
  });
  if (!first) return {};
  return closeResult_;
}

asio::awaitable<result<tcpConnPtr>> tcpProbeListener::accept() {
  auto self = shared_from_this();
  auto h = incoming_;
  for (;;) {
    std::shared_ptr<handoff::offer> o;
    {
      std::lock_guard g(h->mu);
      // Tested before the queue, so offers still waiting at close are not handed out; their
      // inspection tasks close them.
      if (h->closed) co_return fail(listenerClosedError());
      if (!h->offers.empty()) {
        o = std::move(h->offers.front());
        h->offers.pop_front();
        // Marked in the same locked section as the removal, so the offering task can't see its
        // offer gone from the queue but not yet taken.
        o->taken = true;
      }
    }
    if (o) {
      h->wakeAll();  // the offering inspection task
      co_return o->conn;
    }
    // A wake is only a hint, as another accept() may have emptied the queue first; the loop
    // therefore checks everything again under the lock.
    auto ec = co_await detail::waitUntil(h, [&] { return !h->offers.empty() || h->closed; });
    if (ec) co_return fail(canceledError());
  }
}

asio::awaitable<void> tcpProbeListener::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await inner_->accept();
    // Any accept error closes the whole listener, which also wakes callers waiting in accept().
    if (!c) {
      close();
      co_return;
    }
    tcpConnPtr conn = std::move(*c);
    // With all 64 slots in use, new connections are closed at once instead of queued, so slow
    // peers never hold up this loop.
    if (!tryTakeSlot()) {
      conn->close();
      continue;
    }
    {
      std::unique_lock g(mu_);
      if (done_.fired()) {
        g.unlock();
        returnSlot();
        conn->close();
        co_return;
      }
      pending_.insert(conn);
    }
    // Fetched beforehand because conn is moved within the spawn call, where the order of argument
    // evaluation is not fixed.
    auto ex = conn->executor();
    spawn(context::background(), ex,
          [](std::shared_ptr<tcpProbeListener> l, tcpConnPtr c) -> asio::awaitable<void> {
            co_await l->inspectTask(std::move(c));
          }(self, std::move(conn)));
  }
}

asio::awaitable<void> tcpProbeListener::inspectTask(tcpConnPtr c) {
  auto self = shared_from_this();
  // Runs on every exit from the task. The entry is erased before the slot is returned, which keeps
  // pending_ at no more than 64 connections.
  scopeExit guard([this, conn = c.get()] {
    {
      std::lock_guard g(mu_);
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->get() == conn) {
          pending_.erase(it);
          break;
        }
      }
    }
    returnSlot();
  });

  auto out = co_await inspect(c);
  // Null covers dropped, answered and reflected connections alike: inspect() has finished with
  // them and only the close is left.
  if (!out) {
    c->close();
    co_return;
  }
  auto h = incoming_;
  auto o = std::make_shared<handoff::offer>();
  o->conn = out;
  {
    std::lock_guard g(h->mu);
    // If the listener has closed meanwhile, the offer is never queued; the wait below then sees
    // closed and the connection is shut.
    if (!h->closed) h->offers.push_back(o);
  }
  h->wakeAll();
  // Every offer and every take wakes all waiters of the hand-off, so a wake alone says
  // nothing about this offer: only taken, closed or a cancelled wait end it. Giving up
  // on any wake would close connections that were about to be taken whenever several
  // wait side by side.
  bool taken = false;
  for (;;) {
    auto ec = co_await detail::waitUntil(h, [&] { return o->taken || h->closed; });
    std::lock_guard g(h->mu);
    taken = o->taken;
    if (taken || h->closed || ec) {
      // An offer nobody took is withdrawn under the lock, so accept() can't return a connection
      // that is closed just below.
      if (!taken) std::erase(h->offers, o);
      break;
    }
  }
  if (!taken) out->close();
}

tcpProbeVerdict inspectTCPProbeFrame(std::span<const uint8_t> frame, std::string_view token,
                                     const std::optional<tcpEndpoint>& remote) {
  tcpProbeVerdict v;
  // The verdict starts as drop, so each bare return v below means the connection is closed without
  // a reply.
  if (frame.size() < 2 + tcpProbeMinFrame || frame.size() > 2 + tcpProbeMaxFrame) return v;
  if ((size_t(frame[0]) << 8 | frame[1]) != frame.size() - 2) return v;
  auto msg = stun::message::parse(frame.subspan(2));
  // Anything that is not STUN is not ICE-TCP either; it never reaches the multiplexer.
  if (!msg) return v;
  auto user = msg->username();
  if (user && user->starts_with(tcpReflectUsernamePrefix)) {
    v.what = tcpProbeVerdict::reflect;
    v.username = std::string(*user);
    v.message = std::move(*msg);
    return v;
  }
  // STUN without a username, or with an ordinary one, belongs to the multiplexer and goes through
  // unchanged.
  if (!user || !user->starts_with(tcpProbeUsernamePrefix)) {
    v.what = tcpProbeVerdict::pass;
    return v;
  }
  // A probe: answered only when everything holds; otherwise silence.
  auto presented = user->substr(tcpProbeUsernamePrefix.size());
  if (msg->type() != stun::bindingRequest) return v;
  if (!tcpProbeNonce(presented)) return v;
  // A constant-time comparison keeps the response time from revealing how much of a guessed token
  // was right.
  if (!token.empty() && !constantTimeEqual(presented, token)) return v;
  if (!msg->checkIntegrity(presented)) return v;
  if (!remote) return v;
  // The reply repeats the request's transaction ID and is keyed with the presented nonce, the two
  // things checkTCPProbe verifies.
  stun::builder b(stun::bindingSuccess, msg->transaction());
  b.xorMappedAddress(toStunAddress(*remote)).integrity(presented).fingerprint();
  v.what = tcpProbeVerdict::answer;
  v.reply = b.take();
  return v;
}

asio::awaitable<tcpConnPtr> tcpProbeListener::inspect(tcpConnPtr c) {
  // One absolute deadline covers both reading the frame and writing an answer, so a peer sending
  // byte by byte gains no extra time.
  c->setDeadline(tcpConn::clock::now() + tcpProbeInspectTimeout);
  auto frame = co_await readTCPProbeFrame(*c);
  if (!frame) co_return nullptr;
  auto v = inspectTCPProbeFrame(*frame, token_, c->remoteEndpoint());
  switch (v.what) {
    case tcpProbeVerdict::drop:
      co_return nullptr;
    case tcpProbeVerdict::reflect:
      co_await reflect(*this, c, *v.message, std::move(v.username));
      co_return nullptr;
    case tcpProbeVerdict::answer:
      // The write result is ignored because the connection is closed next either way.
      co_await writeTCPProbeFrame(*c, v.reply);
      co_return nullptr;
    case tcpProbeVerdict::pass:
      break;
  }
  // The inspection deadline must be lifted before the hand-over, or it would cut off the media
  // stream 2.5 seconds after inspection began.
  c->setDeadline(tcpConn::noDeadline);
  co_return std::make_shared<tcpReplayConn>(c, std::move(*frame));
}

// ---- probe client ----

namespace {

using namespace asio::experimental::awaitable_operators;

// The context's own error when it has ended (so a deadline reads as one), else e.
error preferContext(const context& ctx, error e) {
  if (auto ce = ctx.err()) return *ce;
  return e;
}

// Splits at the last colon, so IPv6 hosts need brackets: "[::1]:80" gives "::1" and "80". An empty
// host, as in ":80", is accepted, an empty port is not.
bool splitHostPort(std::string_view a, std::string& host, std::string& port) {
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(a.substr(0, colon));
  port = std::string(a.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

asio::awaitable<result<asio::ip::tcp::socket>> dialWithin(context ctx, std::string address) {
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  if (!splitHostPort(address, host, port)) co_return fail("dial tcp " + address + ": missing port in address");
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket sock(ex);
  asio::steady_timer timer(ex, std::chrono::steady_clock::now() + tcpProbeDialTimeout);

  // The first operation to finish cancels the others, and the variant index tells which it was: 0
  // the lookup, 1 the timer, 2 the context.
  auto r1 = co_await (resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.done());
  if (r1.index() == 1) co_return wrapf("dial tcp " + address + ": %w", timeoutError());
  if (r1.index() == 2) co_return fail(preferContext(ctx, canceledError()));
  auto [rec, eps] = std::get<0>(r1);
  if (rec) co_return fail("dial tcp " + address + ": " + rec.message());

  // The same timer keeps running, so lookup and connect share one 2.5-second budget.
  auto r2 = co_await (asio::async_connect(sock, eps, asio::as_tuple(asio::use_awaitable)) ||
                      timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.done());
  if (r2.index() == 1) co_return wrapf("dial tcp " + address + ": %w", timeoutError());
  if (r2.index() == 2) co_return fail(preferContext(ctx, canceledError()));
  auto cec = std::get<0>(std::get<0>(r2));
  if (cec) co_return fail("dial tcp " + address + ": " + cec.message());
  co_return std::move(sock);
}

}  // namespace

asio::awaitable<result<>> checkTCPProbe(context ctx, std::string address, std::string token) {
  if (!tcpProbeNonce(token)) co_return fail("invalid TCP probe token");
  auto sock = co_await dialWithin(ctx, address);
  if (!sock) co_return fail(sock.error());
  auto conn = newTCPSocketConn(std::move(*sock));
  // The reads and writes below don't watch the context, so its end is turned into a close that
  // makes them fail; preferContext then reports the context's error instead of the resulting
  // socket error.
  auto reg = ctx.onDone([conn] { conn->close(); });
  scopeExit closeOnExit([conn] { conn->close(); });

  auto deadline = tcpConn::clock::now() + tcpProbeIOTimeout;
  // The exchange gets its own 2.5 seconds after the dial, shortened if the context ends sooner.
  if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
  conn->setDeadline(deadline);

  auto tid = stun::newTransactionID();
  auto req = buildTCPProbeRequest(token, tid);
  if (auto w = co_await writeTCPProbeFrame(*conn, req); !w) co_return fail(preferContext(ctx, w.error()));
  auto frame = co_await readTCPProbeFrame(*conn);
  if (!frame) co_return fail(preferContext(ctx, frame.error()));
  auto msg = stun::message::parse(std::span<const uint8_t>(*frame).subspan(2));
  // An open port alone is not enough: the reply must belong to this request and be keyed with the
  // token, which an unrelated STUN server would not manage.
  if (!msg || msg->type() != stun::bindingSuccess || msg->transaction() != tid || !msg->checkIntegrity(token)) {
    co_return fail("invalid TCP probe response");
  }
  co_return result<>{};
}

// ---- shared-port listening ----

result<tcpListenerPtr> listenSharedTCP(const context&, std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return fail("共享端口仅支持 TCP");
  std::string host, port;
  if (!splitHostPort(address, host, port)) return fail("listen tcp " + std::string(address) + ": missing port in address");
  unsigned long p = 0;
  try {
    size_t used = 0;
    p = std::stoul(port, &used);
    // The used count refuses trailing characters such as "80x", which stoul would read as 80. Port
    // 0 passes and lets the system choose one.
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("listen tcp " + std::string(address) + ": invalid port");
  }
  asio::ip::address ip;
  if (host.empty()) {
    ip = network == "tcp4" ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v6::any());
  } else {
    boost::system::error_code ec;
    // Only address literals are accepted; host names are not resolved.
    ip = asio::ip::make_address(host, ec);
    if (ec) return fail("listen tcp " + std::string(address) + ": " + ec.message());
    if ((network == "tcp4" && !ip.is_v4()) || (network == "tcp6" && !ip.is_v6())) {
      return fail("listen " + std::string(network) + " " + std::string(address) + ": address family mismatch");
    }
  }

  auto open = [&](const tcpEndpoint& ep) -> result<asio::ip::tcp::acceptor> {
    asio::ip::tcp::acceptor a(newStrand());
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    // Must be set before bind. It applies to "tcp" only, so that one IPv6 socket takes IPv4 peers
    // too; "tcp6" keeps the system's setting.
    if (!ec && ep.address().is_v6() && network == "tcp") a.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("listen tcp " + std::string(address) + ": " + ec.message());
    if (auto r = sharedTCPControl(a.native_handle()); !r) return fail(r.error());
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen tcp " + std::string(address) + ": " + ec.message());
    return a;
  };

  auto a = open(tcpEndpoint(ip, uint16_t(p)));
  // "tcp" on every address prefers a dual-stack socket; hosts without IPv6 get IPv4.
  if (!a && network == "tcp" && host.empty()) a = open(tcpEndpoint(asio::ip::address_v4::any(), uint16_t(p)));
  // After the IPv4 fallback, this reports the second attempt's error, not the first.
  if (!a) return fail(a.error());
  return newTCPSocketListener(std::move(*a));
}

}  // namespace tarno
