/*
 * Turns the command line and the environment into the settings the server is started with. CLI11
 * fills most fields directly, while lists, secrets and the node file are read by hand once parsing
 * has succeeded. The checks that need several values together come last: merging the node lists,
 * moving the pairing code in relay node mode, matching the TLS files and finding the web folder.
 * The first failure is returned as an error, and a request for help returns before any of this. A
 * separate helper turns a listen address into one that a local client can connect to.
 */
#include "cloud/options.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/file.h"
#include "common/runtime.h"
#include "common/runtime_threads.h"
#include "relay/relay.h"

namespace tarno::cloud {

namespace fs = std::filesystem;

namespace {

constexpr size_t maxSecretFileBytes = 4096;
constexpr size_t maxRelayFileBytes = 64 * 1024;

// An unset variable and an empty one look the same to callers.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Splits at commas, trims spaces and tabs and drops blank entries, so "a, ,b" gives "a" and "b",
// and empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    // A blank item has no first character to find, and the end position is used only when there is
    // one. For " turn:b" the positions are 1 and 6, which gives 6 characters.
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

// A secret from its file (first line, surrounding white space removed) or, without a
// file, from the environment.
result<std::string> secret(const std::string& file, const char* env, const char* what) {
  // A named file replaces the environment completely, even if it turns out to be blank. The
  // environment value is returned untrimmed.
  if (file.empty()) return envOr(env);
  auto text = readFileLimited(file, maxSecretFileBytes);
  if (!text) return wrapf(std::string(what) + ": %w", text.error());
  std::string s = *text;
  // Cutting at either character also handles files with Windows line ends.
  if (auto nl = s.find_first_of("\r\n"); nl != std::string::npos) s.resize(nl);
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  // A blank first line gives an empty secret, not an error.
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The web folder beside the program, else the source tree's.
std::optional<fs::path> defaultWebRoot(const char* argv0) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // On success this call clears the error left by the failed link read, so the check below covers
  // both ways of finding the program.
  if (ec) exe = fs::absolute(argv0, ec);
  if (!ec) {
    auto beside = exe.parent_path() / "web";
    if (fs::is_directory(beside, ec)) return beside;
  }
#ifdef TARNO_SOURCE_WEB_DIR
  if (fs::is_directory(TARNO_SOURCE_WEB_DIR, ec)) return fs::path(TARNO_SOURCE_WEB_DIR);
#endif
  // Having no web folder at all is not an error here; the caller gets an empty optional.
  return std::nullopt;
}

}  // namespace

// The options are bound by reference to locals and to fields of the result, and they are filled
// only when app.parse runs. Values that depend on them must be worked out after that point.
result<parseResult> parseOptions(int argc, const char* const* argv) {
  CLI::App app{"tarno-server: the live server for browsers, broadcasters and relay nodes.\n"
               "Every option can also come from the environment variable named beside it; a flag wins."};
  app.get_formatter()->column_width(44);
  parseResult out;
  auto& c = out.opts.cfg;
  // Must be set before the option is registered, because capture_default_str takes the value held
  // at that moment for the help text.
  c.listenAddr = "127.0.0.1:8080";
  int pendingSeconds = 0;
  std::string relayNodes, webRoot, turnPasswordFile, turnSecretFile, pairTokenFile;
  relayNodeSettings node;
  std::vector<std::string> stunURLs, turnURLs;

  app.add_option("--listen", c.listenAddr, "HTTP(S) listen address host:port")->envname("TARNO_LISTEN")
      ->capture_default_str();
  app.add_option("--public-origin", c.publicOrigin, "the only browser origin accepted for changes (e.g. https://live.example.com)")
      ->envname("TARNO_PUBLIC_ORIGIN");
  app.add_option("--udp-port", c.udpPort, "UDP port of the WebRTC multiplexer")->envname("TARNO_UDP_PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--tcp-port", c.tcpPort, "TCP port of the ICE-TCP listener")->envname("TARNO_TCP_PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--stun-port", c.stunPort, "UDP port of the STUN responder (0: none)")->envname("TARNO_STUN_PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--public-ip", c.publicIP, "public IPv4 or IPv6 address of this machine")->envname("TARNO_PUBLIC_IP");
  app.add_option("--public-udp-port", c.publicUDPPort, "UDP port seen from outside")->envname("TARNO_PUBLIC_UDP_PORT")
      ->check(CLI::Range(0, 65535));
  app.add_option("--public-tcp-port", c.publicTCPPort, "TCP port seen from outside")->envname("TARNO_PUBLIC_TCP_PORT")
      ->check(CLI::Range(0, 65535));
  app.add_flag("--tcp-only", c.tcpOnly, "media over TCP only")->envname("TARNO_TCP_ONLY");
  app.add_flag("--media-loopback", c.mediaLoopback, "media sockets on loopback only")->envname("TARNO_MEDIA_LOOPBACK");
  // The two URL lists have no envname because their variables hold comma-separated text, which
  // splitList takes apart after parsing.
  app.add_option("--stun-url", stunURLs, "extra STUN URL for clients (repeatable) [TARNO_STUN_URLS, comma-separated]");
  app.add_option("--turn-url", turnURLs, "TURN URL for clients (repeatable) [TARNO_TURN_URLS, comma-separated]");
  app.add_option("--turn-username", c.turnUsername, "static TURN user name")->envname("TARNO_TURN_USERNAME");
  // Secret options accept only a path, which keeps the secret itself out of the command line.
  app.add_option("--turn-password-file", turnPasswordFile, "file holding the static TURN password [TARNO_TURN_PASSWORD]");
  app.add_option("--turn-secret-file", turnSecretFile,
                 "file holding the TURN REST shared secret (time-limited credentials) [TARNO_TURN_SECRET]");
  app.add_option("--max-rooms", c.maxRooms, "maximum number of rooms (0: 32)")->envname("TARNO_MAX_ROOMS")
      ->check(CLI::Range(0, 100000));
  // The upper bound is 86400 * 30 = 2592000 seconds, or 30 days.
  app.add_option("--pending-ttl", pendingSeconds, "seconds a browser room may wait for its publisher (0: 120)")
      ->envname("TARNO_PENDING_TTL")->check(CLI::Range(0, 86400 * 30));
  app.add_option("--relay-nodes", relayNodes, "JSON list of relay nodes [{\"id\",\"name\",\"url\"}]")
      ->envname("TARNO_RELAY_NODES");
  app.add_option("--relay-file", c.relayFile, "file where paired relay nodes are kept")->envname("TARNO_RELAY_FILE");
  app.add_option("--relay-pair-token-file", pairTokenFile, "file holding the relay pairing code [TARNO_RELAY_PAIR_TOKEN]");
  app.add_option("--relay-cloud", node.cloud, "relay node mode: the cloud's origin to keep the control tunnel open to")
      ->envname("TARNO_RELAY_CLOUD");
  app.add_option("--relay-node-id", node.id, "relay node mode: this node's ID (a-z, 0-9, -)")
      ->envname("TARNO_RELAY_NODE_ID");
  app.add_option("--relay-node-name", node.name, "relay node mode: this node's display name")
      ->envname("TARNO_RELAY_NODE_NAME");
  app.add_option("--relay-node-url", node.url, "relay node mode: this node's public origin, paired before the tunnel")
      ->envname("TARNO_RELAY_NODE_URL");
  app.add_option("--relay-cloud-ca", node.caFile, "relay node mode: extra CA file trusted for the cloud's TLS")
      ->envname("TARNO_RELAY_CLOUD_CA");
  app.add_option("--diagnostics-dir", c.diagnosticsDir, "absolute directory for uploaded diagnostics (empty: none)")
      ->envname("TARNO_DIAGNOSTICS_DIR");
  app.add_option("--web-root,--web", webRoot, "folder of the web pages (default: web/ beside the program)")
      ->envname("TARNO_WEB_ROOT");
  // An explicit 0 is refused by this range. A 0 found after parsing can therefore only mean that
  // nothing was given, and it becomes 1 further down.
  app.add_option("--threads", out.opts.threads, "runtime threads serving requests and media (default: 1)")
      ->envname(runtimeThreadsEnv)->check(CLI::Range(1u, maxRuntimeThreads));
  app.add_option("--tls-cert", out.opts.tlsCert, "PEM certificate chain; HTTPS with --tls-key")->envname("TARNO_TLS_CERT");
  app.add_option("--tls-key", out.opts.tlsKey, "PEM private key; HTTPS with --tls-cert")->envname("TARNO_TLS_KEY");

  // CallForHelp derives from ParseError, so its handler has to stand first or a request for help
  // would be reported as a failure.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out.help = true;
    out.helpText = app.help();
    return out;
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }

  // Flags replace the list from the environment; the two are not joined.
  c.stunURLs = stunURLs.empty() ? splitList(envOr("TARNO_STUN_URLS")) : stunURLs;
  c.turnURLs = turnURLs.empty() ? splitList(envOr("TARNO_TURN_URLS")) : turnURLs;
  c.pendingTTL = std::chrono::seconds(pendingSeconds);

  auto pw = secret(turnPasswordFile, "TARNO_TURN_PASSWORD", "turn password file");
  if (!pw) return std::unexpected(pw.error());
  c.turnPassword = *pw;
  auto ts = secret(turnSecretFile, "TARNO_TURN_SECRET", "turn secret file");
  if (!ts) return std::unexpected(ts.error());
  c.turnSecret = *ts;
  auto pt = secret(pairTokenFile, "TARNO_RELAY_PAIR_TOKEN", "relay pair token file");
  if (!pt) return std::unexpected(pt.error());
  c.relayPairToken = *pt;

  auto nodes = parseRelayNodes(relayNodes);
  if (!nodes) return std::unexpected(nodes.error());
  c.relayNodes = *nodes;
  // Nodes paired before a restart come back from the node file; a configured node
  // keeps its configured record.
  if (!c.relayFile.empty()) {
    std::error_code ec;
    // A missing file is normal on the first start, before any node has paired.
    if (fs::exists(c.relayFile, ec)) {
      auto text = readFileLimited(c.relayFile, maxRelayFileBytes);
      if (!text) return wrapf("relay file: %w", text.error());
      auto saved = parseRelayNodes(*text);
      if (!saved) return wrapf("relay file " + c.relayFile + ": %w", saved.error());
      for (const auto& n : *saved) {
        bool known = false;
        // The scan also covers nodes just added from the file, so an ID is never appended twice.
        // With node-a configured and node-a and node-b saved, only node-b is added.
        for (const auto& k : c.relayNodes) known = known || k.ID == n.ID;
        if (!known) c.relayNodes.push_back(n);
      }
      // Counted after the merge because two lists can each fit the limit and exceed it together,
      // as 5 configured and 4 other saved nodes make 9.
      if (c.relayNodes.size() > relayMaxNodes) return fail(std::string(relayNodesTooMany));
    }
  }

  if (!node.cloud.empty()) {
    // Moves the code instead of copying it: the node presents it to the cloud, and its own server
    // is left with an empty one. This has to follow the reading of the secret above.
    node.pairToken = std::exchange(c.relayPairToken, std::string());
    node.localAddr = "127.0.0.1:1";  // checked here, replaced once the service listens
    if (auto ok = checkRelayNodeSettings(node); !ok) return std::unexpected(ok.error());
    // Removes the placeholder so that it cannot be taken for a real address; main fills the field
    // once it knows the port.
    node.localAddr.clear();
    // A filled node field is what tells main to run as a relay node.
    out.opts.node = std::move(node);
  } else if (!node.id.empty() || !node.name.empty() || !node.url.empty() || !node.caFile.empty()) {
    // The pairing code alone does not lead here, since a cloud uses the same option to accept
    // nodes.
    return fail("--relay-node-* options need --relay-cloud");
  }

  // One thread unless asked: the relay tunnel cuts a stream whose writer falls behind its
  // reader, and on several threads nothing paces the reader to the writers any more.
  if (out.opts.threads == 0) out.opts.threads = 1;
  // Both empty means plain HTTP and both set means HTTPS; the comparison catches exactly one being
  // given.
  if (out.opts.tlsCert.empty() != out.opts.tlsKey.empty()) return fail("--tls-cert and --tls-key go together");

  if (!webRoot.empty()) {
    std::error_code ec;
    // A folder named by the user must exist, whereas the default search may come back with
    // nothing.
    if (!fs::is_directory(webRoot, ec)) return fail("web root " + webRoot + " is not a folder");
    out.opts.webRoot = fs::path(webRoot);
  } else {
    out.opts.webRoot = defaultWebRoot(argc > 0 ? argv[0] : "");
  }
  return out;
}

// Takes the port actually bound, since the address may ask for port 0. The cut is at the last
// colon, so a bracketed IPv6 host stays whole: "[::]:0" with 4321 becomes "[::]", then
// "[::1]:4321". Wildcard hosts become loopback, other hosts are kept, and text without a colon is
// taken as the host.
std::string localServiceAddress(std::string_view listenAddr, uint16_t port) {
  std::string host(listenAddr.substr(0, listenAddr.rfind(':')));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return host + ":" + std::to_string(port);
}

}  // namespace tarno::cloud
