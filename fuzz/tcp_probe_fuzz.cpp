// The front door's inspection of a connection's first frame: arbitrary bytes must
// never crash it, and only a probe the listener can verify is ever answered.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/crypto.h"
#include "rtc/stun/stun.h"
#include "tcp/tcp_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno;
  std::span<const uint8_t> in(data, size);
  static const auto remote = asio::ip::tcp::endpoint(asio::ip::make_address("198.51.100.20"), 40000);
  static const std::string token = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  for (std::string_view t : {std::string_view(), std::string_view(token)}) {
    auto v = inspectTCPProbeFrame(in, t, remote);
    if (v.what == tcpProbeVerdict::answer) {
      // An answer is a valid response keyed with the presented token.
      auto msg = rtc::stun::message::parse(in.subspan(2));
      if (!msg) __builtin_trap();
      auto user = msg->username();
      if (!user || !user->starts_with(tcpProbeUsernamePrefix)) __builtin_trap();
      auto presented = user->substr(tcpProbeUsernamePrefix.size());
      if (!t.empty() && !constantTimeEqual(presented, t)) __builtin_trap();
      auto reply = rtc::stun::message::parse(v.reply);
      if (!reply || reply->type() != rtc::stun::bindingSuccess || !reply->checkIntegrity(presented)) __builtin_trap();
      if (reply->xorMappedAddress() != toStunAddress(remote)) __builtin_trap();
    }
    if (v.what == tcpProbeVerdict::reflect && !v.message) __builtin_trap();
  }
  return 0;
}
