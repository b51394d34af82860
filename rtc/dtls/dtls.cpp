#include "rtc/dtls/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace tarno::rtc::dtls {

namespace {

constexpr const char* srtpProfiles[] = {"", "SRTP_AES128_CM_SHA1_80", "SRTP_AEAD_AES_128_GCM"};
constexpr const char* exporterLabel = "EXTRACTOR-dtls_srtp";
// Certificates are valid from a day ago (clock skew) for a year.
constexpr long certNotBefore = -24 * 3600;
constexpr long certNotAfter = 365L * 24 * 3600;

std::string sslErrorText(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string("dtls: ") + what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string("dtls: ") + what + ": " + buf;
}

std::string fingerprintOf(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!X509_digest(x, EVP_sha256(), md, &len)) return "";
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < len; i++) {
    if (i) s.push_back(':');
    s.push_back(digits[md[i] >> 4]);
    s.push_back(digits[md[i] & 15]);
  }
  return s;
}

bool sameFingerprint(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A write-side BIO that keeps every write as its own datagram, so a handshake flight
// leaves as the separate packets OpenSSL sized for the MTU.
struct outQueue {
  std::deque<std::vector<uint8_t>> packets;
};

int outWrite(BIO* b, const char* data, int len) {
  auto* q = static_cast<outQueue*>(BIO_get_data(b));
  if (len <= 0) return 0;
  q->packets.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

long outCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

int outCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* outMethod() {
  static BIO_METHOD* m = [] {
    auto* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarno dtls out");
    BIO_meth_set_write(meth, outWrite);
    BIO_meth_set_ctrl(meth, outCtrl);
    BIO_meth_set_create(meth, outCreate);
    return meth;
  }();
  return m;
}

// OpenSSL keeps its retransmission timer on the wall clock; we give it our schedule
// (first wait, doubling, capped) and check it whenever the injected clock says so.
unsigned int retransmitSchedule(SSL* ssl, unsigned int previousUS);

int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }  // checked by fingerprint

}  // namespace

size_t srtpKeyLength(srtpProfile p) {
  switch (p) {
    case srtpProfile::aes128CmSha1_80:
    case srtpProfile::aeadAes128Gcm: return 16;
    default: return 0;
  }
}

size_t srtpSaltLength(srtpProfile p) {
  switch (p) {
    case srtpProfile::aes128CmSha1_80: return 14;
    case srtpProfile::aeadAes128Gcm: return 12;
    default: return 0;
  }
}

std::string_view toString(state s) {
  switch (s) {
    case state::new_: return "new";
    case state::connecting: return "connecting";
    case state::connected: return "connected";
    case state::failed: return "failed";
    case state::closed: return "closed";
  }
  return "new";
}

bool looksLikeDTLS(std::span<const uint8_t> d) { return !d.empty() && d[0] >= 20 && d[0] <= 63; }

struct certificate::impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string fp;
  // The connections of one certificate share their OpenSSL context, one per list of
  // SRTP profiles: a context of its own (certificate store, key copies, method
  // tables) cost each connection about 17 KiB for nothing.
  std::mutex ctxMu;
  std::map<std::string, SSL_CTX*> contexts;
  ~impl() {
    for (auto& [_, c] : contexts) SSL_CTX_free(c);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

result<certificate> certificate::generate() {
  auto p = std::make_shared<impl>();
  p->key = EVP_EC_gen("P-256");
  if (!p->key) return fail(sslErrorText("generate key"));
  p->cert = X509_new();
  if (!p->cert) return fail(sslErrorText("new certificate"));
  X509_set_version(p->cert, 2);
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslErrorText("serial"));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(p->cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(p->cert), certNotBefore);
  X509_gmtime_adj(X509_getm_notAfter(p->cert), certNotAfter);
  X509_NAME* name = X509_get_subject_name(p->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarno"), -1, -1, 0);
  X509_set_issuer_name(p->cert, name);
  X509_set_pubkey(p->cert, p->key);
  if (!X509_sign(p->cert, p->key, EVP_sha256())) return fail(sslErrorText("sign certificate"));
  p->fp = fingerprintOf(p->cert);
  certificate c;
  c.p = std::move(p);
  return c;
}

const std::string& certificate::fingerprint() const {
  static const std::string empty;
  return p ? p->fp : empty;
}

struct session::impl {
  config cfg;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  outQueue out;
  state st = state::new_;
  bool started = false;
  bool gotPeerClose = false;
  std::optional<srtpKeys> keys;
  std::optional<error> failure;
  // When the injected clock should next look at the retransmission timer.
  std::optional<timePoint> deadline;
  int retransmits = 0;

  ~impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }

  void fail(std::string text) {
    ERR_clear_error();
    st = state::failed;
    failure = error(std::move(text));
    deadline.reset();
  }

  // After every call into OpenSSL: arm, keep or clear the retransmission deadline.
  void updateTimer(timePoint now) {
    if (st != state::connecting) {
      deadline.reset();
      return;
    }
    timeval tv{};
    if (DTLSv1_get_timeout(ssl, &tv) == 1) {
      deadline = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    } else {
      deadline.reset();
      retransmits = 0;
    }
  }

  void finishHandshake() {
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) return fail("dtls: peer sent no certificate");
    std::string fp = fingerprintOf(peer);
    X509_free(peer);
    if (cfg.remoteFingerprintAlgorithm != "sha-256" || !sameFingerprint(fp, cfg.remoteFingerprint))
      return fail("dtls: remote certificate does not match the fingerprint");
    SRTP_PROTECTION_PROFILE* prof = SSL_get_selected_srtp_profile(ssl);
    if (!prof) return fail("dtls: no SRTP profile negotiated");
    srtpProfile p = srtpProfile(prof->id);
    size_t kl = srtpKeyLength(p), sl = srtpSaltLength(p);
    if (!kl) return fail("dtls: unsupported SRTP profile");
    std::vector<uint8_t> m(2 * (kl + sl));
    if (SSL_export_keying_material(ssl, m.data(), m.size(), exporterLabel, std::strlen(exporterLabel), nullptr, 0,
                                   0) != 1)
      return fail(sslErrorText("export keying material"));
    // client key, server key, client salt, server salt
    std::vector<uint8_t> ck(m.begin(), m.begin() + kl), sk(m.begin() + kl, m.begin() + 2 * kl),
        cs(m.begin() + 2 * kl, m.begin() + 2 * kl + sl), ss(m.begin() + 2 * kl + sl, m.end());
    srtpKeys k;
    k.profile = p;
    bool client = cfg.role == dtlsRole::client;
    k.localKey = client ? ck : sk;
    k.localSalt = client ? cs : ss;
    k.remoteKey = client ? sk : ck;
    k.remoteSalt = client ? ss : cs;
    keys = std::move(k);
    st = state::connected;
    releaseBuffers();
  }

  // Once connected, records are rare (a close_notify, a retransmitted flight), so the
  // record buffers (the read buffer alone is 17 KiB) are given back after each batch
  // and made again before the next one: OpenSSL's DTLS does neither by itself
  // (SSL_MODE_RELEASE_BUFFERS is for TLS, and a DTLS write does not remake its buffer).
  void releaseBuffers() { (void)SSL_free_buffers(ssl); }
  bool restoreBuffers() { return SSL_alloc_buffers(ssl) == 1; }

  void drive() {
    if (st == state::connecting || st == state::new_) {
      st = state::connecting;
      int r = SSL_do_handshake(ssl);
      if (r == 1) return finishHandshake();
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return;
      }
      return fail(sslErrorText("handshake failed"));
    }
    if (st == state::connected) {
      if (!restoreBuffers()) return fail(sslErrorText("buffers"));
      // We carry no application data; reading drains records and sees close_notify.
      uint8_t buf[2048];
      for (;;) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r > 0) continue;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN)) {
          gotPeerClose = true;
          st = state::closed;
        }
        ERR_clear_error();
        releaseBuffers();
        return;
      }
    }
  }
};

namespace {
unsigned int retransmitSchedule(SSL* ssl, unsigned int previousUS) {
  auto* p = static_cast<session::impl*>(SSL_get_app_data(ssl));
  auto first = std::chrono::duration_cast<std::chrono::microseconds>(p->cfg.initialRetransmit).count();
  auto cap = std::chrono::duration_cast<std::chrono::microseconds>(p->cfg.maxRetransmitWait).count();
  if (previousUS == 0) return unsigned(first);
  return unsigned(std::min<long long>(2LL * previousUS, cap));
}
}  // namespace

session::session(std::unique_ptr<impl> p) : p_(std::move(p)) {}
session::~session() = default;

namespace {
// The certificate's context for a list of SRTP profiles, made on first use; the
// caller gets a reference of its own.
result<SSL_CTX*> sharedContext(certificate::impl& cert, const std::string& profiles) {
  std::lock_guard g(cert.ctxMu);
  if (auto it = cert.contexts.find(profiles); it != cert.contexts.end()) {
    SSL_CTX_up_ref(it->second);
    return it->second;
  }
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return fail(sslErrorText("context"));
  auto made = [&](SSL_CTX* c) {
    cert.contexts[profiles] = c;
    SSL_CTX_up_ref(c);
    return c;
  };
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, cert.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0) {
    std::string why = sslErrorText("context");
    SSL_CTX_free(ctx);
    return fail(why);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_read_ahead(ctx, 1);
  // After the handshake DTLS carries almost nothing (media is SRTP): its record
  // buffers are given back while empty.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  return made(ctx);
}
}  // namespace

result<std::unique_ptr<session>> session::create(config cfg) {
  if (!cfg.cert.p) return fail("dtls: no certificate");
  if (cfg.profiles.empty()) return fail("dtls: no SRTP profiles");
  std::string profiles;
  for (auto pr : cfg.profiles) {
    size_t i = pr == srtpProfile::aes128CmSha1_80 ? 1 : pr == srtpProfile::aeadAes128Gcm ? 2 : 0;
    if (!i) return fail("dtls: unsupported SRTP profile");
    if (!profiles.empty()) profiles += ":";
    profiles += srtpProfiles[i];
  }
  auto p = std::make_unique<impl>();
  auto ctx = sharedContext(*cfg.cert.p, profiles);
  if (!ctx) return fail(ctx.error());
  p->ctx = *ctx;
  p->ssl = SSL_new(p->ctx);
  if (!p->ssl) return fail(sslErrorText("ssl"));
  // Records never exceed the path's MTU here (handshake messages are fragmented to
  // it, and no application data is sent), so the write buffer needs no room for the
  // 16 KiB records TLS allows.
  SSL_set_max_send_fragment(p->ssl, long(std::clamp<size_t>(cfg.mtu, 512, SSL3_RT_MAX_PLAIN_LENGTH)));
  p->in = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(p->in, -1);
  BIO* out = BIO_new(outMethod());
  BIO_set_data(out, &p->out);
  SSL_set_bio(p->ssl, p->in, out);
  SSL_set_mtu(p->ssl, long(cfg.mtu));
  DTLS_set_link_mtu(p->ssl, long(cfg.mtu));
  SSL_set_app_data(p->ssl, p.get());
  DTLS_set_timer_cb(p->ssl, retransmitSchedule);
  if (cfg.role == dtlsRole::client) SSL_set_connect_state(p->ssl);
  else SSL_set_accept_state(p->ssl);
  p->cfg = std::move(cfg);
  return std::unique_ptr<session>(new session(std::move(p)));
}

void session::start(timePoint now) {
  if (p_->started || p_->st != state::new_) return;
  p_->started = true;
  if (p_->cfg.role == dtlsRole::client) p_->drive();
  else p_->st = state::connecting;
  p_->updateTimer(now);
}

result<> session::handleReceive(timePoint now, std::span<const uint8_t> data) {
  if (p_->st == state::failed) return fail(*p_->failure);
  if (p_->st == state::closed || data.empty()) return {};
  if (!looksLikeDTLS(data)) return {};
  p_->started = true;
  BIO_write(p_->in, data.data(), int(data.size()));
  p_->drive();
  // Whatever OpenSSL left unread of a bad datagram must not be seen as the next one.
  (void)BIO_reset(p_->in);
  p_->updateTimer(now);
  if (p_->st == state::failed) return fail(*p_->failure);
  return {};
}

void session::handleTimeout(timePoint now) {
  if (!p_->deadline || now < *p_->deadline || p_->st != state::connecting) return;
  if (p_->retransmits >= p_->cfg.maxRetransmits) {
    p_->fail("dtls: handshake timed out");
    return;
  }
  int r = DTLSv1_handle_timeout(p_->ssl);
  if (r < 0) {
    p_->fail(sslErrorText("retransmission"));
    return;
  }
  if (r > 0) p_->retransmits++;
  p_->updateTimer(now);
}

std::optional<timePoint> session::pollTimeout() const { return p_->deadline; }

std::optional<std::vector<uint8_t>> session::pollTransmit() {
  if (p_->out.packets.empty()) return std::nullopt;
  auto v = std::move(p_->out.packets.front());
  p_->out.packets.pop_front();
  return v;
}

state session::currentState() const { return p_->st; }
dtlsRole session::role() const { return p_->cfg.role; }
std::optional<srtpKeys> session::keys() const { return p_->keys; }
std::optional<error> session::failure() const { return p_->failure; }
bool session::peerClosed() const { return p_->gotPeerClose; }

void session::close() {
  if (p_->st == state::closed) return;
  if (p_->st == state::connected && p_->restoreBuffers()) {
    SSL_shutdown(p_->ssl);
    ERR_clear_error();
    p_->releaseBuffers();
  }
  p_->st = state::closed;
  p_->deadline.reset();
}

}  // namespace tarno::rtc::dtls
