// TCP ends of relay tunnels: the cloud side's local listener and the node side's
// dial to its own HTTP service.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "net/tcp.h"
#include "relay/relay_tunnel.h"

namespace tarno {

namespace {

class tcpRelayListener final : public relayListener {
 public:
  tcpRelayListener(asio::ip::tcp::acceptor a, std::string addr) : acceptor_(std::move(a)), addr_(std::move(addr)) {}

  asio::awaitable<result<std::unique_ptr<net::byteStream>>> accept() override {
    // Each connection gets its own strand: streams of one tunnel run independently.
    auto [ec, sock] = co_await acceptor_.async_accept(newStrand(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("accept " + addr_ + ": " + ec.message(), ec == asio::error::operation_aborted ? errc::closed : errc::none);
    boost::system::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    co_return net::tcpStream(std::move(sock));
  }
  void close() override {
    asio::post(acceptor_.get_executor(), [self = weak_from_this()] {
      if (auto s = self.lock()) {
        boost::system::error_code ignored;
        s->acceptor_.close(ignored);
      }
    });
  }
  std::string address() const override { return addr_; }

  std::weak_ptr<tcpRelayListener> weak_from_this() { return self_; }
  std::weak_ptr<tcpRelayListener> self_;

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::string addr_;
};

}  // namespace

result<std::shared_ptr<relayListener>> listenRelayLocal() {
  try {
    asio::ip::tcp::acceptor a(newStrand());
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    a.open(ep.protocol());
    a.bind(ep);
    a.listen();
    auto addr = net::formatEndpoint(a.local_endpoint());
    auto l = std::make_shared<tcpRelayListener>(std::move(a), std::move(addr));
    l->self_ = l;
    return std::shared_ptr<relayListener>(l);
  } catch (const boost::system::system_error& e) {
    return fail(std::string("listen tcp4 127.0.0.1:0: ") + e.code().message());
  }
}

asio::awaitable<result<std::unique_ptr<net::byteStream>>> dialRelayLocal(context ctx, std::string addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return fail("dial " + addr + ": missing port");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto sock = co_await net::dialTCP(ctx, newStrand(), host, addr.substr(colon + 1));
  if (!sock) co_return std::unexpected(sock.error());
  boost::system::error_code ignored;
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return net::tcpStream(std::move(*sock));
}

}  // namespace tarno
