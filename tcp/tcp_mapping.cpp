// The rules of the UPnP mapping: addresses, URLs, SSDP answers, XML extraction and
// SOAP bodies. The I/O lives in tcp_mapping_client.cpp.
#include "tcp/tcp_mapping.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "common/scope_exit.h"
#include "net/http.h"
#include "net/wire.h"

namespace tarno {

namespace ip = boost::asio::ip;

namespace {

// Narrows what the network reports down to services on one private router. Interfaces become LANs,
// a datagram checked against a LAN becomes a router, and the router's description yields control
// URLs. tcpMappingAllowURL is the shared gate: Location, URLBase and each resolved control URL
// must pass it. SOAP answers go through the same XML extraction as descriptions, and a fault
// travels as error text that tcpMappingFaultCode turns back into a number. Nothing is kept between
// calls; the state of a parse lives on the stack of tcpMappingXML.
constexpr std::string_view whiteSpace = " \t\r\n\v\f";

std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(whiteSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(whiteSpace);
  return std::string(s.substr(b, e - b + 1));
}

constexpr uint32_t v4Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

bool inV4Block(uint32_t a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

// The IPv4 address of a literal (plain or IPv4-mapped IPv6), if it is one.
std::optional<uint32_t> ipv4Bits(std::string_view text) {
  // Zone suffixes, brackets and spaces are refused up front, so that only a bare literal reaches
  // make_address.
  if (text.empty() || text.find_first_of("%[] ") != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return a.to_v4().to_uint();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_uint();
  return std::nullopt;
}

bool privateV4(uint32_t a) {
  return inV4Block(a, v4Addr(10, 0, 0, 0), 8) || inV4Block(a, v4Addr(172, 16, 0, 0), 12) ||
         inV4Block(a, v4Addr(192, 168, 0, 0), 16);
}

}  // namespace

// The match is exact, version included: a service type outside these three is skipped by
// tcpMappingServicesFrom even if its name differs only in the number.
bool tcpMappingAcceptedService(std::string_view kind) {
  return kind == "urn:schemas-upnp-org:service:WANIPConnection:1" ||
         kind == "urn:schemas-upnp-org:service:WANIPConnection:2" ||
         kind == "urn:schemas-upnp-org:service:WANPPPConnection:1";
}

// ---- addresses ----

bool tcpMappingPrivateIPv4(std::string_view text) {
  auto a = ipv4Bits(text);
  return a && privateV4(*a);
}

bool tcpMappingPublicIPv4(std::string_view text) {
  // Only a plain dotted IPv4 literal can be the router's public address.
  if (text.find(':') != std::string_view::npos) return false;
  auto a = ipv4Bits(text);
  if (!a || privateV4(*a)) return false;
  struct range {
    uint32_t net;
    int bits;
  };
  static constexpr range excluded[] = {
      {v4Addr(0, 0, 0, 0), 8},       {v4Addr(100, 64, 0, 0), 10},  {v4Addr(127, 0, 0, 0), 8},
      {v4Addr(169, 254, 0, 0), 16},  {v4Addr(192, 0, 0, 0), 24},   {v4Addr(192, 0, 2, 0), 24},
      {v4Addr(192, 88, 99, 0), 24},  {v4Addr(198, 18, 0, 0), 15},  {v4Addr(198, 51, 100, 0), 24},
      {v4Addr(203, 0, 113, 0), 24},  {v4Addr(224, 0, 0, 0), 4},    {v4Addr(240, 0, 0, 0), 4},
  };
  for (const auto& r : excluded) {
    if (inV4Block(*a, r.net, r.bits)) return false;
  }
  return true;
}

bool tcpMappingNetwork::contains(const ip::address_v4& a) const { return inV4Block(a.to_uint(), ip.to_uint(), bits); }

std::vector<tcpMappingLAN> tcpMappingLANsFrom(const std::vector<tcpMappingInterface>& ifaces) {
  std::vector<tcpMappingLAN> out;
  std::set<std::string> seen;
  for (const auto& i : ifaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& text : i.addresses) {
      auto slash = text.find('/');
      if (slash == std::string::npos) continue;
      std::string addr = text.substr(0, slash);
      std::string_view prefix = std::string_view(text).substr(slash + 1);
      int bits = -1;
      auto [p, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
      // The number must fill the whole text after the slash, so "24x" and an empty prefix are both
      // dropped.
      if (ec != std::errc{} || p != prefix.data() + prefix.size() || prefix.empty()) continue;
      boost::system::error_code aec;
      auto a = ip::make_address(addr, aec);
      if (aec || !a.is_v4() || bits < 0 || bits > 32) continue;
      if (!privateV4(a.to_v4().to_uint())) continue;
      // These limits also keep the shift below between 2 and 24, so it needs no special case for
      // /0.
      if (bits < tcpMappingMinPrefix || bits > tcpMappingMaxPrefix) continue;
      // The address is recorded only after every other check, so an entry with an unusable prefix
      // does not block a later good one for the same address.
      if (!seen.insert(a.to_string()).second) continue;
      uint32_t mask = ~uint32_t(0) << (32 - bits);
      out.push_back({i, a.to_v4(), {ip::address_v4(a.to_v4().to_uint() & mask), bits}});
      // The cap favours interfaces listed first; the rest are not looked at.
      if (out.size() == tcpMappingMaxLANs) return out;
    }
  }
  return out;
}

bool tcpMappingAllowURL(const tcpMappingRouter& router, std::string_view text) {
  auto u = net::parseURL(text);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  // An opaque URL ("http:host") has no authority to check.
  if (text.size() < u->scheme.size() + 3 || text.substr(u->scheme.size(), 3) != "://") return false;
  // With user information ruled out, the host must start right after "://", which the comparison
  // below relies on.
  if (u->hasUserinfo || u->hasFragment) return false;
  // The host exactly as written: an escaped or otherwise disguised form is refused.
  if (text.substr(u->scheme.size() + 3, u->host.size()) != u->host) return false;
  boost::system::error_code ec;
  auto a = ip::make_address_v4(u->host, ec);
  // Canonical dotted form only: no zero padding, no shortened or numeric forms.
  if (ec || a.to_string() != u->host) return false;
  // Being private is not enough: the host must be the address that answered discovery, and that
  // address must lie in the LAN it was found on.
  if (!privateV4(a.to_uint()) || a != router.ip || !router.lan.network.contains(a)) return false;
  if (!u->port.empty()) {
    unsigned port = 0;
    auto [p, pec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), port);
    // An absent port passes, while ":0", ":65536" and ":80x" are refused.
    if (pec != std::errc{} || p != u->port.data() + u->port.size() || port < 1 || port > 65535) return false;
  }
  return true;
}

// ---- SSDP ----

std::string tcpMappingMSearch(int version) {
  std::string out = "M-SEARCH * HTTP/1.1\r\n";
  out += "HOST: 239.255.255.250:1900\r\n";
  out += "MAN: \"ssdp:discover\"\r\n";
  // Devices may delay their answer by up to MX seconds, so 1 fits inside the 1600 ms of
  // tcpMappingDiscoverTimeout.
  out += "MX: 1\r\n";
  out += "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:" + std::to_string(version) + "\r\n";
  out += "\r\n";
  return out;
}

std::optional<tcpMappingRouter> tcpMappingSSDP(const tcpMappingLAN& lan, const ip::address& source,
                                               std::string_view datagram) {
  if (datagram.size() > tcpMappingMaxDatagram) return std::nullopt;
  ip::address_v4 from;
  if (source.is_v4()) {
    from = source.to_v4();
  } else if (source.to_v6().is_v4_mapped()) {
    from = ip::make_address_v4(ip::v4_mapped, source.to_v6());
  } else {
    return std::nullopt;
  }
  // The sender is checked before the datagram is parsed, so answers from outside the LAN cost no
  // parsing.
  if (!privateV4(from.to_uint()) || !lan.network.contains(from)) return std::nullopt;

  net::responseHead head;
  net::responseParser p(tcpMappingMaxDatagram, tcpMappingMaxDatagram);
  p.start(&head, false);
  auto step = p.put(datagram);
  // A datagram is the whole message. If the header is still open after it, the parser is told that
  // no more input follows, and the checks below decide on what it then reports.
  if (step.state == net::parseState::needMore && !p.headerDone()) step = p.putEOF();
  if (!p.headerDone() || step.state == net::parseState::bad || step.state == net::parseState::headerTooLarge)
    return std::nullopt;
  if (head.status != 200) return std::nullopt;
  std::string location = trimmed(head.header.get("Location"));
  if (location.empty() || !net::parseURL(location)) return std::nullopt;
  tcpMappingRouter r{lan, from, location};
  if (!tcpMappingAllowURL(r, location)) return std::nullopt;
  return r;
}

// ---- XML ----

std::string tcpMappingXMLValues::get(const std::string& name) const {
  // A missing name and an empty value look the same here; callers that must tell them apart ask
  // has() first.
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

namespace {

// The state of one parse, passed to the Expat handlers as user data. serviceDepth is the stack
// size with the service element itself on it, so its direct children are at serviceDepth + 1. Once
// err is set the other handlers do nothing.
struct xmlState {
  XML_Parser parser = nullptr;
  std::vector<std::string> stack;  // local names of the open elements
  bool inService = false;
  size_t serviceDepth = 0;
  tcpMappingServiceEntry current;
  tcpMappingXMLValues out;
  std::optional<error> err;

  // Expat may still deliver some callbacks after XML_StopParser, so the first error is kept and
  // the element and text handlers test err on entry.
  void stop(error e) {
    if (!err) err = std::move(e);
    XML_StopParser(parser, XML_FALSE);
  }
};

std::string localName(const XML_Char* name) {
  std::string_view n(name);
  // Without namespace processing a name arrives as written: drop any prefix.
  auto colon = n.rfind(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

bool keptValue(std::string_view name) {
  return name == "URLBase" || name == "errorCode" || name == "NewInternalPort" || name == "NewInternalClient" ||
         name == "NewExternalIPAddress";
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* st = static_cast<xmlState*>(data);
  if (st->err) return;
  // The test comes before the push: 24 open elements are allowed and the 25th stops the parse.
  if (st->stack.size() >= size_t(tcpMappingMaxDepth)) return st->stop(error(std::string(tcpMappingTooDeepText)));
  st->stack.push_back(localName(name));
  if (st->stack.back() == "service") {
    // There is a single current entry, so an inner service would overwrite the outer one's
    // half-read fields.
    if (st->inService) return st->stop(error(std::string(tcpMappingNestedServiceText)));
    st->inService = true;
    st->serviceDepth = st->stack.size();
    st->current = {};
  }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* st = static_cast<xmlState*>(data);
  if (st->err || st->stack.empty()) return;
  // Compared before the pop, while the closing element is still on the stack, so only the
  // service's own end tag completes the entry. Services past tcpMappingMaxServices are dropped
  // without failing the document.
  if (st->inService && st->stack.size() == st->serviceDepth) {
    st->inService = false;
    if (st->out.services.size() < tcpMappingMaxServices) {
      st->out.services.push_back({trimmed(st->current.kind), trimmed(st->current.control)});
    }
  }
  st->stack.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<xmlState*>(data);
  if (st->err || st->stack.empty()) return;
  std::string_view text(s, size_t(len));
  const auto& top = st->stack.back();
  // Only direct children count, so a controlURL nested deeper inside the service is ignored. Expat
  // may split one text over several calls, hence the appending.
  if (st->inService && st->stack.size() == st->serviceDepth + 1) {
    if (top == "serviceType") st->current.kind += text;
    if (top == "controlURL") st->current.control += text;
  }
  // Kept values are matched by name at any depth, and texts of equally named elements are joined.
  // An element without text never gets an entry, so has() is false for it.
  if (keptValue(top)) {
    auto& v = st->out.values[top];
    // The whole value is bounded by the body, which is bounded already.
    v += text;
  }
}

// A document that declares entities could expand a small body into a huge one;
// routers have no reason to declare any.
void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<xmlState*>(data)->stop(error("XML entity declarations are not allowed"));
}

}  // namespace

result<tcpMappingXMLValues> tcpMappingXML(std::string_view body) {
  // This bound also keeps the size within int for XML_Parse.
  if (body.size() > tcpMappingMaxBody) return fail(std::string(tcpMappingTooLargeText));
  xmlState st;
  st.parser = XML_ParserCreate(nullptr);
  if (!st.parser) return fail("XML parser unavailable");
  scopeExit guard([p = st.parser] { XML_ParserFree(p); });
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(st.parser, onText);
  XML_SetEntityDeclHandler(st.parser, onEntityDecl);
  XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The body is passed as the final piece, so a document that is cut off is a syntax error.
  auto status = XML_Parse(st.parser, body.data(), int(body.size()), XML_TRUE);
  // Checked before status, because a handler's stop also makes XML_Parse fail and would otherwise
  // be reported as a mere syntax error.
  if (st.err) return fail(*st.err);
  if (status != XML_STATUS_OK) {
    return fail("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(st.parser)) + ": " +
                XML_ErrorString(XML_GetErrorCode(st.parser)));
  }
  return std::move(st.out);
}

namespace {

// ref resolved against base (both already checked to parse), or nullopt.
std::optional<std::string> resolveURL(const std::string& base, const std::string& ref) {
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *r, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

}  // namespace

result<std::vector<tcpMappingService>> tcpMappingServicesFrom(const tcpMappingRouter& router,
                                                             const tcpMappingXMLValues& description) {
  std::string base = router.location;
  if (description.has("URLBase")) {
    std::string urlBase = trimmed(description.get("URLBase"));
    if (!urlBase.empty()) {
      // A URLBase that is present but refused fails the whole description, since every relative
      // control URL would hang on it. A blank one counts as absent and leaves the location as the
      // base.
      if (!net::parseURL(urlBase) || !tcpMappingAllowURL(router, urlBase))
        return fail(std::string(tcpMappingBadURLBaseText));
      base = urlBase;
    }
  }
  std::vector<tcpMappingService> out;
  for (const auto& s : description.services) {
    if (!tcpMappingAcceptedService(s.kind) || s.control.empty()) continue;
    // Boost.URL must not see what our own parser refuses.
    if (!net::parseURL(s.control)) continue;
    auto abs = resolveURL(base, s.control);
    // Checked after resolving, because an absolute controlURL replaces the base's host. A refused
    // one drops this service only.
    if (!abs || !tcpMappingAllowURL(router, *abs)) continue;
    out.push_back({router, s.kind, *abs});
  }
  return out;
}

// ---- SOAP ----

namespace {

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Tab and line breaks become character references because a parser would turn them into
      // plain spaces inside an attribute value, and kind is written into one.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string tcpMappingSOAPBody(std::string_view kind, std::string_view action, const tcpMappingArgs& args) {
  std::string out = "<?xml version=\"1.0\"?>";
  out += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
  out += "<s:Body>";
  out += "<u:" + std::string(action) + " xmlns:u=\"" + xmlEscape(kind) + "\">";
  // Arguments keep the caller's order. Only values are escaped; argument names and action are
  // written as they are and must be valid XML names.
  for (const auto& [name, value] : args) out += "<" + name + ">" + xmlEscape(value) + "</" + name + ">";
  out += "</u:" + std::string(action) + ">";
  out += "</s:Body></s:Envelope>";
  return out;
}

std::string tcpMappingSOAPAction(std::string_view kind, std::string_view action) {
  return "\"" + std::string(kind) + "#" + std::string(action) + "\"";
}

namespace {

// Replaces the first "%d" only. The format must contain one, as replace throws when find returns
// npos.
std::string formatInt(std::string_view format, int v) {
  std::string out(format);
  out.replace(out.find("%d"), 2, std::to_string(v));
  return out;
}

}  // namespace

error tcpMappingFault(int code) { return error(formatInt(tcpMappingFaultFormat, code)); }

int tcpMappingFaultCode(const error& e) {
  // The prefix is cut from the format that tcpMappingFault fills in, so writing and reading stay
  // in step. A text ending in "718" gives 718; one ending in "718x" gives 0.
  std::string_view prefix = tcpMappingFaultFormat.substr(0, tcpMappingFaultFormat.find("%d"));
  std::string_view t = e.text();
  if (t.substr(0, prefix.size()) != prefix) return 0;
  t.remove_prefix(prefix.size());
  int code = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), code);
  if (ec != std::errc{} || p != t.data() + t.size() || code <= 0) return 0;
  return code;
}

result<tcpMappingXMLValues> tcpMappingSOAPResult(std::string_view action, int status, std::string_view body) {
  auto x = tcpMappingXML(body);
  if (!x) return fail(x.error());
  // A fault wins over the HTTP status, since SOAP faults normally arrive with status 500 and the
  // code, such as 718 for a conflict, tells the caller more.
  if (x->has("errorCode")) {
    std::string code = trimmed(x->get("errorCode"));
    long v = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
    // The upper bound makes the cast to int below lossless, and zero is refused because
    // tcpMappingFaultCode uses it for "not a fault".
    if (code.empty() || ec != std::errc{} || p != code.data() + code.size() || v <= 0 || v > INT32_MAX)
      return fail(std::string(tcpMappingBadFaultText));
    return fail(tcpMappingFault(int(v)));
  }
  if (status != 200) {
    // The name goes in first and formatInt then fills the status, so GetExternalIPAddress with 500
    // reads "UPnP GetExternalIPAddress 返回 HTTP 500".
    std::string out(tcpMappingActionStatusFormat);
    out.replace(out.find("%s"), 2, action);
    return fail(formatInt(out, status));
  }
  return x;
}

uint16_t tcpMappingRandomPort(uint8_t hi, uint8_t lo) {
  // Bytes 0x12 and 0x34 make 0x1234; setting the top two bits gives 0xd234, port 53812.
  return uint16_t((((uint16_t(hi) << 8) | lo) & 0x3fff) | 0xc000);
}

std::optional<error> tcpMappingRenewalResult(const result<>& add, const result<std::string>& externalIP,
                                             std::string_view leaseIP) {
  if (!add) return add.error();
  // This must precede the comparison, which reads the address out of the result.
  if (!externalIP) return externalIP.error();
  if (*externalIP != leaseIP) return error(std::string(tcpMappingIPChangedText));
  return std::nullopt;
}

std::optional<error> tcpPortMapping::Err() const {
  if (!lease) return std::nullopt;
  // The error is copied under the lease's mutex, so the caller's copy does not change when lastErr
  // does.
  return lease->err();
}

}  // namespace tarno
