// The I/O of the UPnP mapping: discovery over SSDP, requests to the router, the
// preparation sequence and the lease's maintenance. Every decision is made by the
// rules in tcp_mapping.cpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

#include "common/random.h"
#include "common/runtime.h"
#include "net/dial.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/wire.h"
#include "tcp/tcp_mapping.h"
#include "tcp/tcp_tasks.h"

namespace tarno {

namespace ip = boost::asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion token that hands the error code back as the first tuple element instead of throwing.
// A timed-out receive or a cancelled timer is then an ordinary value to test.
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Values from a router may be padded with spaces or line breaks, and they are compared as exact
// text further on. Text made only of whitespace becomes an empty string.
std::string trimmedText(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The format must contain "%d": without it find returns npos and replace throws std::out_of_range.
// "code %d" with 302 gives "code 302"; only the first "%d" is replaced.
std::string formatCode(std::string_view format, int v) {
  std::string out(format);
  out.replace(out.find("%d"), 2, std::to_string(v));
  return out;
}

// ---- discovery ----

struct discovered {
  // Guards routers, which the searches of several LANs append to.
  std::mutex mu;
  std::vector<tcpMappingRouter> routers;  // arrival order, at most the queue's size
};

// Searches one LAN and adds what it finds to out. A socket that cannot be set up ends this search
// quietly, so one unusable interface does not spoil the others. The shared pointer keeps the
// result list alive for as long as a search holds it.
asio::awaitable<void> searchLAN(context limit, tcpMappingLAN lan, std::shared_ptr<discovered> out) {
  auto ex = co_await asio::this_coro::executor;
  ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(ip::udp::v4(), ec);
  if (!ec) s.bind(ip::udp::endpoint(lan.ip, 0), ec);
  // On a machine with several interfaces the system would otherwise pick the one for multicast by
  // its routing table, and the search could leave on the wrong LAN.
  if (!ec) s.set_option(ip::multicast::outbound_interface(lan.ip), ec);
  if (!ec) s.set_option(ip::multicast::hops(1), ec);
  if (ec) co_return;
  auto deadline = limit.deadline().value_or(std::chrono::steady_clock::now() + tcpMappingDiscoverTimeout);
  ip::udp::endpoint group(ip::make_address_v4(std::string(tcpMappingSSDPAddress)), tcpMappingSSDPPort);
  // Both device versions are asked from the same socket, so one router may answer twice. The
  // duplicates are dropped later, in discoverTCPMappingRouters.
  for (int version : {1, 2}) {
    auto req = tcpMappingMSearch(version);
    co_await s.async_send_to(asio::buffer(req), group, asTuple);  // a lost search is no failure
  }
  // One byte more than an acceptable answer, so that an oversized one shows.
  std::vector<char> buf(tcpMappingMaxDatagram + 1);
  // The bound counts datagrams received, not routers accepted, so a flood of useless answers also
  // brings the loop to its end.
  for (size_t i = 0; i < tcpMappingMaxDatagrams; ++i) {
    ip::udp::endpoint from;
    // The timer is new in each round but the deadline is a fixed point in time, so arriving
    // datagrams do not prolong the search.
    asio::steady_timer timer(ex, deadline);
    // The first of the three to finish cancels the other two. Index 0 is the receive; a different
    // index means that time ran out or the context ended.
    auto r = co_await (s.async_receive_from(asio::buffer(buf), from, asTuple) || timer.async_wait(asTuple) ||
                       limit.done());
    if (r.index() != 0) break;
    auto [rec, n] = std::get<0>(r);
    if (rec) break;
    auto router = tcpMappingSSDP(lan, from.address(), std::string_view(buf.data(), n));
    if (!router) continue;
    std::lock_guard lk(out->mu);
    // Once the queue is full, further routers are read and dropped.
    if (out->routers.size() < tcpMappingRouterQueue) out->routers.push_back(std::move(*router));
  }
}

// ---- requests to the router ----

struct routerAnswer {
  int status = 0;
  std::string body;
};

using headerList = std::vector<std::pair<std::string, std::string>>;

// Sends one request on a new connection and reads the whole answer, all under one request timeout.
// The router is taken by reference and must outlive the coroutine; the strings are moved or copied
// into its frame. An HTTP error status is still a successful result here, and the callers judge
// it.
asio::awaitable<result<routerAnswer>> routerRequest(context parent, const tcpMappingRouter& router,
                                                    std::string method, std::string target, headerList hdrs,
                                                    std::string body) {
  auto ctx = parent.withTimeout(tcpMappingRequestTimeout);
  auto u = net::parseURL(target);
  if (!u) co_return fail(u.error());
  // The dialer of every router request: the router that answered and nothing else.
  boost::system::error_code aec;
  auto host = ip::make_address_v4(u->host, aec);
  if (aec || !tcpMappingPrivateIPv4(u->host) || host != router.ip || !router.lan.network.contains(host))
    co_return fail(std::string(tcpMappingOnlyRouterText));
  auto ex = co_await asio::this_coro::executor;
  // The connection starts from the LAN address on which the router was found; port 0 lets the
  // system choose the local port.
  auto sock = co_await net::dialTCPFrom(ctx, ex, ip::tcp::endpoint(router.lan.ip, 0),
                                        ip::tcp::endpoint(host, u->portOrDefault()));
  if (!sock) co_return fail(sock.error());
  std::unique_ptr<net::socketStream> st;
  if (u->scheme == "https") {
    auto tls = net::clientTLSContext("");
    if (!tls) co_return fail(tls.error());
    auto t = co_await net::tlsConnect(ctx, std::move(*sock), *tls, u->host);
    if (!t) co_return fail(t.error());
    st = std::move(*t);
  } else {
    st = net::makeTCPStream(std::move(*sock));
  }
  // Declared after st, so it is destroyed first, while the raw pointer it was given is still
  // valid.
  net::closeOnDone guard(ctx, st.get(), ex);

  std::string path = u->rawPath.empty() ? "/" : u->rawPath;
  if (u->hasQuery) path += "?" + u->rawQuery;
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  net::appendField(req, "Host", u->hostPort());
  for (const auto& [k, v] : hdrs) net::appendField(req, k, v);
  // A POST with an empty body still states a length of 0, so the router need not guess whether a
  // body follows.
  if (!body.empty() || method == "POST") net::appendField(req, "Content-Length", std::to_string(body.size()));
  // One request per connection: no idle connection is ever left to the router.
  net::appendField(req, "Connection", "close");
  req += "\r\n";
  req += body;
  auto w = co_await st->writeAll(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) {
    st->close();
    // When the context has ended, its error is reported in preference to the I/O error, which may
    // be no more than a consequence.
    if (auto e = ctx.err()) co_return fail(*e);
    co_return fail(w.error());
  }
  net::responseHead head;
  net::responseParser p(tcpMappingMaxHeader, tcpMappingMaxBody);
  p.start(&head, method == "HEAD");
  net::readBuffer buf;
  auto r = co_await net::readResponse(*st, buf, p);
  st->close();
  if (!r) {
    // Tested before the context, so an oversized answer keeps its own message even if time has run
    // out meanwhile.
    if (r.error().is(errc::too_large)) co_return fail(std::string(tcpMappingTooLargeText));
    if (auto e = ctx.err()) co_return fail(*e);
    co_return fail(r.error());
  }
  co_return routerAnswer{head.status, std::move(head.body)};
}

// Fetches the router's description and picks the usable services from it. A status other than 200
// is an error, so a redirect is not followed: a 302 ends here with its code in the message.
asio::awaitable<result<std::vector<tcpMappingService>>> servicesOf(context ctx, const tcpMappingRouter& router) {
  if (!tcpMappingAllowURL(router, router.location)) co_return fail(std::string(tcpMappingBadLocationText));
  std::string method = "GET";
  headerList none;
  std::string body;
  auto a = co_await routerRequest(ctx, router, method, router.location, none, body);
  if (!a) co_return fail(a.error());
  if (a->status != 200) co_return fail(formatCode(tcpMappingDescriptionStatusFormat, a->status));
  auto x = tcpMappingXML(a->body);
  if (!x) co_return fail(x.error());
  co_return tcpMappingServicesFrom(router, *x);
}

// action names a string literal; args stays alive in the caller while this runs.
asio::awaitable<result<tcpMappingXMLValues>> call(context ctx, const tcpMappingService& svc, std::string_view action,
                                                 const tcpMappingArgs& args) {
  // The control URL comes from the router's own description, so kind and URL are checked again
  // before a request goes out.
  if (!tcpMappingAcceptedService(svc.kind) || !tcpMappingAllowURL(svc.router, svc.control))
    co_return fail(std::string(tcpMappingBadControlText));
  headerList h{{"Content-Type", "text/xml; charset=\"utf-8\""},
               {"SOAPAction", tcpMappingSOAPAction(svc.kind, action)}};
  std::string body = tcpMappingSOAPBody(svc.kind, action, args);
  std::string method = "POST";
  auto a = co_await routerRequest(ctx, svc.router, method, svc.control, std::move(h), std::move(body));
  if (!a) co_return fail(a.error());
  // The status is passed on together with the body, because a UPnP fault carries its code in the
  // body of an error answer and the callers need that code.
  co_return tcpMappingSOAPResult(action, a->status, a->body);
}

asio::awaitable<result<std::string>> externalIP(context ctx, const tcpMappingService& svc) {
  tcpMappingArgs none;
  auto v = co_await call(ctx, svc, "GetExternalIPAddress", none);
  if (!v) co_return fail(v.error());
  auto ipText = trimmedText(v->get("NewExternalIPAddress"));
  if (!tcpMappingPublicIPv4(ipText)) co_return fail(std::string(tcpMappingNoPublicIPText));
  co_return ip::make_address_v4(ipText).to_string();
}

// Success means that the external port is taken. A free port shows as an error with the fault code
// tcpMappingNoSuchEntry, so callers must look at the error and not just at failure.
asio::awaitable<result<tcpMappingXMLValues>> getEntry(context ctx, const tcpMappingService& svc, int external) {
  tcpMappingArgs args{{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)}, {"NewProtocol", "TCP"}};
  co_return co_await call(ctx, svc, "GetSpecificPortMappingEntry", args);
}

// Used for the first add and for the renewals, which repeat it with the same ports. A lifetime of
// 0 asks for a permanent mapping.
asio::awaitable<result<>> addMapping(context ctx, const tcpMappingService& svc, int external, int internal,
                                     int lifetime) {
  tcpMappingArgs args{{"NewRemoteHost", ""},
                      {"NewExternalPort", std::to_string(external)},
                      {"NewProtocol", "TCP"},
                      {"NewInternalPort", std::to_string(internal)},
                      {"NewInternalClient", svc.router.lan.ip.to_string()},
                      {"NewEnabled", "1"},
                      {"NewPortMappingDescription", std::string(tcpMappingDescription)},
                      {"NewLeaseDuration", std::to_string(lifetime)}};
  auto v = co_await call(ctx, svc, "AddPortMapping", args);
  if (!v) co_return fail(v.error());
  co_return result<>{};
}

// Removes the mapping of external only while it still points to this machine's
// address and internal port: a router may have given the port to someone else.
asio::awaitable<result<>> removeMapping(context ctx, const tcpMappingService& svc, int external, int internal) {
  auto e = co_await getEntry(ctx, svc, external);
  if (!e) {
    // A mapping that is already gone is the state wanted, so this counts as success.
    if (tcpMappingFaultCode(e.error()) == tcpMappingNoSuchEntry) co_return result<>{};
    co_return fail(e.error());
  }
  if (trimmedText(e->get("NewInternalClient")) != svc.router.lan.ip.to_string() ||
      trimmedText(e->get("NewInternalPort")) != std::to_string(internal))
    co_return result<>{};
  tcpMappingArgs args{{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(external)}, {"NewProtocol", "TCP"}};
  auto d = co_await call(ctx, svc, "DeletePortMapping", args);
  // The entry can also vanish between the lookup and the delete, for instance by running out, and
  // that is no failure either.
  if (!d && tcpMappingFaultCode(d.error()) != tcpMappingNoSuchEntry) co_return fail(d.error());
  co_return result<>{};
}

// Renews the mapping until lease->life ends, then removes it and fires done. It holds the lease
// and the options by value because it runs on after prepareTCPMapping has returned.
asio::awaitable<void> maintain(std::shared_ptr<tcpMappingLease> lease, tcpMappingOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  tcpMappingRenewal renewal(std::chrono::steady_clock::now(), opts.renewPeriod, opts.retryAfterFailure);
  for (;;) {
    asio::steady_timer timer(ex, renewal.due());
    auto w = co_await (timer.async_wait(asTuple) || lease->life.done());
    // The timer and the end of the session can come together, so the context is asked even when
    // the timer won.
    if (w.index() != 0 || lease->life.isDone()) break;
    auto add = co_await addMapping(lease->life, lease->service, lease->publicPort, lease->localPort, lease->lifetime);
    // Starts as a failure so that a failed add never comes with an address. The router is asked
    // for its address only after the add went through.
    result<std::string> ext = fail("not asked");
    if (add) ext = co_await externalIP(lease->life, lease->service);
    auto res = tcpMappingRenewalResult(add, ext, lease->publicIP);
    if (lease->life.isDone()) break;  // the request was cut short by the end, not by the router
    {
      std::lock_guard lk(lease->mu);
      // Overwritten even when res is empty, so a successful renewal clears an earlier error.
      lease->lastErr = res;
    }
    // The time is read after the requests, so the next wait counts from their end. The flag
    // chooses between the normal period and the shorter retry.
    renewal.finished(std::chrono::steady_clock::now(), !res.has_value());
  }
  // The session is over: take the mapping back under a limit of its own.
  auto rctx = context().withTimeout(tcpMappingRemoveTimeout);
  auto r = co_await removeMapping(rctx, lease->service, lease->publicPort, lease->localPort);
  {
    std::lock_guard lk(lease->mu);
    if (!r) lease->closeErr = r.error();
  }
  // Fired last: whoever waits for done finds closeErr already written.
  lease->done.fire();
}

// The option replaces the random source, which makes the port predictable for tests.
result<uint16_t> randomExternalPort(const tcpMappingOptions& opts) {
  if (opts.randomPortBytes) {
    auto [hi, lo] = opts.randomPortBytes();
    return tcpMappingRandomPort(hi, lo);
  }
  uint8_t b[2];
  if (auto r = randomBytes(b); !r) return fail(r.error());
  return tcpMappingRandomPort(b[0], b[1]);
}

// Two contexts with different spans: limit bounds the requests made here, while caller becomes the
// parent of the lease. A lease under limit would end with the preparation timeout.
asio::awaitable<result<tcpPortMapping>> prepareOn(context caller, context limit, const tcpMappingService& svc,
                                                  int local, const tcpMappingOptions& opts) {
  // Asked before anything is added, so a router without a public address is left unchanged.
  auto pub = co_await externalIP(limit, svc);
  if (!pub) co_return fail(pub.error());
  for (int attempt = 0; attempt < tcpMappingPortTries; ++attempt) {
    // The first attempt uses the local port itself, later ones a random port.
    int external = local;
    if (attempt > 0) {
      auto p = randomExternalPort(opts);
      if (!p) co_return fail(p.error());
      external = *p;
    }
    auto taken = co_await getEntry(limit, svc, external);
    if (taken) continue;
    if (tcpMappingFaultCode(taken.error()) != tcpMappingNoSuchEntry) co_return fail(taken.error());

    int lifetime = tcpMappingLeaseSeconds;
    auto add = co_await addMapping(limit, svc, external, local, lifetime);
    // Some routers accept only permanent mappings. The same port is tried once more with lifetime
    // 0, and the lease keeps that value for its renewals.
    if (!add && tcpMappingFaultCode(add.error()) == tcpMappingOnlyPermanent) {
      lifetime = 0;
      add = co_await addMapping(limit, svc, external, local, lifetime);
    }
    if (!add) {
      // Someone may have taken the port between the lookup and the add, so the next attempt tries
      // another.
      if (tcpMappingFaultCode(add.error()) == tcpMappingConflict) continue;
      // The router may have carried out an add whose answer was lost, so the mapping is taken back
      // if it is there. The limit is separate because the original one may be used up, and the
      // outcome is ignored so that the add's error is the one reported.
      auto rctx = context().withTimeout(tcpMappingRemoveTimeout);
      co_await removeMapping(rctx, svc, external, local);
      co_return fail(add.error());
    }

    auto lease = std::make_shared<tcpMappingLease>();
    lease->service = svc;
    lease->localPort = local;
    lease->publicPort = external;
    lease->lifetime = lifetime;
    lease->publicIP = *pub;
    lease->life = caller.child();
    // The maintenance outlives the caller's context on purpose: it removes the
    // mapping after that context ends.
    spawn(context(), co_await asio::this_coro::executor, maintain(lease, opts));
    co_return tcpPortMapping{*pub, external, std::string(tcpMappingMethod), lease};
  }
  co_return fail(std::string(tcpMappingPortsTakenText));
}

}  // namespace

// Searches the given LANs at the same time and returns the routers in order of arrival. An empty
// list means that none answered acceptably or that the context had ended.
asio::awaitable<std::vector<tcpMappingRouter>> discoverTCPMappingRouters(context ctx, std::vector<tcpMappingLAN> lans) {
  if (ctx.isDone()) co_return std::vector<tcpMappingRouter>{};
  auto limit = ctx.withTimeout(tcpMappingDiscoverTimeout);
  auto out = std::make_shared<discovered>();
  std::vector<asio::awaitable<void>> tasks;
  for (auto& lan : lans) tasks.push_back(searchLAN(limit, std::move(lan), out));
  co_await runAllTasks(std::move(tasks));
  limit.cancel();
  std::vector<tcpMappingRouter> routers;
  std::set<std::string> seen;
  std::lock_guard lk(out->mu);
  for (auto& r : out->routers) {
    // The key joins location and LAN address: two answers from one router on one LAN count once,
    // while the same location found from two LAN addresses stays twice, since requests start from
    // a particular address.
    if (seen.insert(r.location + "/" + r.lan.ip.to_string()).second) routers.push_back(std::move(r));
  }
  co_return routers;
}

// Tries the routers and their services in turn and returns the first mapping that works. A failure
// only moves on to the next candidate, and the last one is kept for the final message.
asio::awaitable<result<tcpPortMapping>> prepareTCPMapping(context ctx, int localPort, tcpMappingOptions opts) {
  if (localPort < 1 || localPort > 65535) co_return fail(std::string(tcpMappingBadLocalPortText));
  auto limit = ctx.withTimeout(tcpMappingPrepareTimeout);
  std::vector<tcpMappingLAN> lans;
  // If the interfaces cannot be listed, lans stays empty, nothing is searched and the result is
  // the "no router" error.
  if (auto ifaces = opts.interfaces ? opts.interfaces() : tcpMappingInterfaces(); ifaces) {
    lans = tcpMappingLANsFrom(*ifaces);
  }
  auto routers = co_await discoverTCPMappingRouters(limit, std::move(lans));
  std::optional<error> last;
  for (const auto& router : routers) {
    auto services = co_await servicesOf(limit, router);
    if (!services) {
      last = services.error();
      continue;
    }
    for (const auto& svc : *services) {
      auto m = co_await prepareOn(ctx, limit, svc, localPort, opts);
      if (m) co_return std::move(*m);
      last = m.error();
    }
    if (limit.isDone()) break;
  }
  // Asks the caller's context, not limit: a cancelled caller gets its own error, while a
  // preparation that ran out of time is reported through the last failure.
  if (auto e = ctx.err()) co_return fail(*e);
  // last is empty when no router answered, but also when descriptions were read and held no
  // acceptable service. Both cases end in the plain "no router" text.
  if (last) co_return wrapf(tcpMappingUnavailableFormat, *last);
  co_return fail(std::string(tcpMappingNoRouterText));
}

}  // namespace tarno
