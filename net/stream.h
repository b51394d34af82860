#pragma once
// Byte streams over our own sockets (TCP, TLS over TCP). Internal to net/: the
// server and client use the underlying socket for close detection and pooling.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>

#include "common/context.h"
#include "net/http.h"

namespace boost::asio::ssl {
class context;
}

namespace tarno::net {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// A stream whose lowest layer is a TCP socket of ours.
class socketStream : public byteStream {
 public:
  virtual tcp::socket& lowest() = 0;
  // True when the peer closed or reset the connection, or sent bytes nobody asked
  // for; checked without blocking (used on pooled and idle connections).
  bool peerGoneOrTalking();
};

// Cancels one asio operation when a context ends: bind slot() to the operation.
class ctxCanceller {
 public:
  ctxCanceller(const context& ctx, const asio::any_io_executor& ex) : st_(std::make_shared<state>()) {
    reg_ = ctx.onDone([s = st_, ex] {
      asio::post(ex, [s] {
        if (s->active) s->sig.emit(asio::cancellation_type::terminal);
      });
    });
  }
  // Runs on ex after the operation completed: a late cancel must not reach a
  // handler slot whose operation (and socket) are gone.
  ~ctxCanceller() {
    reg_.release();
    st_->active = false;
    st_->sig.slot().clear();
  }
  ctxCanceller(const ctxCanceller&) = delete;
  ctxCanceller& operator=(const ctxCanceller&) = delete;
  asio::cancellation_slot slot() { return st_->sig.slot(); }

 private:
  struct state {
    asio::cancellation_signal sig;
    bool active = true;
  };
  std::shared_ptr<state> st_;
  context::registration reg_;
};

// The error of an I/O failure: the context's error when it ended, else ec's text.
error ioError(const boost::system::error_code& ec, const context* ctx = nullptr);

std::unique_ptr<socketStream> makeTCPStream(tcp::socket s);

// TLS. Server contexts load a certificate chain and key; client contexts trust the
// system store plus an optional extra CA file and check the host name.
result<std::shared_ptr<ssl::context>> serverTLSContext(const std::string& certFile, const std::string& keyFile);
result<std::shared_ptr<ssl::context>> clientTLSContext(const std::string& caFile);
asio::awaitable<result<std::unique_ptr<socketStream>>> tlsAccept(context ctx, tcp::socket s,
                                                                 std::shared_ptr<ssl::context> tls);
asio::awaitable<result<std::unique_ptr<socketStream>>> tlsConnect(context ctx, tcp::socket s,
                                                                  std::shared_ptr<ssl::context> tls,
                                                                  const std::string& host);

// Splits "host:port" / "[v6]:port" / ":port".
bool splitHostPort(std::string_view hp, std::string& host, std::string& port);

}  // namespace tarno::net
