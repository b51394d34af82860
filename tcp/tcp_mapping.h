#pragma once
// UPnP port mapping of the broadcaster's direct-TCP port: SSDP discovery on the
// directly attached private IPv4 networks, the router's device description, SOAP
// actions of its WAN connection service, a free external port, a short lease renewed
// every minute, a watch on the router's public address, removal at the end.
//
// Nothing that arrives over the LAN is trusted: every URL followed and every TCP
// connection opened goes to the very router that answered discovery, on a private
// IPv4 address inside the local network; redirects are never followed and every
// body is bounded.
//
// The rules (addresses, URLs, SSDP answers, XML extraction, SOAP bodies, the port
// sequence, the renewal schedule) are plain functions that the tests drive with
// tables; the coroutines at the bottom are the thin driver that does the I/O.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/sync.h"

namespace tarno {

// Limits and times of the mapping.
constexpr size_t tcpMappingMaxLANs = 8;
constexpr int tcpMappingMinPrefix = 8;
constexpr int tcpMappingMaxPrefix = 30;
constexpr auto tcpMappingDiscoverTimeout = std::chrono::milliseconds(1600);
constexpr size_t tcpMappingMaxDatagrams = 32;       // answers read per network
constexpr size_t tcpMappingMaxDatagram = 8192;      // larger answers are refused
constexpr size_t tcpMappingRouterQueue = 16;        // routers kept from one discovery
constexpr auto tcpMappingRequestTimeout = std::chrono::milliseconds(800);  // dial, TLS, header, whole request
constexpr size_t tcpMappingMaxBody = 131072;
constexpr size_t tcpMappingMaxHeader = 16384;
constexpr int tcpMappingMaxDepth = 24;
constexpr size_t tcpMappingMaxServices = 8;
constexpr int tcpMappingPortTries = 4;
constexpr int tcpMappingLeaseSeconds = 120;
constexpr auto tcpMappingPrepareTimeout = std::chrono::milliseconds(5500);
constexpr auto tcpMappingRemoveTimeout = std::chrono::milliseconds(1600);
constexpr auto tcpMappingRenewPeriod = std::chrono::seconds(60);
constexpr auto tcpMappingRetryAfterFailure = std::chrono::seconds(5);

constexpr std::string_view tcpMappingMethod = "UPnP / TCP";
constexpr std::string_view tcpMappingDescription = "tarno TCP stream";
constexpr std::string_view tcpMappingSSDPAddress = "239.255.255.250";
constexpr uint16_t tcpMappingSSDPPort = 1900;

// The UPnP fault codes that change the flow.
constexpr int tcpMappingNoSuchEntry = 714;
constexpr int tcpMappingConflict = 718;
constexpr int tcpMappingOnlyPermanent = 725;

// Texts of this unit.
constexpr std::string_view tcpMappingBadLocalPortText = "本机 TCP 端口无效";
constexpr std::string_view tcpMappingNoRouterText = "TCP 自动端口映射不可用（未找到支持 UPnP 的公网 IPv4 路由器）";
constexpr std::string_view tcpMappingUnavailableFormat = "TCP 自动端口映射不可用: %w";
constexpr std::string_view tcpMappingBadLocationText = "UPnP 描述地址无效";
constexpr std::string_view tcpMappingDescriptionStatusFormat = "UPnP 描述返回 HTTP %d";
constexpr std::string_view tcpMappingBadURLBaseText = "UPnP URLBase 不在本地路由器";
constexpr std::string_view tcpMappingOnlyRouterText = "UPnP 请求只能访问本地路由器";
constexpr std::string_view tcpMappingBadControlText = "UPnP 控制地址无效";
constexpr std::string_view tcpMappingTooLargeText = "UPnP 响应过大";
constexpr std::string_view tcpMappingTooDeepText = "UPnP XML 层级过深";
constexpr std::string_view tcpMappingNestedServiceText = "UPnP service 嵌套无效";
constexpr std::string_view tcpMappingBadFaultText = "UPnP 错误响应无效";
constexpr std::string_view tcpMappingFaultFormat = "UPnP 返回错误 %d";
constexpr std::string_view tcpMappingActionStatusFormat = "UPnP %s 返回 HTTP %d";
constexpr std::string_view tcpMappingNoPublicIPText = "路由器没有公网 IPv4（可能存在上层 NAT）";
constexpr std::string_view tcpMappingPortsTakenText = "路由器外部 TCP 端口已被占用";
constexpr std::string_view tcpMappingIPChangedText = "路由器公网 IPv4 已变化，需要重新准备 TCP 映射";

// The WAN connection services a mapping may use; any other service type is ignored.
bool tcpMappingAcceptedService(std::string_view kind);

// ---- addresses and URLs ----

// 10/8, 172.16/12, 192.168/16, also in IPv4-mapped form. IPv6 is never private here.
bool tcpMappingPrivateIPv4(std::string_view ip);
// A global unicast IPv4 address outside the private and special-purpose ranges.
bool tcpMappingPublicIPv4(std::string_view ip);

struct tcpMappingNetwork {
  boost::asio::ip::address_v4 ip;  // the network address
  int bits = 0;
  bool contains(const boost::asio::ip::address_v4& a) const;
};

// One interface as the platform lists it: addresses as "ip/prefix" text in the
// system's order.
struct tcpMappingInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::string hardware;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<std::string> addresses;
};

// One usable local network.
struct tcpMappingLAN {
  tcpMappingInterface iface;
  boost::asio::ip::address_v4 ip;
  tcpMappingNetwork network;
};

// The usable local networks among the interfaces: up, not loopback, private IPv4
// with an 8..30-bit mask, no address twice, at most 8.
std::vector<tcpMappingLAN> tcpMappingLANsFrom(const std::vector<tcpMappingInterface>& ifaces);
// The platform's interfaces (getifaddrs / GetAdaptersAddresses).
result<std::vector<tcpMappingInterface>> tcpMappingInterfaces();

// One router that answered discovery.
struct tcpMappingRouter {
  tcpMappingLAN lan;
  boost::asio::ip::address_v4 ip;  // the address the answer came from
  std::string location;            // the device description URL
};

// True for an absolute http(s) URL whose host is the router's own private IPv4
// address, in canonical dotted form, inside its local network, with no user
// information or fragment and a port (if any) in 1..65535.
bool tcpMappingAllowURL(const tcpMappingRouter& router, std::string_view url);

// ---- SSDP ----

// The M-SEARCH request for InternetGatewayDevice version 1 or 2.
std::string tcpMappingMSearch(int version);
// The router announced by one datagram from source, or nullopt when the answer is
// refused (too large, from outside the network, not a 200 response, a Location that
// is not the sender's own URL).
std::optional<tcpMappingRouter> tcpMappingSSDP(const tcpMappingLAN& lan, const boost::asio::ip::address& source,
                                               std::string_view datagram);

// ---- XML ----

struct tcpMappingServiceEntry {
  std::string kind;     // serviceType
  std::string control;  // controlURL as written
};

// What the extraction keeps of a description or a SOAP answer.
struct tcpMappingXMLValues {
  std::map<std::string, std::string> values;  // URLBase, errorCode, NewInternalPort, …
  std::vector<tcpMappingServiceEntry> services;
  // The value of name, or "" (untrimmed).
  std::string get(const std::string& name) const;
  bool has(const std::string& name) const { return values.count(name) != 0; }
};

// Tokenizes body (Expat) and keeps the services and the named values. Documents
// that declare entities are refused, so no expansion can blow a small body up.
result<tcpMappingXMLValues> tcpMappingXML(std::string_view body);

// One WAN connection service of a router.
struct tcpMappingService {
  tcpMappingRouter router;
  std::string kind;
  std::string control;  // absolute control URL
};

// The usable services of a description fetched from router.location.
result<std::vector<tcpMappingService>> tcpMappingServicesFrom(const tcpMappingRouter& router,
                                                             const tcpMappingXMLValues& description);

// ---- SOAP ----

using tcpMappingArgs = std::vector<std::pair<std::string, std::string>>;

std::string tcpMappingSOAPBody(std::string_view kind, std::string_view action, const tcpMappingArgs& args);
// The SOAPAction header value: "\"<kind>#<action>\"".
std::string tcpMappingSOAPAction(std::string_view kind, std::string_view action);

// A fault the router returned: its code, as an error text "UPnP 返回错误 <code>".
error tcpMappingFault(int code);
// The code of a fault error, or 0 for any other error.
int tcpMappingFaultCode(const error& e);

// The outcome of an action from its HTTP status and body: the extracted values, a
// fault, or the status error.
result<tcpMappingXMLValues> tcpMappingSOAPResult(std::string_view action, int status, std::string_view body);

// The external port candidates: the local port first, then ports made from two random
// bytes each (big-endian, low 14 bits kept, top two set: 49152..65535).
uint16_t tcpMappingRandomPort(uint8_t hi, uint8_t lo);

// ---- renewal ----

// When the lease's maintenance runs next, as a function of what the last renewal gave.
class tcpMappingRenewal {
 public:
  using clock = std::chrono::steady_clock;
  tcpMappingRenewal(clock::time_point start, clock::duration period = tcpMappingRenewPeriod,
                    clock::duration retry = tcpMappingRetryAfterFailure)
      : due_(start + period), period_(period), retry_(retry) {}
  clock::time_point due() const { return due_; }
  // A renewal finished at now: the next one comes a full period later after a
  // success, and sooner after a failure.
  void finished(clock::time_point now, bool ok) { due_ = now + (ok ? period_ : retry_); }

 private:
  clock::time_point due_;
  clock::duration period_, retry_;
};

// The result of one renewal: the add's error, else the address check's, else a
// changed public address.
std::optional<error> tcpMappingRenewalResult(const result<>& add, const result<std::string>& externalIP,
                                             std::string_view leaseIP);

// ---- the mapping ----

struct tcpMappingLease;

struct tcpPortMapping {
  std::string PublicIP;
  int PublicPort = 0;
  std::string Method;  // always "UPnP / TCP"
  std::shared_ptr<tcpMappingLease> lease;
  // The last renewal's error; nullopt while healthy (and without a lease).
  std::optional<error> Err() const;
};

struct tcpMappingLease {
  tcpMappingService service;
  int localPort = 0;
  int publicPort = 0;
  int lifetime = 0;  // 120, or 0 = permanent
  std::string publicIP;
  context life;  // ends the maintenance
  event done;    // fires once the mapping has been removed

  mutable std::mutex mu;
  std::optional<error> lastErr;
  std::optional<error> closeErr;

  std::optional<error> err() const {
    std::lock_guard lk(mu);
    return lastErr;
  }
};

// What the driver may be given in place of the platform and the clock's defaults
// (tests shorten the renewal period and pick the interfaces).
struct tcpMappingOptions {
  std::function<result<std::vector<tcpMappingInterface>>()> interfaces = tcpMappingInterfaces;
  std::chrono::steady_clock::duration renewPeriod = tcpMappingRenewPeriod;
  std::chrono::steady_clock::duration retryAfterFailure = tcpMappingRetryAfterFailure;
  // The two random bytes of each further external port; the system's random source when empty.
  std::function<std::pair<uint8_t, uint8_t>()> randomPortBytes;
};

// Maps an external TCP port of the router to localPort. The mapping is renewed until
// ctx ends and then removed in the background (lease->done fires afterwards).
boost::asio::awaitable<result<tcpPortMapping>> prepareTCPMapping(context ctx, int localPort,
                                                                 tcpMappingOptions opts = {});

// The routers that answer discovery on the given networks within 1.6 s, repeats dropped.
boost::asio::awaitable<std::vector<tcpMappingRouter>> discoverTCPMappingRouters(context ctx,
                                                                               std::vector<tcpMappingLAN> lans);

}  // namespace tarno
