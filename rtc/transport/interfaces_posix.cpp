/*
 * Lists the addresses of one family on interfaces that are up, leaving the choice of which to keep
 * to addInterfaceAddress().
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "rtc/transport/interfaces.h"
#include "rtc/transport/settings.h"

namespace tarno::rtc::transport {

std::vector<rtc::address> localInterfaceAddresses(bool v6, bool includeLoopback) {
  std::vector<rtc::address> out;
  ifaddrs* list = nullptr;
  // A failed listing looks the same to the caller as a host without addresses.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs() may report an interface with no address at all.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    rtc::address a;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      std::memcpy(a.ip.data(), &sin->sin_addr, 4);
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      std::memcpy(a.ip.data(), &sin6->sin6_addr, 16);
      a.v6 = true;
    } else {
      continue;
    }
    addInterfaceAddress(out, a, includeLoopback);
  }
  // Safe to free here because the addresses were copied out by value.
  freeifaddrs(list);
  return out;
}

}  // namespace tarno::rtc::transport
