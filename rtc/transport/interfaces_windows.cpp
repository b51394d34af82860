/*
 * Lists the addresses of one family on adapters that are up, through the same filter as the POSIX
 * listing.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "rtc/transport/interfaces.h"
#include "rtc/transport/settings.h"

namespace tarno::rtc::transport {

std::vector<rtc::address> localInterfaceAddresses(bool v6, bool includeLoopback) {
  std::vector<rtc::address> out;
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  // Starts as an overflow so that the loop runs at least once.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in size, and the next pass allocates that much.
  // Adapters can appear between two calls, hence more than one retry.
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(v6 ? AF_INET6 : AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Covers a third overflow as well as real errors; either way the list is empty.
  if (rc != NO_ERROR) return out;
  // The linked entries lie inside buf, so it has to outlive the walk.
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
    if (ad->OperStatus != IfOperStatusUp) continue;
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      auto* sa = u->Address.lpSockaddr;
      rtc::address a;
      if (!v6 && sa->sa_family == AF_INET) {
        std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in*>(sa)->sin_addr, 4);
      } else if (v6 && sa->sa_family == AF_INET6) {
        std::memcpy(a.ip.data(), &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr, 16);
        a.v6 = true;
      } else {
        continue;
      }
      addInterfaceAddress(out, a, includeLoopback);
    }
  }
  return out;
}

}  // namespace tarno::rtc::transport
