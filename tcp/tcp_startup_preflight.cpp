// The preflight's four background tasks. Each turns its outcome into stages through
// the rules in tcp_startup.cpp; every change goes through one update step that holds
// the preflight's own lock while it publishes, so records reach the cloud in order.
#include <boost/asio/this_coro.hpp>

#include "common/random.h"
#include "common/retry.h"
#include "common/runtime.h"
#include "tcp/tcp_probe.h"
#include "tcp/tcp_startup.h"

namespace tarno {

namespace {

// The four tasks and the natter's state callback share this through a shared_ptr, so it lives
// until the last of them lets go. The tasks read the options, context, method and addresses
// without the lock, because these are set before the tasks start; the record is changed under mu.
struct preflightState {
  std::shared_ptr<tcpPreflightHost> host;
  tcpPreflightOptions opts;
  context ctx;
  std::string method;  // node-check / vps-check
  tcpSourceAddrs addrs;
  std::mutex mu;
  tcpPreflight record;

  // The host's publish function runs with mu held, so calling update again from inside it would
  // deadlock. The whole record goes out each time, even when the change altered nothing.
  template <class F>
  void update(F change) {
    std::lock_guard lk(mu);
    change(record);
    host->publishTCPPreflight(record);
  }
};

std::string hostPort(const std::string& ip, int port) {
  return (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

// The "source" step for ip:port with the given method.
asio::awaitable<TCPStage> sourceStep(std::shared_ptr<preflightState> st, std::string ip, int port, std::string method) {
  // Without an address no request is sent; the default reply is a filler for a stage that reads
  // unavailable / no-public-ip.
  if (ip.empty()) co_return tcpSourceStage(method, false, tcpCheckResult{});
  tcpCheckRequest req{"source", ip, port, st->host->probeToken()};
  auto r = co_await st->host->requestTCPCheck(req);
  co_return tcpSourceStage(method, true, r);
}

asio::awaitable<void> ipv6Task(std::shared_ptr<preflightState> st) {
  auto s = co_await sourceStep(st, st->addrs.v6, st->host->tcpPort(), st->method);
  st->update([&](tcpPreflight& p) { p.IPv6 = s; });
}

// The direction is the reverse of a source check: the cloud names a relay endpoint and this
// machine dials it.
asio::awaitable<void> relayTask(std::shared_ptr<preflightState> st) {
  tcpCheckRequest req{"relay", "", 0, ""};
  auto r = co_await st->host->requestTCPCheck(req);
  if (!r || !tcpRelayEndpointUsable(*r)) {
    // A null pointer means that an answer came but named no usable endpoint.
    auto s = tcpRelayUnavailableStage(r ? nullptr : &r.error());
    st->update([&](tcpPreflight& p) { p.Relay = s; });
    co_return;
  }
  TCPStage s;
  if (auto token = randomID(24); !token) {
    s = tcpProbeStage(fail(token.error()));
  } else {
    auto res = co_await checkTCPProbe(st->ctx, hostPort(r->IP, r->Port), *token);
    s = tcpProbeStage(res);
  }
  s.Method = std::string(tcpMediaPortMethod);
  st->update([&](tcpPreflight& p) { p.Relay = s; });
}

asio::awaitable<void> natterTask(std::shared_ptr<preflightState> st) {
  while (!st->ctx.isDone()) {
    // The natter reports its final state after the session has ended too ("stopped"
    // / "cancelled"): the callback keeps the record alive for that.
    auto onState = [st](const natterTCPState& s) {
      st->host->natterStateChanged(s);
      auto stage = tcpReflectionStage(s);
      st->update([&](tcpPreflight& p) { p.Reflection = stage; });
    };
    auto n = co_await startNatterTCPWithTiming(st->ctx, st->host->tcpPort(), st->opts.natterTargets,
                                               st->host->central() + "/healthz", onState, st->opts.natterPing,
                                               st->opts.natterReobserve);
    // An unstable or non-public endpoint is not handed to the session; the loop then waits for the
    // retry period and starts a new natter.
    if (n && (*n)->Stable && tcpProbePublicIP((*n)->IP)) {
      auto natter = *n;
      // The endpoint is set before the refresh, which would otherwise have no natter endpoint to
      // offer.
      st->host->setTCPNatter(natter);
      st->host->refreshMappedTCPCandidates();
      auto s = co_await sourceStep(st, natter->IP, natter->Port, std::string(tcpNatterCheckMethod));
      st->update([&](tcpPreflight& p) { tcpApplyIPv4Stage(p, s); });
      while (!st->ctx.isDone() && !natter->Err()) {
        if (!co_await waitRetry(st->ctx, tcpPreflightNatterPoll)) break;
      }
      // Waits for the natter to finish before clearing it. Passing its pointer keeps a different
      // natter from being cleared.
      co_await natter->done().wait();
      st->host->setTCPNatter(nullptr, natter.get());
      if (st->ctx.isDone()) co_return;
      st->update([](tcpPreflight& p) { tcpNatterLost(p); });
    }
    if (!co_await waitRetry(st->ctx, st->opts.natterRetry)) co_return;
  }
}

asio::awaitable<void> mappingTask(std::shared_ptr<preflightState> st) {
  int port = st->host->tcpPort();
  auto m = co_await prepareTCPMapping(st->ctx, port, st->opts.mapping);
  std::optional<error> failed;
  if (!m) failed = m.error();
  else if (auto e = m->Err()) failed = *e;
  // A mapping that was prepared but already carries an error takes the same path as a failed
  // preparation.
  if (failed) {
    auto stage = tcpMappingFailedStage(*failed);
    st->update([&](tcpPreflight& p) { p.Mapping = stage; });
    // Without a mapping, the machine's own public IPv4 address and local port are checked instead.
    // The result passes through tcpApplyIPv4Stage, so it cannot displace a reachable natter check.
    auto s = co_await sourceStep(st, st->addrs.v4, port, st->method);
    st->update([&](tcpPreflight& p) { tcpApplyIPv4Stage(p, s); });
    co_return;
  }
  st->host->setTCPMapping(*m);
  st->host->refreshMappedTCPCandidates();
  auto mapped = tcpMappingMappedStage(*m);
  st->update([&](tcpPreflight& p) { p.Mapping = mapped; });
  // The check uses the mapping's public port, which may differ from the local one.
  auto s = co_await sourceStep(st, m->PublicIP, m->PublicPort, st->method);
  st->update([&](tcpPreflight& p) { tcpApplyIPv4Stage(p, s); });
  while (co_await waitRetry(st->ctx, st->opts.mappingRefresh)) {
    bool failing = m->Err().has_value();
    st->update([&](tcpPreflight& p) { updateTCPMappingPreflight(p, failing); });
  }
}

}  // namespace

// Returns once the tasks are spawned, without waiting for their results. The initial record is
// published before that, so no task's stage can precede it.
asio::awaitable<void> prepareTCPPreflight(std::shared_ptr<tcpPreflightHost> host, tcpPreflightOptions opts) {
  auto st = std::make_shared<preflightState>();
  st->host = host;
  st->ctx = host->sessionContext();
  st->method = std::string(tcpCheckMethod(host->nodeSelected()));
  st->opts = std::move(opts);
  st->update([](tcpPreflight& p) { p = tcpPreflightInitial(); });
  // If listing the interfaces fails, both addresses stay empty and checks of them end as
  // no-public-ip.
  if (auto ifaces = st->opts.interfaces ? st->opts.interfaces() : tcpMappingInterfaces(); ifaces)
    st->addrs = tcpSourceAddressesFrom(*ifaces);
  auto ex = co_await asio::this_coro::executor;
  spawn(st->ctx, ex, ipv6Task(st));
  spawn(st->ctx, ex, relayTask(st));
  spawn(st->ctx, ex, natterTask(st));
  spawn(st->ctx, ex, mappingTask(st));
}

}  // namespace tarno
