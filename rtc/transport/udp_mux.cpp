#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <unordered_map>

#include "common/runtime.h"
#include "rtc/stun/stun.h"
#include "rtc/transport/mux.h"
#include "rtc/transport/socket.h"

namespace tarno::rtc::transport {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Larger datagrams than this are not media of ours; they are cut and then dropped.
constexpr size_t readBufferSize = 4096;
// Paths remembered per multiplexer, so a flood of checks from many addresses stays bounded.
constexpr size_t maxPaths = 65536;

class udpMuxImpl final : public udpMux, public std::enable_shared_from_this<udpMuxImpl> {
 public:
  struct sock {
    explicit sock(asio::any_io_executor ex) : strand(asio::make_strand(ex)), s(strand) {}
    asio::strand<asio::any_io_executor> strand;
    udp::socket s;
    rtc::address local;
    // Sends come from every thread while the read loop waits on the strand. An Asio
    // socket is not safe to share, so the two may only meet on state neither changes:
    // the socket is non-blocking from the start (a read then writes none of its flags),
    // sends hold sendMu, and closing takes sendMu too so that no send uses a descriptor
    // number that is closed (and perhaps already reused).
    std::mutex sendMu;
  };

  std::vector<std::unique_ptr<sock>> socks;
  context ctx;

  mutable std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<packetSink>> byUfrag;
  std::map<std::pair<rtc::address, rtc::address>, std::pair<std::string, std::weak_ptr<packetSink>>> byPath;
  bool closed = false;

  std::vector<rtc::address> localAddrs() const override {
    std::vector<rtc::address> v;
    for (auto& s : socks) v.push_back(s->local);
    return v;
  }

  void add(const std::string& ufrag, std::weak_ptr<packetSink> sink) override {
    std::lock_guard g(mu);
    byUfrag[ufrag] = std::move(sink);
  }

  void remove(const std::string& ufrag) override {
    std::lock_guard g(mu);
    byUfrag.erase(ufrag);
    std::erase_if(byPath, [&](auto& kv) { return kv.second.first == ufrag; });
  }

  void claim(const ice::path& via, std::weak_ptr<packetSink> sink) override {
    std::lock_guard g(mu);
    if (byPath.size() >= maxPaths) return;
    // Find the sink's ufrag so that remove() forgets the path too.
    auto locked = sink.lock();
    for (auto& [u, w] : byUfrag)
      if (w.lock() == locked) {
        byPath[{via.local, via.remote}] = {u, sink};
        return;
      }
  }

  void send(const ice::path& via, std::span<const uint8_t> data) override {
    for (auto& s : socks) {
      if (s->local != via.local) continue;
      boost::system::error_code ec;
      std::lock_guard g(s->sendMu);
      if (!s->s.is_open()) return;
      // A full send buffer drops the datagram instead of stalling this thread.
      s->s.send_to(asio::buffer(data.data(), data.size()), toUDP(via.remote), 0, ec);
      return;  // failures are lost datagrams
    }
  }

  void close() override {
    {
      std::lock_guard g(mu);
      if (closed) return;
      closed = true;
      byUfrag.clear();
      byPath.clear();
    }
    ctx.cancel();
    for (auto& s : socks)
      asio::post(s->strand, [self = shared_from_this(), sp = s.get()] {
        boost::system::error_code ec;
        std::lock_guard g(sp->sendMu);
        sp->s.close(ec);
      });
  }

  std::shared_ptr<packetSink> route(const rtc::address& local, const rtc::address& remote,
                                    std::span<const uint8_t> data) {
    std::lock_guard g(mu);
    if (auto it = byPath.find({local, remote}); it != byPath.end()) {
      if (auto s = it->second.second.lock()) return s;
    }
    // A Binding Request names the agent in its USERNAME ("<our ufrag>:<theirs>").
    if (!stun::looksLikeSTUN(data) || stun::classOf(uint16_t(data[0] << 8 | data[1])) != stun::messageClass::request)
      return nullptr;
    auto m = stun::message::parse(data);
    if (!m) return nullptr;
    auto u = m->username();
    if (!u) return nullptr;
    std::string ufrag(u->substr(0, u->find(':')));
    auto it = byUfrag.find(ufrag);
    if (it == byUfrag.end()) return nullptr;
    auto s = it->second.lock();
    if (s && byPath.size() < maxPaths) byPath[{local, remote}] = {ufrag, it->second};
    return s;
  }

  asio::awaitable<void> readLoop(sock* s) {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(readBufferSize);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] =
          co_await s->s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !s->s.is_open()) co_return;
        continue;  // ICMP errors and the like concern one peer only
      }
      if (n == 0 || n >= buf.size()) continue;
      auto remote = fromEndpoint(from);
      auto sink = route(s->local, remote, std::span(buf.data(), n));
      if (sink) sink->deliver(ice::path{ice::transportProto::udp, s->local, remote}, std::span(buf.data(), n));
    }
  }
};

}  // namespace

result<std::shared_ptr<udpMux>> udpMux::listen(const std::vector<rtc::address>& localIPs, uint16_t port) {
  auto m = std::make_shared<udpMuxImpl>();
  uint16_t chosen = port;
  for (auto& ip : localIPs) {
    auto s = std::make_unique<udpMuxImpl::sock>(ioContext().get_executor());
    boost::system::error_code ec;
    auto ep = toUDP(ip.withPort(chosen));
    s->s.open(ep.protocol(), ec);
    if (!ec && ip.v6) s->s.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->s.bind(ep, ec);
    if (ec && port == 0 && chosen != 0) {
      // The port picked on the first address is taken on this one: any port will do.
      s = std::make_unique<udpMuxImpl::sock>(ioContext().get_executor());
      ec.clear();
      ep = toUDP(ip.withPort(0));
      s->s.open(ep.protocol(), ec);
      if (!ec && ip.v6) s->s.set_option(asio::ip::v6_only(true), ec);
      if (!ec) s->s.bind(ep, ec);
    }
    if (ec) {
      m->close();
      return fail(error(ip.withPort(chosen).toString() + ": " + ec.message()));
    }
    // Room for bursts of video at many viewers.
    s->s.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    s->s.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    s->s.non_blocking(true, ec);
    if (ec) {
      m->close();
      return fail(error(ip.withPort(chosen).toString() + ": " + ec.message()));
    }
    s->local = fromEndpoint(s->s.local_endpoint(ec));
    if (chosen == 0) chosen = s->local.port;
    m->socks.push_back(std::move(s));
  }
  if (m->socks.empty()) return fail("listen UDP: no local address");
  for (auto& s : m->socks) spawn(m->ctx, s->strand, m->readLoop(s.get()));
  return std::shared_ptr<udpMux>(m);
}

}  // namespace tarno::rtc::transport
