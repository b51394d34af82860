// The machine's network interfaces and their IPv4 and IPv6 unicast addresses with
// prefix lengths, in the order GetAdaptersAddresses lists them.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "tcp/tcp_mapping.h"

namespace tarno {

result<std::vector<tcpMappingInterface>> tcpMappingInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries settle it.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<tcpMappingInterface>{};
  if (rc != NO_ERROR) return fail("GetAdaptersAddresses: error " + std::to_string(rc));
  std::vector<tcpMappingInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    tcpMappingInterface i;
    i.index = int(a->IfIndex);
    i.mtu = int(a->Mtu);
    i.name = a->AdapterName ? a->AdapterName : "";
    for (ULONG k = 0; k < a->PhysicalAddressLength; ++k) {
      static const char hex[] = "0123456789abcdef";
      if (k) i.hardware += ':';
      i.hardware += hex[a->PhysicalAddress[k] >> 4];
      i.hardware += hex[a->PhysicalAddress[k] & 15];
    }
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    i.multicast = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      char text[INET6_ADDRSTRLEN] = {};
      DWORD len = sizeof text;
      if (WSAAddressToStringA(u->Address.lpSockaddr, u->Address.iSockaddrLength, nullptr, text, &len) != 0) continue;
      std::string s(text);
      // IPv6 texts may carry a zone ("fe80::1%12"); the prefix goes after the address.
      if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
      i.addresses.push_back(s + "/" + std::to_string(unsigned(u->OnLinkPrefixLength)));
    }
    out.push_back(std::move(i));
  }
  return out;
}

}  // namespace tarno
