// The machine's network interfaces and their IPv4 and IPv6 addresses with prefix lengths, in
// the order getifaddrs lists them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "tcp/tcp_mapping.h"

namespace tarno {

// Folds the getifaddrs list, which repeats an interface for each of its addresses, into one record
// per interface name. The first entry for a name sets the flags and index, and later entries only
// add "ip/prefix" texts. The list is freed once after the loop, so entries that are of no use are
// skipped with continue rather than a return. The mtu and hardware fields keep their defaults
// here.
result<std::vector<tcpMappingInterface>> tcpMappingInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<tcpMappingInterface> out;
  std::map<std::string, size_t> byName;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // The map holds positions in out, not pointers, because push_back may move the records.
    auto [it, fresh] = byName.try_emplace(a->ifa_name, out.size());
    if (fresh) {
      tcpMappingInterface i;
      i.name = a->ifa_name;
      i.index = int(if_nametoindex(a->ifa_name));
      i.up = (a->ifa_flags & IFF_UP) != 0;
      i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(i));
    }
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      bits = std::popcount(mask);
      // A mask with holes is not a prefix: report it as such so that it is skipped.
      if (bits < 32 && (mask << bits) != 0) bits = -1;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
      const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr;
      for (int i = 0; i < 16; ++i) bits += std::popcount(unsigned(m[i]));
    } else {
      continue;
    }
    out[it->second].addresses.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tarno
