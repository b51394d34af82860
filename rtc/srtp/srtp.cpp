#include "rtc/srtp/srtp.h"

#include <mutex>

#include "rtc/srtp/transform.h"

namespace tarno::rtc::srtp {

// The transforms need no process-wide set-up.
result<> init() { return {}; }

struct context::impl {
  std::mutex mu;
  std::unique_ptr<transform> t;
};

context::context(std::unique_ptr<impl> p) : p_(std::move(p)) {}
context::~context() = default;

result<std::unique_ptr<context>> context::create(dtls::srtpProfile profile, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> salt, direction dir) {
  if (profile != dtls::srtpProfile::aes128CmSha1_80 && profile != dtls::srtpProfile::aeadAes128Gcm)
    return fail("srtp: unsupported profile");
  if (key.size() != dtls::srtpKeyLength(profile) || salt.size() != dtls::srtpSaltLength(profile))
    return fail("srtp: key or salt length does not match the profile");
  auto keys = deriveSessionKeys(profile, key, salt);
  if (!keys) return fail(keys.error());
  auto t = transform::create(profile, *keys, dir);
  if (!t) return fail(t.error());
  auto p = std::make_unique<impl>();
  p->t = std::move(*t);
  return std::unique_ptr<context>(new context(std::move(p)));
}

result<size_t> context::protectRTP(std::span<uint8_t> buf, size_t len) {
  if (len < 12 || len > buf.size() || buf.size() - len < maxTrailer) return fail("srtp: bad buffer for protect");
  std::lock_guard g(p_->mu);
  return p_->t->protectRTP(buf, len);
}

result<size_t> context::protectRTCP(std::span<uint8_t> buf, size_t len) {
  if (len < 8 || len > buf.size() || buf.size() - len < maxTrailer) return fail("srtp: bad buffer for protect");
  std::lock_guard g(p_->mu);
  return p_->t->protectRTCP(buf, len);
}

result<size_t> context::unprotectRTP(std::span<uint8_t> buf) {
  if (buf.size() < 12 || buf.size() > 65535) return fail("srtp: bad packet size");
  std::lock_guard g(p_->mu);
  return p_->t->unprotectRTP(buf);
}

result<size_t> context::unprotectRTCP(std::span<uint8_t> buf) {
  if (buf.size() < 8 || buf.size() > 65535) return fail("srtp: bad packet size");
  std::lock_guard g(p_->mu);
  return p_->t->unprotectRTCP(buf);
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
