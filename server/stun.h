#pragma once
// The server's minimal STUN responder: Binding requests on a UDP port are answered
// with the sender's address, within per-second limits.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "rtc/stun/address.h"
#include "server/server.h"

namespace tarno {

inline constexpr size_t stunBufferSize = 1024;
inline constexpr int stunMaxPerSecond = 1024;
inline constexpr int stunMaxPerAddress = 64;
inline constexpr auto stunWriteTimeout = std::chrono::milliseconds(100);

struct server::stunSocket {
  stunSocket(boost::asio::any_io_executor ex, boost::asio::ip::udp::socket s) : ex(std::move(ex)), sock(std::move(s)) {}
  boost::asio::any_io_executor ex;  // the strand every operation on sock runs on
  boost::asio::ip::udp::socket sock;
};

// The per-second budget of the responder. Counts are forgotten when the second changes,
// so the table never holds more than one second's senders.
class stunLimiter {
 public:
  // True when a datagram from `from` may be processed in Unix second `second`.
  bool allow(const rtc::address& from, int64_t second);

 private:
  int64_t second_ = -1;
  int total_ = 0;
  std::unordered_map<rtc::address, int, rtc::addressHash> perAddress_;
};

// The Binding success response to one received datagram of n bytes (n may equal the
// buffer size, meaning it was possibly truncated), or none when it must be dropped.
std::optional<std::vector<uint8_t>> stunAnswer(std::span<const uint8_t> datagram, const rtc::address& from);

result<std::shared_ptr<server::stunSocket>> openSTUNSocket(int port);
void closeSTUNSocket(std::shared_ptr<server::stunSocket> s);

}  // namespace tarno
