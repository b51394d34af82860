// The I/O of the NAT observation: fixed-source-port dials, one STUN exchange per
// server, sweeps, the same-port HTTP(S) keepalive and the running observation's
// background task. Decisions come from natter_tcp.cpp.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <charconv>

#include "common/runtime.h"
#include "common/scope_exit.h"
#include "net/dial.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/wire.h"
#include "tcp/natter_tcp.h"
#include "tcp/tcp_tasks.h"

namespace tarno {

namespace ip = boost::asio::ip;
namespace stun = rtc::stun;
using tcp = ip::tcp;
using clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions that carry their error code as a value instead of throwing it. The || operator below
// waits for the first success and treats an exception as no success, so with a throwing token a
// broken connection would go on waiting until the limit ran out.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Reads or writes exactly buf within the limit: timed_out when the limit ends first.
asio::awaitable<boost::system::error_code> readExact(tcp::socket& s, std::span<uint8_t> buf, const context& limit) {
  // The outer index tells which side ended first, 0 for the transfer and 1 for the limit, and the
  // loser is cancelled. async_read completes only on a full buffer or an error, so a peer that
  // closes halfway gives eof. After timed_out part of buf may be filled and those bytes are gone
  // from the stream.
  auto r = co_await (asio::async_read(s, asio::buffer(buf.data(), buf.size()), tuple) || limit.done());
  if (r.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(r));
}

asio::awaitable<boost::system::error_code> writeExact(tcp::socket& s, std::span<const uint8_t> buf,
                                                      const context& limit) {
  // On timed_out an unknown part of buf may already be sent, so the connection cannot carry
  // another message.
  auto r = co_await (asio::async_write(s, asio::buffer(buf.data(), buf.size()), tuple) || limit.done());
  if (r.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(std::get<0>(r));
}

// Accepts plain IPv4 text and the IPv6 form that wraps an IPv4 address, which it unwraps. Text
// that does not parse and real IPv6 give nullopt.
std::optional<ip::address_v4> ipv4Of(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

}  // namespace

// A failure to set the option is ignored, because the close has to happen either way. On a socket
// that is already closed the option is skipped.
void closeNatterTCPObserver(tcp::socket& s) {
  boost::system::error_code ec;
  if (s.is_open()) s.set_option(tcp::socket::linger(true, 0), ec);
  s.close(ec);
}

asio::awaitable<result<tcp::socket>> natterTCPDial(context ctx, std::string localIP, int localPort,
                                                   std::string destination) {
  // Port 0 is refused because the system would then pick a port, and the mapping seen would not be
  // the listener's.
  if (localPort < 1 || localPort > 65535) co_return fail(std::string(natterFixedPortText));
  ip::address_v4 local = ip::address_v4::any();
  if (!localIP.empty()) {
    auto a = ipv4Of(localIP);
    if (!a) co_return fail(std::string(natterSourceIPv4Text));
    local = *a;
  }
  std::string host, port;
  if (!net::splitHostPort(destination, host, port)) co_return fail("dial tcp4 " + destination + ": missing port");
  unsigned p = 0;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number must use up the whole text: "80x" parses as 80 but stops before the end, and an
  // empty port gives an error code. 70000 fits in unsigned, so the range check must come before
  // the cast to 16 bits.
  if (pec != std::errc{} || pe != port.data() + port.size() || p > 65535)
    co_return fail("dial tcp4 " + destination + ": invalid port");
  // One limit covers the name lookup and every connection attempt together, not each address
  // separately.
  auto limit = ctx.withTimeout(natterTCPDialTimeout);
  auto ex = co_await asio::this_coro::executor;
  auto eps = co_await net::resolveHost(limit, ex, host, uint16_t(p));
  if (!eps) co_return fail(eps.error());
  std::optional<error> last;
  // The local end is IPv4, so IPv6 results are skipped. When nothing else was resolved, last stays
  // empty and the error below says so; otherwise the error of the latest attempt is returned.
  for (const auto& ep : *eps) {
    if (!ep.address().is_v4()) continue;
    auto s = co_await net::dialTCPFrom(limit, ex, tcp::endpoint(local, uint16_t(localPort)), ep);
    if (s) co_return std::move(*s);
    last = s.error();
    if (limit.isDone()) break;
  }
  if (last) co_return fail(*last);
  co_return fail("dial tcp4 " + destination + ": no IPv4 address");
}

// Reports problems through State, not through an error. State starts as "failed", so an early
// return that sets nothing else means the exchange broke off.
asio::awaitable<natterTCPObservation> observeNatterTCP(context ctx, std::string localIP, int localPort,
                                                       STUNTCPServer target) {
  natterTCPObservation o;
  o.Server = target.Name;
  o.State = std::string(natterFailed);
  auto limit = ctx.withTimeout(natterTCPObserveTimeout);
  auto sock = co_await natterTCPDial(limit, localIP, localPort, target.Address);
  if (!sock) {
    if (limit.isDone()) o.State = std::string(natterTimeout);
    co_return o;
  }
  tcp::socket s = std::move(*sock);
  bool peerClosed = false;
  // Runs on every return from here on and reads peerClosed at that moment, so only a value set
  // before the return counts. It must be declared after s and peerClosed, which it uses by
  // reference.
  scopeExit closeOnExit([&s, &peerClosed] {
    if (peerClosed) {
      boost::system::error_code ec;
      s.close(ec);
    } else {
      closeNatterTCPObserver(s);
    }
  });

  boost::system::error_code ec;
  auto le = s.local_endpoint(ec);
  auto re = s.remote_endpoint(ec);
  // An answer to a connection from another address or port would describe a different mapping, so
  // it is dropped before anything is sent.
  if (ec || !natterTCPSourceMatches(le, localIP, localPort)) {
    o.State = std::string(natterSourceMismatch);
    co_return o;
  }
  o.LocalIP = le.address().to_string();
  o.LocalPort = le.port();
  o.Destination = net::formatEndpoint(re);

  // STUN over TCP is the bare message on the stream; the request carries nothing
  // but its transaction ID.
  stun::builder b(stun::bindingRequest);
  auto tid = b.transaction();
  auto req = b.take();
  if (co_await writeExact(s, req, limit)) {
    co_return o;
  }
  // The stream has no message boundaries, so the header is read alone first and its length field
  // decides how much more to read.
  std::vector<uint8_t> msg(stun::headerSize);
  if (co_await readExact(s, msg, limit)) {
    co_return o;
  }
  auto len = natterTCPAnswerLength(msg);
  if (!len) {
    o.State = std::string(natterInvalidResponse);
    co_return o;
  }
  // Growing the vector keeps the header in front, as the answer is checked as one message. With
  // the 20-byte STUN header and an announced length of 12, msg becomes 32 bytes and the body fills
  // bytes 20 to 31.
  msg.resize(stun::headerSize + *len);
  if (co_await readExact(s, std::span(msg).subspan(stun::headerSize), limit)) {
    co_return o;
  }
  auto a = natterTCPReadAnswer(msg, tid);
  o.State = a.State;
  o.IP = a.IP;
  o.Port = a.Port;

  // A server that closes first leaves the waiting state on its own side: close
  // normally then; otherwise reset, so the shared port stays free of it.
  auto linger = limit.withTimeout(natterTCPLingerRead);
  uint8_t one = 0;
  // The observation is already complete, so this read only picks the way to close. Only eof counts
  // as the peer closing first; an extra byte, another error or the end of the short wait leads to
  // the reset.
  auto r = co_await readExact(s, std::span(&one, 1), linger);
  peerClosed = r == asio::error::eof;
  co_return o;
}

namespace {

// Shared by the workers of one sweep. mu guards both the next index to hand out and the results.
struct sweepState {
  std::mutex mu;
  std::vector<natterTCPObservation> out;
  size_t next = 0;
};

// Takes one index at a time until none is left, so a slow server holds up one worker only. With
// seven targets and four workers, indices 0 to 3 start at once and the first worker to finish
// takes 4. The lock is released before the exchange, since holding it over a co_await would block
// the others.
asio::awaitable<void> sweepWorker(context ctx, std::string localIP, int localPort,
                                  std::shared_ptr<const std::vector<STUNTCPServer>> targets,
                                  std::shared_ptr<sweepState> st) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lk(st->mu);
      if (st->next >= targets->size()) co_return;
      i = st->next++;
    }
    natterTCPObservation o;
    if (ctx.isDone()) {
      // Still waiting for its turn when the sweep was called off.
      o.Server = (*targets)[i].Name;
      o.State = std::string(natterTimeout);
    } else {
      o = co_await observeNatterTCP(ctx, localIP, localPort, (*targets)[i]);
    }
    std::lock_guard lk(st->mu);
    st->out[i] = std::move(o);
  }
}

}  // namespace

asio::awaitable<std::vector<natterTCPObservation>> observeNatterTCPBatch(context ctx, std::string localIP,
                                                                         int localPort,
                                                                         std::vector<STUNTCPServer> targets) {
  auto list = std::make_shared<const std::vector<STUNTCPServer>>(std::move(targets));
  auto st = std::make_shared<sweepState>();
  st->out.resize(list->size());
  // An entry that no worker overwrites still names its server and counts as a timeout. The values
  // are positional and must follow the field order of natterTCPObservation.
  for (size_t i = 0; i < list->size(); ++i) st->out[i] = {(*list)[i].Name, "", "", 0, "", 0, std::string(natterTimeout)};
  std::vector<asio::awaitable<void>> workers;
  for (size_t i = 0; i < std::min(natterTCPSweepParallel, list->size()); ++i)
    workers.push_back(sweepWorker(ctx, localIP, localPort, list, st));
  co_await runAllTasks(std::move(workers));
  std::lock_guard lk(st->mu);
  co_return st->out;
}

// ---- same-port keepalive ----

namespace {

// Counts what one ping's answer may read, so that a peer cannot feed us headers
// without end.
class budgetReader final : public byteStream {
 public:
  explicit budgetReader(byteStream* inner) : inner_(inner) {}
  asio::any_io_executor executor() const override { return inner_->executor(); }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    // remaining starts at 0, so a read fails until ping has granted a budget.
    if (remaining == 0) co_return fail(std::string(natterHeadersTooLargeText));
    // The buffer is cut to what is left, so the count cannot drop below zero. With reads of 4096
    // bytes, a budget of 32768 lasts for eight and the ninth fails.
    auto n = co_await inner_->readSome(buf.first(std::min(buf.size(), remaining)));
    if (n) remaining -= *n;
    co_return n;
  }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> d) override { co_return co_await inner_->writeAll(d); }
  void close() override { inner_->close(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  size_t remaining = 0;

 private:
  // Not owned; the stream must outlive this reader.
  byteStream* inner_;
};

// One connection that carries all the HEAD requests in turn. It is not reopened: the mapping hangs
// on this very connection, so its callers give up after a failed ping.
class natterHTTPKeepalive {
 public:
  static asio::awaitable<result<std::unique_ptr<natterHTTPKeepalive>>> open(context ctx, std::string urlText,
                                                                            std::string localIP, int localPort) {
    auto u = net::parseURL(urlText);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->hasUserinfo ||
        u->hasFragment)
      co_return fail(std::string(natterKeepaliveURLText));
    // A host with a colon is an IPv6 literal and needs brackets, or the port could not be split
    // off again.
    std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    auto sock = co_await natterTCPDial(ctx, localIP, localPort, host + ":" + std::to_string(u->portOrDefault()));
    if (!sock) co_return fail(sock.error());
    std::unique_ptr<net::socketStream> conn;
    if (u->scheme == "https") {
      auto tls = net::clientTLSContext("");
      if (!tls) {
        closeNatterTCPObserver(*sock);
        co_return fail(tls.error());
      }
      SSL_CTX* c = (*tls)->native_handle();
      static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
      // The leading 8 is the length of "http/1.1". Nothing else is offered because ping writes
      // HTTP/1.1 text, which a peer that had chosen HTTP/2 would not understand.
      SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
      // A failed handshake must reset the connection like every other failure on
      // the shared port; the linger goes back to normal once it succeeds.
      boost::system::error_code ec;
      sock->set_option(tcp::socket::linger(true, 0), ec);
      auto t = co_await net::tlsConnect(ctx, std::move(*sock), *tls, u->host);
      if (!t) co_return fail(t.error());
      (*t)->lowest().set_option(tcp::socket::linger(false, 0), ec);
      conn = std::move(*t);
    } else {
      conn = net::makeTCPStream(std::move(*sock));
    }
    // The constructor is private, so make_unique cannot reach it.
    auto k = std::unique_ptr<natterHTTPKeepalive>(new natterHTTPKeepalive(std::move(conn), std::move(*u)));
    co_return k;
  }

  asio::awaitable<result<>> ping(context ctx) {
    auto pctx = ctx.withTimeout(natterTCPPingTimeout);
    auto ex = co_await asio::this_coro::executor;
    net::closeOnDone guard(pctx, conn_.get(), ex);
    // Granted afresh for each ping; what the previous answer left over does not add up.
    budget_.remaining = natterTCPPingBudget;
    std::string target = url_.rawPath.empty() ? "/" : url_.rawPath;
    if (url_.hasQuery) target += "?" + url_.rawQuery;
    std::string req = "HEAD " + target + " HTTP/1.1\r\n";
    net::appendField(req, "Host", url_.hostPort());
    net::appendField(req, "User-Agent", natterTCPUserAgent);
    req += "\r\n";
    auto w = co_await conn_->writeAll(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (!w) {
      // Once the time is up an I/O error is only its consequence, so the context's error is
      // reported instead.
      if (auto e = pctx.err()) co_return fail(*e);
      co_return fail(w.error());
    }
    net::responseHead head;
    // The budget, not the parser, bounds what one answer may take.
    net::responseParser p(2 * natterTCPPingBudget, natterTCPPingBudget);
    p.start(&head, true);
    // Reads pass through the budget, while the request went straight to conn_. read_ belongs to
    // the object, so it lasts from one ping to the next.
    auto r = co_await net::readResponse(budget_, read_, p);
    if (!r) {
      // Checked before the context, so an oversized answer is named as such even if the time ran
      // out as well.
      if (r.error().text() == natterHeadersTooLargeText) co_return fail(r.error());
      if (auto e = pctx.err()) co_return fail(*e);
      co_return fail(r.error());
    }
    // The status code is not looked at: any answer that parses will do, provided the connection
    // stays open for the next ping.
    if (!p.keepAlive()) co_return fail(std::string(natterPeerClosesText));
    co_return result<>{};
  }

  // open turned the linger off again after a TLS handshake, so it is set here once more before
  // closing.
  void closeAbortive() {
    boost::system::error_code ec;
    if (conn_->lowest().is_open()) conn_->lowest().set_option(tcp::socket::linger(true, 0), ec);
    conn_->close();
  }

 private:
  natterHTTPKeepalive(std::unique_ptr<net::socketStream> conn, net::url u)
      : conn_(std::move(conn)), url_(std::move(u)), budget_(conn_.get()) {
    read_.data.reserve(natterTCPReadBuffer);
  }
  // Must stay declared before budget_, which is initialized from conn_.get().
  std::unique_ptr<net::socketStream> conn_;
  net::url url_;
  budgetReader budget_;
  net::readBuffer read_;
};

}  // namespace

// ---- the running observation ----

struct natterTCP::internals {
  // An empty e leaves the stored error as it is.
  static void store(natterTCP& n, natterTCPState s, std::optional<error> e) {
    std::lock_guard lk(n.mu_);
    n.state_ = std::move(s);
    if (e) n.err_ = std::move(e);
  }
  static context& life(natterTCP& n) { return n.life_; }
  static const event& done(natterTCP& n) { return n.done_; }

  static asio::awaitable<void> run(std::shared_ptr<natterTCP> n, std::unique_ptr<natterHTTPKeepalive> keepalive,
                                   std::vector<STUNTCPServer> targets, int localPort, natterTCPState last,
                                   natterTCPCallback onState, clock::duration pingPeriod,
                                   clock::duration reobserve) {
    auto ex = co_await asio::this_coro::executor;
    auto start = clock::now();
    natterTCPSchedule schedule(start, reobserve);
    auto next = start + pingPeriod;
    error why;
    for (;;) {
      // The timer waits for a fixed point in time, so the length of a ping does not shift the
      // later ticks.
      asio::steady_timer t(ex, next);
      auto w = co_await (t.async_wait(tuple) || n->life_.done());
      // The owner's cancel wins even when the timer fired first.
      if (w.index() != 0 || n->life_.isDone()) {
        why = n->life_.err().value_or(canceledError());
        break;
      }
      auto tick = next;
      // Drops ticks missed during a long stall. Waking at 340 s for the tick of 315 s sets next to
      // 340, not to the long past 330.
      next = std::max(tick + pingPeriod, clock::now());
      if (auto p = co_await keepalive->ping(n->life_); !p) {
        why = n->life_.err().value_or(p.error());
        break;
      }
      // Uses the planned tick, not the time of waking. With 15 s and 300 s the twentieth ping, at
      // 300 s, brings a sweep and the next is due at 600 s.
      if (!schedule.sweepDue(tick)) continue;
      auto sweep = co_await observeNatterTCPBatch(n->life_, n->LocalIP, localPort, targets);
      auto out = natterTCPAgreement(sweep, n->LocalIP);
      out.state.LocalIP = n->LocalIP;
      out.state.Keepalive = true;
      // Servers that agree with each other are not enough: the endpoint must still be the one
      // given out at the start.
      if (!out.err && (out.state.IP != n->IP || out.state.Port != n->Port)) out.err = error(std::string(natterChangedText));
      schedule.swept(tick);
      // Kept even when the sweep failed, so the final state builds on the newest observations.
      last = out.state;
      if (out.err) {
        why = n->life_.err().value_or(*out.err);
        break;
      }
      store(*n, out.state, std::nullopt);
    }
    // isDone has to be read before the cancel below, or every ending would look like the owner's.
    auto final = natterTCPFinalState(last, why, n->life_.isDone());
    // Stored before done_ fires, so whoever waits for that event finds the final state and error.
    // The callback comes last and may run after such a waiter has gone on.
    store(*n, final, why);
    n->life_.cancel();
    keepalive->closeAbortive();
    n->done_.fire();
    if (onState) onState(final);
  }
};

// Sweeps twice, with the keepalive opened and pinged in between. The first sweep finds the local
// address and a first endpoint; the second, bound to that address, decides. Both sweeps and the
// keepalive share one start limit.
asio::awaitable<result<std::shared_ptr<natterTCP>>> startNatterTCPWithTiming(
    context ctx, int localPort, std::vector<STUNTCPServer> targets, std::string keepaliveURL,
    natterTCPCallback onState, clock::duration pingPeriod, clock::duration reobservePeriod) {
  if (localPort < 1 || localPort > 65535) co_return fail(std::string(natterFixedPortText));
  if (targets.size() > natterTCPMaxTargets) co_return fail(std::string(natterTooManyTargetsText));
  if (targets.empty()) targets = natterTCPBuiltinTargets();
  auto publish = [&](const natterTCPState& s) {
    if (onState) onState(s);
  };
  natterTCPState st;
  st.State = "checking";
  st.Method = std::string(natterTCPMethod);
  st.LocalPort = localPort;
  publish(st);

  auto limit = ctx.withTimeout(natterTCPStartTimeout);
  auto first = co_await observeNatterTCPBatch(limit, "", localPort, targets);
  // Points into first, which must stay unchanged while seen is in use. One good answer is enough
  // here, as agreement is only asked of the second sweep.
  const natterTCPObservation* seen = nullptr;
  for (const auto& o : first) {
    if (o.State == natterObserved) {
      seen = &o;
      break;
    }
  }
  if (!seen) {
    st.State = "failed";
    st.Reason = "stun-unavailable";
    st.Observations = first;
    publish(st);
    co_return fail(std::string(natterNoObservationText));
  }
  std::string localIP = seen->LocalIP, firstIP = seen->IP;
  int firstPort = seen->Port;

  auto keepalive = co_await natterHTTPKeepalive::open(limit, keepaliveURL, localIP, localPort);
  result<> pinged;
  if (keepalive) {
    pinged = co_await (*keepalive)->ping(limit);
  } else {
    pinged = fail(keepalive.error());
  }
  if (!pinged) {
    // There is no connection to close when open itself failed.
    if (keepalive) (*keepalive)->closeAbortive();
    st.State = "failed";
    st.Reason = "keepalive-failed";
    st.LocalIP = localIP;
    st.Observations = first;
    publish(st);
    co_return fail(std::string(natterKeepaliveUnavailableText));
  }

  auto second = co_await observeNatterTCPBatch(limit, localIP, localPort, targets);
  auto out = natterTCPAgreement(second, localIP);
  out.state.LocalIP = localIP;
  out.state.Keepalive = true;
  // Each sweep can be consistent and still differ from the other, such as port 40000 before the
  // keepalive and 40001 after it.
  if (!out.err && (out.state.IP != firstIP || out.state.Port != firstPort)) {
    out.state.Stable = false;
    out.state.State = "changed";
    out.state.Reason = "mapping-changed";
    out.err = error(std::string(natterChangedAtStartText));
  }
  if (!out.err && limit.isDone()) out.err = limit.err();
  if (out.err) {
    (*keepalive)->closeAbortive();
    publish(out.state);
    co_return fail(*out.err);
  }

  auto n = std::make_shared<natterTCP>();
  n->IP = out.state.IP;
  n->Port = out.state.Port;
  n->LocalIP = localIP;
  n->Stable = true;
  // A child of ctx, not of limit, whose timeout would end the observation seconds after its start.
  natterTCP::internals::life(*n) = ctx.child();
  natterTCP::internals::store(*n, out.state, std::nullopt);
  // Must come before the spawn, which moves onState away and may publish the final state at any
  // time after.
  publish(out.state);
  // The task outlives ctx on purpose: it publishes the final state after ctx ends.
  spawn(context(), co_await asio::this_coro::executor,
        natterTCP::internals::run(n, std::move(*keepalive), std::move(targets), localPort, out.state,
                                  std::move(onState), pingPeriod, reobservePeriod));
  co_return n;
}

}  // namespace tarno
