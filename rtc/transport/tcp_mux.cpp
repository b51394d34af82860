/*
 * Carries ICE packets over TCP connections, accepted by tcpMuxImpl or dialed by tcpDialerImpl,
 * with one tcpLink per connection. On the accepting side the reader cuts the stream into frames,
 * and first() uses the ufrag in the opening Binding Request to find the agent's sink, or parks the
 * link until add() registers that ufrag. Outgoing packets are looked up by path, queued in the
 * link and written by one writer coroutine at a time. After a failed read the link is closed and
 * unregistered, and its sink is told. Where both are held, the mux mutex is taken before a link's
 * mutex.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/runtime.h"
#include "rtc/stun/stun.h"
#include "rtc/transport/framing.h"
#include "rtc/transport/mux.h"
#include "rtc/transport/socket.h"

namespace tarno::rtc::transport {

namespace {

namespace asio = boost::asio;

constexpr size_t readChunk = 16384;
// Connections waiting for their agent to appear, over all ufrags.
constexpr size_t maxUnclaimed = 256;
constexpr std::chrono::seconds dialTimeout{5};
// How long a connection whose agent has gone may take to write out what is queued
// (the DTLS close_notify of a closing peer connection) before it is cut.
constexpr std::chrono::seconds drainTimeout{2};

// One ICE-TCP connection: RFC 4571 frames in both directions, a bounded write queue,
// and the sink its packets go to once an agent owns it.
struct tcpLink : std::enable_shared_from_this<tcpLink> {
  tcpMuxSettings settings;
  std::unique_ptr<byteStream> conn;  // null while dialing
  asio::any_io_executor ex;
  ice::path via;
  std::function<void(const std::shared_ptr<tcpLink>&)> onGone;  // owner's bookkeeping

  // Nothing is awaited and no sink is called while this is held, since a sink may call back into
  // the link.
  std::mutex mu;
  // Weak, so that a connection does not keep its agent alive; deliver() closes the link once the
  // sink has expired.
  std::weak_ptr<packetSink> sink;
  bool bound = false;
  bool sawBinding = false;
  bool closed = false;
  bool draining = false;  // no more frames are taken; closes once the queue is written
  std::string ufrag;
  std::deque<std::vector<uint8_t>> pending;  // frames read before an agent claimed us
  std::deque<std::vector<uint8_t>> outQ;
  size_t outBytes = 0;
  // True while a writer coroutine is active. It is set under mu before the spawn, so two writers
  // never share the stream.
  bool writing = false;
  uint64_t dropped = 0;

  void close() {
    std::unique_ptr<byteStream>* c = nullptr;
    {
      std::lock_guard g(mu);
      if (closed) return;
      closed = true;
      outQ.clear();
      outBytes = 0;
      // The pointer can be used after unlocking: run() stores conn only while closed is false, so
      // conn no longer changes from here on.
      c = &conn;
    }
    if (*c) (*c)->close();
  }

  // Closes once the frames already queued are written, or after drainTimeout. A peer
  // connection that closes queues its DTLS close_notify just before its ICE transport
  // lets go of the connection: cutting the connection at once would lose it, and the
  // other side would only notice through ICE consent, many seconds later.
  void closeAfterWrites() {
    bool drain;
    {
      std::lock_guard g(mu);
      if (closed || draining) return;
      // While dialing, conn is null, so there is nothing to drain into and the link closes at
      // once, even with frames queued.
      drain = draining = conn && (writing || !outQ.empty());
    }
    if (!drain) {
      close();
      return;
    }
    // The timer is only the upper limit. The writer closes earlier when the queue runs empty, and
    // the later close() then does nothing.
    spawn(context::background(), ex, [](std::shared_ptr<tcpLink> self) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, drainTimeout);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      self->close();
    }(shared_from_this()));
  }

  // Queues one framed packet; drops it when the write buffer is full and then returns
  // false, so that a sender can see its path is saturated.
  bool enqueue(std::span<const uint8_t> data) {
    std::vector<uint8_t> frame;
    encodeFrame(data, frame);
    bool start = false;
    {
      std::lock_guard g(mu);
      if (closed || draining) return true;  // the connection is going: not a sign of load
      // A frame that exactly reaches the limit still fits. A frame the writer has taken out of
      // outQ no longer counts.
      if (outBytes + frame.size() > settings.writeBufferBytes) {
        dropped++;
        return false;
      }
      outBytes += frame.size();
      outQ.push_back(std::move(frame));
      // With conn still null the frame just waits in outQ; run() starts the writer after the dial.
      if (!writing && conn) {
        writing = true;
        start = true;
      }
    }
    if (start) spawn(context::background(), ex, writer(shared_from_this()));
    return true;
  }

  void startWriterIfNeeded() {
    bool start = false;
    {
      std::lock_guard g(mu);
      if (!writing && !outQ.empty() && conn && !closed) {
        writing = true;
        start = true;
      }
    }
    if (start) spawn(context::background(), ex, writer(shared_from_this()));
  }

  // Takes one frame at a time and writes it with the mutex released, so enqueue() can add more
  // meanwhile. Clearing writing in the same locked section that finds the queue empty means that a
  // frame queued right afterwards starts a new writer instead of being left behind.
  static asio::awaitable<void> writer(std::shared_ptr<tcpLink> self) {
    for (;;) {
      std::vector<uint8_t> frame;
      bool drained = false;
      {
        std::lock_guard g(self->mu);
        if (self->closed || self->outQ.empty()) {
          self->writing = false;
          drained = self->draining && !self->closed;
        } else {
          frame = std::move(self->outQ.front());
          self->outQ.pop_front();
          self->outBytes -= frame.size();
        }
      }
      // A queued frame has at least its length prefix, so an empty one means that nothing was
      // taken.
      if (frame.empty()) {
        if (drained) self->close();
        co_return;
      }
      auto r = co_await self->conn->writeAll(frame);
      if (!r) {
        {
          std::lock_guard g(self->mu);
          self->writing = false;
        }
        self->close();
        co_return;
      }
    }
  }

  // Hands a frame to the agent's sink, or keeps it while no agent is bound. The sink is called
  // after unlocking, so it can send on this same link without a deadlock.
  void deliver(std::span<uint8_t> frame) {
    std::shared_ptr<packetSink> s;
    {
      std::lock_guard g(mu);
      if (draining) return;  // its agent has gone; only our last writes matter now
      if (!bound) {
        // Kept for the agent that will claim us; beyond the read queue, dropped.
        if (pending.size() < settings.readQueuePackets) pending.emplace_back(frame.begin(), frame.end());
        else dropped++;
        return;
      }
      s = sink.lock();
    }
    if (!s) {
      close();
      return;
    }
    s->deliver(via, frame);
  }

  // Binds the link to an agent and hands it what arrived meanwhile (on the link's strand).
  void bind(std::weak_ptr<packetSink> to) {
    {
      std::lock_guard g(mu);
      if (closed) return;
      sink = std::move(to);
      bound = true;
    }
    // Posted to the link's strand, where the reader also delivers, so that the sink is not called
    // from the thread that registers the agent.
    asio::post(ex, [self = shared_from_this()] {
      std::deque<std::vector<uint8_t>> q;
      {
        std::lock_guard g(self->mu);
        q.swap(self->pending);
      }
      for (auto& f : q) self->deliver(f);
    });
  }
};

class tcpMuxImpl final : public tcpMux, public std::enable_shared_from_this<tcpMuxImpl> {
 public:
  std::shared_ptr<tcpAcceptor> listener;
  tcpMuxSettings cfg;
  context ctx;

  mutable std::mutex mu;
  bool closed = false;
  std::unordered_map<std::string, std::weak_ptr<packetSink>> byUfrag;
  // Several early connections may name the same ufrag, hence a multimap; add() claims them all.
  std::multimap<std::string, std::shared_ptr<tcpLink>> unclaimed;
  // Holds only links whose agent is known, so send() answers noConnection for a parked one.
  std::map<ice::path, std::shared_ptr<tcpLink>> byPath;
  std::set<std::shared_ptr<tcpLink>> links;

  rtc::address localAddr() const override { return listener->localAddr(); }
  const tcpMuxSettings& settings() const override { return cfg; }

  // Registers the agent and claims the links parked under its ufrag. Both steps share one locked
  // section, as do the lookup and the parking in first(), so a connection arriving at the same
  // moment is either found here or finds the sink itself.
  void add(const std::string& ufrag, std::weak_ptr<packetSink> sink) override {
    std::vector<std::shared_ptr<tcpLink>> waiting;
    {
      std::lock_guard g(mu);
      if (closed) return;
      byUfrag[ufrag] = sink;
      auto [b, e] = unclaimed.equal_range(ufrag);
      for (auto it = b; it != e; ++it) {
        waiting.push_back(it->second);
        byPath[it->second->via] = it->second;
      }
      unclaimed.erase(b, e);
    }
    for (auto& l : waiting) l->bind(sink);
  }

  // Scans links by ufrag, which also covers parked ones. They stay registered until their readers
  // end, so what is queued can still be written.
  void remove(const std::string& ufrag) override {
    std::vector<std::shared_ptr<tcpLink>> drop;
    {
      std::lock_guard g(mu);
      byUfrag.erase(ufrag);
      for (auto& l : links) {
        std::lock_guard lg(l->mu);
        if (l->ufrag == ufrag) drop.push_back(l);
      }
    }
    for (auto& l : drop) l->closeAfterWrites();
  }

  sendResult send(const ice::path& via, std::span<const uint8_t> data) override {
    std::shared_ptr<tcpLink> l;
    {
      std::lock_guard g(mu);
      auto it = byPath.find(via);
      if (it == byPath.end()) return sendResult::noConnection;
      l = it->second;
    }
    // A link that is closing also answers queued, since enqueue() returns false only for a full
    // buffer.
    return l->enqueue(data) ? sendResult::queued : sendResult::full;
  }

  size_t connections() const override {
    std::lock_guard g(mu);
    return links.size();
  }

  void close() override {
    std::set<std::shared_ptr<tcpLink>> all;
    {
      std::lock_guard g(mu);
      if (closed) return;
      // Set in the same locked section as the copy of links. acceptLoop() checks it under this
      // lock before inserting, so no link can slip past the closing below. links itself is emptied
      // by the readers through forget().
      closed = true;
      all = links;
      byUfrag.clear();
      unclaimed.clear();
      byPath.clear();
    }
    ctx.cancel();
    listener->close();
    for (auto& l : all) l->close();
  }

  void forget(const std::shared_ptr<tcpLink>& l) {
    std::shared_ptr<packetSink> s;
    {
      std::lock_guard g(mu);
      links.erase(l);
      // A newer connection may have taken over the same path, so the entry goes only if it still
      // points to this link.
      if (auto it = byPath.find(l->via); it != byPath.end() && it->second == l) byPath.erase(it);
      for (auto it = unclaimed.begin(); it != unclaimed.end(); ++it)
        if (it->second == l) {
          unclaimed.erase(it);
          break;
        }
      std::lock_guard lg(l->mu);
      if (l->bound) s = l->sink.lock();
    }
    if (s) s->pathClosed(l->via);
  }

  // The first frame of a connection: a Binding Request whose USERNAME names the agent.
  bool first(const std::shared_ptr<tcpLink>& l, std::span<uint8_t> frame) {
    if (!stun::looksLikeSTUN(frame)) return false;
    auto m = stun::message::parse(frame);
    if (!m || m->type() != stun::bindingRequest) return false;
    auto u = m->username();
    // USERNAME has the form receiver:sender, so for "abcd:wxyz" the ufrag to look up is "abcd".
    if (!u || u->find(':') == std::string_view::npos) return false;
    std::string ufrag(u->substr(0, u->find(':')));
    std::weak_ptr<packetSink> sink;
    bool found = false;
    {
      std::lock_guard g(mu);
      if (closed) return false;
      {
        std::lock_guard lg(l->mu);
        l->sawBinding = true;
        l->ufrag = ufrag;
      }
      if (auto it = byUfrag.find(ufrag); it != byUfrag.end()) {
        sink = it->second;
        found = true;
        byPath[l->via] = l;
      } else {
        // Bounds what connections naming unknown agents can hold: with 256 links parked, the next
        // one is refused and its reader closes it.
        if (unclaimed.size() >= maxUnclaimed) return false;
        unclaimed.emplace(ufrag, l);
      }
    }
    if (found) {
      {
        std::lock_guard lg(l->mu);
        l->sink = sink;
        l->bound = true;
      }
    } else {
      // Nobody claims it yet: keep it for the alive duration.
      spawn(ctx, l->ex, closeUnlessBound(l, cfg.aliveDuration));
    }
    // The request itself must also reach the agent, which has to answer it; while the link is
    // unbound it is kept in pending.
    l->deliver(frame);
    return true;
  }

  static asio::awaitable<void> closeUnlessBound(std::shared_ptr<tcpLink> l, std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    bool bound;
    {
      std::lock_guard g(l->mu);
      bound = l->bound;
    }
    if (!bound) l->close();
  }

  // Cuts a connection that has not opened with a valid Binding Request in time. It tests
  // sawBinding rather than bound, because a parked link has its own limit in closeUnlessBound().
  static asio::awaitable<void> closeWithoutBinding(std::shared_ptr<tcpLink> l, std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    bool saw;
    {
      std::lock_guard g(l->mu);
      saw = l->sawBinding;
    }
    if (!saw) l->close();
  }

  asio::awaitable<void> reader(std::shared_ptr<tcpLink> l) {
    auto self = shared_from_this();
    frameReader fr;
    std::vector<uint8_t> buf(readChunk);
    bool isFirst = true;
    for (;;) {
      auto r = co_await l->conn->readSome(buf);
      if (!r) break;
      fr.feed(std::span(buf.data(), *r));
      bool ok = true;
      // One read may bring several frames or part of one, so the complete ones are all taken
      // before reading again.
      while (auto f = fr.next()) {
        if (isFirst) {
          isFirst = false;
          if (!first(l, *f)) {
            ok = false;
            break;
          }
          continue;
        }
        l->deliver(*f);
      }
      if (!ok) break;
    }
    l->close();
    forget(l);
  }

  asio::awaitable<void> acceptLoop() {
    // Keeps the mux alive while the loop runs, so it is close() that ends the loop, not a caller
    // letting go of its pointer.
    auto self = shared_from_this();
    for (;;) {
      auto c = co_await listener->accept();
      if (!c) break;
      auto l = std::make_shared<tcpLink>();
      l->settings = cfg;
      l->ex = c->stream->executor();
      l->via = ice::path{ice::transportProto::tcp, c->local, c->remote};
      l->conn = std::move(c->stream);
      {
        std::lock_guard g(mu);
        if (closed) {
          l->close();
          break;
        }
        links.insert(l);
      }
      spawn(ctx, l->ex, closeWithoutBinding(l, cfg.firstBindingTimeout));
      // Not tied to ctx, which close() cancels: the reader has to reach its own close() and
      // forget() for the link to be unregistered.
      spawn(context::background(), l->ex, reader(l));
    }
  }
};

class tcpDialerImpl final : public tcpDialer, public std::enable_shared_from_this<tcpDialerImpl> {
 public:
  tcpMuxSettings cfg;
  std::mutex mu;
  bool closed = false;
  std::map<ice::path, std::shared_ptr<tcpLink>> byPath;

  // Finds the link for this path or starts dialing one; sink is used only for a new link. False
  // means the write buffer is full. Packets sent during the dial wait in the queue.
  bool send(const ice::path& via, std::span<const uint8_t> data, std::weak_ptr<packetSink> sink) override {
    std::shared_ptr<tcpLink> l;
    bool dial = false;
    {
      std::lock_guard g(mu);
      if (closed) return true;
      auto it = byPath.find(via);
      if (it == byPath.end()) {
        l = std::make_shared<tcpLink>();
        l->settings = cfg;
        l->via = via;
        l->sink = std::move(sink);
        l->bound = true;
        l->sawBinding = true;
        l->ex = newStrand();
        byPath[via] = l;
        dial = true;
      } else {
        l = it->second;
      }
    }
    bool queued = l->enqueue(data);
    if (dial) spawn(context::background(), l->ex, run(shared_from_this(), l));
    return queued;
  }

  static asio::awaitable<void> run(std::shared_ptr<tcpDialerImpl> self, std::shared_ptr<tcpLink> l) {
    auto c = co_await dialTCP(l->via.remote, std::chrono::duration_cast<std::chrono::milliseconds>(dialTimeout));
    bool closedNow;
    {
      std::lock_guard g(l->mu);
      // The link may have been closed during the dial, when its close() had no stream to act on,
      // so the fresh stream is closed below instead.
      closedNow = l->closed;
      if (c && !closedNow) {
        l->conn = std::move(*c);
        l->ex = l->conn->executor();
      }
    }
    if (!c || closedNow) {
      if (c) (*c)->close();
      self->gone(l);
      co_return;
    }
    // Reads and writes go on the connection's strand from here on.
    l->startWriterIfNeeded();
    spawn(context::background(), l->ex, readLoop(self, l));
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<tcpDialerImpl> self, std::shared_ptr<tcpLink> l) {
    frameReader fr;
    std::vector<uint8_t> buf(readChunk);
    for (;;) {
      auto r = co_await l->conn->readSome(buf);
      if (!r) break;
      fr.feed(std::span(buf.data(), *r));
      while (auto f = fr.next()) l->deliver(*f);
    }
    l->close();
    self->gone(l);
  }

  void gone(const std::shared_ptr<tcpLink>& l) {
    {
      std::lock_guard g(mu);
      if (auto it = byPath.find(l->via); it != byPath.end() && it->second == l) byPath.erase(it);
    }
    if (auto s = l->sink.lock()) s->pathClosed(l->via);
  }

  void close() override {
    std::map<ice::path, std::shared_ptr<tcpLink>> all;
    {
      std::lock_guard g(mu);
      // A send() after this no longer creates links and reports true, as for a link that is
      // closing.
      closed = true;
      all.swap(byPath);
    }
    for (auto& [p, l] : all) l->closeAfterWrites();
  }
};

}  // namespace

std::shared_ptr<tcpMux> tcpMux::create(std::shared_ptr<tcpAcceptor> listener, tcpMuxSettings settings) {
  auto m = std::make_shared<tcpMuxImpl>();
  m->listener = std::move(listener);
  m->cfg = settings;
  spawn(m->ctx, m->listener->executor(), m->acceptLoop());
  return m;
}

std::shared_ptr<tcpDialer> tcpDialer::create(tcpMuxSettings settings) {
  auto d = std::make_shared<tcpDialerImpl>();
  d->cfg = settings;
  return d;
}

}  // namespace tarno::rtc::transport
