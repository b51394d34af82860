#pragma once
// The TCP preflight of test sessions stays on this machine: no interface is offered
// for UPnP discovery (so no multicast leaves it) and the only TCP STUN server is a
// closed loopback port. Tests that exercise the preflight bring hosts of their own.

#include <memory>

#include "tcp/tcp_startup.h"

namespace tarno::testing {

inline std::shared_ptr<const tcpPreflightOptions> offlineTCPPreflight() {
  auto o = std::make_shared<tcpPreflightOptions>();
  o->interfaces = [] { return result<std::vector<tcpMappingInterface>>{}; };
  o->mapping.interfaces = o->interfaces;
  o->natterTargets = {{"127.0.0.1:9", "closed"}};
  return o;
}

}  // namespace tarno::testing
