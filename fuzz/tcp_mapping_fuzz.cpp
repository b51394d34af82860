// What the UPnP mapping reads from the LAN: SSDP answers, device descriptions, SOAP
// answers and the URLs in them. Arbitrary bytes must never crash the rules, and
// nothing they accept may point anywhere but the router that answered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "tcp/tcp_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno;
  if (size == 0) return 0;
  static const auto router = [] {
    tcpMappingInterface i;
    i.name = "eth0";
    i.up = true;
    i.addresses = {"192.168.1.20/24"};
    auto lans = tcpMappingLANsFrom({i});
    return tcpMappingRouter{lans.at(0), boost::asio::ip::make_address_v4("192.168.1.1"),
                            "http://192.168.1.1:5000/desc.xml"};
  }();
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto r = tcpMappingSSDP(router.lan, router.ip, in);
      if (r && (!tcpMappingAllowURL(*r, r->location) || r->ip != router.ip)) __builtin_trap();
      break;
    }
    case 1: {
      auto x = tcpMappingXML(in);
      if (!x) break;
      if (x->services.size() > tcpMappingMaxServices) __builtin_trap();
      auto s = tcpMappingServicesFrom(router, *x);
      if (!s) break;
      for (const auto& svc : *s) {
        if (!tcpMappingAcceptedService(svc.kind) || !tcpMappingAllowURL(router, svc.control)) __builtin_trap();
      }
      break;
    }
    case 2: {
      auto r = tcpMappingSOAPResult("AddPortMapping", 500, in);
      if (r) __builtin_trap();  // a 500 without a fault is an error too
      int code = tcpMappingFaultCode(r.error());
      if (code != 0 && r.error().text() != tcpMappingFault(code).text()) __builtin_trap();
      break;
    }
    case 3: {
      if (tcpMappingAllowURL(router, in) && in.find("192.168.1.1") == std::string_view::npos) __builtin_trap();
      break;
    }
  }
  return 0;
}
