/*
 * Runs the transport layer over real loopback sockets: address filtering, ICE with DTLS-SRTP over
 * UDP and TCP, shared multiplexers, one-to-one NAT addresses and the limits of the TCP
 * multiplexer. Session tests build a controlling and a controlled peer, exchange credentials,
 * start DTLS and ICE, and wait until the counters filled by the callbacks show the expected
 * traffic. Where a test needs an early or misbehaving client, rawClient speaks framed TCP without
 * an ICE agent. Callbacks arrive on other threads, so results are polled with waitFor rather than
 * read at once.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/runtime.h"
#include "rtc/stun/stun.h"
#include "rtc/transport/dtls_transport.h"
#include "rtc/transport/framing.h"
#include "rtc/transport/interfaces.h"
#include "rtc/transport/mux.h"
#include "rtc/transport/socket.h"

using namespace tarno;
using namespace tarno::rtc;
using namespace tarno::rtc::transport;
using namespace std::chrono_literals;

namespace {

// Polls cond every 5 ms until it holds or limit has passed. cond runs on the test's thread while
// callbacks run elsewhere, so it has to read atomics or locked state. The check after the loop
// catches a change made during the final sleep.
template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Generated once and used by both sides of a session, so the remote fingerprint either side
// expects is cert().fingerprint().
const dtls::certificate& cert() {
  static auto c = *dtls::certificate::generate();
  return c;
}

// Builds a packet with a 12-byte RTP header, version 2 and payload type 96, and a payload derived
// from the sequence number: byte i is i + seq modulo 256, so with seq 3 byte 12 is 15. size must
// be at least 12, since the header bytes are written unconditionally.
std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ssrc, size_t size = 200) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x80, p[1] = 96;
  p[2] = uint8_t(seq >> 8), p[3] = uint8_t(seq);
  p[8] = uint8_t(ssrc >> 24), p[9] = uint8_t(ssrc >> 16), p[10] = uint8_t(ssrc >> 8), p[11] = uint8_t(ssrc);
  for (size_t i = 12; i < size; i++) p[i] = uint8_t(i + seq);
  return p;
}

// One side of a session: ICE + DTLS-SRTP, counting what arrives. The counters live in
// a shared block because callbacks may still run after the peer is gone.
struct counters {
  std::atomic<int> rtp{0}, rtcp{0}, badPayload{0};
  std::atomic<dtls::state> dtlsState{dtls::state::new_};
};

struct peer {
  std::shared_ptr<iceTransport> ice;
  std::shared_ptr<dtlsTransport> dtls;
  // Must stay declared before the references below, which are bound to its fields in declaration
  // order.
  std::shared_ptr<counters> n = std::make_shared<counters>();
  std::atomic<int>& rtp = n->rtp;
  std::atomic<int>& rtcp = n->rtcp;
  std::atomic<int>& badPayload = n->badPayload;
  std::atomic<dtls::state>& dtlsState = n->dtlsState;

  peer(const iceSettings& s, ice::role r) {
    auto t = iceTransport::create(s, r);
    EXPECT_TRUE(t) << (t ? "" : t.error().text());
    ice = *t;
  }
  ~peer() {
    // DTLS goes first, while ICE can still carry its closing message.
    if (dtls) dtls->close();
    if (ice) ice->close();
  }

  // Creates the DTLS transport on top of ice and installs the callbacks. Starting it is left to
  // the caller, so the callbacks are in place before the handshake begins.
  void secure(dtls::dtlsRole role, const std::string& remoteFP) {
    dtls::config c{.cert = cert(), .role = role, .remoteFingerprint = remoteFP};
    dtls = *dtlsTransport::create(ice, c);
    dtls->setCallbacks({
        .onState = [n = n](dtls::state st) { n->dtlsState = st; },
        .onRTP =
            [n = n](std::span<uint8_t> p) {
              // Rebuilds the expected packet from the received sequence number and size. The SSRC
              // can be 0 here, since only the bytes from 12 on are compared.
              auto want = rtpPacket(uint16_t(p[2] << 8 | p[3]), 0, p.size());
              if (!std::equal(p.begin() + 12, p.end(), want.begin() + 12)) n->badPayload++;
              n->rtp++;
            },
        .onRTCP = [n = n](std::span<uint8_t>) { n->rtcp++; },
    });
  }
};

// Does what signalling would: each side gets the other's ICE credentials and candidates. Nothing
// is started yet.
void introduce(peer& a, peer& b) {
  a.ice->setRemoteCredentials(b.ice->localCredentials().ufrag, b.ice->localCredentials().pwd);
  b.ice->setRemoteCredentials(a.ice->localCredentials().ufrag, a.ice->localCredentials().pwd);
  for (auto& c : b.ice->localCandidates()) a.ice->addRemoteCandidate(c);
  for (auto& c : a.ice->localCandidates()) b.ice->addRemoteCandidate(c);
}

// Connects a (controlling, DTLS client) and b (controlled, DTLS server) and checks that
// SRTP and SRTCP flow both ways.
void connectAndExchange(peer& a, peer& b, bool bSignalsCandidates = true) {
  a.ice->setRemoteCredentials(b.ice->localCredentials().ufrag, b.ice->localCredentials().pwd);
  b.ice->setRemoteCredentials(a.ice->localCredentials().ufrag, a.ice->localCredentials().pwd);
  for (auto& c : b.ice->localCandidates()) a.ice->addRemoteCandidate(c);
  // Without these candidates, b learns where a is only from the checks that a sends.
  if (bSignalsCandidates)
    for (auto& c : a.ice->localCandidates()) b.ice->addRemoteCandidate(c);
  a.secure(dtls::dtlsRole::client, cert().fingerprint());
  b.secure(dtls::dtlsRole::server, cert().fingerprint());
  a.dtls->start();
  b.dtls->start();
  a.ice->start();
  b.ice->start();
  // The writes below need finished handshakes, so a time-out ends the helper here. ASSERT returns
  // from this function only; the calling test carries on.
  ASSERT_TRUE(waitFor([&] { return a.dtlsState == dtls::state::connected && b.dtlsState == dtls::state::connected; }))
      << "ice " << ice::toString(a.ice->currentState()) << "/" << ice::toString(b.ice->currentState()) << " dtls "
      << dtls::toString(a.dtlsState) << "/" << dtls::toString(b.dtlsState);
  for (uint16_t i = 0; i < 20; i++) {
    EXPECT_TRUE(a.dtls->writeRTP(rtpPacket(i, 1, 1200)));
    EXPECT_TRUE(b.dtls->writeRTP(rtpPacket(i, 2, 300)));
  }
  std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0, 0, 0, 7};
  // Only b sends RTCP, so the wait below looks at a's RTCP count alone.
  EXPECT_TRUE(b.dtls->writeRTCP(rr));
  // Up to 2 of the 20 RTP packets in each direction may be missing, as lost media is not resent;
  // the one RTCP packet has to arrive.
  EXPECT_TRUE(waitFor([&] { return a.rtp >= 18 && b.rtp >= 18 && a.rtcp == 1; }))
      << a.rtp << " " << b.rtp << " " << a.rtcp;
  EXPECT_EQ(a.badPayload + b.badPayload, 0);
}

iceSettings loopbackSettings(std::vector<networkType> types) {
  iceSettings s;
  s.networkTypes = std::move(types);
  s.interfaceAddrs = {*rtc::address::parse("127.0.0.1")};
  s.includeLoopback = true;
  return s;
}

}  // namespace

// The one filter both platforms' interface listings use.
TEST(Transport, InterfaceAddressFilter) {
  struct {
    const char* ip;
    bool loopbackAllowed;
    bool kept;
  } cases[] = {
      {"192.0.2.10", false, true},
      {"192.0.2.10", false, false},  // the same IP again (a second label of an interface)
      {"2001:db8::7", false, true},
      {"127.0.0.1", false, false},
      {"127.0.0.1", true, true},
      {"::1", true, true},
      {"::1", false, false},
      {"0.0.0.0", true, false},
      {"::", true, false},
      {"fe80::1", true, false},           // link-local IPv6 needs a zone
      {"::ffff:198.51.100.4", true, false},  // IPv4 written as IPv6
      {"198.51.100.4", true, true},
  };
  std::vector<rtc::address> out;
  for (auto& c : cases) {
    SCOPED_TRACE(c.ip);
    size_t before = out.size();
    addInterfaceAddress(out, *rtc::address::parse(c.ip), c.loopbackAllowed);
    EXPECT_EQ(out.size(), before + (c.kept ? 1 : 0));
  }
}

TEST(Transport, IceDtlsSrtpOverUdp) {
  peer a(loopbackSettings({networkType::udp4}), ice::role::controlling);
  peer b(loopbackSettings({networkType::udp4}), ice::role::controlled);
  // One interface address and one network type give exactly one host candidate.
  ASSERT_EQ(a.ice->localCandidates().size(), 1u);
  connectAndExchange(a, b);
  EXPECT_EQ(a.ice->selected()->via.proto, ice::transportProto::udp);
  EXPECT_EQ(a.dtls->profile(), dtls::srtpProfile::aeadAes128Gcm);
  // Writing before the handshake or after close is an error, not a crash.
  a.dtls->close();
  // The destructor of peer closes both transports again, so this test also relies on close() being
  // repeatable.
  a.ice->close();
  EXPECT_FALSE(a.ice->send(std::vector<uint8_t>{1, 2, 3}));
}

TEST(Transport, IceTcpActiveToPassiveOnASharedListener) {
  auto listener = listenTCP(*rtc::address::parse("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  auto mux = tcpMux::create(*listener);
  auto ss = loopbackSettings({networkType::tcp4});
  ss.tcp = mux;
  // With active TCP off, the shared listener is the server's only source of candidates.
  ss.tcpActive = false;
  peer server(ss, ice::role::controlled);
  auto cands = server.ice->localCandidates();
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].tcptype, ice::tcpType::passive);
  EXPECT_EQ(cands[0].port, mux->localAddr().port);

  peer client(loopbackSettings({networkType::tcp4}), ice::role::controlling);
  ASSERT_EQ(client.ice->localCandidates()[0].tcptype, ice::tcpType::active);
  // An active candidate only dials out, so it carries ICE-TCP's placeholder port 9 instead of a
  // listening port.
  ASSERT_EQ(client.ice->localCandidates()[0].port, 9);
  connectAndExchange(client, server);
  EXPECT_EQ(server.ice->selected()->via.proto, ice::transportProto::tcp);
  // The client dials from a port that its candidate did not name, so the server sees it as a
  // peer-reflexive candidate.
  EXPECT_EQ(server.ice->selected()->remote.type, ice::candidateType::prflx);
  EXPECT_EQ(mux->connections(), 1u);
  mux->close();
}

// Checks that the multiplexers keep sessions apart: 20 servers share one UDP and one TCP port,
// while even-numbered clients come over UDP and odd-numbered ones over TCP. All sessions are
// started before any is waited for, so their handshakes overlap.
TEST(Transport, ManySessionsShareOneUdpSocketAndOneTcpPort) {
  constexpr int sessions = 20;
  auto listener = listenTCP(*rtc::address::parse("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  auto tmux = tcpMux::create(*listener);
  auto umux = udpMux::listen({*rtc::address::parse("127.0.0.1")}, 0);
  ASSERT_TRUE(umux);
  ASSERT_EQ((*umux)->localAddrs().size(), 1u);
  auto ss = loopbackSettings({networkType::udp4, networkType::tcp4});
  ss.tcp = tmux;
  ss.udp = *umux;
  ss.tcpActive = false;
  std::vector<std::unique_ptr<peer>> servers, clients;
  for (int i = 0; i < sessions; i++) {
    servers.push_back(std::make_unique<peer>(ss, ice::role::controlled));
    // Half the clients speak UDP only, half TCP only.
    clients.push_back(std::make_unique<peer>(loopbackSettings({i % 2 ? networkType::tcp4 : networkType::udp4}),
                                             ice::role::controlling));
  }
  for (int i = 0; i < sessions; i++) {
    auto &a = *clients[i], &b = *servers[i];
    introduce(a, b);
    a.secure(dtls::dtlsRole::client, cert().fingerprint());
    b.secure(dtls::dtlsRole::server, cert().fingerprint());
    a.dtls->start();
    b.dtls->start();
    a.ice->start();
    b.ice->start();
  }
  ASSERT_TRUE(waitFor(
      [&] {
        for (int i = 0; i < sessions; i++)
          if (clients[i]->dtlsState != dtls::state::connected || servers[i]->dtlsState != dtls::state::connected)
            return false;
        return true;
      },
      30s));
  for (int i = 0; i < sessions; i++)
    for (uint16_t k = 0; k < 10; k++) {
      // The SSRCs differ by session and direction: 100 to 119 from the servers, 200 to 219 from
      // the clients.
      EXPECT_TRUE(servers[i]->dtls->writeRTP(rtpPacket(k, 100 + i, 1000)));
      EXPECT_TRUE(clients[i]->dtls->writeRTP(rtpPacket(k, 200 + i, 500)));
    }
  EXPECT_TRUE(waitFor([&] {
    for (int i = 0; i < sessions; i++)
      if (clients[i]->rtp < 10 || servers[i]->rtp < 10) return false;
    return true;
  }));
  // The wait above accepts 10 or more, so the exact count here is what reveals a packet that
  // strayed in from another session.
  for (int i = 0; i < sessions; i++) {
    // Each session got exactly its own packets.
    EXPECT_EQ(clients[i]->rtp, 10) << i;
    EXPECT_EQ(servers[i]->rtp, 10) << i;
    EXPECT_EQ(servers[i]->ice->selected()->via.proto,
              i % 2 ? ice::transportProto::tcp : ice::transportProto::udp);
  }
  // The 10 odd-numbered clients hold one TCP connection each.
  EXPECT_EQ(tmux->connections(), size_t(sessions / 2));
  // The peers are destroyed before the multiplexers close, so their closing messages still have a
  // socket to go out on.
  clients.clear();
  servers.clear();
  tmux->close();
  (*umux)->close();
}

namespace {

// A one-to-one NAT in front of a UDP port: datagrams to public:P go to private:P from a
// per-client inner socket, and replies come back from public:P.
struct udpNat {
  int outer = -1;
  sockaddr_in inside{};
  // Address and port stay in network byte order as recvfrom gave them, and go back into the reply
  // address unchanged.
  std::map<std::pair<uint32_t, uint16_t>, int> inner;  // client -> inner socket
  std::atomic<bool> stop{false};
  std::thread th;

  udpNat(const char* publicIP, const char* privateIP, uint16_t port) {
    outer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, publicIP, &a.sin_addr);
    EXPECT_EQ(bind(outer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Takes over family and port, so only the address differs between the two sides.
    inside = a;
    inet_pton(AF_INET, privateIP, &inside.sin_addr);
    th = std::thread([this] { run(); });
  }
  ~udpNat() {
    // poll waits at most 20 ms, so the thread soon sees the flag. The sockets are closed only
    // after the join, because the thread uses them until then.
    stop = true;
    th.join();
    close(outer);
    for (auto& [k, s] : inner) close(s);
  }
  void run() {
    uint8_t buf[4096];
    while (!stop) {
      std::vector<pollfd> fds = {{outer, POLLIN, 0}};
      // Entry 0 of fds is the public socket, so keys starts with a dummy to keep keys[i] matched
      // to fds[i]. Both lists are rebuilt each round, which picks up inner sockets opened in the
      // round before.
      std::vector<std::pair<uint32_t, uint16_t>> keys = {{0, 0}};
      for (auto& [k, s] : inner) {
        fds.push_back({s, POLLIN, 0});
        keys.push_back(k);
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        auto n = recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        if (i == 0) {
          auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
          // A client's first datagram opens its inner socket. The server sees that client under
          // the inner socket's port, and this is what leads its replies back to the right client.
          if (!inner.contains(key)) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &any.sin_addr);
            // The port in any is 0, so the kernel picks a free one.
            bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
            inner[key] = s;
          }
          sendto(inner[key], buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&inside), sizeof inside);
        } else {
          // A datagram on an inner socket is a reply. It leaves through the public socket, so the
          // client sees it come from the address it sent to.
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = keys[i].first;
          to.sin_port = keys[i].second;
          sendto(outer, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      }
    }
  }
};

}  // namespace

TEST(Transport, ReachesAServerThroughItsOneToOneNatAddress) {
  // The server's socket is on 127.0.0.1; the world knows it as 127.0.0.2 (same port).
  auto umux = udpMux::listen({*rtc::address::parse("127.0.0.1")}, 0);
  ASSERT_TRUE(umux);
  uint16_t port = (*umux)->localAddrs()[0].port;
  // Built after the multiplexer is listening, because the NAT has to use the port number that the
  // kernel chose for it.
  udpNat nat("127.0.0.2", "127.0.0.1", port);
  auto ss = loopbackSettings({networkType::udp4});
  ss.udp = *umux;
  ss.natIPs = {"127.0.0.2"};
  peer server(ss, ice::role::controlled);
  auto cands = server.ice->localCandidates();
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].address, "127.0.0.2");
  EXPECT_EQ(cands[0].port, port);
  peer client(loopbackSettings({networkType::udp4}), ice::role::controlling);
  // The client does not signal its candidates: the server can only learn it through the NAT.
  connectAndExchange(client, server, false);
  EXPECT_EQ(client.ice->selected()->via.remote.toString(), "127.0.0.2:" + std::to_string(port));
  server.dtls->close();
  server.ice->close();
  (*umux)->close();
}

// Only gathers candidates and connects nothing, so the NAT address need not be reachable.
TEST(Transport, OneToOneNatAddressStandsInForLoopbackHosts) {
  auto umux = udpMux::listen({*rtc::address::parse("127.0.0.1")}, 0);
  ASSERT_TRUE(umux);
  auto ss = loopbackSettings({networkType::udp4});
  ss.udp = *umux;
  ss.natIPs = {"2001:db8::1", "203.0.113.7"};  // the address of the host's family is taken
  peer server(ss, ice::role::controlled);
  auto cands = server.ice->localCandidates();
  ASSERT_EQ(cands.size(), 1u);
  EXPECT_EQ(cands[0].address, "203.0.113.7");
  // Only the address is replaced; the port stays that of the shared socket.
  EXPECT_EQ(cands[0].port, (*umux)->localAddrs()[0].port);
  server.ice->close();
  (*umux)->close();
}

namespace {

// A blocking TCP client that frames its payloads but runs no ICE, so a test decides exactly what
// the server receives and when.
struct rawClient {
  int fd = -1;
  explicit rawClient(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~rawClient() { close(fd); }
  void send(std::span<const uint8_t> payload) {
    std::vector<uint8_t> f;
    encodeFrame(payload, f);
    // Without MSG_NOSIGNAL, a send on a connection the server has already closed could end the
    // whole test program with SIGPIPE instead of failing this expectation.
    EXPECT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
  }
  // True once the server closed the connection.
  bool closedByServer(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A time-out, arriving data or a recv error such as a reset gives false; only an orderly end
    // of the stream, where recv returns 0, gives true.
    if (poll(&p, 1, int(wait.count())) <= 0) return false;
    uint8_t b[256];
    return recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
  }
};

}  // namespace

TEST(Transport, TcpMuxDropsConnectionsThatBreakTheRules) {
  auto listener = listenTCP(*rtc::address::parse("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  tcpMuxSettings cfg;
  // Both 300 ms limits lie between the two checks used below: still open after 100 ms, closed
  // within a further 2 s.
  cfg.firstBindingTimeout = 300ms;
  cfg.aliveDuration = 300ms;
  auto mux = tcpMux::create(*listener, cfg);
  uint16_t port = mux->localAddr().port;
  auto binding = [](const std::string& user) {
    return stun::builder(stun::bindingRequest).username(user).priority(1).fingerprint().take();
  };
  {
    // Silent connection: closed after the first-binding timeout.
    rawClient c(port);
    EXPECT_FALSE(c.closedByServer(100ms));
    EXPECT_TRUE(c.closedByServer(2s));
  }
  {
    // A first frame that is not STUN (TLS bytes) closes at once.
    rawClient c(port);
    // Fails looksLikeSTUN() in first(), so the reader closes the link without waiting for a timer.
    std::vector<uint8_t> tls(40, 0x16);
    c.send(tls);
    EXPECT_TRUE(c.closedByServer(2s));
  }
  {
    // A binding for a ufrag nobody claims: kept for the alive duration, then closed; a
    // flood meanwhile costs only this connection.
    rawClient c(port);
    c.send(binding("nobody:x"));
    // Only the first frame is inspected, so these do not end the connection; those beyond
    // readQueuePackets are dropped.
    std::vector<uint8_t> junk(1000, 0x80);
    for (int i = 0; i < 200; i++) c.send(junk);
    EXPECT_FALSE(c.closedByServer(100ms));
    EXPECT_TRUE(c.closedByServer(2s));
  }
  // A link leaves the count in forget(), which runs after its socket has been told to close, hence
  // the wait.
  EXPECT_TRUE(waitFor([&] { return mux->connections() == 0; }, 2s));
  mux->close();
}

TEST(Transport, TcpConnectionArrivingBeforeItsAgentIsHandedOver) {
  auto listener = listenTCP(*rtc::address::parse("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  auto mux = tcpMux::create(*listener);
  auto ss = loopbackSettings({networkType::tcp4});
  ss.tcp = mux;
  ss.tcpActive = false;
  // Made before the agent exists, so the client can already name its ufrag and sign with its
  // password.
  auto creds = ice::credentials::random();
  // A client checks before the server's agent exists (the answer is still on its way).
  rawClient c(mux->localAddr().port);
  auto req = stun::builder(stun::bindingRequest)
                 .username(creds.ufrag + ":peer")
                 .priority(1862270975)
                 .iceControlling(1)
                 .integrity(creds.pwd)
                 .fingerprint()
                 .take();
  c.send(req);
  // Gives the multiplexer time to read the request and park the connection, so that the agent
  // finds it waiting.
  std::this_thread::sleep_for(100ms);
  auto t = iceTransport::create(ss, ice::role::controlled, creds);
  ASSERT_TRUE(t);
  // The early check is answered once the agent takes the connection.
  pollfd p{c.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  uint8_t buf[512];
  auto n = recv(c.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 2);
  // The 2 bytes skipped are the frame's length prefix. The check that n is above 2 keeps the
  // subtraction from wrapping.
  auto m = stun::message::parse(std::span<const uint8_t>(buf + 2, size_t(n - 2)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cls(), stun::messageClass::success);
  (*t)->close();
  mux->close();
}

namespace {

// Remembers the path of the first packet delivered to it.
struct pathSink : packetSink {
  // deliver() runs on the link's strand and path() on the test's thread.
  std::mutex mu;
  std::optional<ice::path> via;
  void deliver(const ice::path& p, std::span<uint8_t>) override {
    std::lock_guard g(mu);
    if (!via) via = p;
  }
  void pathClosed(const ice::path&) override {}
  std::optional<ice::path> path() {
    std::lock_guard g(mu);
    return via;
  }
};

}  // namespace

// A peer that stops reading fills the kernel's buffers and then the connection's own
// write buffer: from then on a send says the packet was dropped, which is how the
// sender learns that this path is saturated.
TEST(Transport, TcpMuxReportsAFullWriteBuffer) {
  auto listener = listenTCP(*rtc::address::parse("127.0.0.1", 0));
  ASSERT_TRUE(listener);
  tcpMuxSettings cfg;
  // A 1000-byte packet takes 1002 bytes when framed, so 16 waiting packets (16032 bytes) fit into
  // 16384 and a 17th is refused.
  cfg.writeBufferBytes = 16 * 1024;
  auto mux = tcpMux::create(*listener, cfg);
  auto sink = std::make_shared<pathSink>();
  // Registered before the client connects, so first() binds the link at once and its path can be
  // used for sending.
  mux->add("full", sink);
  rawClient c(mux->localAddr().port);
  c.send(stun::builder(stun::bindingRequest).username("full:peer").priority(1).fingerprint().take());
  ASSERT_TRUE(waitFor([&] { return sink->path().has_value(); }, 3s));
  auto via = *sink->path();

  EXPECT_EQ(mux->send(via, std::vector<uint8_t>(1000, 0x80)), tcpMux::sendResult::queued);
  std::vector<uint8_t> media(1000, 0x80);
  bool full = false;
  // The kernel takes a few megabytes before the writer stalls; 64 MB is far beyond it.
  for (int i = 0; i < 64 * 1024 && !full; i++) full = mux->send(via, media) == tcpMux::sendResult::full;
  EXPECT_TRUE(full);
  ice::path unknown = via;
  // One port further gives a path that no connection has, which must be told apart from a full
  // one.
  unknown.remote.port++;
  EXPECT_EQ(mux->send(unknown, media), tcpMux::sendResult::noConnection);
  mux->remove("full");
  mux->close();
}
