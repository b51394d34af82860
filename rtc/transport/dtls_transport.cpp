#include "rtc/transport/dtls_transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>

#include "rtc/srtp/srtp.h"
#include "rtc/transport/framing.h"

namespace tarno::rtc::transport {

namespace {

namespace asio = boost::asio;

// Largest packet we protect; bigger ones are refused rather than fragmented.
constexpr size_t maxPacket = 1500;

class dtlsTransportImpl final : public dtlsTransport, public std::enable_shared_from_this<dtlsTransportImpl> {
 public:
  dtlsTransportImpl(std::shared_ptr<iceTransport> ice, std::unique_ptr<dtls::session> s)
      : ice_(std::move(ice)), session_(std::move(s)), timer_(ice_->executor()) {}

  void init() {
    std::weak_ptr<dtlsTransportImpl> w = weak_from_this();
    ice_->setPacketHandler([w](std::span<uint8_t> data) {
      if (auto s = w.lock()) s->onPacket(data);
    });
    ice_->onStateChange([w](ice::state st) {
      if (st != ice::state::connected && st != ice::state::completed) return;
      if (auto s = w.lock()) s->iceConnected();
    });
  }

  void setCallbacks(callbacks cb) override {
    std::lock_guard g(mu_);
    cb_ = std::make_shared<callbacks>(std::move(cb));
  }

  void start() override {
    bool go;
    {
      std::lock_guard g(mu_);
      started_ = true;
      go = ice_->selected().has_value();
    }
    if (go) iceConnected();
  }

  dtls::state currentState() const override {
    std::lock_guard g(mu_);
    return session_->currentState();
  }

  std::optional<dtls::srtpProfile> profile() const override {
    std::lock_guard g(mu_);
    if (auto k = session_->keys()) return k->profile;
    return std::nullopt;
  }

  result<size_t> writeRTP(std::span<const uint8_t> packet) override { return write(packet, false); }
  result<> writeRTCP(std::span<const uint8_t> packet) override {
    if (auto r = write(packet, true); !r) return fail(r.error());
    return {};
  }

  void close() override {
    {
      std::unique_lock g(mu_);
      if (closed_) return;
      closed_ = true;
      session_->close();
      flush(g);
    }
    asio::post(ice_->executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  result<size_t> write(std::span<const uint8_t> packet, bool rtcp) {
    if (!ready_.load(std::memory_order_acquire)) return fail("dtls: transport not ready");
    srtp::context* out = srtp_.outbound.get();
    if (packet.size() > maxPacket) return fail("srtp: packet too large");
    // One scratch buffer per thread: the send path allocates nothing in steady state.
    thread_local std::vector<uint8_t> buf;
    buf.resize(packet.size() + srtp::maxTrailer);
    std::copy(packet.begin(), packet.end(), buf.begin());
    auto n = rtcp ? out->protectRTCP(buf, packet.size()) : out->protectRTP(buf, packet.size());
    if (!n) return fail(n.error());
    auto sent = ice_->send(std::span(buf.data(), *n));
    if (!sent) return fail(sent.error());
    return *sent == 0 ? size_t(0) : packet.size();
  }

  void iceConnected() {
    std::unique_lock g(mu_);
    if (!started_ || closed_) return;
    session_->start(dtls::clock::now());
    flush(g);
  }

  void onPacket(std::span<uint8_t> data) {
    auto kind = classify(data);
    if (kind == packetKind::dtls) {
      std::unique_lock g(mu_);
      if (closed_) return;
      (void)session_->handleReceive(dtls::clock::now(), data);
      flush(g);
      return;
    }
    if (kind != packetKind::rtp || !ready_.load(std::memory_order_acquire)) return;
    std::shared_ptr<callbacks> cb;
    {
      std::lock_guard g(mu_);
      cb = cb_;
    }
    if (srtp::isRTCP(data)) {
      auto n = srtp_.inbound->unprotectRTCP(data);
      if (n && cb && cb->onRTCP) cb->onRTCP(data.first(*n));
    } else {
      auto n = srtp_.inbound->unprotectRTP(data);
      if (n && cb && cb->onRTP) cb->onRTP(data.first(*n));
    }
  }

  void flush(std::unique_lock<std::mutex>& g) {
    std::vector<std::vector<uint8_t>> out;
    while (auto d = session_->pollTransmit()) out.push_back(std::move(*d));
    auto st = session_->currentState();
    bool changed = st != reported_;
    reported_ = st;
    if (st == dtls::state::connected && !srtp_.outbound) {
      auto s = srtp::session::create(*session_->keys());
      if (s) {
        srtp_ = std::move(*s);
        ready_.store(true, std::memory_order_release);
      } else {
        st = dtls::state::failed;
        reported_ = st;
      }
    }
    auto deadline = session_->pollTimeout();
    auto cb = cb_;
    g.unlock();
    for (auto& d : out) (void)ice_->send(d);
    if (changed && cb && cb->onState) asio::post(ice_->executor(), [cb, st] { cb->onState(st); });
    asio::post(ice_->executor(), [self = shared_from_this(), deadline] {
      self->timer_.cancel();
      if (!deadline) return;
      self->timer_.expires_at(*deadline);
      self->timer_.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto s = w.lock()) s->onTimer();
      });
    });
    g.lock();
  }

  void onTimer() {
    std::unique_lock g(mu_);
    if (closed_) return;
    session_->handleTimeout(dtls::clock::now());
    flush(g);
  }

  std::shared_ptr<iceTransport> ice_;
  mutable std::mutex mu_;
  std::unique_ptr<dtls::session> session_;
  asio::steady_timer timer_;
  std::shared_ptr<callbacks> cb_;
  srtp::session srtp_;  // set once, before ready_
  std::atomic<bool> ready_{false};
  dtls::state reported_ = dtls::state::new_;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace

result<std::shared_ptr<dtlsTransport>> dtlsTransport::create(std::shared_ptr<iceTransport> ice, dtls::config cfg) {
  auto s = dtls::session::create(std::move(cfg));
  if (!s) return fail(s.error());
  auto t = std::make_shared<dtlsTransportImpl>(std::move(ice), std::move(*s));
  t->init();
  return std::shared_ptr<dtlsTransport>(t);
}

}  // namespace tarno::rtc::transport
