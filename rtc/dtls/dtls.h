#pragma once
// DTLS 1.2 for DTLS-SRTP (RFC 5763/5764) on OpenSSL, as a sans-IO state machine: records
// go in and out through memory buffers, time is injected, and the result is the SRTP
// profile with the exported keying material.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarno::rtc::dtls {

using clock = std::chrono::steady_clock;
using timePoint = clock::time_point;

// The SRTP protection profiles of RFC 5764 / RFC 7714 we negotiate (values are the
// IANA numbers).
enum class srtpProfile : uint16_t { none = 0, aes128CmSha1_80 = 0x0001, aeadAes128Gcm = 0x0007 };

// Key and salt lengths of a profile.
size_t srtpKeyLength(srtpProfile p);
size_t srtpSaltLength(srtpProfile p);

// A self-signed ECDSA P-256 certificate with its private key, shareable between many
// connections of one process.
class certificate {
 public:
  static result<certificate> generate();
  // "AB:CD:…" upper-case hex of the SHA-256 digest of the DER certificate.
  const std::string& fingerprint() const;
  // Always "sha-256".
  static constexpr const char* fingerprintAlgorithm = "sha-256";

  struct impl;
  std::shared_ptr<impl> p;
};

enum class dtlsRole { client, server };
enum class state { new_, connecting, connected, failed, closed };
std::string_view toString(state s);

struct config {
  certificate cert;
  dtlsRole role = dtlsRole::server;
  // The peer's fingerprint from its description: algorithm (only "sha-256") and the
  // hex value with colons; compared case-insensitively.
  std::string remoteFingerprintAlgorithm = "sha-256";
  std::string remoteFingerprint;
  std::vector<srtpProfile> profiles = {srtpProfile::aeadAes128Gcm, srtpProfile::aes128CmSha1_80};
  size_t mtu = 1200;
  // Retransmission: first wait, doubling each time up to the cap; the handshake fails
  // after maxRetransmits. OpenSSL also measures these waits on the wall clock, so a
  // retransmission happens once both clocks agree the wait is over.
  clock::duration initialRetransmit = std::chrono::seconds(1);
  clock::duration maxRetransmitWait = std::chrono::seconds(8);
  int maxRetransmits = 8;
};

struct srtpKeys {
  srtpProfile profile = srtpProfile::none;
  std::vector<uint8_t> localKey, localSalt;    // for what we send
  std::vector<uint8_t> remoteKey, remoteSalt;  // for what we receive
};

// True for the first byte of a DTLS record (RFC 7983: 20..63).
bool looksLikeDTLS(std::span<const uint8_t> data);

class session {
 public:
  static result<std::unique_ptr<session>> create(config cfg);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Begins the handshake (the client sends its ClientHello).
  void start(timePoint now);
  // One received datagram / frame. Errors only for a failed handshake (the state is then
  // failed); records that do not decode are dropped without harm.
  result<> handleReceive(timePoint now, std::span<const uint8_t> data);
  void handleTimeout(timePoint now);
  std::optional<timePoint> pollTimeout() const;
  // The next datagram to send.
  std::optional<std::vector<uint8_t>> pollTransmit();

  state currentState() const;
  dtlsRole role() const;
  // Set once connected: the negotiated profile and the keys by direction.
  std::optional<srtpKeys> keys() const;
  // Why the handshake failed, once failed.
  std::optional<error> failure() const;
  // Sends close_notify (when connected) and ends the session.
  void close();
  // True once the peer sent close_notify.
  bool peerClosed() const;

  struct impl;

 private:
  explicit session(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace tarno::rtc::dtls
