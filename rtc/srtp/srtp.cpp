#include "rtc/srtp/srtp.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace tarno::rtc::srtp {

namespace {

std::once_flag initOnce;
srtp_err_status_t initStatus = srtp_err_status_ok;

std::string statusText(const char* what, srtp_err_status_t st) {
  return std::string("srtp: ") + what + " failed (" + std::to_string(int(st)) + ")";
}

}  // namespace

result<> init() {
  std::call_once(initOnce, [] { initStatus = srtp_init(); });
  if (initStatus != srtp_err_status_ok) return fail(statusText("init", initStatus));
  return {};
}

struct context::impl {
  srtp_t s = nullptr;
  std::mutex mu;
  ~impl() {
    if (s) srtp_dealloc(s);
  }
};

context::context(std::unique_ptr<impl> p) : p_(std::move(p)) {}
context::~context() = default;

result<std::unique_ptr<context>> context::create(dtls::srtpProfile profile, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> salt, direction dir) {
  if (auto r = init(); !r) return fail(r.error());
  if (key.size() != dtls::srtpKeyLength(profile) || salt.size() != dtls::srtpSaltLength(profile))
    return fail("srtp: key or salt length does not match the profile");
  srtp_policy_t pol;
  std::memset(&pol, 0, sizeof pol);
  switch (profile) {
    case dtls::srtpProfile::aes128CmSha1_80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&pol.rtcp);
      break;
    case dtls::srtpProfile::aeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&pol.rtcp);
      break;
    default: return fail("srtp: unsupported profile");
  }
  // libsrtp takes the master key followed by the master salt.
  std::vector<uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  pol.key = material.data();
  pol.ssrc.type = dir == direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
  pol.window_size = replayWindow;
  // Retransmissions (NACK responses) resend packets that were protected before.
  pol.allow_repeat_tx = 1;
  pol.next = nullptr;
  auto p = std::make_unique<impl>();
  if (auto st = srtp_create(&p->s, &pol); st != srtp_err_status_ok) {
    p->s = nullptr;
    return fail(statusText("create", st));
  }
  return std::unique_ptr<context>(new context(std::move(p)));
}

result<size_t> context::protectRTP(std::span<uint8_t> buf, size_t len) {
  if (len < 12 || len > buf.size() || buf.size() - len < maxTrailer) return fail("srtp: bad buffer for protect");
  int n = int(len);
  std::lock_guard g(p_->mu);
  if (auto st = srtp_protect(p_->s, buf.data(), &n); st != srtp_err_status_ok) return fail(statusText("protect", st));
  return size_t(n);
}

result<size_t> context::protectRTCP(std::span<uint8_t> buf, size_t len) {
  if (len < 8 || len > buf.size() || buf.size() - len < maxTrailer) return fail("srtp: bad buffer for protect");
  int n = int(len);
  std::lock_guard g(p_->mu);
  if (auto st = srtp_protect_rtcp(p_->s, buf.data(), &n); st != srtp_err_status_ok)
    return fail(statusText("protect rtcp", st));
  return size_t(n);
}

result<size_t> context::unprotectRTP(std::span<uint8_t> buf) {
  if (buf.size() < 12 || buf.size() > 65535) return fail("srtp: bad packet size");
  int n = int(buf.size());
  std::lock_guard g(p_->mu);
  if (auto st = srtp_unprotect(p_->s, buf.data(), &n); st != srtp_err_status_ok)
    return fail(statusText("unprotect", st));
  return size_t(n);
}

result<size_t> context::unprotectRTCP(std::span<uint8_t> buf) {
  if (buf.size() < 8 || buf.size() > 65535) return fail("srtp: bad packet size");
  int n = int(buf.size());
  std::lock_guard g(p_->mu);
  if (auto st = srtp_unprotect_rtcp(p_->s, buf.data(), &n); st != srtp_err_status_ok)
    return fail(statusText("unprotect rtcp", st));
  return size_t(n);
}

result<session> session::create(const dtls::srtpKeys& keys) {
  session s;
  auto out = context::create(keys.profile, keys.localKey, keys.localSalt, direction::outbound);
  if (!out) return fail(out.error());
  auto in = context::create(keys.profile, keys.remoteKey, keys.remoteSalt, direction::inbound);
  if (!in) return fail(in.error());
  s.outbound = std::move(*out);
  s.inbound = std::move(*in);
  return s;
}

bool looksLikeRTP(std::span<const uint8_t> d) { return d.size() >= 2 && d[0] >= 128 && d[0] <= 191; }

bool isRTCP(std::span<const uint8_t> d) {
  if (!looksLikeRTP(d)) return false;
  uint8_t pt = d[1] & 0x7f;
  return pt >= 64 && pt <= 95;
}

}  // namespace tarno::rtc::srtp
