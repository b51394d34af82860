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
#include "server/rooms.h"

using namespace tarno;
namespace fs = std::filesystem;
namespace asio = boost::asio;

extern char** environ;

namespace {

result<cloud::parseResult> parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"tarno-server"};
  for (auto& a : args) argv.push_back(a.c_str());
  return cloud::parseOptions(static_cast<int>(argv.size()), argv.data());
}

struct envVar {
  std::string name;
  envVar(std::string n, const std::string& v) : name(std::move(n)) { ::setenv(name.c_str(), v.c_str(), 1); }
  ~envVar() { ::unsetenv(name.c_str()); }
};

}  // namespace

TEST(CloudOptions, FlagsEnvironmentAndSecrets) {
  auto dir = fs::temp_directory_path() / ("tarno-cloud-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "secret") << "  s3cret\n";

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
  EXPECT_EQ(cfg.stunURLs, (std::vector<std::string>{"stun:x", "stun:y"}));
  EXPECT_EQ(cfg.turnSecret, "s3cret");
  EXPECT_EQ(cfg.turnPassword, "from-env");
  ASSERT_EQ(cfg.relayNodes.size(), 1u);
  EXPECT_EQ(cfg.relayNodes[0].ID, "node-a");
  EXPECT_EQ(r->opts.webRoot, dir);

  EXPECT_FALSE(parse({"--tls-cert", "x.pem"}));  // needs its key
  EXPECT_FALSE(parse({"--udp-port", "70000"}));
  EXPECT_FALSE(parse({"--turn-password", "on-the-command-line"}));  // secrets never come from flags
  EXPECT_FALSE(parse({"--relay-nodes", "[{\"id\":\"Bad\",\"name\":\"x\",\"url\":\"https://x\"}]"}));
  auto help = parse({"--help"});
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
  EXPECT_NE(help->helpText.find("--turn-secret-file"), std::string::npos);
  fs::remove_all(dir);
}

namespace {

// One HTTP/1.1 exchange over a fresh connection.
std::pair<int, std::string> httpCall(uint16_t port, const std::string& method, const std::string& path,
                                     const std::string& body = {}, const std::string& extra = {}) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {0, ec.message()};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
                    body;
  asio::write(sock, asio::buffer(req), ec);
  std::string resp;
  char buf[4096];
  for (;;) {
    size_t n = sock.read_some(asio::buffer(buf), ec);
    resp.append(buf, n);
    if (ec) break;
  }
  if (resp.size() < 12) return {0, resp};
  int status = std::atoi(resp.substr(9, 3).c_str());
  auto split = resp.find("\r\n\r\n");
  return {status, split == std::string::npos ? "" : resp.substr(split + 4)};
}

uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

}  // namespace

TEST(TarnoServer, ServesRoomsAndStopsOnSIGTERM) {
  const char* bin = std::getenv("TARNO_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string exe = std::string(bin) + "/cloud/tarno-server";
  ASSERT_TRUE(fs::exists(exe));
  uint16_t port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::vector<const char*> argv = {exe.c_str(), "--listen", listen.c_str(), "--tcp-only", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ), 0);

  std::pair<int, std::string> health;
  for (int i = 0; i < 200 && health.first != 200; i++) {
    health = httpCall(port, "GET", "/healthz");
    if (health.first != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(health.first, 200);
  EXPECT_EQ(health.second, "{\"application\":\"tarno\",\"status\":\"ok\"}\n");

  auto created = httpCall(port, "POST", "/api/rooms", R"({"title":"集成","mode":"direct"})",
                          "Content-Type: application/json\r\n");
  ASSERT_EQ(created.first, 201) << created.second;
  auto reply = json::decode<createRoomReply>(created.second);
  ASSERT_TRUE(reply) << created.second;
  auto status = httpCall(port, "GET", "/api/rooms/" + reply->ID);
  EXPECT_EQ(status.first, 200);
  EXPECT_NE(status.second.find("\"title\":\"集成\""), std::string::npos);
  auto foreign = httpCall(port, "DELETE", "/api/rooms/" + reply->ID, "",
                          "Origin: https://evil.example\r\nAuthorization: " + reply->PublishToken + "\r\n");
  EXPECT_EQ(foreign.first, 403);
  auto del = httpCall(port, "DELETE", "/api/rooms/" + reply->ID, "", "Authorization: Bearer " + reply->PublishToken + "\r\n");
  EXPECT_EQ(del.first, 204);
  EXPECT_EQ(httpCall(port, "GET", "/api/rooms/" + reply->ID).first, 404);
  auto cfg = httpCall(port, "GET", "/api/config");
  EXPECT_EQ(cfg.second, "{\"iceServers\":[],\"maxViewers\":10,\"relays\":[{\"id\":\"\",\"name\":\"云服务器\"}]}\n");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(TarnoServer, StartupFailureExitsWithOneLine) {
  const char* bin = std::getenv("TARNO_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  std::string cmd = std::string(bin) + "/cloud/tarno-server --diagnostics-dir relative 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_EQ(out, "tarno-server: diagnostics store unavailable\n");
}
