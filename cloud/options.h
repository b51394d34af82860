#pragma once
// The command line and environment of tarno-server.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/relay_node.h"
#include "server/config.h"

namespace tarno::cloud {

struct options {
  config cfg;
  std::optional<std::filesystem::path> webRoot;
  std::string tlsCert;
  std::string tlsKey;
  // Runtime threads the server runs on: --threads / TARNO_THREADS, else one.
  unsigned threads = 0;
  // Relay node mode: set when --relay-cloud is given. Its pairing code is the one read
  // from --relay-pair-token-file / TARNO_RELAY_PAIR_TOKEN, and its local address is
  // filled in once the HTTP service listens. A node's own server takes no pairings.
  std::optional<relayNodeSettings> node;
};

// Where a node reaches its own HTTP service: the listen address with a wildcard host
// turned into loopback and the bound port.
std::string localServiceAddress(std::string_view listenAddr, uint16_t port);

// Parses argv and the TARNO_* environment (flags win). help is set when --help was
// asked for; its text is then in helpText. Secrets come from files or the environment.
struct parseResult {
  bool help = false;
  std::string helpText;
  options opts;
};
result<parseResult> parseOptions(int argc, const char* const* argv);

}  // namespace tarno::cloud
