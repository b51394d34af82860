/*
 * Runs one ICE agent against real sockets. create() gathers host candidates and then registers
 * with the multiplexers; later calls that change the agent lock mu_ and end in flush(), which
 * carries the agent's packets, events and next deadline out. Packets leave with the lock released,
 * while observers and the timer run on the strand. Arriving packets enter through deliver(), which
 * gives STUN to the agent and the rest to the packet handler. Outgoing media bypasses the agent
 * and follows the cached selected path.
 */
#include "rtc/transport/ice_transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <mutex>
#include <set>

#include "common/runtime.h"
#include "rtc/transport/mux.h"

namespace tarno::rtc::transport {

namespace {

namespace asio = boost::asio;
using ice::transportProto;

// Non-STUN traffic refreshes consent at most this often (it is on the media path).
constexpr std::chrono::milliseconds trafficNoteInterval{200};

bool isUDP(networkType t) { return t == networkType::udp4 || t == networkType::udp6; }

class iceTransportImpl final : public iceTransport,
                               public packetSink,
                               public std::enable_shared_from_this<iceTransportImpl> {
 public:
  iceTransportImpl(const iceSettings& s, ice::role r, ice::credentials creds)
      : settings_(s),
        strand_(newStrand()),
        agent_(ice::agentConfig{.initialRole = r,
                                .local = std::move(creds),
                                .keepaliveInterval = s.keepaliveInterval,
                                .disconnectedTimeout = s.disconnectedTimeout,
                                .failedTimeout = s.failedTimeout}),
        timer_(strand_) {}

  ~iceTransportImpl() override {
    // A multiplexer that came with the settings may serve other agents, so only one opened by
    // gather() is closed.
    if (ownUDP_ && udp_) udp_->close();
    if (dialer_) dialer_->close();
  }

  // ---- gathering -------------------------------------------------------------

  bool allowed(networkType t) const {
    for (auto x : settings_.networkTypes)
      if (x == t) return true;
    return false;
  }

  bool usable(const rtc::address& a) const {
    // loopbackOnly takes precedence: includeLoopback is not consulted when it is set.
    if (settings_.loopbackOnly) return a.isLoopback();
    if (a.isLoopback()) return settings_.includeLoopback;
    return !a.isUnspecified();
  }

  std::vector<rtc::address> interfaces(bool v6) const {
    std::vector<rtc::address> out;
    // Configured addresses replace the system's listing. They are unmapped first, so an IPv4
    // address written as IPv6 counts as IPv4.
    if (!settings_.interfaceAddrs.empty()) {
      for (auto a : settings_.interfaceAddrs)
        if (a.unmapped().v6 == v6) out.push_back(a.unmapped().withPort(0));
    } else {
      out = localInterfaceAddresses(v6, settings_.includeLoopback || settings_.loopbackOnly);
    }
    std::erase_if(out, [&](const rtc::address& a) { return !usable(a); });
    return out;
  }

  std::string advertised(const rtc::address& base) const {
    // One-to-one NAT: the public address of the same family stands in for every host
    // address, loopback included (a server on loopback behind a port forward).
    for (auto& n : settings_.natIPs) {
      auto a = rtc::address::parse(n);
      // Entries that do not parse or are of the other family are passed over; the first match
      // wins, and without one the base address itself is advertised.
      if (!a) continue;
      auto u = a->unmapped();
      if (u.v6 != base.v6) continue;
      return u.ipText();
    }
    return base.ipText();
  }

  void addLocal(transportProto proto, ice::tcpType tt, const rtc::address& base, uint16_t port, uint16_t pref) {
    ice::candidate c;
    c.proto = proto;
    c.tcptype = tt;
    c.type = ice::candidateType::host;
    c.address = advertised(base);
    c.port = port;
    c.priority = ice::candidatePriority(c.type, proto, tt, pref);
    // Hashes the real base address, not the advertised one, so candidates with the same base IP
    // and protocol share a foundation even behind NAT. The modulo keeps it to nine digits at most.
    c.foundation = std::to_string(std::hash<std::string>{}(base.ipText() + std::string(ice::toString(proto))) % 1000000000);
    // Behind one NAT address, two UDP bases on the same port would advertise the same candidate;
    // only the first is kept. Priority is left out of the comparison because it differs for each
    // base.
    for (auto& o : locals_)
      if (o.proto == c.proto && o.address == c.address && o.port == c.port && o.tcptype == c.tcptype) return;
    locals_.push_back(c);
    agent_.addLocalCandidate(c, base);
  }

  // Uses the agent without taking mu_, so it has to finish before anything else can reach the
  // transport. Fails when no candidate results.
  result<> gather() {
    bool wantUDP = false;
    for (auto t : settings_.networkTypes) wantUDP |= isUDP(t);
    udp_ = settings_.udp;
    if (wantUDP && !udp_) {
      std::vector<rtc::address> ips;
      for (bool v6 : {false, true})
        if (allowed(v6 ? networkType::udp6 : networkType::udp4))
          for (auto& a : interfaces(v6)) ips.push_back(a);
      if (!ips.empty()) {
        auto m = udpMux::listen(ips, 0);
        if (!m) return fail(m.error());
        udp_ = *m;
        ownUDP_ = true;
      }
    }
    // Each address takes the next lower preference: 65535 for the first, 65534 for the second.
    uint16_t pref = 65535;
    if (wantUDP && udp_) {
      for (auto& s : udp_->localAddrs()) {
        if (!allowed(s.v6 ? networkType::udp6 : networkType::udp4) || !usable(s)) continue;
        addLocal(transportProto::udp, ice::tcpType::none, s, s.port, pref--);
      }
    }
    tcp_ = settings_.tcp;
    uint16_t tpref = 0x1FFF;
    for (bool v6 : {false, true}) {
      if (!allowed(v6 ? networkType::tcp6 : networkType::tcp4)) continue;
      if (tcp_) {
        auto l = tcp_->localAddr();
        if (l.isUnspecified()) {
          // A wildcard address cannot be advertised, so the interface addresses stand in with the
          // listener's port. An IPv6 wildcard listener is offered for both families, an IPv4 one
          // for IPv4 only.
          if (l.v6 == v6 || (!v6 && l.v6)) {
            for (auto& a : interfaces(v6)) addLocal(transportProto::tcp, ice::tcpType::passive, a.withPort(l.port), l.port, tpref--);
          }
        } else if (l.v6 == v6 && usable(l)) {
          addLocal(transportProto::tcp, ice::tcpType::passive, l, l.port, tpref--);
        }
      }
      if (settings_.tcpActive) {
        // Nothing listens for an active candidate, so it advertises port 9, the placeholder from
        // RFC 6544. The base keeps port 0, by which route() picks the dialer.
        for (auto& a : interfaces(v6)) addLocal(transportProto::tcp, ice::tcpType::active, a.withPort(0), 9, tpref--);
      }
    }
    bool anyTCP = false;
    for (auto t : settings_.networkTypes) anyTCP |= !isUDP(t);
    if (anyTCP && settings_.tcpActive) dialer_ = tcpDialer::create(tcp_ ? tcp_->settings() : tcpMuxSettings{});
    if (locals_.empty()) return fail("ice: no usable local address for the allowed networks");
    // Registration comes last because from here on the multiplexers may call deliver() from their
    // own tasks. shared_from_this() also needs an owning shared_ptr, which rules out doing this in
    // the constructor.
    auto self = shared_from_this();
    if (udp_) udp_->add(agent_.localCredentials().ufrag, self);
    if (tcp_) tcp_->add(agent_.localCredentials().ufrag, self);
    return {};
  }

  // ---- iceTransport ----------------------------------------------------------

  asio::any_io_executor executor() const override { return strand_; }
  void onStateChange(std::function<void(ice::state)> fn) override {
    std::lock_guard g(mu_);
    stateObs_.push_back(std::move(fn));
  }
  void onSelectedChange(std::function<void(const ice::pairInfo&)> fn) override {
    std::lock_guard g(mu_);
    selObs_.push_back(std::move(fn));
  }
  void setPacketHandler(std::function<void(std::span<uint8_t>)> fn) override {
    std::lock_guard g(mu_);
    // Held by shared_ptr so that deliver() can copy the pointer under the lock and call after
    // unlocking; a handler replaced meanwhile lives until that call returns.
    handler_ = std::make_shared<std::function<void(std::span<uint8_t>)>>(std::move(fn));
  }
  const ice::credentials& localCredentials() const override { return agent_.localCredentials(); }
  // Read without the lock: the list is filled before create() returns and does not change
  // afterwards.
  std::vector<ice::candidate> localCandidates() const override { return locals_; }
  ice::role currentRole() const override {
    std::lock_guard g(mu_);
    return agent_.currentRole();
  }
  ice::state currentState() const override {
    std::lock_guard g(mu_);
    return agent_.currentState();
  }

  void setRemoteCredentials(const std::string& ufrag, const std::string& pwd) override {
    std::unique_lock g(mu_);
    agent_.setRemoteCredentials(ufrag, pwd);
    flush(g);
  }

  void addRemoteCandidate(const ice::candidate& c) override {
    std::unique_lock g(mu_);
    agent_.addRemoteCandidate(c);
    flush(g);
  }

  void setRemoteCandidatesComplete() override {
    std::unique_lock g(mu_);
    agent_.setRemoteCandidatesComplete(ice::clock::now());
    flush(g);
  }

  void start() override {
    std::unique_lock g(mu_);
    agent_.start(ice::clock::now());
    flush(g);
  }

  result<size_t> send(std::span<const uint8_t> data) override {
    std::optional<ice::path> via;
    {
      std::lock_guard g(mu_);
      if (closed_) return fail(closedError());
      // The path is copied out because route() takes mu_ itself, and the mutex is not recursive.
      via = selectedPath_;
    }
    if (!via) return fail("ice: no selected candidate pair");
    return route(*via, data) ? data.size() : 0;
  }

  std::optional<ice::pairInfo> selected() const override {
    std::lock_guard g(mu_);
    return agent_.selected();
  }

  void close() override {
    {
      std::unique_lock g(mu_);
      if (closed_) return;
      agent_.close();
      // Sends the agent's last packets while the registrations and sockets released below are
      // still in place.
      flush(g);
      closed_ = true;
    }
    auto ufrag = agent_.localCredentials().ufrag;
    if (udp_) udp_->remove(ufrag);
    if (tcp_) tcp_->remove(ufrag);
    if (dialer_) dialer_->close();
    if (ownUDP_ && udp_) udp_->close();
    // The timer is armed and cancelled on the strand only, as asio timers do not allow concurrent
    // use. A wait that still completes finds closed_ set in onTimer().
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  // ---- packetSink --------------------------------------------------------------

  void deliver(const ice::path& via, std::span<uint8_t> data) override {
    if (data.empty()) return;
    auto now = ice::clock::now();
    // The same first-byte range that classify() treats as STUN.
    if (data[0] <= 3) {
      std::unique_lock g(mu_);
      if (closed_) return;
      agent_.handleReceive(now, via, data);
      flush(g);
      return;
    }
    std::shared_ptr<std::function<void(std::span<uint8_t>)>> h;
    {
      std::unique_lock g(mu_);
      // Other packets pass only on the path of a pair that flush() has recorded, so strays from
      // unknown addresses never reach the handler.
      if (closed_ || !known_.contains(via)) return;
      // With a packet every 20 ms, about one in ten reaches the agent; the others cost a lookup
      // and a time comparison.
      if (now - lastNoted_ >= trafficNoteInterval) {
        lastNoted_ = now;
        agent_.noteTraffic(now, via);
        flush(g);
      }
      h = handler_;
    }
    // Runs with mu_ released, so the handler can call send() or close() without deadlocking.
    if (h && *h) (*h)(data);
  }

  void pathClosed(const ice::path&) override {}

 private:
  // False only when a TCP connection's write buffer had no room for the packet.
  bool route(const ice::path& via, std::span<const uint8_t> data) {
    if (via.proto == transportProto::udp) {
      if (!udp_) return true;
      bool claim;
      {
        std::lock_guard g(mu_);
        // insert() reports true only for a path not seen before, so each path is claimed once. The
        // claim precedes the first send so that a quick reply already finds its sink.
        claim = claimed_.insert(via).second;
      }
      if (claim) udp_->claim(via, weak_from_this());
      udp_->send(via, data);
      return true;
    }
    // Local port 0 marks a connection this side dials; any other TCP path belongs to the accepting
    // multiplexer.
    if (via.local.port == 0) return !dialer_ || dialer_->send(via, data, weak_from_this());
    return !tcp_ || tcp_->send(via, data) != tcpMux::sendResult::full;
  }

  // Takes everything the agent produced; sends and notifies after unlocking.
  void flush(std::unique_lock<std::mutex>& g) {
    // Expects g locked and returns it locked, but releases it in between: state read before the
    // call may be stale after it.
    std::vector<ice::transmit> out;
    while (auto t = agent_.pollTransmit()) out.push_back(std::move(*t));
    bool events = false;
    while (auto e = agent_.pollEvent()) {
      std::optional<ice::pairInfo> sel;
      if (e->what == ice::event::kind::selectedChanged) {
        sel = agent_.selected();
        // When the agent reports a change but has no pair, the previous path stays cached.
        if (sel) selectedPath_ = sel->via;
      }
      pendingEvents_.push_back({*e, sel});
      events = true;
    }
    for (auto& p : agent_.pairs()) known_.insert(p.via);
    auto deadline = agent_.pollTimeout();
    // Reposting only on a changed deadline spares the strand a task for each packet.
    bool rearm = deadline != armed_;
    armed_ = deadline;
    // route() locks mu_ for UDP paths, so sending with the lock held would deadlock.
    g.unlock();
    for (auto& t : out) route(t.via, t.data);
    if (events) {
      // Flushes run on several threads and their posts may arrive in any order, so the
      // events wait in one queue (filled under the lock, in the agent's order) and every
      // post delivers whatever is queued: observers see the states in order.
      asio::post(strand_, [w = weak_from_this()] {
        auto self = w.lock();
        if (!self) return;
        std::vector<std::pair<ice::event, std::optional<ice::pairInfo>>> evs;
        std::vector<std::function<void(ice::state)>> stateObs;
        std::vector<std::function<void(const ice::pairInfo&)>> selObs;
        {
          std::lock_guard lg(self->mu_);
          evs.assign(self->pendingEvents_.begin(), self->pendingEvents_.end());
          self->pendingEvents_.clear();
          stateObs = self->stateObs_;
          selObs = self->selObs_;
        }
        // Works on copies with mu_ released, so observers can call back into the transport. A post
        // that finds the queue already drained does nothing.
        for (auto& [e, sel] : evs) {
          if (e.what == ice::event::kind::stateChanged)
            for (auto& f : stateObs) f(e.newState);
          if (e.what == ice::event::kind::selectedChanged && sel)
            for (auto& f : selObs) f(*sel);
        }
      });
    }
    if (rearm) {
      asio::post(strand_, [self = shared_from_this()] {
        // Posts from different threads may arrive out of order: use the latest deadline.
        std::optional<ice::timePoint> deadline;
        {
          std::lock_guard lg(self->mu_);
          deadline = self->armed_;
        }
        self->timer_.cancel();
        if (!deadline) return;
        self->timer_.expires_at(*deadline);
        // The weak pointer keeps a pending wait from prolonging the transport's life.
        self->timer_.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
          // A cancelled wait completes with an error; a newer post has taken over the deadline.
          if (ec) return;
          if (auto s = w.lock()) s->onTimer();
        });
      });
    }
    g.lock();
  }

  void onTimer() {
    std::unique_lock g(mu_);
    if (closed_) return;
    // The deadline is spent. Were it kept, flush() would see no change if the agent asked for the
    // same time again, and the timer would stay idle.
    armed_.reset();
    agent_.handleTimeout(ice::clock::now());
    flush(g);
  }

  iceSettings settings_;
  // Has to stay declared before timer_, which is constructed from it.
  asio::any_io_executor strand_;
  // Guards the agent and the mutable state below once gathering is over; the multiplexer pointers
  // are set by then and read without it.
  mutable std::mutex mu_;
  ice::agent agent_;
  asio::steady_timer timer_;
  std::shared_ptr<udpMux> udp_;
  bool ownUDP_ = false;
  std::shared_ptr<tcpMux> tcp_;
  std::shared_ptr<tcpDialer> dialer_;
  std::vector<ice::candidate> locals_;
  std::vector<std::function<void(ice::state)>> stateObs_;
  std::deque<std::pair<ice::event, std::optional<ice::pairInfo>>> pendingEvents_;
  std::vector<std::function<void(const ice::pairInfo&)>> selObs_;
  std::shared_ptr<std::function<void(std::span<uint8_t>)>> handler_;
  // Copy of the selected pair's path, so that send() need not query the agent for each packet.
  std::optional<ice::path> selectedPath_;
  std::set<ice::path> known_;
  std::set<ice::path> claimed_;
  // The deadline last posted to the timer; flush() compares against it.
  std::optional<ice::timePoint> armed_;
  ice::timePoint lastNoted_{};
  bool closed_ = false;
};

}  // namespace

result<std::shared_ptr<iceTransport>> iceTransport::create(const iceSettings& settings, ice::role r,
                                                           ice::credentials local) {
  auto t = std::make_shared<iceTransportImpl>(settings, r, std::move(local));
  // A failed gather() may already have opened its own UDP sockets, and close() releases them.
  if (auto g = t->gather(); !g) {
    t->close();
    return fail(g.error());
  }
  return std::shared_ptr<iceTransport>(t);
}

}  // namespace tarno::rtc::transport
