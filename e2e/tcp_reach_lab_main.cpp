// A NAT lab for browser tests of TCP reachability: a LAN namespace behind a router
// namespace (nftables masquerade) with a fake UPnP gateway on the router, and an
// outside namespace with "public" addresses where the test command runs (the cloud,
// the browser). The namespaces are linked only to each other: nothing has a route off
// the machine.
//
//   tcp_reach_lab <command> [args…]
//
// The command runs inside the outside namespace with
//   TARNO_LAB_LAN      the LAN namespace (start the broadcaster there: ip netns exec)
//   TARNO_LAB_HOST     the outside address the command's servers listen on
//   TARNO_LAB_CONTROL  the lab's control origin:
//     GET /stun/on       starts TCP STUN servers on four outside addresses (port 3478)
//     GET /nat/P/N       makes the router endpoint-independent for the LAN's port P,
//                        seen outside as port N (snat to a fixed port + the inbound dnat)
//     GET /mapping/lose  the gateway refuses renewals and stops forwarding its mappings
//     GET /gateway       the SOAP actions the gateway answered, one a line, then its table
//   TARNO_LAB_STUN     the STUN servers' addresses, comma-separated
// and its exit status is the lab's. Without root or nftables the lab says why and
// exits 77 (CTest's skip).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp/tcp_test_gateway.h"

using namespace tarno::testhosts;

namespace {

constexpr int labSkipped = 77;
constexpr uint16_t controlPort = 7000;

std::vector<std::string> splitPath(const std::string& target) {
  std::vector<std::string> out;
  size_t at = 1;
  while (at <= target.size()) {
    auto slash = target.find('/', at);
    if (slash == std::string::npos) slash = target.size();
    out.push_back(target.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

bool portText(const std::string& s, int& out) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoi(s);
  return out >= 1 && out <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tcp_reach_lab <command> [args…]\n");
    return 2;
  }
  natLab lab;
  if (!lab.ok()) {
    std::fprintf(stderr, "tcp_reach_lab: skipped: %s\n", lab.why().c_str());
    return labSkipped;
  }
  host router(lab.router), outside(lab.outside), stunHost(lab.outside);
  if (!router.ok() || !outside.ok() || !stunHost.ok()) {
    std::fprintf(stderr, "tcp_reach_lab: cannot enter the lab's namespaces\n");
    return 1;
  }

  fakeGateway gw(lab);
  httpServer gatewayHTTP(router, tcp::endpoint(asio::ip::make_address(natLab::routerLANIP), gatewayPort),
                         [&gw](const httpRequest& r) { return gw.handle(r); });
  ssdpResponder ssdp(router, asio::ip::make_address_v4(natLab::routerLANIP), [&gw] { return gw.ssdp(); });

  std::mutex mu;
  std::vector<std::unique_ptr<stunServer>> stuns;
  std::string stunList;
  for (auto ip : natLab::outsideIPs) stunList += (stunList.empty() ? "" : ",") + std::string(ip) + ":3478";

  auto answer = [](int status, const std::string& body) {
    return httpAnswer{httpResponse(status, status == 200 ? "OK" : "Bad Request", body, "Content-Type: text/plain\r\n"),
                      false};
  };
  httpServer control(outside, tcp::endpoint(asio::ip::make_address(natLab::keepaliveIP), controlPort),
                     [&](const httpRequest& r) -> httpAnswer {
                       auto parts = splitPath(r.target);
                       if (r.target == "/stun/on") {
                         std::lock_guard lk(mu);
                         if (stuns.empty()) {
                           // Servers that report the address they see, as real ones do.
                           for (auto ip : natLab::outsideIPs)
                             stuns.push_back(std::make_unique<stunServer>(
                                 stunHost, tcp::endpoint(asio::ip::make_address(ip), 3478), mappedReply(seenAddress)));
                         }
                         return answer(200, stunList + "\n");
                       }
                       int local = 0, pub = 0;
                       if (parts.size() == 3 && parts[0] == "nat" && portText(parts[1], local) &&
                           portText(parts[2], pub)) {
                         return lab.endpointIndependent(local, pub) ? answer(200, "ok\n") : answer(500, "nft failed\n");
                       }
                       if (r.target == "/mapping/lose") {
                         gw.loseMappings();
                         return answer(200, "ok\n");
                       }
                       if (r.target == "/gateway") {
                         std::string out;
                         for (const auto& a : gw.actions()) out += a + "\n";
                         std::lock_guard lk(gw.mu);
                         for (const auto& [port, e] : gw.table)
                           out += "mapped " + std::to_string(port) + " " + e.client + ":" + std::to_string(e.internal) + "\n";
                         return answer(200, out);
                       }
                       return answer(404, "unknown\n");
                     });

  std::string controlOrigin = "http://" + std::string(natLab::keepaliveIP) + ":" + std::to_string(controlPort);
  ::setenv("TARNO_LAB_LAN", lab.lan.c_str(), 1);
  ::setenv("TARNO_LAB_HOST", natLab::keepaliveIP, 1);
  ::setenv("TARNO_LAB_CONTROL", controlOrigin.c_str(), 1);
  ::setenv("TARNO_LAB_STUN", stunList.c_str(), 1);

  std::vector<std::string> cmd = {"ip", "netns", "exec", lab.outside};
  for (int i = 1; i < argc; ++i) cmd.push_back(argv[i]);
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> av;
    for (auto& a : cmd) av.push_back(a.data());
    av.push_back(nullptr);
    ::execvp(av[0], av.data());
    std::perror("tcp_reach_lab: exec");
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) < 0) return 1;
  {
    std::lock_guard lk(mu);
    stuns.clear();
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}
