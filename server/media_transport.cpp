// The server's media transports: the shared UDP sockets, the ICE-TCP port behind the
// probe front door, and the WebRTC API every peer connection of the server is built
// from; plus what the TCP check and reflection services need from the server.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "common/runtime.h"
#include "rtc/pc/track.h"
#include "rtc/transport/mux.h"
#include "server/media_api.h"
#include "server/server.h"
#include "server/server_internal.h"
#include "tcp/tcp_conn.h"
#include "tcp/tcp_probe.h"
#include "tcp/tcp_reflection.h"

namespace tarno {

namespace {

// What one ICE-TCP connection may queue: 8 packets in, 256 KiB out; a connection must
// start ICE within 10 s, and one opened for a ufrag nobody claims lives 10 s.
constexpr size_t iceTCPReadQueuePackets = 8;
constexpr size_t iceTCPWriteBufferBytes = 262144;
constexpr std::chrono::seconds iceTCPFirstBindingTimeout{10};
constexpr std::chrono::seconds iceTCPAliveDuration{10};

void closeTransports(mediaTransports& t) {
  if (t.tcp) t.tcp->close();
  if (t.udp) t.udp->close();
}

result<tcpListenerPtr> listenICETCP(const config& cfg, bool v6) {
  asio::ip::address ip;
  if (cfg.mediaLoopback) {
    ip = v6 ? asio::ip::address(asio::ip::address_v6::loopback()) : asio::ip::address(asio::ip::address_v4::loopback());
  } else {
    ip = v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  }
  asio::ip::tcp::endpoint ep(ip, static_cast<uint16_t>(cfg.tcpPort));
  asio::ip::tcp::acceptor a(newStrand());
  boost::system::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec && v6) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string where = v6 ? "[" + ip.to_string() + "]" : ip.to_string();
    return fail("listen " + std::string(v6 ? "tcp6 " : "tcp4 ") + where + ":" + std::to_string(cfg.tcpPort) + ": " +
                ec.message());
  }
  return newTCPSocketListener(std::move(a));
}

// The server as the TCP check and the reflection validator see it.
class serverTCPHost final : public tcpCheckHost {
 public:
  explicit serverTCPHost(std::weak_ptr<server> s) : srv_(std::move(s)) {
    if (auto s2 = srv_.lock()) {
      publicIP_ = s2->cfg.publicIP;
      publicPort_ = s2->cfg.publicTCPPort;
      listenPort_ = s2->cfg.tcpPort;
    }
  }
  void withRoom(std::string_view roomID, const std::function<void(tcpRoomRef*)>& fn) override {
    auto s = srv_.lock();
    if (!s) return fn(nullptr);
    std::lock_guard g(s->mu);
    auto it = s->rooms.find(std::string(roomID));
    if (s->closed || it == s->rooms.end()) return fn(nullptr);
    auto& rm = *it->second;
    tcpRoomRef ref{rm.mode == "direct", rm.token,         rm.tcpProbeAt, rm.tcpProbeCount, rm.tcpProbeActive,
                   rm.tcpReflectionActive, rm.done};
    fn(&ref);
  }
  std::string publicIP() const override { return publicIP_; }
  int publicTCPPort() const override { return publicPort_; }
  int listeningTCPPort() const override { return listenPort_; }
  wallClock::time_point now() const override {
    auto s = srv_.lock();
    return s ? s->now() : wallClock::now();
  }

 private:
  std::weak_ptr<server> srv_;
  std::string publicIP_;
  int publicPort_ = 0, listenPort_ = 0;
};

}  // namespace

result<mediaTransports> openMediaTransports(config& cfg) {
  mediaTransports t;
  t.reflection = std::make_shared<tcpReflectionServerRef>();

  rtc::settingEngine settings;
  settings.setAnsweringDTLSRole(rtc::dtls::dtlsRole::server);

  auto publicIP = cfg.publicIP.empty() ? std::nullopt : rtc::address::parse(cfg.publicIP);
  const bool v6 = publicIP && publicIP->unmapped().v6;
  const auto udpType = v6 ? rtc::transport::networkType::udp6 : rtc::transport::networkType::udp4;
  const auto tcpType = v6 ? rtc::transport::networkType::tcp6 : rtc::transport::networkType::tcp4;
  const bool loopback = cfg.mediaLoopback || cfg.publicIP.empty() || (publicIP && publicIP->unmapped().isLoopback());
  settings.setIncludeLoopbackCandidate(loopback);
  settings.setLoopbackOnly(cfg.mediaLoopback);
  if (!cfg.publicIP.empty()) settings.setNAT1To1IPs({cfg.publicIP});
  // The server only listens: peers reach its passive candidates.
  settings.ice.tcpActive = false;

  if (!cfg.tcpOnly) {
    auto ips = rtc::transport::localInterfaceAddresses(v6, true);
    if (cfg.mediaLoopback) std::erase_if(ips, [](const rtc::address& a) { return !a.isLoopback(); });
    if (ips.empty()) return wrapf("listen WebRTC UDP: %w", error("no local address to listen on"));
    auto m = rtc::transport::udpMux::listen(ips, static_cast<uint16_t>(std::max(cfg.udpPort, 0)));
    if (!m) return wrapf("listen WebRTC UDP: %w", m.error());
    t.udp = *m;
    settings.setUDPMux(t.udp);
  }

  if (cfg.tcpPort > 0 || cfg.tcpOnly) {
    auto l = listenICETCP(cfg, v6);
    if (!l) {
      closeTransports(t);
      return wrapf("listen WebRTC TCP: %w", l.error());
    }
    cfg.tcpPort = (*l)->addr().port();
    auto limited = newTCPLimitListener(*l, static_cast<size_t>(cfg.maxRooms) * iceTCPConnectionsPerRoom);
    t.probe = newTCPProbeListenerWithReflection(limited, "", tcpReflectionServerValidator(t.reflection));
    rtc::transport::tcpMuxSettings ms;
    ms.readQueuePackets = iceTCPReadQueuePackets;
    ms.writeBufferBytes = iceTCPWriteBufferBytes;
    ms.firstBindingTimeout = iceTCPFirstBindingTimeout;
    ms.aliveDuration = iceTCPAliveDuration;
    t.tcp = rtc::transport::tcpMux::create(asMuxAcceptor(t.probe), ms);
    settings.setICETCPMux(t.tcp);
  }

  if (cfg.tcpOnly) {
    settings.setNetworkTypes({tcpType});
  } else if (t.tcp) {
    settings.setNetworkTypes({udpType, tcpType});
  } else {
    settings.setNetworkTypes({udpType});
  }

  auto a = mediaAPIWithPolicy(false, {}, std::move(settings));
  if (!a) {
    closeTransports(t);
    return fail(a.error());
  }
  t.api = *a;
  return t;
}

void installMedia(const std::shared_ptr<server>& s, mediaTransports t) {
  s->api = std::move(t.api);
  s->udpMux = std::move(t.udp);
  s->tcpMux = std::move(t.tcp);
  s->tcpProbe = std::move(t.probe);
  s->tcpReflection = std::move(t.reflection);
  s->tcpHost = std::make_shared<serverTCPHost>(s);
  if (s->tcpReflection) s->tcpReflection->set(s->tcpHost);

  rtc::codecCapability opus;
  for (auto& c : codecTable(false))
    if (c.kind == rtc::mediaKind::audio) opus = c.codec.capability;
  s->newAudioTrack = [opus](const std::string& roomID) -> result<std::shared_ptr<rtc::trackLocalStaticRTP>> {
    return std::make_shared<rtc::trackLocalStaticRTP>(opus, "audio", roomID);
  };
}

void closeMedia(server& s) {
  // The reflection service must not reach a closed server through the listener.
  if (s.tcpReflection) s.tcpReflection->set(nullptr);
  if (s.tcpMux) s.tcpMux->close();
  if (s.tcpProbe) (void)s.tcpProbe->close();
  if (s.udpMux) s.udpMux->close();
}

}  // namespace tarno
