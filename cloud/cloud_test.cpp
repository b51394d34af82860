/*
 * Exercises the option parser inside the test process and the built tarno-server as real child
 * processes on loopback. Parser tests set environment variables for a limited scope, call the
 * parser with a made-up argument list and check the returned settings or the refusal. Server tests
 * pick a port, spawn the binary, poll its health address until it answers, and then talk to it
 * over raw HTTP or WebSocket. Later requests reuse the room ID and token from earlier replies, so
 * the steps within a test depend on their order. Signals end the children, and their exit status
 * is part of what is checked.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/options.h"
#include "common/runtime.h"
#include "net/websocket.h"
#include "server/rooms.h"

using namespace tarno;
namespace fs = std::filesystem;
namespace asio = boost::asio;

extern char** environ;

namespace {

// The argument list is taken by value because argv holds pointers into its strings, which must
// stay alive until parseOptions returns. The first entry stands for the program name, so argc is
// one more than the number of arguments given.
result<cloud::parseResult> parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"tarno-server"};
  for (auto& a : args) argv.push_back(a.c_str());
  return cloud::parseOptions(static_cast<int>(argv.size()), argv.data());
}

// Sets a variable for the lifetime of the object, replacing a value already present, and removes
// it on destruction. The object must therefore outlive the parse call that is meant to see it, and
// the variable is gone for whatever runs after its scope.
struct envVar {
  std::string name;
  envVar(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
  ~envVar() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(CloudOptions, FlagsEnvironmentAndSecrets) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // folder.
  auto dir = fs::temp_directory_path() / ("tarno-cloud-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // parser reads it. The spaces and the line end are there to be stripped: the parser must see
  // only the six characters in between.
  std::ofstream(dir / "secret") << "  s3cret\n";

  // These stay set until the test ends, so the refusals further down are parsed with them in place
  // too. The space after the comma in the TURN list checks that entries are trimmed, and
  // TARNO_LISTEN is there to be overruled by its flag.
  envVar a("TARNO_TCP_ONLY", "1"), b("TARNO_TURN_URLS", "turn:a?transport=tcp, turn:b"), c("TARNO_MAX_ROOMS", "7"),
      d("TARNO_TURN_PASSWORD", "from-env"), e("TARNO_LISTEN", "127.0.0.1:9999");
  auto r = parse({"--listen", "127.0.0.1:1234", "--pending-ttl", "30", "--turn-secret-file", (dir / "secret").string(),
                  "--stun-url", "stun:x", "--stun-url", "stun:y", "--web", dir.string(), "--relay-nodes",
                  R"([{"id":"node-a","name":"A","url":"https://a.example.com"}])"});
  ASSERT_TRUE(r) << r.error().text();
  const auto& cfg = r->opts.cfg;
  EXPECT_EQ(cfg.listenAddr, "127.0.0.1:1234");  // a flag wins over the environment
  EXPECT_TRUE(cfg.tcpOnly);
  EXPECT_EQ(cfg.maxRooms, 7);
  EXPECT_EQ(cfg.pendingTTL, std::chrono::seconds(30));
  EXPECT_EQ(cfg.turnURLs, (std::vector<std::string>{"turn:a?transport=tcp", "turn:b"}));
  // A repeated flag collects its values in command line order.
  EXPECT_EQ(cfg.stunURLs, (std::vector<std::string>{"stun:x", "stun:y"}));
  EXPECT_EQ(cfg.turnSecret, "s3cret");
  EXPECT_EQ(cfg.turnPassword, "from-env");
  ASSERT_EQ(cfg.relayNodes.size(), 1u);
  EXPECT_EQ(cfg.relayNodes[0].ID, "node-a");
  EXPECT_EQ(r->opts.webRoot, dir);

  EXPECT_FALSE(parse({"--tls-cert", "x.pem"}));  // needs its key
  // Above 65535, the upper end of the range check on every port option.
  EXPECT_FALSE(parse({"--udp-port", "70000"}));
  EXPECT_FALSE(parse({"--turn-password", "on-the-command-line"}));  // secrets never come from flags
  // The upper-case ID is the part meant to be refused; the quotes, brackets and fields form valid
  // JSON.
  EXPECT_FALSE(parse({"--relay-nodes", "[{\"id\":\"Bad\",\"name\":\"x\",\"url\":\"https://x\"}]"}));
  // Asking for help counts as success: the result holds a value with its help flag set, and the
  // caller has to look at that flag before using the options.
  auto help = parse({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  EXPECT_NE(help->helpText.find("--turn-secret-file"), std::string::npos);
  fs::remove_all(dir);
}

TEST(CloudOptions, RuntimeThreads) {
  {
    // The inner block ends the variable's life, so the parse after it runs with neither flag nor
    // variable and shows the default.
    envVar t("TARNO_THREADS", "3");
    auto fromEnv = parse({});
    ASSERT_TRUE(fromEnv) << fromEnv.error().text();
    EXPECT_EQ(fromEnv->opts.threads, 3u);
    auto flagWins = parse({"--threads", "2"});
    ASSERT_TRUE(flagWins) << flagWins.error().text();
    EXPECT_EQ(flagWins->opts.threads, 2u);
  }
  auto byDefault = parse({});
  ASSERT_TRUE(byDefault) << byDefault.error().text();
  EXPECT_EQ(byDefault->opts.threads, 1u);
  // 0 lies below the lower bound of 1, and "two" is not a number. The value is streamed into the
  // message because the loop would otherwise not tell which entry failed.
  for (const char* bad : {"0", "-1", "two", "257", ""}) EXPECT_FALSE(parse({"--threads", bad})) << bad;
  envVar t("TARNO_THREADS", "many");
  EXPECT_FALSE(parse({}));  // a broken environment is an error, not one thread
}

namespace {

// One HTTP/1.1 exchange over a fresh connection.
std::pair<int, std::string> httpCall(uint16_t port, const std::string& method, const std::string& path,
                                     const std::string& body = {}, const std::string& extra = {}) {
  // Blocks until the server has answered and closed. A failed connection or a reply too short to
  // hold a status gives status 0 with the error text or the raw bytes, so callers can poll a
  // server that is not listening yet without handling exceptions.
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {0, ec.message()};
  // "Connection: close" is what ends the read loop below, which runs until the peer closes and
  // never looks at the reply's length. Each line in the extra headers must bring its own \r\n,
  // since the blank line follows directly.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
                    body;
  asio::write(sock, asio::buffer(req), ec);
  std::string resp;
  char buf[4096];
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    // The bytes are kept before the error is looked at, so data delivered together with the end of
    // the stream is not lost.
    resp.append(buf, n);
    if (ec) break;
  }
  // "HTTP/1.1 200" is 12 characters long: the version and a space take 9, and the three digits
  // start at index 9.
  if (resp.size() < 12) return {0, resp};
  int status = std::atoi(resp.substr(9, 3).c_str());
  // The body begins 4 characters after the start of the blank line. It is returned as received,
  // with no chunked framing undone, and the exact comparisons in the tests rely on that.
  auto split = resp.find("\r\n\r\n");
  return {status, split == std::string::npos ? "" : resp.substr(split + 4)};
}

// The program is built beside this test binary.
std::string serverBinary() { return (fs::read_symlink("/proc/self/exe").parent_path() / "tarno-server").string(); }

uint16_t freePort() {
  asio::io_context io;
  // Port 0 lets the kernel choose an unused port. The acceptor closes on return, which leaves the
  // number for the server to bind.
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

}  // namespace

TEST(TarnoServer, ServesRoomsAndStopsOnSIGTERM) {
  std::string exe = serverBinary();
  ASSERT_TRUE(fs::exists(exe));
  uint16_t port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  // The array only borrows its strings, so exe and listen have to be named variables that live
  // through the spawn. The null pointer at the end is required by posix_spawn.
  std::vector<const char*> argv = {exe.c_str(), "--listen", listen.c_str(), "--tcp-only", nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number directly, with 0 for success. The child gets this
  // process's own environment.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);

  std::pair<int, std::string> health;
  // The child needs time to start listening, and until then connections fail with status 0. 200
  // rounds of 50 ms allow about 10 seconds of waiting, and the loop ends at the first 200.
  for (int i = 0; i < 200 && health.first != 200; i++) {
    health = httpCall(port, "GET", "/healthz");
    if (health.first != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(health.first, 200);
  EXPECT_EQ(health.second, "{\"application\":\"tarno\",\"status\":\"ok\"}\n");

  auto created = httpCall(port, "POST", "/api/rooms", R"({"title":"集成","mode":"direct"})",
                          "Content-Type: application/json\r\n");
  ASSERT_EQ(created.first, 201) << created.second;
  // The decoded reply supplies the room ID and the publish token that the following requests need.
  auto reply = json::decode<createRoomReply>(created.second);
  ASSERT_TRUE(reply) << created.second;
  auto status = httpCall(port, "GET", "/api/rooms/" + reply->ID);
  EXPECT_EQ(status.first, 200);
  EXPECT_NE(status.second.find("\"title\":\"集成\""), std::string::npos);
  // Has to come before the accepted deletion: the room must survive this refused request for the
  // next DELETE to return 204.
  auto foreign = httpCall(port, "DELETE", "/api/rooms/" + reply->ID, "",
                          "Origin: https://evil.example\r\nAuthorization: " + reply->PublishToken + "\r\n");
  EXPECT_EQ(foreign.first, 403);
  auto del = httpCall(port, "DELETE", "/api/rooms/" + reply->ID, "", "Authorization: Bearer " + reply->PublishToken + "\r\n");
  EXPECT_EQ(del.first, 204);
  // Shows that the 204 really removed the room, since the same path returned 200 above.
  EXPECT_EQ(httpCall(port, "GET", "/api/rooms/" + reply->ID).first, 404);
  auto cfg = httpCall(port, "GET", "/api/config");
  // The whole body is compared, so field order and the trailing newline are pinned as well. The
  // entry with the empty ID appears although no relay node is configured.
  EXPECT_EQ(cfg.second, "{\"iceServers\":[],\"maxViewers\":10,\"relays\":[{\"id\":\"\",\"name\":\"云服务器\"}]}\n");

  // A room owner stays connected: a graceful stop tells it the broadcast ended before
  // the connection goes.
  auto live = httpCall(port, "POST", "/api/rooms", R"({"mode":"direct"})", "Content-Type: application/json\r\n");
  ASSERT_EQ(live.first, 201) << live.second;
  auto liveRoom = json::decode<createRoomReply>(live.second);
  ASSERT_TRUE(liveRoom);
  // The dial goes to loopback, so a proxy set in the tester's environment must not be used.
  net::wsDialOptions o;
  o.proxyFromEnvironment = false;
  auto owner = runBlocking(net::dialWebSocket(
      context(), "ws://" + listen + "/api/direct/" + liveRoom->ID + "/signal?token=" + liveRoom->PublishToken, o));
  ASSERT_TRUE(owner) << owner.error().text();
  // Waiting for "ready" proves that the owner's session exists before the signal is sent. Without
  // it, SIGTERM could arrive while there is no owner yet to be told anything.
  auto first = runBlocking((*owner)->read());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_NE(first->data.find("\"type\":\"ready\""), std::string::npos) << first->data;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  std::vector<std::string> after;
  // Reads until the connection ends, which is the only way out of the loop. Other messages may
  // come before the one looked for, so all are collected and searched afterwards.
  for (;;) {
    auto m = runBlocking((*owner)->read());
    if (!m) break;
    after.push_back(m->data);
  }
  EXPECT_NE(std::find(after.begin(), after.end(), "{\"type\":\"ended\"}"), after.end())
      << "the owner heard no \"ended\" before the connection closed (" << after.size() << " messages)";
  int st = 0;
  // Reaps the child and yields its status. A normal exit shows that the program handled SIGTERM
  // itself, because the signal's default action would have ended it without an exit code.
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(TarnoServer, StartupFailureExitsWithOneLine) {
  // parseOptions lets the relative directory through, so the refusal comes from creating the
  // server, before it listens. popen captures standard output only, hence the redirection that
  // brings the error line into the pipe.
  std::string cmd = serverBinary() + " --diagnostics-dir relative 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the shell and returns its wait status, which carries the exit code of the
  // command it ran.
  int st = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(out, "tarno-server: diagnostics store unavailable\n");
}

namespace {

// A tarno-server child process, stopped (SIGTERM, then SIGKILL) when the test ends.
struct serverProcess {
  // 0 means there is no child to stop, either because the spawn failed or because stop has already
  // run.
  pid_t pid = 0;
  serverProcess(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::string exe = serverBinary();
    // Both pointer arrays borrow from exe, the arguments and the environment entries. That is
    // enough, since they are needed only until posix_spawn returns.
    std::vector<const char*> argv = {exe.c_str()};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    // A failed spawn is recorded as pid 0 instead of being reported here, so a test must check pid
    // before it relies on the child.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()),
                    const_cast<char**>(envp.data())) != 0)
      pid = 0;
  }
  // Two copies would both signal and wait for the same process. This is why a child that has to be
  // replaced is held by a unique_ptr.
  serverProcess(const serverProcess&) = delete;
  // Does nothing when the test has already stopped the child; otherwise it keeps a test that
  // returned early from leaving the process behind.
  ~serverProcess() { stop(SIGKILL); }
  // Returns the exit status of a normal exit, -1 otherwise.
  int stop(int sig) {
    // The guard matters: kill with pid 0 would signal the whole process group, including the test
    // itself.
    if (pid == 0) return -1;
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Once waited for, the number may be given to another process, so it must not be signalled
    // again.
    pid = 0;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
};

// Polls until the call answers with the status, for at most the time given.
std::pair<int, std::string> waitFor(uint16_t port, const std::string& path, int status,
                                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  // The steady clock keeps the limit correct even if the system time is changed meanwhile.
  auto end = std::chrono::steady_clock::now() + limit;
  std::pair<int, std::string> r;
  for (;;) {
    r = httpCall(port, "GET", path);
    // At the limit the last answer is returned whatever its status, so the caller still has to
    // check it. The deadline is tested after each call, which means that at least one request is
    // made.
    if (r.first == status || std::chrono::steady_clock::now() > end) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// A cloud and a relay node, two processes on loopback: the node pairs its origin and
// keeps its control tunnel open; the cloud reaches the node's live server under
// /relay/node-a/, through the tunnel even when the node's origin is unknown to it, and
// the node reconnects when the cloud comes back.
TEST(TarnoServer, RelayNodeThroughTheCloud) {
  auto dir = fs::temp_directory_path() / ("tarno-relay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "code") << "pair-code-1\n";
  uint16_t cloudPort = freePort(), nodePort = freePort();
  std::string cloudListen = "127.0.0.1:" + std::to_string(cloudPort);
  std::string nodeListen = "127.0.0.1:" + std::to_string(nodePort);
  // Kept without the node file for the restart further down; the first cloud runs with a copy that
  // adds it.
  std::vector<std::string> cloudArgs = {"--listen", cloudListen, "--tcp-only", "--relay-pair-token-file",
                                        (dir / "code").string()};
  auto withFile = cloudArgs;
  withFile.insert(withFile.end(), {"--relay-file", (dir / "nodes.json").string()});

  auto cloud = std::make_unique<serverProcess>(withFile, std::vector<std::string>{});
  ASSERT_NE(cloud->pid, 0);
  // The cloud must be answering before the node starts, so that the node's pairing request has a
  // listener to reach.
  ASSERT_EQ(waitFor(cloudPort, "/healthz", 200).first, 200);
  serverProcess node({"--listen", nodeListen, "--tcp-only", "--relay-cloud", "http://" + cloudListen, "--relay-node-id",
                      "node-a", "--relay-node-name", "节点A", "--relay-node-url", "http://" + nodeListen},
                     {"TARNO_RELAY_PAIR_TOKEN=pair-code-1"});
  ASSERT_NE(node.pid, 0);

  // Paired (the file holds the node's origin) and connected (listed by its tunnel).
  const std::string catalogue =
      "{\"iceServers\":[],\"maxViewers\":10,\"relays\":[{\"id\":\"\",\"name\":\"云服务器\"},"
      "{\"id\":\"node-a\",\"name\":\"节点A\"}]}\n";
  // Polls because pairing and opening the tunnel take time after the node is spawned. The checks
  // that follow ask once and depend on this wait.
  auto health = waitFor(cloudPort, "/relay/node-a/healthz", 200);
  EXPECT_EQ(health.second, "{\"application\":\"tarno\",\"status\":\"ok\"}\n");
  EXPECT_EQ(httpCall(cloudPort, "GET", "/api/config").second, catalogue);
  // The node's own configuration (a node lists only itself) through the cloud.
  EXPECT_EQ(httpCall(cloudPort, "GET", "/relay/node-a/api/config").second,
            "{\"iceServers\":[],\"maxViewers\":10,\"relays\":[{\"id\":\"\",\"name\":\"云服务器\"}]}\n");
  {
    // The file did not exist when the cloud started, so its content can only come from the
    // pairing. It holds the origin the node passed as its own URL.
    std::ifstream in(dir / "nodes.json");
    std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(saved, "[{\"id\":\"node-a\",\"name\":\"节点A\",\"url\":\"http://" + nodeListen + "\"}]\n");
  }

  // The node's rooms API through the cloud: the room lives on the node only.
  auto created = httpCall(cloudPort, "POST", "/relay/node-a/api/rooms", R"({"title":"中转","mode":"direct"})",
                          "Content-Type: application/json\r\n");
  ASSERT_EQ(created.first, 201) << created.second;
  auto room = json::decode<createRoomReply>(created.second);
  ASSERT_TRUE(room) << created.second;
  // One ID asked in three places: through the relay path and on the node directly it is found,
  // while the cloud's own room list does not know it.
  EXPECT_EQ(httpCall(cloudPort, "GET", "/relay/node-a/api/rooms/" + room->ID).first, 200);
  EXPECT_EQ(httpCall(nodePort, "GET", "/api/rooms/" + room->ID).first, 200);
  EXPECT_EQ(httpCall(cloudPort, "GET", "/api/rooms/" + room->ID).first, 404);
  EXPECT_EQ(httpCall(cloudPort, "GET", "/relay/node-a/api/diagnostics").first, 404);

  // A viewer's WebSocket on the node's /ws through the cloud: the upgrade passes the
  // tunnel both ways and the node's first message (no owner yet) comes back as a frame.
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), cloudPort});
    // Written by hand because the test needs the raw reply, both the upgrade answer and the frame
    // behind it. No compression extension is offered.
    std::string req = "GET /relay/node-a/ws?role=viewer&room=" + room->ID +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloudPort) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(sock, asio::buffer(req));
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    // Until the refusal's text has arrived or the node closes.
    while (got.find("主播尚未连接") == std::string::npos) {
      // Frames from a server are not masked, so the text can be searched for directly in the
      // received bytes without decoding them.
      size_t n = sock.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) break;
    }
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101") << got;
    // The server has to derive this accept value from the key sent in the request, so finding it
    // shows that both handshake headers crossed the tunnel unchanged.
    EXPECT_NE(got.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << got;
    EXPECT_NE(got.find("主播尚未连接，请稍后再试"), std::string::npos) << got;
  }

  // The cloud goes away and comes back without the node file: only the tunnel the node
  // reopens can reach it.
  cloud->stop(SIGKILL);
  // The new process is spawned before the assignment destroys the old object. The explicit stop
  // above is therefore what frees the port; without it both would want the same address.
  cloud = std::make_unique<serverProcess>(cloudArgs, std::vector<std::string>{});
  ASSERT_EQ(waitFor(cloudPort, "/healthz", 200).first, 200);
  health = waitFor(cloudPort, "/relay/node-a/healthz", 200);
  EXPECT_EQ(health.first, 200) << health.second;
  // The node process ran on through the restart, so its room is still there.
  EXPECT_EQ(httpCall(cloudPort, "GET", "/relay/node-a/api/rooms/" + room->ID).first, 200);
  // The restarted cloud was given no node list, so the node's name in this catalogue must have
  // come with the reopened tunnel.
  EXPECT_EQ(httpCall(cloudPort, "GET", "/api/config").second, catalogue);

  // The node stops: its ended tunnel answers offline.
  EXPECT_EQ(node.stop(SIGTERM), 0);
  // Polled, since the cloud may need a moment to notice that the tunnel has ended.
  auto offline = waitFor(cloudPort, "/relay/node-a/healthz", 502);
  EXPECT_EQ(offline.first, 502);
  EXPECT_EQ(offline.second, "{\"error\":\"中转节点离线\"}\n");
  EXPECT_EQ(cloud->stop(SIGTERM), 0);
  fs::remove_all(dir);
}

TEST(CloudOptions, RelayNodeMode) {
  // No server is started in this test, so the accepted case has to pass on its settings alone. The
  // form with "=" keeps flag and value in one argument.
  const std::string cloud = "--relay-cloud=http://127.0.0.1:9";
  struct tc {
    std::vector<std::string> args;
    // An empty string leaves the variable unset for that case.
    std::string env;  // TARNO_RELAY_PAIR_TOKEN
    bool ok;
  } cases[] = {
      {{cloud, "--relay-node-id", "node-a", "--relay-node-name", "A"}, "code", true},
      {{cloud, "--relay-node-id", "node-a", "--relay-node-name", "A"}, "", false},  // no pairing code
      {{cloud, "--relay-node-id", "Node-A", "--relay-node-name", "A"}, "code", false},
      {{cloud, "--relay-node-id", "node-a"}, "code", false},  // no name
      {{cloud, "--relay-node-id", "node-a", "--relay-node-name", "A", "--relay-node-url", "ftp://x"}, "code", false},
      {{"--relay-cloud=https://c.example/path", "--relay-node-id", "node-a", "--relay-node-name", "A"}, "code", false},
      {{"--relay-node-id", "node-a"}, "code", false},  // node options without the cloud
      {{cloud, "--relay-node-id", "node-a", "--relay-node-name", "A", "--relay-pair-token", "code"}, "", false},
  };
  for (const auto& c : cases) {
    // The pointer makes the variable optional and removes it at the end of each round, so a code
    // set for one case cannot leak into the next.
    std::unique_ptr<envVar> token;
    if (!c.env.empty()) token = std::make_unique<envVar>("TARNO_RELAY_PAIR_TOKEN", c.env);
    auto r = parse(c.args);
    // Printing args[1] requires every case to have at least two arguments; the shortest has
    // exactly two.
    EXPECT_EQ(bool(r), c.ok) << c.args[1] << " " << (r ? "" : r.error().text());
    if (r && c.ok) {
      ASSERT_TRUE(r->opts.node);
      EXPECT_EQ(r->opts.node->pairToken, c.env);
      EXPECT_EQ(r->opts.cfg.relayPairToken, "");  // a node takes no pairings itself
    }
  }
  EXPECT_EQ(cloud::localServiceAddress("0.0.0.0:8080", 8080), "127.0.0.1:8080");
  EXPECT_EQ(cloud::localServiceAddress(":0", 4321), "127.0.0.1:4321");
  EXPECT_EQ(cloud::localServiceAddress("[::]:0", 4321), "[::1]:4321");
  EXPECT_EQ(cloud::localServiceAddress("10.0.0.2:80", 80), "10.0.0.2:80");
}

TEST(CloudOptions, PairedNodesComeBackFromTheNodeFile) {
  auto dir = fs::temp_directory_path() / ("tarno-cloud-file-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto file = (dir / "nodes.json").string();
  // The node-a record differs from the flag's in name and URL, so the comparison below shows which
  // one was kept.
  std::ofstream(file) << R"([{"id":"node-a","name":"old","url":"http://old.example"},)"
                      << R"({"id":"node-b","name":"B","url":"http://b.example"}])" << "\n";
  auto r = parse({"--relay-file", file, "--relay-nodes", R"([{"id":"node-a","name":"A","url":"https://a.example"}])"});
  ASSERT_TRUE(r) << r.error().text();
  // The order counts too: configured nodes come first, then those known only from the file.
  EXPECT_EQ(r->opts.cfg.relayNodes, (std::vector<relayNode>{{"node-a", "A", "https://a.example"},
                                                            {"node-b", "B", "http://b.example"}}));
  EXPECT_TRUE(parse({"--relay-file", (dir / "absent.json").string()}));  // nothing paired yet
  // Cuts the JSON off in the middle. A damaged file must fail the start instead of passing for an
  // empty list.
  std::ofstream(file, std::ios::trunc) << "[{\"id\":\"x\"";
  auto bad = parse({"--relay-file", file});
  ASSERT_FALSE(bad);
  // A substring is searched for because the parser's message is wrapped with the path of the file.
  EXPECT_NE(bad.error().text().find("RELAY_NODES must contain at most 8 relay nodes"), std::string::npos);
  fs::remove_all(dir);
}
