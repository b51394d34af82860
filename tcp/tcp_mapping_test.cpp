#include "tcp/tcp_mapping.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace tarno {
namespace {

namespace ip = boost::asio::ip;

// The defaults describe a usable interface, so a test names up or loopback only when it wants the
// interface passed over.
tcpMappingInterface iface(std::string name, std::vector<std::string> addrs, bool up = true, bool loopback = false) {
  tcpMappingInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.addresses = std::move(addrs);
  return i;
}

tcpMappingRouter router192() {
  auto lans = tcpMappingLANsFrom({iface("eth0", {"192.168.1.20/24"})});
  EXPECT_EQ(lans.size(), 1u);
  return {lans.at(0), ip::make_address_v4("192.168.1.1"), "http://192.168.1.1:5000/desc.xml"};
}

TEST(TCPMappingRules, AddressRules) {
  struct row {
    const char* ip;
    bool priv, pub;
  };
  for (auto r : std::vector<row>{{"10.1.2.3", true, false},
                                 {"172.16.0.1", true, false},
                                 {"172.32.0.1", false, true},
                                 {"192.168.1.1", true, false},
                                 {"::ffff:192.168.1.1", true, false},
                                 {"100.64.0.1", false, false},
                                 {"127.0.0.1", false, false},
                                 {"169.254.1.1", false, false},
                                 {"198.19.0.1", false, false},
                                 {"203.0.113.9", false, false},
                                 {"224.0.0.1", false, false},
                                 {"255.255.255.255", false, false},
                                 {"0.1.2.3", false, false},
                                 {"203.0.114.7", false, true},
                                 {"8.8.8.8", false, true},
                                 {"2400::1", false, false},
                                 {"fd00::1", false, false},
                                 {"", false, false},
                                 {"192.168.1", false, false},
                                 {" 8.8.8.8", false, false}}) {
    EXPECT_EQ(tcpMappingPrivateIPv4(r.ip), r.priv) << r.ip;
    EXPECT_EQ(tcpMappingPublicIPv4(r.ip), r.pub) << r.ip;
  }
}

TEST(TCPMappingRules, LocalNetworks) {
  // Only private IPv4 with an 8..30-bit mask on up, non-loopback interfaces, once each.
  auto lans = tcpMappingLANsFrom({
      iface("lo", {"127.0.0.1/8"}, true, true),
      iface("down", {"192.168.9.2/24"}, false),
      iface("cgnat", {"100.64.1.1/10", "203.0.114.7/24", "fe80::1/64"}),
      iface("p2p", {"10.9.9.9/31", "10.9.9.8/32"}),
      iface("big", {"10.1.2.3/8", "10.1.2.3/8", "172.20.0.5/30", "192.168.3.3/7", "garbage", "192.168.4.4/-1"}),
  });
  ASSERT_EQ(lans.size(), 2u);
  EXPECT_EQ(lans[0].ip.to_string(), "10.1.2.3");
  EXPECT_EQ(lans[0].network.ip.to_string(), "10.0.0.0");
  EXPECT_EQ(lans[0].network.bits, 8);
  EXPECT_EQ(lans[1].ip.to_string(), "172.20.0.5");
  // A 30-bit mask clears the lowest two bits of the last byte: 5 is binary 101, which leaves 4.
  EXPECT_EQ(lans[1].network.ip.to_string(), "172.20.0.4");

  // At most eight.
  std::vector<std::string> many;
  // Twelve different networks, so it is the limit that shortens the list and not the removal of
  // duplicates.
  for (int i = 1; i <= 12; ++i) many.push_back("192.168." + std::to_string(i) + ".2/24");
  EXPECT_EQ(tcpMappingLANsFrom({iface("eth0", many)}).size(), tcpMappingMaxLANs);
  // A machine with only carrier-grade NAT or public addresses has nothing to search.
  EXPECT_TRUE(tcpMappingLANsFrom({iface("wan", {"100.64.1.1/10", "8.8.4.4/24"})}).empty());
}

TEST(TCPMappingRules, RouterURLs) {
  auto r = router192();
  struct row {
    const char* url;
    bool ok;
  };
  for (auto c : std::vector<row>{{"http://192.168.1.1:5000/desc.xml", true},
                                 {"https://192.168.1.1/ctl", true},
                                 {"http://192.168.1.1/", true},
                                 {"http://192.168.1.2:5000/desc.xml", false},  // another host of the LAN
                                 {"http://[::ffff:192.168.1.1]/", false},
                                 {"http://192.168.001.1/", false},
                                 {"http://3232235777/", false},
                                 {"http://user@192.168.1.1/", false},
                                 {"http://192.168.1.1/#frag", false},
                                 {"http://192.168.1.1:0/", false},
                                 {"http://192.168.1.1:65536/", false},
                                 {"ftp://192.168.1.1/", false},
                                 {"http:192.168.1.1/x", false},
                                 {"/relative", false},
                                 {"http://router.local/", false},
                                 {"http://8.8.8.8/", false}}) {
    EXPECT_EQ(tcpMappingAllowURL(r, c.url), c.ok) << c.url;
  }
  // The router's own address must lie inside its network.
  auto outside = r;
  outside.ip = ip::make_address_v4("192.168.2.1");
  EXPECT_FALSE(tcpMappingAllowURL(outside, "http://192.168.2.1/"));
}

// Compared byte for byte, since the receivers are parsers in routers. The version appears only at
// the end of the ST line, and the empty line that closes the header is part of the message.
TEST(TCPMappingRules, MSearch) {
  EXPECT_EQ(tcpMappingMSearch(2),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n");
}

// An answer counts only if its sender lies in the LAN, its status is 200 and its location points
// back to the sender. The location is therefore judged together with the datagram's source
// address.
TEST(TCPMappingRules, SSDPAnswers) {
  auto lan = router192().lan;
  auto from = ip::make_address("192.168.1.1");
  // The spaces around the location are deliberate: the expected value below has none.
  std::string good =
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "LOCATION:  http://192.168.1.1:5000/rootDesc.xml \r\n\r\n";
  auto r = tcpMappingSSDP(lan, from, good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->location, "http://192.168.1.1:5000/rootDesc.xml");
  EXPECT_EQ(r->ip.to_string(), "192.168.1.1");
  // A dual-stack socket can report an IPv4 sender in this mapped form, which must count as the
  // same host.
  EXPECT_TRUE(tcpMappingSSDP(lan, ip::make_address("::ffff:192.168.1.1"), good));

  struct row {
    const char* name;
    std::string datagram;
    std::string from;
  };
  // The rows stay close to the good answer so that one reason decides. The oversized one, for
  // example, is the good answer with 8200 spaces added, so its length alone must reject it.
  for (const auto& c : std::vector<row>{
           {"source outside the network", good, "192.168.2.1"},
           {"public source", good, "8.8.8.8"},
           {"status 404", "HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1:5000/x\r\n\r\n", "192.168.1.1"},
           {"a request, not a response", "NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/\r\n\r\n", "192.168.1.1"},
           {"location names another host", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.7:5000/x\r\n\r\n", "192.168.1.1"},
           {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n", "192.168.1.1"},
           {"garbage", "\x01\x02 not http at all", "192.168.1.1"},
           {"oversized", good + std::string(8200, ' '), "192.168.1.1"},
       }) {
    EXPECT_FALSE(tcpMappingSSDP(lan, ip::make_address(c.from), c.datagram)) << c.name;
  }
}

// The services sit three devices deep, so they must be found at any depth up to the limit. Of the
// four, one has an unwanted type, one has padded values, one points to another host and one has a
// relative control URL with a query.
constexpr std::string_view description = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <device><deviceList><device><deviceList><device><serviceList>
  <service>
   <serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
   <controlURL>/ctl/CmnIfCfg</controlURL>
  </service>
  <service>
   <serviceType> urn:schemas-upnp-org:service:WANIPConnection:1 </serviceType>
   <controlURL>
     /ctl/IPConn</controlURL>
  </service>
  <service>
   <serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>
   <controlURL>http://192.168.1.9/ctl/PPP</controlURL>
  </service>
  <service>
   <serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>
   <controlURL>ctl/v2?x=1</controlURL>
  </service>
 </serviceList></device></deviceList></device></deviceList></device>
</root>)";

TEST(TCPMappingRules, DescriptionServices) {
  auto r = router192();
  auto x = tcpMappingXML(description);
  ASSERT_TRUE(x) << x.error().text();
  // Parsing keeps all four, unsuitable ones included; the choice is made afterwards by
  // tcpMappingServicesFrom.
  ASSERT_EQ(x->services.size(), 4u);
  EXPECT_EQ(x->services[1].kind, "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_EQ(x->services[1].control, "/ctl/IPConn");

  // Unknown service types and control URLs on other hosts are dropped; relative ones
  // resolve against the location.
  auto s = tcpMappingServicesFrom(r, *x);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].control, "http://192.168.1.1:5000/ctl/IPConn");
  // Relative to /desc.xml the last path segment is replaced, so "ctl/v2?x=1" becomes /ctl/v2?x=1
  // and the query survives.
  EXPECT_EQ((*s)[1].control, "http://192.168.1.1:5000/ctl/v2?x=1");
  EXPECT_EQ((*s)[1].kind, "urn:schemas-upnp-org:service:WANIPConnection:2");

  // A URLBase on the router becomes the base; one anywhere else is refused.
  auto withBase = *x;
  // The base ends in a slash, so the relative URL is appended below /base/ instead of replacing
  // it. The surrounding spaces must be trimmed before the URL is judged.
  withBase.values["URLBase"] = " http://192.168.1.1:80/base/ ";
  s = tcpMappingServicesFrom(r, withBase);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[1].control, "http://192.168.1.1:80/base/ctl/v2?x=1");
  // A bad base fails the whole description. Falling back to the location would quietly ignore what
  // the router said.
  for (const char* bad : {"http://8.8.8.8/", "http://192.168.1.2/", "not a url at all"}) {
    withBase.values["URLBase"] = bad;
    s = tcpMappingServicesFrom(r, withBase);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text(), "UPnP URLBase 不在本地路由器");
  }
}

// The limits are tested at their edges, and the message is compared so that a document refused for
// a different reason does not pass unnoticed.
TEST(TCPMappingRules, XMLLimits) {
  auto nest = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  // 24 levels are the deepest accepted, and one more is refused even though the document is well
  // formed.
  EXPECT_TRUE(tcpMappingXML(nest(24)));
  auto deep = tcpMappingXML(nest(25));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "UPnP XML 层级过深");

  // The inner service is refused although another element stands between the two, so the check
  // covers all enclosing elements and not just the parent.
  auto nested = tcpMappingXML("<r><service><x><service/></x></service></r>");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "UPnP service 嵌套无效");

  // The spaces alone fill the limit, and the two tags add 7 bytes, which puts the text just over
  // it.
  std::string big = "<r>" + std::string(tcpMappingMaxBody, ' ') + "</r>";
  auto tooLarge = tcpMappingXML(big);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "UPnP 响应过大");

  // A billion-laughs document never expands: entity declarations are refused.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  // Nine entities, b to j, each refer ten times to the one before. With ten letters in a,
  // expanding j would give 10 to the power of 10 characters.
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += "<!ENTITY ";
    bomb += c;
    bomb += " \"";
    for (int i = 0; i < 10; ++i) bomb += std::string("&") + char(c - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><r><errorCode>&j;</errorCode></r>";
  auto b = tcpMappingXML(bomb);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "XML entity declarations are not allowed");

  // A tag closed by the wrong name and an empty text are both errors, not documents without
  // values.
  EXPECT_FALSE(tcpMappingXML("<r><unclosed></r>"));
  EXPECT_FALSE(tcpMappingXML(""));

  // Only the first eight services are kept.
  std::string many = "<r>";
  // Surplus services are dropped without an error, unlike excessive depth or size, which refuse
  // the document.
  for (int i = 0; i < 10; ++i) many += "<service><serviceType>t</serviceType></service>";
  many += "</r>";
  EXPECT_EQ(tcpMappingXML(many)->services.size(), tcpMappingMaxServices);
}

// The arguments appear in the order given, and an empty value still produces its element. Markup
// characters are escaped, with the quotation mark written as the numeric reference &#34;.
TEST(TCPMappingRules, SOAPBody) {
  EXPECT_EQ(tcpMappingSOAPBody("urn:schemas-upnp-org:service:WANIPConnection:1", "DeletePortMapping",
                               {{"NewRemoteHost", ""}, {"NewExternalPort", "5000"}, {"NewProtocol", "TCP"},
                                {"X", "a<b&\"c\""}}),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>5000</NewExternalPort><NewProtocol>TCP</NewProtocol>"
            "<X>a&lt;b&amp;&#34;c&#34;</X></u:DeletePortMapping></s:Body></s:Envelope>");
  // The quotation marks belong to the header's value and are not added later by the request.
  EXPECT_EQ(tcpMappingSOAPAction("urn:x:1", "AddPortMapping"), "\"urn:x:1#AddPortMapping\"");
}

// Places the code between the tags unchanged, so a test can pass padded, empty or meaningless
// text.
std::string fault(std::string_view code) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::string(code) + "</errorCode><errorDescription>x</errorDescription></UPnPError>"
                             "</detail></s:Fault></s:Body></s:Envelope>";
}

TEST(TCPMappingRules, SOAPResults) {
  auto ok = tcpMappingSOAPResult("GetExternalIPAddress", 200,
                                 "<s:Envelope><s:Body><u:R><NewExternalIPAddress> 203.0.114.7 "
                                 "</NewExternalIPAddress></u:R></s:Body></s:Envelope>");
  ASSERT_TRUE(ok);
  // The value comes back with its spaces, so whoever uses it has to trim it, as externalIP does.
  EXPECT_EQ(ok->get("NewExternalIPAddress"), " 203.0.114.7 ");

  // code is what tcpMappingFaultCode must read out of the resulting error, with 0 for an error
  // that carries no UPnP code.
  struct row {
    int status;
    std::string body;
    std::string text;
    int code;
  };
  // A code that is present decides first: " 714 " is trimmed and fails even with status 200, and
  // text that is no valid number gives the "invalid" message. A single space counts as a value and
  // is invalid, whereas an empty element counts as absent and leaves the HTTP status to be
  // reported.
  for (const auto& c : std::vector<row>{
           {500, fault("718"), "UPnP 返回错误 718", 718},
           {200, fault(" 714 "), "UPnP 返回错误 714", 714},  // the code decides, whatever the status
           {500, fault("abc"), "UPnP 错误响应无效", 0},
           {500, fault("-1"), "UPnP 错误响应无效", 0},
           {500, fault(" "), "UPnP 错误响应无效", 0},
           {500, fault(""), "UPnP AddPortMapping 返回 HTTP 500", 0},  // an empty element carries no value
           {500, "<r/>", "UPnP AddPortMapping 返回 HTTP 500", 0},
           {404, "<r/>", "UPnP AddPortMapping 返回 HTTP 404", 0},
       }) {
    auto r = tcpMappingSOAPResult("AddPortMapping", c.status, c.body);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(tcpMappingFaultCode(r.error()), c.code) << c.text;
  }
  // The whole remainder of the text must be a number, so "12x" is not read as 12.
  EXPECT_EQ(tcpMappingFaultCode(error("UPnP 返回错误 12x")), 0);
}

// The port is 0xc000 combined with the lower 14 bits of the two bytes, which keeps it between
// 49152 and 65535.
TEST(TCPMappingRules, RandomPortsAndRenewal) {
  EXPECT_EQ(tcpMappingRandomPort(0x00, 0x00), 49152);
  EXPECT_EQ(tcpMappingRandomPort(0xff, 0xff), 65535);
  EXPECT_EQ(tcpMappingRandomPort(0x12, 0x34), 0xc000 | 0x1234);
  // 0x52 differs from 0x12 only in bit 0x40, which is already set in 0xc000. Both inputs therefore
  // give 0xd234, or 53812.
  EXPECT_EQ(tcpMappingRandomPort(0x52, 0x34), 0xc000 | 0x1234);

  using namespace std::chrono_literals;
  tcpMappingRenewal::clock::time_point t0{};
  // Time is passed in as plain values, so the schedule is tested without waiting. The first
  // renewal is due one period after the start.
  tcpMappingRenewal r(t0);
  EXPECT_EQ(r.due(), t0 + 60s);
  // A failure at 61 s is tried again 5 s later, at 66 s. The success there returns to the full
  // period and gives 126 s, counted from the end of the attempt and not from the original
  // schedule.
  r.finished(t0 + 61s, false);
  EXPECT_EQ(r.due(), t0 + 66s);
  r.finished(t0 + 66s, true);
  EXPECT_EQ(r.due(), t0 + 126s);

  // The result is an optional error, so false means healthy. A failed add is reported even when
  // the address is right, a failed address query keeps its own message, and only two good answers
  // with a different address count as a change.
  EXPECT_FALSE(tcpMappingRenewalResult({}, std::string("203.0.114.7"), "203.0.114.7"));
  EXPECT_EQ(tcpMappingRenewalResult({}, std::string("203.0.114.8"), "203.0.114.7")->text(),
            "路由器公网 IPv4 已变化，需要重新准备 TCP 映射");
  EXPECT_EQ(tcpMappingRenewalResult(fail("UPnP 返回错误 501"), std::string("203.0.114.7"), "203.0.114.7")->text(),
            "UPnP 返回错误 501");
  EXPECT_EQ(tcpMappingRenewalResult({}, fail("路由器没有公网 IPv4（可能存在上层 NAT）"), "203.0.114.7")->text(),
            "路由器没有公网 IPv4（可能存在上层 NAT）");
  // A mapping without a lease has nothing to report, so Err must cope with the empty pointer.
  EXPECT_FALSE(tcpPortMapping{}.Err());
}

}  // namespace
}  // namespace tarno
