/*
 * Answers STUN Binding requests over UDP from one coroutine. serveSTUN owns the receive buffer and
 * the limiter, and takes each datagram through the address conversion, the limits and stunAnswer
 * before it sends a reply; a datagram that fails a step is dropped silently. Closing the socket
 * ends the pending receive with an error, which ends the loop.
 */
#include "server/stun.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.h"
#include "rtc/stun/stun.h"

namespace tarno {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;

bool stunLimiter::allow(const rtc::address& from, int64_t second) {
  if (second != second_) {
    second_ = second;
    total_ = 0;
    perAddress_.clear();
  }
  // The total is checked before the table is touched, so the table gains at most 1024 entries in a
  // second.
  if (total_ >= stunMaxPerSecond) return false;
  total_++;
  // Counted per IP: a sender rotating its source port gains nothing.
  auto key = from.withPort(0);
  // A new address starts at zero; its 64th datagram in the second passes and the 65th is refused.
  int& n = perAddress_[key];
  if (n >= stunMaxPerAddress) return false;
  n++;
  return true;
}

std::optional<std::vector<uint8_t>> stunAnswer(std::span<const uint8_t> d, const rtc::address& from) {
  if (d.size() < rtc::stun::headerSize || d.size() >= stunBufferSize) return std::nullopt;
  uint32_t cookie = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
  if (cookie != rtc::stun::magicCookie) return std::nullopt;
  auto msg = rtc::stun::message::parse(d);
  if (!msg || msg->type() != rtc::stun::bindingRequest) return std::nullopt;
  rtc::stun::builder b(rtc::stun::bindingSuccess, msg->transaction());
  // An IPv4 sender reaches the IPv6 socket as ::ffff:a.b.c.d, so the address is unmapped to report
  // plain IPv4. The fingerprint covers what precedes it and must come last.
  b.xorMappedAddress(from.unmapped()).fingerprint();
  return b.take();
}

result<std::shared_ptr<server::stunSocket>> openSTUNSocket(int port) {
  boost::system::error_code ec;
  auto ex = newStrand();
  udp::socket s(ex);
  // Every address: IPv6 with IPv4-mapped senders when the system has IPv6, else IPv4.
  s.open(udp::v6(), ec);
  if (!ec) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s.bind(udp::endpoint(udp::v6(), static_cast<uint16_t>(port)), ec);
  if (ec) {
    // The failed attempt may have left the socket open for IPv6, and an open socket cannot be
    // opened again.
    s = udp::socket(ex);
    ec.clear();
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(udp::v4(), static_cast<uint16_t>(port)), ec);
  }
  if (ec) return fail("listen udp :" + std::to_string(port) + ": " + ec.message());
  return std::make_shared<server::stunSocket>(ex, std::move(s));
}

void closeSTUNSocket(std::shared_ptr<server::stunSocket> s) {
  // Posted to the strand so that the close does not race with the loop's own socket operations;
  // the capture keeps the socket alive until then.
  asio::post(s->ex, [s] {
    boost::system::error_code ec;
    s->sock.close(ec);
  });
}

asio::awaitable<void> serveSTUN(std::shared_ptr<server::stunSocket> conn) {
  std::vector<uint8_t> buf(stunBufferSize);
  stunLimiter limits;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await conn->sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::message_size) continue;       // larger than the buffer: dropped
    if (ec == asio::error::connection_reset) continue;   // an ICMP error for an earlier reply
    if (ec) co_return;
    auto second = std::chrono::duration_cast<std::chrono::seconds>(wallClock::now().time_since_epoch()).count();
    auto src = rtc::address::parse(from.address().to_string(), from.port());
    if (!src || !limits.allow(*src, second)) continue;
    auto answer = stunAnswer(std::span(buf.data(), n), *src);
    if (!answer) continue;
    // Replies go out one at a time, so a stuck send may hold up receiving for 100 ms at most
    // before the timer cancels it.
    asio::steady_timer deadline(ex, stunWriteTimeout);
    co_await (conn->sock.async_send_to(asio::buffer(*answer), from, asio::as_tuple(asio::use_awaitable)) ||
              deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace tarno
