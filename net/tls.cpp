// TLS over our TCP sockets. OpenSSL glue of Asio is compiled here, once.
#include <boost/asio/ssl/impl/src.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>

#include "net/awaitable.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/tls_roots.h"

namespace tarno::net {

namespace {

// TLS stream over a connected TCP socket. tlsAccept and tlsConnect run the handshake through raw()
// and hand the object out only once that succeeded, so callers of readSome and writeAll need no
// handshake of their own.
class tlsByteStream final : public socketStream {
 public:
  tlsByteStream(tcp::socket s, std::shared_ptr<ssl::context> ctx) : tls_(std::move(ctx)), s_(std::move(s), *tls_) {
    boost::system::error_code ec;
    // Looked up once and kept in remote_, since a closed socket can no longer name its peer. On
    // failure remote_ stays empty.
    auto ep = s_.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = formatEndpoint(ep);
  }
  ssl::stream<tcp::socket>& raw() { return s_; }
  // The cast is needed because ssl::stream's get_executor is not const; nothing is changed through
  // it.
  asio::any_io_executor executor() const override { return const_cast<tlsByteStream*>(this)->s_.get_executor(); }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), tuple_awaitable);
    // An error that comes along with bytes is held back: the bytes are returned first.
    if (ec && n == 0) {
      // A peer that closes without close_notify ends the stream like TCP does.
      if (ec == asio::ssl::error::stream_truncated) co_return std::unexpected(eofError());
      co_return std::unexpected(ioError(ec));
    }
    co_return n;
  }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> data) override {
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), tuple_awaitable);
    if (ec) co_return std::unexpected(ioError(ec));
    co_return result<>{};
  }
  // Closes the TCP socket beneath TLS without waiting for a TLS shutdown exchange, so it never
  // suspends and timer handlers can call it. Pending reads and writes then end with an error. The
  // error code is dropped, so a second close does no harm.
  void close() override {
    boost::system::error_code ec;
    s_.next_layer().close(ec);
  }
  std::string remoteAddr() const override { return remote_; }
  tcp::socket& lowest() override { return s_.next_layer(); }

 private:
  // Must stay declared before s_, which is built from *tls_ and has to be destroyed first.
  std::shared_ptr<ssl::context> tls_;
  ssl::stream<tcp::socket> s_;
  std::string remote_;
};

std::string sslErrorText(const boost::system::error_code& ec) {
  std::string t = ec.message();
  // OpenSSL's own codes are spelled out by OpenSSL, cut to the buffer if too long; other
  // categories keep Asio's message.
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    t = buf;
  }
  return t;
}

}  // namespace

result<std::shared_ptr<ssl::context>> serverTLSContext(const std::string& certFile, const std::string& keyFile) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  // With the older protocols switched off, TLS 1.2 is the lowest version left.
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                 ec);
  c->use_certificate_chain_file(certFile, ec);
  if (ec) return fail("tls: load certificate " + certFile + ": " + sslErrorText(ec));
  // Loaded after the certificate, so that OpenSSL can reject a key of the same type that does not
  // belong to it.
  c->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return fail("tls: load key " + keyFile + ": " + sslErrorText(ec));
  return c;
}

result<std::shared_ptr<ssl::context>> clientTLSContext(const std::string& caFile) {
  // The system store is loaded once and shared by every client without an extra CA.
  static std::mutex mu;
  static std::shared_ptr<ssl::context> shared;
  // Held for the whole call, so two first callers cannot both load the system store.
  std::lock_guard g(mu);
  if (caFile.empty() && shared) return shared;
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                 ec);
  // Loaded even when caFile is given: that file adds to the system's roots and does not replace
  // them.
  if (auto r = loadSystemRoots(c->native_handle()); !r) return std::unexpected(r.error());
  if (!caFile.empty()) {
    c->load_verify_file(caFile, ec);
    if (ec) return fail("tls: load CA " + caFile + ": " + sslErrorText(ec));
  }
  c->set_verify_mode(ssl::verify_peer);
  // Stored only after every step succeeded, so a failed load is tried again by the next call.
  // Callers share this object and must not alter it; per-host settings belong on the connection,
  // as in tlsConnect.
  if (caFile.empty()) shared = c;
  return c;
}

asio::awaitable<result<std::unique_ptr<socketStream>>> tlsAccept(context ctx, tcp::socket s,
                                                                 std::shared_ptr<ssl::context> tls) {
  // Taken before s is moved away, because the canceller needs it afterwards.
  auto ex = s.get_executor();
  auto st = std::make_unique<tlsByteStream>(std::move(s), std::move(tls));
  ctxCanceller cc(ctx, ex);
  auto [ec] = co_await st->raw().async_handshake(ssl::stream_base::server,
                                                  asio::bind_cancellation_slot(cc.slot(), tuple_awaitable));
  if (ec) {
    // A cancelled handshake would only report an aborted operation, so the context's own error
    // goes first. Returning destroys st and with it the socket.
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    co_return fail("tls handshake: " + sslErrorText(ec));
  }
  co_return std::unique_ptr<socketStream>(std::move(st));
}

asio::awaitable<result<std::unique_ptr<socketStream>>> tlsConnect(context ctx, tcp::socket s,
                                                                  std::shared_ptr<ssl::context> tls,
                                                                  const std::string& host) {
  auto ex = s.get_executor();
  auto st = std::make_unique<tlsByteStream>(std::move(s), std::move(tls));
  boost::system::error_code aec;
  asio::ip::make_address(host, aec);
  SSL* h = st->raw().native_handle();
  // aec is set when host is not a numeric address. A name is both sent to the server and matched
  // against its certificate; a numeric host is only matched, as an IP address. Both must be set
  // before the handshake starts.
  if (aec) {
    // Server name indication only for names, as RFC 6066 asks.
    if (!SSL_set_tlsext_host_name(h, host.c_str()) || !SSL_set1_host(h, host.c_str()))
      co_return fail("tls: bad server name");
  } else if (!X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), host.c_str())) {
    co_return fail("tls: bad server address");
  }
  // Set on the connection too, so the peer is verified whatever mode the passed context has.
  st->raw().set_verify_mode(ssl::verify_peer);
  ctxCanceller cc(ctx, ex);
  auto [ec] = co_await st->raw().async_handshake(ssl::stream_base::client,
                                                  asio::bind_cancellation_slot(cc.slot(), tuple_awaitable));
  if (ec) {
    if (auto e = ctx.err()) co_return std::unexpected(*e);
    long v = SSL_get_verify_result(st->raw().native_handle());
    // A rejected certificate gets its specific reason; for other failures the result is still
    // X509_V_OK and the handshake error is reported.
    if (v != X509_V_OK)
      co_return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
    co_return fail("tls handshake: " + sslErrorText(ec));
  }
  co_return std::unique_ptr<socketStream>(std::move(st));
}

}  // namespace tarno::net
