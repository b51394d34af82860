#pragma once
// SRTP / SRTCP (RFC 3711 AES-CM + HMAC-SHA1-80, RFC 7714 AES-GCM) on OpenSSL, one
// context per direction, keyed with what DTLS exported. Each context keeps, per SSRC,
// the rollover counter, the SRTCP index and a replay window, and allocates nothing
// per packet. Packets are protected and unprotected in place; a buffer
// given to protect needs maxTrailer spare bytes after the packet.
//
// Each context is safe to use from several threads (one lock per context, held only
// for the packet's transform).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "rtc/dtls/dtls.h"

namespace tarno::rtc::srtp {

// Room protect needs after the packet: auth tag or GCM tag, plus the SRTCP index.
constexpr size_t maxTrailer = 16 + 4 + 128;
// Replay window of inbound contexts, in packets (video bursts reorder a lot).
constexpr unsigned replayWindow = 1024;

// Process-wide set-up: none is needed, so it always succeeds.
result<> init();

enum class direction { outbound, inbound };

class context {
 public:
  static result<std::unique_ptr<context>> create(dtls::srtpProfile profile, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> salt, direction dir);
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // buf holds the packet in its first len bytes and has room for maxTrailer more.
  // Returns the new length.
  result<size_t> protectRTP(std::span<uint8_t> buf, size_t len);
  result<size_t> protectRTCP(std::span<uint8_t> buf, size_t len);
  // Authenticates and decrypts the packet held in buf; returns its plain length.
  result<size_t> unprotectRTP(std::span<uint8_t> buf);
  result<size_t> unprotectRTCP(std::span<uint8_t> buf);

  struct impl;

 private:
  explicit context(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// Both directions of one DTLS-SRTP association.
struct session {
  std::unique_ptr<context> outbound;  // protects what we send
  std::unique_ptr<context> inbound;   // unprotects what we receive
  static result<session> create(const dtls::srtpKeys& keys);
};

// RFC 7983 / RFC 5761: first byte 128..191; RTCP when the payload type (second byte
// without the marker) is 64..95 (packet types 192..223).
bool looksLikeRTP(std::span<const uint8_t> data);
bool isRTCP(std::span<const uint8_t> data);

}  // namespace tarno::rtc::srtp
