// Our SRTP against the published vectors (RFC 3711 appendix B, RFC 7714 sections 16
// and 17) and, packet by packet, against libsrtp2 as a reference implementation.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/srtp/srtp.h"
#include "rtc/srtp/transform.h"

using namespace tarno::rtc;
using namespace tarno::rtc::srtp;

namespace {

std::vector<uint8_t> hex(std::string s) {
  std::erase(s, ' ');
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return v;
}

template <size_t N>
std::array<uint8_t, N> arr(const std::string& s) {
  auto v = hex(s);
  std::array<uint8_t, N> a{};
  std::copy(v.begin(), v.begin() + std::min(v.size(), N), a.begin());
  return a;
}

std::vector<uint8_t> withRoom(const std::vector<uint8_t>& p) {
  auto b = p;
  b.resize(p.size() + maxTrailer);
  return b;
}

TEST(SrtpVectors, KeyDerivationOfRFC3711) {
  auto mk = hex("E1F97A0D3E018BE0D64FA32C06DE4139"), ms = hex("0EC675AD498AFEEBB6960B3AABE6");
  struct {
    keyLabel label;
    const char* want;
  } cases[] = {
      {keyLabel::rtpCipher, "C61E7A93744F39EE10734AFE3FF7A087"},
      {keyLabel::rtpSalt, "30CBBC08863D8C85D49DB34A9AE1"},
      {keyLabel::rtpAuth, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(hex(c.want).size());
    ASSERT_TRUE(deriveSessionKey(mk, ms, c.label, out));
    EXPECT_EQ(out, hex(c.want)) << int(c.label);
  }
  std::vector<uint8_t> out(16);
  EXPECT_FALSE(deriveSessionKey(std::span(mk).first(15), ms, keyLabel::rtpCipher, out));
  EXPECT_FALSE(deriveSessionKey(mk, std::span(ms).first(13), keyLabel::rtpCipher, out));
}

// RFC 3711 B.2: the keystream of session key 2B7E..., salt F0..FD, SSRC 0, index 0 is
// what an all-zero payload of the packet with SSRC 0 and sequence 0 encrypts to.
TEST(SrtpVectors, AesCounterKeystreamOfRFC3711) {
  sessionKeys k;
  k.rtpKey = arr<16>("2B7E151628AED2A6ABF7158809CF4F3C");
  k.rtpSalt = arr<14>("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  auto t = transform::create(dtls::srtpProfile::aes128CmSha1_80, k, direction::outbound);
  ASSERT_TRUE(t);
  std::vector<uint8_t> pkt(12 + 48 + maxTrailer);
  pkt[0] = 0x80;
  auto n = (*t)->protectRTP(pkt, 60);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 70u);
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 12, pkt.begin() + 60),
            hex("E03EAD0935C95E80E166B16DD92B4EB4 D23513162B02D0F72A43A2FE4A5F97AB 41E95B3BB0A2E8DD477901E4FCA894C0"));
}

sessionKeys gcmVectorKeys() {
  sessionKeys k;
  k.rtpKey = k.rtcpKey = arr<16>("000102030405060708090a0b0c0d0e0f");
  k.rtpSalt = k.rtcpSalt = arr<14>("517569642070726f2071756f");  // "Quid pro quo"
  return k;
}

TEST(SrtpVectors, GcmRTPOfRFC7714) {
  auto plain = hex("8040f17b 8041f8d3 5501a0b2 47616c6c 69612065 7374206f 6d6e6973 20646976 69736120 696e2070 61727465"
                   "73207472 6573");
  auto want = hex("8040f17b 8041f8d3 5501a0b2 f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5 0d294e6f 42a5f47a 51c7d19b"
                  "36de3adf 8833899d 7f27beb1 6a9152cf 765ee439 0cce");
  auto out = transform::create(dtls::srtpProfile::aeadAes128Gcm, gcmVectorKeys(), direction::outbound);
  auto in = transform::create(dtls::srtpProfile::aeadAes128Gcm, gcmVectorKeys(), direction::inbound);
  ASSERT_TRUE(out && in);
  auto buf = withRoom(plain);
  auto n = (*out)->protectRTP(buf, plain.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(*n)), want);

  auto wire = want;
  auto m = (*in)->unprotectRTP(wire);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + ptrdiff_t(*m)), plain);
}

TEST(SrtpVectors, GcmRTCPOfRFC7714) {
  auto plain = hex("81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef"
                   "deadbeef deadbeef");
  auto encrypted = hex(
      "81c8000d 4d617273 63e94885 dcdab67c a727d766 2f6b7e99 7ff5c0f7 6c06f32d c676a5f1 730d6fda 4ce09b46 86303ded"
      "0bb9275b c84aa458 96cf4d2f c5abf872 45d9eade 800005d4");
  // Not encrypted (E = 0): the packet as it is, the tag, the index.
  auto authOnly = plain;
  for (auto b : hex("841dd968 3dd78ec9 2ae58790 125f62b3 000005d4")) authOnly.push_back(b);

  // The vector's SRTCP index is 0x5d4: the sender's 1,493rd packet of that SSRC.
  auto out = transform::create(dtls::srtpProfile::aeadAes128Gcm, gcmVectorKeys(), direction::outbound);
  ASSERT_TRUE(out);
  auto buf = withRoom(plain);
  for (int i = 0; i < 0x5d4; i++) {
    buf = withRoom(plain);
    ASSERT_TRUE((*out)->protectRTCP(buf, plain.size()));
  }
  buf = withRoom(plain);
  auto n = (*out)->protectRTCP(buf, plain.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + ptrdiff_t(*n)), encrypted);

  for (const auto& wire : {encrypted, authOnly}) {
    auto in = transform::create(dtls::srtpProfile::aeadAes128Gcm, gcmVectorKeys(), direction::inbound);
    ASSERT_TRUE(in);
    auto w = wire;
    auto m = (*in)->unprotectRTCP(w);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(std::vector<uint8_t>(w.begin(), w.begin() + ptrdiff_t(*m)), plain);
    w = wire;
    w[10] ^= 0x40;
    EXPECT_FALSE((*in)->unprotectRTCP(w));
  }
}

// A libsrtp2 session with the same policy the old wrapper used.
struct reference {
  srtp_t s = nullptr;
  reference(dtls::srtpProfile prof, std::vector<uint8_t> keyAndSalt, direction dir) {
    srtp_init();
    srtp_policy_t pol;
    std::memset(&pol, 0, sizeof pol);
    if (prof == dtls::srtpProfile::aeadAes128Gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
    }
    pol.key = keyAndSalt.data();
    pol.ssrc.type = dir == direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
    pol.window_size = replayWindow;
    pol.allow_repeat_tx = 1;
    if (srtp_create(&s, &pol) != srtp_err_status_ok) s = nullptr;
  }
  ~reference() {
    if (s) srtp_dealloc(s);
  }
  std::optional<std::vector<uint8_t>> protect(std::vector<uint8_t> p, bool rtcp) {
    int n = int(p.size());
    p.resize(p.size() + maxTrailer);
    auto st = rtcp ? srtp_protect_rtcp(s, p.data(), &n) : srtp_protect(s, p.data(), &n);
    if (st != srtp_err_status_ok) return std::nullopt;
    p.resize(size_t(n));
    return p;
  }
  std::optional<std::vector<uint8_t>> unprotect(std::vector<uint8_t> p, bool rtcp) {
    int n = int(p.size());
    auto st = rtcp ? srtp_unprotect_rtcp(s, p.data(), &n) : srtp_unprotect(s, p.data(), &n);
    if (st != srtp_err_status_ok) return std::nullopt;
    p.resize(size_t(n));
    return p;
  }
};

std::optional<std::vector<uint8_t>> protect(context& c, const std::vector<uint8_t>& p, bool rtcp) {
  auto b = withRoom(p);
  auto n = rtcp ? c.protectRTCP(b, p.size()) : c.protectRTP(b, p.size());
  if (!n) return std::nullopt;
  b.resize(*n);
  return b;
}

tarno::result<std::vector<uint8_t>> unprotect(context& c, std::vector<uint8_t> w, bool rtcp) {
  auto n = rtcp ? c.unprotectRTCP(w) : c.unprotectRTP(w);
  if (!n) return tarno::fail(n.error());
  w.resize(*n);
  return w;
}

// RTP with a varying shape: CSRCs, a header extension, padding-free payloads of
// different lengths.
std::vector<uint8_t> rtpPacket(uint32_t ssrc, uint16_t seq, int shape) {
  std::vector<uint8_t> p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 1, uint8_t(seq), 7,
                            uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
  if (shape % 3 == 1) {  // two CSRCs
    p[0] |= 2;
    for (int i = 0; i < 8; i++) p.push_back(uint8_t(0xc0 + i));
  } else if (shape % 3 == 2) {  // one-byte header extension, two words
    p[0] |= 0x10;
    for (uint8_t b : {0xbe, 0xde, 0x00, 0x02, 0x10, 0xaa, 0x31, 0x01, 0x02, 0x00, 0x00, 0x00}) p.push_back(b);
  }
  size_t payload = 1 + size_t(shape * 37 % 1100);
  for (size_t i = 0; i < payload; i++) p.push_back(uint8_t(i * 7 + seq));
  return p;
}

std::vector<uint8_t> rtcpPacket(uint32_t ssrc, int n) {
  // A receiver report with one block, then an SDES-sized tail.
  std::vector<uint8_t> p = {0x81, 201, 0, 7, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  for (int i = 0; i < 24; i++) p.push_back(uint8_t(i + n));
  return p;
}

class SrtpAgainstLibsrtp : public ::testing::TestWithParam<dtls::srtpProfile> {
 protected:
  void SetUp() override {
    prof = GetParam();
    key.resize(dtls::srtpKeyLength(prof));
    salt.resize(dtls::srtpSaltLength(prof));
    for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(0x30 + i * 5);
    for (size_t i = 0; i < salt.size(); i++) salt[i] = uint8_t(0x90 + i * 3);
    auto ks = key;
    ks.insert(ks.end(), salt.begin(), salt.end());
    refOut = std::make_unique<reference>(prof, ks, direction::outbound);
    refIn = std::make_unique<reference>(prof, ks, direction::inbound);
    ASSERT_TRUE(refOut->s && refIn->s);
    auto o = context::create(prof, key, salt, direction::outbound);
    auto i = context::create(prof, key, salt, direction::inbound);
    ASSERT_TRUE(o && i);
    ours = std::move(*o);
    oursIn = std::move(*i);
  }

  dtls::srtpProfile prof{};
  std::vector<uint8_t> key, salt;
  std::unique_ptr<reference> refOut, refIn;
  std::unique_ptr<context> ours, oursIn;
};

// Both sides protect the same packets in the same order, through a sequence number
// wrap (65535 -> 0, so ROC 1), with reordering on both sides of it and a sender that
// resends older packets (retransmissions): the wire bytes are identical, and each side
// reads the other's.
TEST_P(SrtpAgainstLibsrtp, RTPIsByteIdenticalAcrossWrapAndReordering) {
  const uint32_t ssrcs[] = {0x11223344, 0xcafe0001};
  const int seqs[] = {65520, 65521, 65523, 65522, 65534, 0, 65535, 1, 2, 5, 3, 4, 65533, 6, 300, 200, 7, 1000,
                      65535, 0};
  int shape = 0;
  for (uint32_t ssrc : ssrcs) {
    for (int s : seqs) {
      auto plain = rtpPacket(ssrc, uint16_t(s), shape++);
      auto a = protect(*ours, plain, false);
      auto b = refOut->protect(plain, false);
      ASSERT_TRUE(a && b) << s;
      ASSERT_EQ(*a, *b) << "seq " << s;
    }
    // Older than the window behind the highest index sent: both refuse to protect it.
    auto plain = rtpPacket(ssrc, 64000, 1);
    EXPECT_FALSE(protect(*ours, plain, false));
    EXPECT_FALSE(refOut->protect(plain, false));
  }
  // The receivers see a wrap with reordering inside the window.
  shape = 0;
  for (uint32_t ssrc : ssrcs) {
    for (int s : {65530, 65532, 65531, 0, 65535, 1, 65533, 3, 2, 900, 400}) {
      auto plain = rtpPacket(ssrc, uint16_t(s), shape++);
      auto a = protect(*ours, plain, false);
      auto b = refOut->protect(plain, false);
      ASSERT_TRUE(a && b);
      auto fromOurs = refIn->unprotect(*a, false);
      auto fromRef = unprotect(*oursIn, *b, false);
      ASSERT_TRUE(fromOurs) << "libsrtp refused ours, seq " << s;
      ASSERT_TRUE(fromRef) << "seq " << s << ": " << fromRef.error().text();
      EXPECT_EQ(*fromOurs, plain);
      EXPECT_EQ(*fromRef, plain);
    }
  }
}

TEST_P(SrtpAgainstLibsrtp, RTCPBothWays) {
  for (int i = 0; i < 5; i++) {
    for (uint32_t ssrc : {0x01020304u, 0xfedcba98u}) {
      auto plain = rtcpPacket(ssrc, i);
      auto a = protect(*ours, plain, true);
      auto b = refOut->protect(plain, true);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->size(), b->size());
      auto fromOurs = refIn->unprotect(*a, true);
      auto fromRef = unprotect(*oursIn, *b, true);
      ASSERT_TRUE(fromOurs) << "libsrtp refused our SRTCP " << i;
      ASSERT_TRUE(fromRef) << fromRef.error().text();
      EXPECT_EQ(*fromOurs, plain);
      EXPECT_EQ(*fromRef, plain);
      // The same index again is a replay.
      EXPECT_FALSE(unprotect(*oursIn, *b, true));
    }
  }
}

// What an inbound context must refuse, each checked against a packet libsrtp made:
// replays, packets older than the window, and any change to the header, payload or
// tag. A refused packet leaves the stream as it was.
TEST_P(SrtpAgainstLibsrtp, RefusesReplaysOldAndTamperedPackets) {
  const uint32_t ssrc = 0xabcdef01;
  std::vector<std::vector<uint8_t>> wire, plain;
  for (int s = 0; s < 1200; s++) {
    plain.push_back(rtpPacket(ssrc, uint16_t(60000 + s), s));
    auto b = refOut->protect(plain.back(), false);
    ASSERT_TRUE(b);
    wire.push_back(*b);
  }
  auto in = [&](int i) { return unprotect(*oursIn, wire[size_t(i)], false); };
  ASSERT_TRUE(in(0));
  auto again = in(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "srtp: replayed packet");

  for (size_t at : {size_t(1), size_t(12), wire[5].size() / 2, wire[5].size() - 1}) {
    auto t = wire[5];
    t[at] ^= 0x01;
    auto r = unprotect(*oursIn, t, false);
    ASSERT_FALSE(r) << "byte " << at;
    EXPECT_EQ(r.error().text(), "srtp: authentication failed");
  }
  auto truncated = wire[5];
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(unprotect(*oursIn, truncated, false));
  ASSERT_TRUE(in(5));

  // Jump ahead by 1,100: index 5 is now older than the 1,024-packet window, index 100
  // (never seen) is inside it and still accepted, once.
  ASSERT_TRUE(in(1105));
  auto old = in(4);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().text(), "srtp: packet older than the replay window");
  ASSERT_TRUE(in(100));
  EXPECT_FALSE(in(100));
  ASSERT_TRUE(in(1104));
  ASSERT_TRUE(in(1199));

  // RTCP: replay and tampering refused, the genuine packet accepted afterwards.
  auto r1 = refOut->protect(rtcpPacket(ssrc, 1), true);
  ASSERT_TRUE(r1);
  auto t = *r1;
  t[9] ^= 0x80;
  EXPECT_FALSE(unprotect(*oursIn, t, true));
  t = *r1;
  t.back() ^= 0x01;
  EXPECT_FALSE(unprotect(*oursIn, t, true));
  EXPECT_TRUE(unprotect(*oursIn, *r1, true));
  EXPECT_FALSE(unprotect(*oursIn, *r1, true));
}

// Many sequence-number cycles: the rollover counter keeps up with a long stream and
// both implementations still agree.
TEST_P(SrtpAgainstLibsrtp, RolloverCounterOverSeveralWraps) {
  const uint32_t ssrc = 0x5eed;
  for (int i = 0; i < 3 * 65536 + 100; i += 97) {
    auto plain = rtpPacket(ssrc, uint16_t(i), 0);
    auto a = protect(*ours, plain, false);
    auto b = refOut->protect(plain, false);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(*a, *b) << i;
    auto back = unprotect(*oursIn, *b, false);
    ASSERT_TRUE(back) << i;
    ASSERT_EQ(*back, plain);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpAgainstLibsrtp,
                         ::testing::Values(dtls::srtpProfile::aeadAes128Gcm, dtls::srtpProfile::aes128CmSha1_80),
                         [](const auto& info) {
                           return info.param == dtls::srtpProfile::aeadAes128Gcm ? std::string("AeadAes128Gcm")
                                                                                  : std::string("Aes128CmSha1_80");
                         });

}  // namespace
