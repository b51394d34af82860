#include "rtc/srtp/transform.h"

// HMAC-SHA1 is built on OpenSSL's SHA-1 primitive rather than EVP_MAC / EVP_MD: in
// OpenSSL 3.0 every re-initialisation of an EVP digest or MAC context makes a new
// provider context (a heap allocation per packet), whereas the two pad states of
// RFC 2104 can be hashed once per key and copied by value for each packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <unordered_map>

namespace tarno::rtc::srtp {

namespace {

constexpr size_t hmacTagLength = 10;  // HMAC-SHA1-80
constexpr size_t gcmTagLength = 16;
constexpr size_t srtcpIndexLength = 4;  // E flag and 31-bit index
constexpr uint32_t srtcpEncrypted = 0x80000000u;
constexpr uint32_t maxSRTCPIndex = 0x7fffffffu;
constexpr int64_t indexLimit = int64_t(1) << 48;  // SRTP indexes are 48 bits

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void xor32(uint8_t* p, uint32_t v) {
  p[0] ^= uint8_t(v >> 24), p[1] ^= uint8_t(v >> 16), p[2] ^= uint8_t(v >> 8), p[3] ^= uint8_t(v);
}

struct cipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, cipherFree>;

result<cipherCtx> newCipher(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypt) {
  cipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return fail("srtp: out of memory");
  int ok = encrypt ? EVP_EncryptInit_ex2(c.get(), cipher, key, nullptr, nullptr)
                   : EVP_DecryptInit_ex2(c.get(), cipher, key, nullptr, nullptr);
  if (ok != 1) return fail("srtp: cipher setup failed");
  return c;
}

// AES counter mode from the 16-byte initial counter, in place.
bool ctrXor(EVP_CIPHER_CTX* c, const uint8_t* iv, uint8_t* data, size_t n) {
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1) return false;
  int out = 0;
  return n == 0 || EVP_EncryptUpdate(c, data, &out, data, int(n)) == 1;
}

// AES-GCM with a 12-byte IV: the associated data is aad1 || aad2; data is encrypted in
// place and the 16-byte tag written to tag.
bool gcmSeal(EVP_CIPHER_CTX* c, const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
             uint8_t* data, size_t n, uint8_t* tag) {
  int out = 0;
  uint8_t end[16];
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1) return false;
  if (!aad1.empty() && EVP_EncryptUpdate(c, nullptr, &out, aad1.data(), int(aad1.size())) != 1) return false;
  if (!aad2.empty() && EVP_EncryptUpdate(c, nullptr, &out, aad2.data(), int(aad2.size())) != 1) return false;
  if (n && EVP_EncryptUpdate(c, data, &out, data, int(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(c, end, &out) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(gcmTagLength), tag) == 1;
}

// Checks the tag and decrypts data in place; false when the packet is not authentic.
bool gcmOpen(EVP_CIPHER_CTX* c, const uint8_t* iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
             uint8_t* data, size_t n, const uint8_t* tag) {
  int out = 0;
  uint8_t end[16], t[gcmTagLength];
  std::memcpy(t, tag, gcmTagLength);
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, iv, nullptr) != 1) return false;
  if (!aad1.empty() && EVP_DecryptUpdate(c, nullptr, &out, aad1.data(), int(aad1.size())) != 1) return false;
  if (!aad2.empty() && EVP_DecryptUpdate(c, nullptr, &out, aad2.data(), int(aad2.size())) != 1) return false;
  if (n && EVP_DecryptUpdate(c, data, &out, data, int(n)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(gcmTagLength), t) != 1) return false;
  return EVP_DecryptFinal_ex(c, end, &out) == 1;
}

// HMAC-SHA1 (RFC 2104) with the inner and outer pad states hashed once.
struct hmacKey {
  SHA_CTX inner, outer;

  void init(std::span<const uint8_t, 20> key) {
    uint8_t pad[64];
    for (uint8_t fill : {uint8_t(0x36), uint8_t(0x5c)}) {
      std::memset(pad, fill, sizeof pad);
      for (size_t i = 0; i < key.size(); i++) pad[i] ^= key[i];
      SHA_CTX& c = fill == 0x36 ? inner : outer;
      SHA1_Init(&c);
      SHA1_Update(&c, pad, sizeof pad);
    }
    OPENSSL_cleanse(pad, sizeof pad);
  }

  // The first 80 bits of HMAC(a || b).
  void tag80(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out) const {
    uint8_t d[SHA_DIGEST_LENGTH];
    SHA_CTX c = inner;
    SHA1_Update(&c, a.data(), a.size());
    if (!b.empty()) SHA1_Update(&c, b.data(), b.size());
    SHA1_Final(d, &c);
    c = outer;
    SHA1_Update(&c, d, sizeof d);
    SHA1_Final(d, &c);
    std::memcpy(out, d, hmacTagLength);
  }
};

enum class verdict { fresh, replayed, tooOld };

// The indexes of one stream seen within replayWindow of the highest one: a ring of
// bits addressed by index modulo the window.
class replayBitmap {
 public:
  static_assert(replayWindow % 64 == 0);

  verdict check(uint64_t idx) const {
    if (!started_ || idx > top_) return verdict::fresh;
    if (top_ - idx >= replayWindow) return verdict::tooOld;
    return test(idx) ? verdict::replayed : verdict::fresh;
  }

  void mark(uint64_t idx) {
    if (!started_) {
      started_ = true;
      top_ = idx;
    } else if (idx > top_) {
      if (idx - top_ >= replayWindow) {
        bits_.fill(0);
      } else {
        for (uint64_t i = top_ + 1; i < idx; i++) clear(i);
      }
      top_ = idx;
    }
    set(idx);
  }

 private:
  bool test(uint64_t i) const { return bits_[(i % replayWindow) / 64] >> (i % 64) & 1; }
  void set(uint64_t i) { bits_[(i % replayWindow) / 64] |= uint64_t(1) << (i % 64); }
  void clear(uint64_t i) { bits_[(i % replayWindow) / 64] &= ~(uint64_t(1) << (i % 64)); }

  std::array<uint64_t, replayWindow / 64> bits_{};
  uint64_t top_ = 0;
  bool started_ = false;
};

struct rtpStream {
  uint32_t roc = 0;         // rollover counter of the highest index
  uint16_t highestSeq = 0;  // s_l
  replayBitmap seen;        // inbound only
};

struct rtcpStream {
  uint32_t next = 0;  // outbound: the next SRTCP index
  replayBitmap seen;  // inbound
};

// RFC 3711 §3.3.1: the index of seq taken as the one nearest the highest index so far.
// Negative when seq lies before the stream's first rollover.
int64_t estimateIndex(const rtpStream& s, uint16_t seq) {
  int64_t roc = s.roc;
  int64_t v;
  if (s.highestSeq < 32768)
    v = int(seq) - int(s.highestSeq) > 32768 ? roc - 1 : roc;
  else
    v = int(s.highestSeq) - 32768 > int(seq) ? roc + 1 : roc;
  return v * 65536 + seq;
}

void advance(rtpStream& s, int64_t idx) {
  if (idx > int64_t(s.roc) * 65536 + s.highestSeq) {
    s.roc = uint32_t(idx >> 16);
    s.highestSeq = uint16_t(idx);
  }
}

// Length of the RTP header (with CSRCs and extension) of a packet whose protected
// part ends at end; 0 when it is not an RTP version 2 header that fits.
size_t rtpHeaderLength(const uint8_t* p, size_t end) {
  if (end < 12 || (p[0] >> 6) != 2) return 0;
  size_t n = 12 + 4 * size_t(p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (n + 4 > end) return 0;
    n += 4 + 4 * size_t(get16(p + n + 2));
  }
  return n <= end ? n : 0;
}

std::unexpected<error> replayError(verdict v) {
  return fail(v == verdict::replayed ? "srtp: replayed packet" : "srtp: packet older than the replay window");
}

}  // namespace

result<> deriveSessionKey(std::span<const uint8_t> masterKey, std::span<const uint8_t> masterSalt, keyLabel label,
                          std::span<uint8_t> out) {
  if (masterKey.size() != 16) return fail("srtp: master key must be 128 bits");
  if (masterSalt.size() != 14 && masterSalt.size() != 12) return fail("srtp: master salt must be 112 or 96 bits");
  // x = key_id XOR master_salt with key_id = label || r (r = 0: no rekeying by index),
  // right-aligned in 112 bits; the PRF is the AES-CM keystream from x * 2^16.
  uint8_t iv[16] = {};
  std::memcpy(iv, masterSalt.data(), masterSalt.size());
  iv[7] ^= uint8_t(label);
  auto c = newCipher(EVP_aes_128_ctr(), masterKey.data(), true);
  if (!c) return fail(c.error());
  std::memset(out.data(), 0, out.size());
  if (!ctrXor(c->get(), iv, out.data(), out.size())) return fail("srtp: key derivation failed");
  return {};
}

result<sessionKeys> deriveSessionKeys(dtls::srtpProfile profile, std::span<const uint8_t> masterKey,
                                      std::span<const uint8_t> masterSalt) {
  size_t saltLen = profile == dtls::srtpProfile::aeadAes128Gcm ? 12 : 14;
  sessionKeys k;
  struct {
    keyLabel label;
    std::span<uint8_t> out;
  } const parts[] = {
      {keyLabel::rtpCipher, k.rtpKey},
      {keyLabel::rtpSalt, std::span(k.rtpSalt).first(saltLen)},
      {keyLabel::rtpAuth, k.rtpAuth},
      {keyLabel::rtcpCipher, k.rtcpKey},
      {keyLabel::rtcpSalt, std::span(k.rtcpSalt).first(saltLen)},
      {keyLabel::rtcpAuth, k.rtcpAuth},
  };
  for (const auto& p : parts) {
    if (profile == dtls::srtpProfile::aeadAes128Gcm &&
        (p.label == keyLabel::rtpAuth || p.label == keyLabel::rtcpAuth))
      continue;
    if (auto r = deriveSessionKey(masterKey, masterSalt, p.label, p.out); !r) return fail(r.error());
  }
  return k;
}

struct transform::state {
  bool gcm = false;
  direction dir = direction::outbound;
  sessionKeys keys;
  // Encrypting and decrypting contexts (in counter mode both encrypt).
  cipherCtx rtpEnc, rtpDec, rtcpEnc, rtcpDec;
  hmacKey rtpAuth, rtcpAuth;
  std::unordered_map<uint32_t, rtpStream> rtp;
  std::unordered_map<uint32_t, rtcpStream> rtcp;

  ~state() {
    OPENSSL_cleanse(&keys, sizeof keys);
    OPENSSL_cleanse(&rtpAuth, sizeof rtpAuth);
    OPENSSL_cleanse(&rtcpAuth, sizeof rtcpAuth);
  }

  size_t tagLength() const { return gcm ? gcmTagLength : hmacTagLength; }

  // 16-byte AES-CM counter (RFC 3711 §4.1.1): salt * 2^16 XOR SSRC * 2^64 XOR index * 2^16.
  static void cmIV(uint8_t* iv, const std::array<uint8_t, 14>& salt, uint32_t ssrc, uint64_t index) {
    std::memcpy(iv, salt.data(), 14);
    iv[14] = iv[15] = 0;
    xor32(iv + 4, ssrc);
    for (int i = 0; i < 6; i++) iv[13 - i] ^= uint8_t(index >> (8 * i));
  }

  // 12-byte GCM IV of RTP (RFC 7714): 00 00 || SSRC || ROC || SEQ, XOR the salt.
  static void gcmRTPIV(uint8_t* iv, const std::array<uint8_t, 14>& salt, uint32_t ssrc, uint32_t roc, uint16_t seq) {
    std::memcpy(iv, salt.data(), 12);
    xor32(iv + 2, ssrc);
    xor32(iv + 6, roc);
    iv[10] ^= uint8_t(seq >> 8), iv[11] ^= uint8_t(seq);
  }

  // 12-byte GCM IV of RTCP (RFC 7714): 00 00 || SSRC || 00 00 || 0 || index, XOR the salt.
  static void gcmRTCPIV(uint8_t* iv, const std::array<uint8_t, 14>& salt, uint32_t ssrc, uint32_t index) {
    std::memcpy(iv, salt.data(), 12);
    xor32(iv + 2, ssrc);
    xor32(iv + 8, index & maxSRTCPIndex);
  }
};

transform::transform(std::unique_ptr<state> s) : s_(std::move(s)) {}
transform::~transform() = default;

result<std::unique_ptr<transform>> transform::create(dtls::srtpProfile profile, const sessionKeys& keys,
                                                     direction dir) {
  auto s = std::make_unique<state>();
  const EVP_CIPHER* cipher = nullptr;
  switch (profile) {
    case dtls::srtpProfile::aes128CmSha1_80: cipher = EVP_aes_128_ctr(); break;
    case dtls::srtpProfile::aeadAes128Gcm:
      cipher = EVP_aes_128_gcm();
      s->gcm = true;
      break;
    default: return fail("srtp: unsupported profile");
  }
  s->dir = dir;
  s->keys = keys;
  for (auto [ctx, key, enc] : {std::tuple{&s->rtpEnc, &keys.rtpKey, true}, std::tuple{&s->rtpDec, &keys.rtpKey, false},
                               std::tuple{&s->rtcpEnc, &keys.rtcpKey, true},
                               std::tuple{&s->rtcpDec, &keys.rtcpKey, false}}) {
    auto c = newCipher(cipher, key->data(), enc || !s->gcm);
    if (!c) return fail(c.error());
    *ctx = std::move(*c);
  }
  if (!s->gcm) {
    s->rtpAuth.init(keys.rtpAuth);
    s->rtcpAuth.init(keys.rtcpAuth);
  }
  return std::unique_ptr<transform>(new transform(std::move(s)));
}

result<size_t> transform::protectRTP(std::span<uint8_t> buf, size_t len) {
  auto& s = *s_;
  size_t tagLen = s.tagLength();
  if (len > buf.size() || buf.size() - len < tagLen) return fail("srtp: bad buffer for protect");
  uint8_t* p = buf.data();
  size_t hl = rtpHeaderLength(p, len);
  if (!hl) return fail("srtp: not an RTP packet");
  uint16_t seq = get16(p + 2);
  uint32_t ssrc = get32(p + 8);
  auto it = s.rtp.find(ssrc);
  if (it == s.rtp.end()) it = s.rtp.emplace(ssrc, rtpStream{0, seq, {}}).first;
  rtpStream& st = it->second;
  int64_t idx = estimateIndex(st, seq);
  if (idx >= indexLimit) return fail("srtp: packet index out of range");
  // Resending is fine (the same packet encrypts the same), but not from further back
  // than an inbound context would accept.
  if (idx < 0 || int64_t(st.roc) * 65536 + st.highestSeq - idx >= int64_t(replayWindow))
    return fail("srtp: packet older than the replay window");
  uint32_t roc = uint32_t(idx >> 16);
  if (s.gcm) {
    uint8_t iv[12];
    state::gcmRTPIV(iv, s.keys.rtpSalt, ssrc, roc, seq);
    if (!gcmSeal(s.rtpEnc.get(), iv, {p, hl}, {}, p + hl, len - hl, p + len)) return fail("srtp: encryption failed");
  } else {
    uint8_t iv[16], rocBytes[4];
    state::cmIV(iv, s.keys.rtpSalt, ssrc, uint64_t(idx));
    if (!ctrXor(s.rtpEnc.get(), iv, p + hl, len - hl)) return fail("srtp: encryption failed");
    put32(rocBytes, roc);
    s.rtpAuth.tag80({p, len}, rocBytes, p + len);
  }
  advance(st, idx);
  return len + tagLen;
}

result<size_t> transform::unprotectRTP(std::span<uint8_t> buf) {
  auto& s = *s_;
  size_t tagLen = s.tagLength();
  uint8_t* p = buf.data();
  size_t n = buf.size();
  if (n < 12 + tagLen) return fail("srtp: packet too short");
  size_t end = n - tagLen;  // where the authenticated part ends
  size_t hl = rtpHeaderLength(p, end);
  if (!hl) return fail("srtp: not an RTP packet");
  uint16_t seq = get16(p + 2);
  uint32_t ssrc = get32(p + 8);
  auto it = s.rtp.find(ssrc);
  // A new stream starts from its first authentic packet (RFC 3711 §3.3.1: ROC 0).
  rtpStream first{0, seq, {}};
  rtpStream& st = it == s.rtp.end() ? first : it->second;
  int64_t idx = estimateIndex(st, seq);
  if (idx < 0) return fail("srtp: packet older than the replay window");
  if (idx >= indexLimit) return fail("srtp: packet index out of range");
  if (auto v = st.seen.check(uint64_t(idx)); v != verdict::fresh) return replayError(v);
  uint32_t roc = uint32_t(idx >> 16);
  if (s.gcm) {
    uint8_t iv[12];
    state::gcmRTPIV(iv, s.keys.rtpSalt, ssrc, roc, seq);
    if (!gcmOpen(s.rtpDec.get(), iv, {p, hl}, {}, p + hl, end - hl, p + end))
      return fail("srtp: authentication failed");
  } else {
    uint8_t iv[16], rocBytes[4], tag[hmacTagLength];
    put32(rocBytes, roc);
    s.rtpAuth.tag80({p, end}, rocBytes, tag);
    if (CRYPTO_memcmp(tag, p + end, hmacTagLength) != 0) return fail("srtp: authentication failed");
    state::cmIV(iv, s.keys.rtpSalt, ssrc, uint64_t(idx));
    if (!ctrXor(s.rtpDec.get(), iv, p + hl, end - hl)) return fail("srtp: decryption failed");
  }
  rtpStream& kept = it == s.rtp.end() ? s.rtp.emplace(ssrc, first).first->second : st;
  advance(kept, idx);
  kept.seen.mark(uint64_t(idx));
  return end;
}

result<size_t> transform::protectRTCP(std::span<uint8_t> buf, size_t len) {
  auto& s = *s_;
  size_t tagLen = s.tagLength();
  if (len > buf.size() || buf.size() - len < tagLen + srtcpIndexLength) return fail("srtp: bad buffer for protect");
  uint8_t* p = buf.data();
  if (len < 8 || (p[0] >> 6) != 2) return fail("srtp: not an RTCP packet");
  uint32_t ssrc = get32(p + 4);
  rtcpStream& st = s.rtcp[ssrc];
  // The index must not wrap under one key.
  if (st.next > maxSRTCPIndex) return fail("srtp: SRTCP index exhausted");
  uint32_t index = st.next;
  uint8_t word[4];
  put32(word, srtcpEncrypted | index);
  if (s.gcm) {
    // header || ciphertext || tag || E+index (RFC 7714)
    uint8_t iv[12];
    state::gcmRTCPIV(iv, s.keys.rtcpSalt, ssrc, index);
    if (!gcmSeal(s.rtcpEnc.get(), iv, {p, 8}, word, p + 8, len - 8, p + len)) return fail("srtp: encryption failed");
    std::memcpy(p + len + gcmTagLength, word, 4);
  } else {
    // header || ciphertext || E+index || tag (RFC 3711 §3.4)
    uint8_t iv[16];
    state::cmIV(iv, s.keys.rtcpSalt, ssrc, index);
    if (!ctrXor(s.rtcpEnc.get(), iv, p + 8, len - 8)) return fail("srtp: encryption failed");
    std::memcpy(p + len, word, 4);
    s.rtcpAuth.tag80({p, len + 4}, {}, p + len + 4);
  }
  st.next++;
  return len + tagLen + srtcpIndexLength;
}

result<size_t> transform::unprotectRTCP(std::span<uint8_t> buf) {
  auto& s = *s_;
  size_t tagLen = s.tagLength();
  uint8_t* p = buf.data();
  size_t n = buf.size();
  if (n < 8 + tagLen + srtcpIndexLength) return fail("srtp: packet too short");
  if ((p[0] >> 6) != 2) return fail("srtp: not an RTCP packet");
  size_t end = n - tagLen - srtcpIndexLength;  // end of the RTCP packet proper
  const uint8_t* wordAt = s.gcm ? p + n - srtcpIndexLength : p + end;
  uint32_t word = get32(wordAt);
  bool encrypted = word & srtcpEncrypted;
  uint32_t index = word & maxSRTCPIndex;
  uint32_t ssrc = get32(p + 4);
  auto it = s.rtcp.find(ssrc);
  if (it != s.rtcp.end())
    if (auto v = it->second.seen.check(index); v != verdict::fresh) return replayError(v);
  if (s.gcm) {
    uint8_t iv[12];
    state::gcmRTCPIV(iv, s.keys.rtcpSalt, ssrc, index);
    std::span<const uint8_t> w(wordAt, 4);
    // Unencrypted SRTCP (E = 0) authenticates the whole packet as associated data.
    bool ok = encrypted ? gcmOpen(s.rtcpDec.get(), iv, {p, 8}, w, p + 8, end - 8, p + end)
                        : gcmOpen(s.rtcpDec.get(), iv, {p, end}, w, nullptr, 0, p + end);
    if (!ok) return fail("srtp: authentication failed");
  } else {
    uint8_t tag[hmacTagLength];
    s.rtcpAuth.tag80({p, end + srtcpIndexLength}, {}, tag);
    if (CRYPTO_memcmp(tag, p + end + srtcpIndexLength, hmacTagLength) != 0)
      return fail("srtp: authentication failed");
    if (encrypted) {
      uint8_t iv[16];
      state::cmIV(iv, s.keys.rtcpSalt, ssrc, index);
      if (!ctrXor(s.rtcpDec.get(), iv, p + 8, end - 8)) return fail("srtp: decryption failed");
    }
  }
  if (it == s.rtcp.end()) it = s.rtcp.emplace(ssrc, rtcpStream{}).first;
  it->second.seen.mark(index);
  return end;
}

}  // namespace tarno::rtc::srtp
