/*
 * Builds peer connections from shared engines and settings, with one DTLS certificate generated on
 * first use and copied for each connection.
 */
#include "rtc/pc/api.h"

#include "rtc/pc/peer_connection.h"

namespace tarno::rtc {

api::api(std::shared_ptr<mediaEngine> m, std::shared_ptr<interceptor::registry> r, settingEngine s)
    : media_(m ? std::move(m) : std::make_shared<mediaEngine>()),
      registry_(r ? std::move(r) : std::make_shared<interceptor::registry>()),
      settings_(std::move(s)) {}

result<std::shared_ptr<peerConnection>> api::newPeerConnection(const configuration& cfg) const {
  dtls::certificate cert;
  {
    // Held during generation so that simultaneous first calls share one certificate; after a
    // failure cert_ stays empty and the next call retries.
    std::lock_guard g(mu_);
    if (!cert_) {
      auto c = dtls::certificate::generate();
      if (!c) return fail(c.error());
      cert_ = std::move(*c);
    }
    cert = *cert_;
  }
  return peerConnection::create(*this, cfg, std::move(cert));
}

}  // namespace tarno::rtc
