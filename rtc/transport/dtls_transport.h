#pragma once
// DTLS-SRTP over an ICE transport: runs the DTLS handshake once ICE connects, keys
// SRTP from it, and from then on protects what is written and unprotects what arrives
// (RFC 7983 demultiplexing of DTLS, SRTP and SRTCP).

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "rtc/dtls/dtls.h"
#include "rtc/transport/ice_transport.h"

namespace tarno::rtc::transport {

class dtlsTransport {
 public:
  struct callbacks {
    std::function<void(dtls::state)> onState;
    // Decrypted RTP and RTCP packets. Run on the ICE transport's reading task; the
    // bytes are gone after return.
    std::function<void(std::span<uint8_t>)> onRTP;
    std::function<void(std::span<uint8_t>)> onRTCP;
  };

  // Takes over the ICE transport's packet handler. Install callbacks before start().
  static result<std::shared_ptr<dtlsTransport>> create(std::shared_ptr<iceTransport> ice, dtls::config cfg);
  virtual ~dtlsTransport() = default;

  virtual void setCallbacks(callbacks cb) = 0;
  // Begins the handshake as soon as ICE is connected (at once when it already is).
  virtual void start() = 0;
  virtual dtls::state currentState() const = 0;
  virtual std::optional<dtls::srtpProfile> profile() const = 0;

  // Protect and send one RTP / RTCP packet; an error before the handshake is done.
  // writeRTP returns the packet's size, or 0 when the transport had no room for it
  // and dropped it. Safe from any thread.
  virtual result<size_t> writeRTP(std::span<const uint8_t> packet) = 0;
  virtual result<> writeRTCP(std::span<const uint8_t> packet) = 0;
  // Sends close_notify and closes.
  virtual void close() = 0;
};

}  // namespace tarno::rtc::transport
