#include <gtest/gtest.h>

#include <thread>

#include "rtc/dtls/dtls.h"
#include "rtc/srtp/srtp.h"

using namespace tarno;
using namespace tarno::rtc;
using namespace std::chrono_literals;

namespace {

struct pairOfSessions {
  std::unique_ptr<dtls::session> client, server;
  // OpenSSL measures its retransmission waits on the wall clock as well, so these tests
  // run on real time with short waits.
  dtls::timePoint now = dtls::clock::now();
  // Datagrams in flight are dropped while drop() says so.
  std::function<bool(bool fromClient, int index)> drop = [](bool, int) { return false; };
  int sent = 0;

  pairOfSessions(dtls::srtpProfile clientOnly = dtls::srtpProfile::none, bool wrongFingerprint = false) {
    auto cc = dtls::certificate::generate();
    auto sc = dtls::certificate::generate();
    EXPECT_TRUE(cc && sc);
    dtls::config c{.cert = *cc, .role = dtls::dtlsRole::client, .remoteFingerprint = sc->fingerprint()};
    dtls::config s{.cert = *sc, .role = dtls::dtlsRole::server, .remoteFingerprint = cc->fingerprint()};
    for (auto* x : {&c, &s}) {
      x->initialRetransmit = 20ms;
      x->maxRetransmitWait = 80ms;
      x->maxRetransmits = 4;
    }
    if (clientOnly != dtls::srtpProfile::none) c.profiles = {clientOnly};
    if (wrongFingerprint) c.remoteFingerprint = cc->fingerprint();
    client = std::move(*dtls::session::create(c));
    server = std::move(*dtls::session::create(s));
  }

  // Moves datagrams both ways until neither side has anything to send.
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto d = client->pollTransmit()) {
        moved = true;
        if (!drop(true, sent++)) (void)server->handleReceive(now, *d);
      }
      while (auto d = server->pollTransmit()) {
        moved = true;
        if (!drop(false, sent++)) (void)client->handleReceive(now, *d);
      }
    }
  }

  void run(std::chrono::seconds limit) {
    client->start(now);
    server->start(now);
    auto end = now + limit;
    while (now < end) {
      pump();
      // Nothing in flight and no timer: nothing more can happen.
      if (!client->pollTimeout() && !server->pollTimeout()) return;
      auto next = std::min(client->pollTimeout().value_or(end), server->pollTimeout().value_or(end));
      std::this_thread::sleep_until(next);
      now = dtls::clock::now();
      client->handleTimeout(now);
      server->handleTimeout(now);
    }
  }
};

}  // namespace

TEST(Dtls, HandshakeExportsMatchingSrtpKeys) {
  for (auto prof : {dtls::srtpProfile::none, dtls::srtpProfile::aes128CmSha1_80}) {
    pairOfSessions p(prof);
    p.run(10s);
    ASSERT_EQ(p.client->currentState(), dtls::state::connected)
        << (p.client->failure() ? p.client->failure()->text() : "") << " / "
        << (p.server->failure() ? p.server->failure()->text() : "");
    ASSERT_EQ(p.server->currentState(), dtls::state::connected);
    auto ck = *p.client->keys(), sk = *p.server->keys();
    auto want = prof == dtls::srtpProfile::none ? dtls::srtpProfile::aeadAes128Gcm : prof;
    EXPECT_EQ(ck.profile, want);
    EXPECT_EQ(sk.profile, want);
    EXPECT_EQ(ck.localKey, sk.remoteKey);
    EXPECT_EQ(ck.localSalt, sk.remoteSalt);
    EXPECT_EQ(ck.remoteKey, sk.localKey);
    EXPECT_NE(ck.localKey, ck.remoteKey);
    EXPECT_EQ(ck.localSalt.size(), dtls::srtpSaltLength(want));

    // close_notify reaches the peer.
    p.client->close();
    p.pump();
    EXPECT_TRUE(p.server->peerClosed());
    EXPECT_EQ(p.server->currentState(), dtls::state::closed);
  }
}

TEST(Dtls, RetransmitsLostFlightsAndSurvivesGarbage) {
  pairOfSessions p;
  // Lose the first two flights of each side; the handshake must finish by retransmission.
  p.drop = [](bool, int i) { return i < 3; };
  auto start = p.now;
  p.client->start(p.now);
  p.server->start(p.now);
  // Garbage that looks like DTLS must not break the server.
  std::vector<uint8_t> junk(60, 0x16);
  EXPECT_TRUE(p.server->handleReceive(p.now, junk));
  p.run(30s);
  EXPECT_EQ(p.client->currentState(), dtls::state::connected);
  EXPECT_EQ(p.server->currentState(), dtls::state::connected);
  EXPECT_GE(p.now - start, 20ms);  // at least one retransmission wait passed
}

TEST(Dtls, ConnectedServerResendsItsLastFlightAfterReleasingBuffers) {
  // The server's last flight is lost: it is connected (its record buffers given back)
  // while the client retransmits; the server must answer with its flight again.
  pairOfSessions p;
  int lost = 0;
  p.drop = [&](bool fromClient, int) {
    bool drop = !fromClient && p.server->currentState() == dtls::state::connected &&
                p.client->currentState() != dtls::state::connected && lost < 4;
    lost += drop ? 1 : 0;
    return drop;
  };
  p.run(30s);
  EXPECT_GT(lost, 0);
  EXPECT_EQ(p.client->currentState(), dtls::state::connected);
  EXPECT_EQ(p.server->currentState(), dtls::state::connected);
  // And the connection still carries a close_notify both ways after that.
  p.server->close();
  p.pump();
  EXPECT_TRUE(p.client->peerClosed());
}

TEST(Dtls, GivesUpWhenThePeerNeverAnswers) {
  pairOfSessions p;
  p.drop = [](bool, int) { return true; };
  p.run(30s);
  EXPECT_EQ(p.client->currentState(), dtls::state::failed);
  ASSERT_TRUE(p.client->failure());
  EXPECT_EQ(p.client->failure()->text(), "dtls: handshake timed out");
}

TEST(Dtls, RefusesAPeerWhoseFingerprintDiffers) {
  pairOfSessions p(dtls::srtpProfile::none, true);
  p.run(10s);
  EXPECT_EQ(p.client->currentState(), dtls::state::failed);
  EXPECT_EQ(p.client->failure()->text(), "dtls: remote certificate does not match the fingerprint");
  EXPECT_FALSE(p.client->keys());
}

TEST(Srtp, ProtectUnprotectBothProfilesAndRefuseTampering) {
  for (auto prof : {dtls::srtpProfile::aeadAes128Gcm, dtls::srtpProfile::aes128CmSha1_80}) {
    pairOfSessions p(prof);
    p.run(10s);
    ASSERT_EQ(p.client->currentState(), dtls::state::connected);
    auto a = srtp::session::create(*p.client->keys());
    auto b = srtp::session::create(*p.server->keys());
    ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());

    std::vector<uint8_t> rtp(1200 + srtp::maxTrailer);
    rtp[0] = 0x80, rtp[1] = 96, rtp[3] = 1;  // seq 1
    rtp[8] = 0x11, rtp[11] = 0x22;           // ssrc
    for (size_t i = 12; i < 1200; i++) rtp[i] = uint8_t(i);
    auto plain = std::vector<uint8_t>(rtp.begin(), rtp.begin() + 1200);
    auto n = a->outbound->protectRTP(rtp, 1200);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_GT(*n, 1200u);
    auto wire = std::vector<uint8_t>(rtp.begin(), rtp.begin() + ptrdiff_t(*n));

    auto tampered = wire;
    tampered[100] ^= 1;
    EXPECT_FALSE(b->inbound->unprotectRTP(tampered));
    auto copy = wire;
    auto m = b->inbound->unprotectRTP(copy);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + ptrdiff_t(*m)), plain);
    // A replayed packet is refused.
    copy = wire;
    EXPECT_FALSE(b->inbound->unprotectRTP(copy));
    // Truncated input is an error, not a crash.
    std::vector<uint8_t> tiny(wire.begin(), wire.begin() + 5);
    EXPECT_FALSE(b->inbound->unprotectRTP(tiny));

    // RTCP the other way (a receiver report).
    std::vector<uint8_t> rtcp(8 + srtp::maxTrailer);
    rtcp[0] = 0x80, rtcp[1] = 201, rtcp[3] = 1, rtcp[7] = 5;
    EXPECT_TRUE(srtp::isRTCP(rtcp));
    EXPECT_FALSE(srtp::isRTCP(plain));
    auto rn = b->outbound->protectRTCP(rtcp, 8);
    ASSERT_TRUE(rn);
    std::vector<uint8_t> rw(rtcp.begin(), rtcp.begin() + ptrdiff_t(*rn));
    auto rm = a->inbound->unprotectRTCP(rw);
    ASSERT_TRUE(rm);
    EXPECT_EQ(*rm, 8u);
  }
}
