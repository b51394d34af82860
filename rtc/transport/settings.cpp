#include "rtc/transport/settings.h"

namespace tarno::rtc::transport {

std::string_view toString(networkType t) {
  switch (t) {
    case networkType::udp4: return "udp4";
    case networkType::udp6: return "udp6";
    case networkType::tcp4: return "tcp4";
    case networkType::tcp6: return "tcp6";
  }
  return "udp4";
}

}  // namespace tarno::rtc::transport
