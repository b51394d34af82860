#pragma once
// The SRTP / SRTCP transforms behind srtp::context, without its lock: key derivation
// (RFC 3711 §4.3, AES-CM PRF, key derivation rate 0), AES_CM_128 + HMAC-SHA1-80
// (RFC 3711) and AEAD_AES_128_GCM (RFC 7714), per-SSRC rollover counters, SRTCP
// indexes and replay windows. Every cipher context is made once, when the transform
// is created, and reused for each packet, so protecting and unprotecting never
// touch the heap (a new SSRC adds one entry to its table).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "rtc/dtls/dtls.h"
#include "rtc/srtp/srtp.h"

namespace tarno::rtc::srtp {

// Key derivation labels (RFC 3711 §4.3.2).
enum class keyLabel : uint8_t { rtpCipher = 0, rtpAuth = 1, rtpSalt = 2, rtcpCipher = 3, rtcpAuth = 4, rtcpSalt = 5 };

// One session key of `out.size()` bytes from a 128-bit master key and a master salt of
// 14 bytes (or 12, as AEAD_AES_128_GCM has; it is taken times 2^16, as RFC 7714's
// errata 4938 says).
result<> deriveSessionKey(std::span<const uint8_t> masterKey, std::span<const uint8_t> masterSalt, keyLabel label,
                          std::span<uint8_t> out);

// The keys of one direction. GCM uses the first 12 salt bytes and no auth keys.
struct sessionKeys {
  std::array<uint8_t, 16> rtpKey{}, rtcpKey{};
  std::array<uint8_t, 14> rtpSalt{}, rtcpSalt{};
  std::array<uint8_t, 20> rtpAuth{}, rtcpAuth{};
};

result<sessionKeys> deriveSessionKeys(dtls::srtpProfile profile, std::span<const uint8_t> masterKey,
                                      std::span<const uint8_t> masterSalt);

class transform {
 public:
  static result<std::unique_ptr<transform>> create(dtls::srtpProfile profile, const sessionKeys& keys,
                                                   direction dir);
  ~transform();
  transform(const transform&) = delete;
  transform& operator=(const transform&) = delete;

  // The same contract as srtp::context's methods.
  result<size_t> protectRTP(std::span<uint8_t> buf, size_t len);
  result<size_t> protectRTCP(std::span<uint8_t> buf, size_t len);
  result<size_t> unprotectRTP(std::span<uint8_t> buf);
  result<size_t> unprotectRTCP(std::span<uint8_t> buf);

  struct state;

 private:
  explicit transform(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace tarno::rtc::srtp
