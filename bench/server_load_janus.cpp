#include "bench/server_load_janus.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "server/timing.h"

namespace tarno::bench {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

uint64_t idOf(const json::value* v) {
  if (!v) return 0;
  boost::system::error_code ec;
  auto n = v->to_number<uint64_t>(ec);
  return ec ? 0 : n;
}

constexpr const char* janusLibs = "/usr/lib/x86_64-linux-gnu/janus";
constexpr int janusHTTPPort = 8088;

// Runs a command and waits; true on exit status 0.
bool run(const std::vector<std::string>& args, const std::string& logFile) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (FILE* f = std::fopen(logFile.c_str(), "a")) dup2(fileno(f), 1), dup2(fileno(f), 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

result<janusServer> janusServer::start(const std::string& janusBin, int loops, const std::string& logFile) {
  janusServer s;
  auto tag = std::to_string(getpid() % 100000);
  s.netns = "tarno-janus-" + tag;
  // Addresses of a private /30 per run, from the pid, so that runs side by side differ.
  int net = getpid() % 60;
  s.hostIP = "10.213." + std::to_string(net) + ".1";
  s.gatewayIP = "10.213." + std::to_string(net) + ".2";
  s.url = "http://" + s.gatewayIP + ":" + std::to_string(janusHTTPPort) + "/janus";
  const std::string host = "tjh" + tag, inside = "tjn" + tag;
  const std::vector<std::vector<std::string>> setup = {
      {"ip", "netns", "add", s.netns},
      {"ip", "link", "add", host, "type", "veth", "peer", "name", inside},
      {"ip", "link", "set", inside, "netns", s.netns},
      {"ip", "addr", "add", s.hostIP + "/30", "dev", host},
      {"ip", "link", "set", host, "up"},
      {"ip", "netns", "exec", s.netns, "ip", "addr", "add", s.gatewayIP + "/30", "dev", inside},
      {"ip", "netns", "exec", s.netns, "ip", "link", "set", inside, "up"},
      {"ip", "netns", "exec", s.netns, "ip", "link", "set", "lo", "up"},
  };
  for (auto& cmd : setup) {
    if (!run(cmd, logFile)) {
      s.stop();
      return fail("janus: network namespace set-up failed at: " + cmd[1] + " " + cmd[2] + " (see " + logFile + ")");
    }
  }

  // The configuration the gateway's operators would write for this: only the HTTP
  // transport and the VideoRoom plugin, and one event loop per core.
  s.configDir = "/tmp/tarno-janus-" + tag;
  std::filesystem::create_directories(s.configDir);
  std::string lib = janusLibs;
  {
    std::ofstream f(s.configDir + "/janus.jcfg");
    f << "general: {\n"
      << "  configs_folder = \"" << s.configDir << "\"\n"
      << "  plugins_folder = \"" << lib << "/plugins\"\n"
      << "  transports_folder = \"" << lib << "/transports\"\n"
      << "  events_folder = \"" << lib << "/events\"\n"
      << "  loggers_folder = \"" << lib << "/loggers\"\n"
      << "  debug_level = 3\n"
      << "  session_timeout = 120\n"
      << "  event_loops = " << loops << "\n"
      << "}\n"
      << "media: {\n  rtp_port_range = \"20000-40000\"\n}\n"
      << "nat: {\n  ignore_mdns = true\n  ice_enforce_list = \"" << inside << "\"\n}\n"
      << "plugins: {\n  disable = \"libjanus_audiobridge.so,libjanus_duktape.so,libjanus_echotest.so,"
         "libjanus_lua.so,libjanus_nosip.so,libjanus_recordplay.so,libjanus_sip.so,libjanus_streaming.so,"
         "libjanus_textroom.so,libjanus_videocall.so,libjanus_voicemail.so\"\n}\n"
      << "transports: {\n  disable = \"libjanus_mqtt.so,libjanus_nanomsg.so,libjanus_pfunix.so,"
         "libjanus_rabbitmq.so,libjanus_websockets.so\"\n}\n"
      << "loggers: {\n  disable = \"libjanus_jsonlog.so\"\n}\n"
      << "events: {\n  broadcast = false\n}\n";
  }
  {
    std::ofstream f(s.configDir + "/janus.transport.http.jcfg");
    f << "general: {\n  json = \"plain\"\n  base_path = \"/janus\"\n  http = true\n  port = " << janusHTTPPort
      << "\n  ip = \"" << s.gatewayIP << "\"\n  https = false\n}\nadmin: {\n  admin_http = false\n  admin_https = false\n}\n";
  }
  {
    std::ofstream f(s.configDir + "/janus.plugin.videoroom.jcfg");
    f << "general: {\n}\n";
  }

  pid_t pid = fork();
  if (pid < 0) {
    s.stop();
    return fail("janus: fork failed");
  }
  if (pid == 0) {
    if (FILE* f = std::fopen(logFile.c_str(), "a")) dup2(fileno(f), 1), dup2(fileno(f), 2);
    // ip netns exec runs the program in place of itself: the pid is the gateway's.
    std::vector<std::string> args = {"ip", "netns", "exec", s.netns, janusBin, "-F", s.configDir,
                                     "-C", s.configDir + "/janus.jcfg", "--disable-colors"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  s.pid = pid;
  return s;
}

void janusServer::stop() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (pid > 0) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
    pid = -1;
  }
  if (!netns.empty()) run({"ip", "netns", "del", netns}, "/dev/null");
  if (!configDir.empty()) std::filesystem::remove_all(configDir);
}

// ---- the HTTP API ----------------------------------------------------------------

struct janusSession::pending {
  event done;
  std::mutex mu;
  std::optional<json::object> value;
};

std::string janusSession::nextTransaction() {
  std::lock_guard g(mu_);
  return "t" + std::to_string(++transactions_);
}

asio::awaitable<result<json::object>> janusSession::post(const std::string& path, json::object body) {
  net::clientRequest req;
  req.method = "POST";
  req.url = url_ + path;
  req.header.set("Content-Type", "application/json");
  req.body = json::serialize(body);
  auto res = co_await http_.send(ctx_, req);
  if (!res) co_return fail(res.error());
  if (res->status != 200) co_return fail("janus: HTTP " + std::to_string(res->status) + " " + res->body);
  boost::system::error_code ec;
  auto v = json::parse(res->body, ec);
  if (ec || !v.is_object()) co_return fail("janus: not a JSON object: " + res->body);
  auto& o = v.as_object();
  if (auto* j = o.if_contains("janus"); j && j->is_string() && j->as_string() == "error")
    co_return fail("janus: " + json::serialize(o));
  co_return o;
}

asio::awaitable<result<std::shared_ptr<janusSession>>> janusSession::create(context ctx, std::string url) {
  auto s = std::shared_ptr<janusSession>(new janusSession());
  s->ctx_ = ctx;
  s->url_ = std::move(url);
  json::object create;
  create["janus"] = "create";
  create["transaction"] = s->nextTransaction();
  auto r = co_await s->post("", std::move(create));
  if (!r) co_return fail(r.error());
  auto* data = r->if_contains("data");
  if (!data || !data->is_object() || !(s->id_ = idOf(data->as_object().if_contains("id"))))
    co_return fail("janus: no session id");
  spawn(ctx, s->poll());
  co_return s;
}

asio::awaitable<result<uint64_t>> janusSession::attach(const std::string& plugin) {
  json::object attach;
  attach["janus"] = "attach";
  attach["plugin"] = plugin;
  attach["transaction"] = nextTransaction();
  auto path = "/" + std::to_string(id_);
  auto r = co_await post(path, std::move(attach));
  if (!r) co_return fail(r.error());
  auto* data = r->if_contains("data");
  uint64_t id = data && data->is_object() ? idOf(data->as_object().if_contains("id")) : 0;
  if (!id) co_return fail("janus: no handle id");
  co_return id;
}

asio::awaitable<result<janusSession::reply>> janusSession::message(uint64_t handle, json::object body,
                                                                    std::optional<json::object> jsep) {
  auto tx = nextTransaction();
  auto p = std::make_shared<pending>();
  {
    std::lock_guard g(mu_);
    pending_[tx] = p;
  }
  json::object m;
  m["janus"] = "message";
  m["body"] = std::move(body);
  m["transaction"] = tx;
  if (jsep) m["jsep"] = std::move(*jsep);
  auto path = "/" + std::to_string(id_) + "/" + std::to_string(handle);
  auto r = co_await post(path, std::move(m));
  auto take = [](const json::object& o) -> result<reply> {
    reply out;
    auto* pd = o.if_contains("plugindata");
    if (pd && pd->is_object())
      if (auto* d = pd->as_object().if_contains("data"); d && d->is_object()) out.data = d->as_object();
    if (auto* e = out.data.if_contains("error")) return fail("janus: " + json::serialize(*e));
    if (auto* j = o.if_contains("jsep"); j && j->is_object()) out.jsep = j->as_object();
    return out;
  };
  if (!r) {
    std::lock_guard g(mu_);
    pending_.erase(tx);
    co_return fail(r.error());
  }
  auto* kind = r->if_contains("janus");
  if (kind && kind->is_string() && kind->as_string() == "success") {
    std::lock_guard g(mu_);
    pending_.erase(tx);
    co_return take(*r);
  }
  // "ack": the answer comes as an event through the long poll.
  auto ok = co_await (p->done.wait() || sleepFor(30s));
  {
    std::lock_guard g(mu_);
    pending_.erase(tx);
  }
  std::lock_guard g(p->mu);
  if (ok.index() != 0 || !p->value) co_return fail("janus: no event for " + tx);
  co_return take(*p->value);
}

void janusSession::onTrickle(uint64_t handle, std::function<void(const json::object&)> fn) {
  std::lock_guard g(mu_);
  trickle_[handle] = std::move(fn);
}

asio::awaitable<void> janusSession::poll() {
  auto self = shared_from_this();
  while (!ctx_.isDone()) {
    net::clientRequest req;
    req.url = url_ + "/" + std::to_string(id_) + "?maxev=20&rid=" + nextTransaction();
    auto res = co_await http_.send(ctx_, req, 70s);
    if (!res || res->status != 200) {
      co_await sleepFor(200ms);
      continue;
    }
    boost::system::error_code ec;
    auto v = json::parse(res->body, ec);
    if (ec) continue;
    std::vector<json::object> events;
    if (v.is_array()) {
      for (auto& e : v.as_array())
        if (e.is_object()) events.push_back(e.as_object());
    } else if (v.is_object()) {
      events.push_back(v.as_object());
    }
    for (auto& e : events) {
      auto* kind = e.if_contains("janus");
      if (!kind || !kind->is_string()) continue;
      if (kind->as_string() == "trickle") {
        std::function<void(const json::object&)> fn;
        auto* sender = e.if_contains("sender");
        auto* cand = e.if_contains("candidate");
        if (!sender || !cand || !cand->is_object()) continue;
        {
          std::lock_guard g(mu_);
          auto it = trickle_.find(idOf(sender));
          if (it != trickle_.end()) fn = it->second;
        }
        if (fn) fn(cand->as_object());
        continue;
      }
      auto* tx = e.if_contains("transaction");
      if (kind->as_string() != "event" || !tx || !tx->is_string()) continue;
      std::shared_ptr<pending> p;
      {
        std::lock_guard g(mu_);
        auto it = pending_.find(std::string(tx->as_string()));
        if (it != pending_.end()) p = it->second;
      }
      if (!p) continue;
      {
        std::lock_guard g(p->mu);
        if (!p->value) p->value = e;
      }
      p->done.fire();
    }
  }
}

}  // namespace tarno::bench
