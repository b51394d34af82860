#pragma once
// Test hosts for the reachability tests: an executor thread per host (optionally
// inside a network namespace, so every socket it opens belongs to that namespace),
// fake TCP STUN servers, a raw HTTP/1.1 server, an SSDP responder, and a small lab
// of namespaces (a LAN behind a NAT router, and an outside network with "public"
// addresses) that is torn down with the test. Nothing here has a route off the
// machine: the namespaces are linked only to each other.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ascii.h"
#include "common/runtime.h"
#include "rtc/stun/stun.h"

namespace tarno::testhosts {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One executor thread, inside the named network namespace when one is given.
class host {
 public:
  explicit host(std::string netns = "") : work_(asio::make_work_guard(io_)) {
    std::promise<bool> ready;
    auto f = ready.get_future();
    thread_ = std::thread([this, netns, &ready] {
      if (!netns.empty()) {
        int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        ready.set_value(ok);
        if (!ok) return;
      } else {
        ready.set_value(true);
      }
      io_.run();
    });
    ok_ = f.get();
  }
  ~host() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  asio::any_io_executor ex() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runBlocking(std::move(task), ex());
  }
  void run(asio::awaitable<void> task) { runBlocking(std::move(task), ex()); }
  // Runs fn on the host's thread (socket creation lands in its namespace).
  template <class F>
  auto call(F fn) {
    std::packaged_task<decltype(fn())()> t(std::move(fn));
    auto f = t.get_future();
    asio::post(io_, [&t] { t(); });
    return f.get();
  }
  void spawnTask(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::detached); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

// ---- TCP STUN servers ----

// What a fake STUN server answers to one request from remote: the whole reply bytes
// (empty: close without answering).
using stunReply = std::function<std::vector<uint8_t>(const rtc::stun::message& req, const tcp::endpoint& remote)>;

// Answers the request with XOR-MAPPED-ADDRESS = mapped(remote).
inline stunReply mappedReply(std::function<rtc::address(const tcp::endpoint&)> mapped) {
  return [mapped](const rtc::stun::message& req, const tcp::endpoint& remote) {
    rtc::stun::builder b(rtc::stun::bindingSuccess, req.transaction());
    b.xorMappedAddress(mapped(remote)).fingerprint();
    return b.take();
  };
}

inline rtc::address seenAddress(const tcp::endpoint& ep) {
  auto a = rtc::address::parse(ep.address().to_string(), ep.port());
  return a ? *a : rtc::address{};
}

class stunServer {
 public:
  // Listens on ep from h's thread. closeAfter: close the connection after answering
  // (as many public servers do) instead of waiting for the client to go.
  stunServer(host& h, tcp::endpoint ep, stunReply reply, bool closeAfter = true)
      : acceptor_(h.call([&] { return std::make_shared<tcp::acceptor>(h.ex(), ep); })),
        reply_(std::move(reply)),
        closeAfter_(closeAfter) {
    h.spawnTask(acceptLoop(acceptor_, reply_, closeAfter_, requests_));
  }
  ~stunServer() {
    boost::system::error_code ec;
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  uint16_t port() const { return acceptor_->local_endpoint().port(); }
  int requests() const { return requests_->load(); }

 private:
  static asio::awaitable<void> serve(tcp::socket s, stunReply reply, bool closeAfter,
                                     std::shared_ptr<std::atomic<int>> count) {
    std::vector<uint8_t> buf(20);
    auto [e1, n1] = co_await asio::async_read(s, asio::buffer(buf), tuple);
    if (e1) co_return;
    size_t len = (size_t(buf[2]) << 8) | buf[3];
    buf.resize(20 + len);
    auto [e2, n2] = co_await asio::async_read(s, asio::buffer(buf.data() + 20, len), tuple);
    if (e2) co_return;
    auto m = rtc::stun::message::parse(buf);
    if (!m) co_return;
    ++*count;
    boost::system::error_code ec;
    auto remote = s.remote_endpoint(ec);
    auto out = reply(*m, remote);
    if (!out.empty()) co_await asio::async_write(s, asio::buffer(out), tuple);
    if (!closeAfter) {
      uint8_t one;
      co_await asio::async_read(s, asio::buffer(&one, 1), tuple);
    }
    s.close(ec);
  }
  static asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> a, stunReply reply, bool closeAfter,
                                          std::shared_ptr<std::atomic<int>> count) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(a->get_executor(), serve(std::move(s), reply, closeAfter, count), asio::detached);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
  stunReply reply_;
  bool closeAfter_;
  std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

// ---- raw HTTP/1.1 ----

struct httpRequest {
  std::string method, target, head, body;
  std::string header(std::string_view name) const {
    std::string lower = asciiLower(name);
    std::string h = asciiLower(head);
    auto at = h.find("\r\n" + lower + ":");
    if (at == std::string::npos) return "";
    auto start = at + 3 + lower.size();
    auto end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
};

// The whole raw answer to a request; keepOpen: go on reading requests afterwards.
struct httpAnswer {
  std::string raw;
  bool keepOpen = true;
};
using httpHandler = std::function<httpAnswer(const httpRequest&)>;

inline std::string httpResponse(int status, std::string_view reason, std::string_view body,
                                std::string_view extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

class httpServer {
 public:
  httpServer(host& h, tcp::endpoint ep, httpHandler handler)
      : acceptor_(h.call([&] { return std::make_shared<tcp::acceptor>(h.ex(), ep); })), st_(std::make_shared<state>()) {
    st_->handler = std::move(handler);
    h.spawnTask(acceptLoop(acceptor_, st_));
  }
  ~httpServer() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  uint16_t port() const { return acceptor_->local_endpoint().port(); }
  std::vector<httpRequest> requests() const {
    std::lock_guard lk(st_->mu);
    return st_->requests;
  }
  // Distinct connections accepted so far.
  int connections() const { return st_->connections.load(); }

 private:
  struct state {
    httpHandler handler;
    std::mutex mu;
    std::vector<httpRequest> requests;
    std::atomic<int> connections{0};
  };
  static asio::awaitable<void> serve(tcp::socket s, std::shared_ptr<state> st) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, buf, "\r\n\r\n", tuple);
      if (ec) co_return;
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      buf.consume(n);
      httpRequest r;
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      r.method = head.substr(0, sp1);
      r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
      r.head = head;
      size_t len = 0;
      if (auto cl = r.header("Content-Length"); !cl.empty()) len = std::stoul(cl);
      if (len > 0) {
        if (buf.size() < len) {
          auto [e2, m] = co_await asio::async_read(s, buf, asio::transfer_exactly(len - buf.size()), tuple);
          if (e2) co_return;
        }
        r.body.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + len);
        buf.consume(len);
      }
      {
        std::lock_guard lk(st->mu);
        st->requests.push_back(r);
      }
      auto a = st->handler(r);
      co_await asio::async_write(s, asio::buffer(a.raw), tuple);
      if (!a.keepOpen) {
        boost::system::error_code ig;
        s.shutdown(tcp::socket::shutdown_send, ig);
        s.close(ig);
        co_return;
      }
    }
  }
  static asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> a, std::shared_ptr<state> st) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(tuple);
      if (ec) co_return;
      ++st->connections;
      asio::co_spawn(a->get_executor(), serve(std::move(s), st), asio::detached);
    }
  }
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<state> st_;
};

// ---- SSDP ----

// Joins the SSDP group on the interface that holds `on` and answers every M-SEARCH
// with each of the datagrams that answers() gives at that moment.
using ssdpAnswers = std::function<std::vector<std::string>()>;
class ssdpResponder {
 public:
  ssdpResponder(host& h, asio::ip::address_v4 on, ssdpAnswers answers)
      : sock_(h.call([&] {
          auto s = std::make_shared<udp::socket>(h.ex());
          s->open(udp::v4());
          s->set_option(udp::socket::reuse_address(true));
          s->bind(udp::endpoint(asio::ip::address_v4::any(), 1900));
          s->set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.255.250"), on));
          return s;
        })),
        answers_(std::make_shared<ssdpAnswers>(std::move(answers))) {
    h.spawnTask(loop(sock_, answers_, searches_));
  }
  ~ssdpResponder() {
    asio::post(sock_->get_executor(), [s = sock_] {
      boost::system::error_code ec;
      s->close(ec);
    });
  }
  int searches() const { return searches_->load(); }

 private:
  static asio::awaitable<void> loop(std::shared_ptr<udp::socket> s, std::shared_ptr<ssdpAnswers> answers,
                                    std::shared_ptr<std::atomic<int>> searches) {
    std::vector<char> buf(9000);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, tuple);
      if (ec) co_return;
      if (std::string_view(buf.data(), n).substr(0, 8) != "M-SEARCH") continue;
      ++*searches;
      for (const auto& a : (*answers)()) co_await s->async_send_to(asio::buffer(a), from, tuple);
    }
  }
  std::shared_ptr<udp::socket> sock_;
  std::shared_ptr<ssdpAnswers> answers_;
  std::shared_ptr<std::atomic<int>> searches_ = std::make_shared<std::atomic<int>>(0);
};

// ---- namespaces ----

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A LAN host behind a NAT router, and an outside network:
//   lan  (192.168.77.10/24, default via .1)  <->  router (192.168.77.1/24 | 203.0.114.1/24, masquerade)
//   router  <->  outside (203.0.114.11-.14, .20 /24)
// The outside addresses look public; the namespaces have no link to anything else.
class natLab {
 public:
  static constexpr const char* lanIP = "192.168.77.10";
  static constexpr const char* routerLANIP = "192.168.77.1";
  static constexpr const char* routerWANIP = "203.0.114.1";
  static constexpr const char* outsideIPs[] = {"203.0.114.11", "203.0.114.12", "203.0.114.13", "203.0.114.14"};
  static constexpr const char* keepaliveIP = "203.0.114.20";

  // randomPorts: the router picks a fresh port for every connection (a
  // destination-dependent NAT) instead of keeping the source port.
  explicit natLab(bool randomPorts = false) {
    if (geteuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    if (sh("command -v ip") != 0 || sh("command -v nft") != 0) {
      why_ = "ip (iproute2) and nft (nftables) are needed; scripts/setup installs them";
      return;
    }
    std::string id = std::to_string(getpid());
    lan = "tarno-lan-" + id;
    router = "tarno-rtr-" + id;
    outside = "tarno-out-" + id;
    for (const auto& n : {lan, router, outside}) {
      if (sh("ip netns add " + n) != 0) {
        why_ = "cannot create network namespaces here";
        return;
      }
      made_.push_back(n);
      sh("ip -n " + n + " link set lo up");
    }
    std::vector<std::string> cmds = {
        "ip -n " + lan + " link add l0 type veth peer name rl netns " + router,
        "ip -n " + router + " link add rw type veth peer name o0 netns " + outside,
        "ip -n " + lan + " addr add " + std::string(lanIP) + "/24 dev l0",
        "ip -n " + lan + " link set l0 up",
        "ip -n " + lan + " route add default via " + std::string(routerLANIP),
        "ip -n " + router + " addr add " + std::string(routerLANIP) + "/24 dev rl",
        "ip -n " + router + " addr add " + std::string(routerWANIP) + "/24 dev rw",
        "ip -n " + router + " link set rl up",
        "ip -n " + router + " link set rw up",
        "ip netns exec " + router + " sysctl -qw net.ipv4.ip_forward=1",
        "ip -n " + outside + " link set o0 up",
        "ip -n " + outside + " addr add " + std::string(keepaliveIP) + "/24 dev o0",
    };
    for (auto ip : outsideIPs) cmds.push_back("ip -n " + outside + " addr add " + std::string(ip) + "/24 dev o0");
    cmds.push_back("ip netns exec " + router + " nft -f - <<'EOF'\n"
                   "table ip nat {\n"
                   "  chain upnp { }\n"
                   "  chain prerouting { type nat hook prerouting priority -100; jump upnp; }\n"
                   "  chain postrouting { type nat hook postrouting priority 100; oifname \"rw\" masquerade" +
                   std::string(randomPorts ? " random" : "") +
                   "; }\n"
                   "}\n"
                   "EOF");
    for (const auto& c : cmds) {
      if (std::system(("bash -c " + quote(c) + " >/dev/null 2>&1").c_str()) != 0) {
        why_ = "lab setup failed: " + c;
        return;
      }
    }
    ok_ = true;
  }
  ~natLab() {
    for (const auto& n : made_) sh("ip netns del " + n);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Forwards router:external to lan:internal (what a real gateway does for a mapping).
  void forward(int external, int internal) {
    sh("ip netns exec " + router + " nft add rule ip nat upnp iifname rw tcp dport " + std::to_string(external) +
       " dnat to " + std::string(lanIP) + ":" + std::to_string(internal));
  }
  // Forgets every forward() (connections already forwarded keep going).
  void dropForwards() { sh("ip netns exec " + router + " nft flush chain ip nat upnp"); }

  // Makes the router an endpoint-independent NAT for lan:localPort: every connection
  // from it leaves as routerWANIP:publicPort whatever its destination (mapping), and
  // anyone outside may connect to routerWANIP:publicPort (filtering). Other traffic
  // keeps the plain masquerade.
  bool endpointIndependent(int localPort, int publicPort) {
    std::string lp = std::to_string(localPort), pp = std::to_string(publicPort);
    return sh("ip netns exec " + router + " nft insert rule ip nat postrouting oifname rw ip saddr " +
              std::string(lanIP) + " tcp sport " + lp + " snat to " + std::string(routerWANIP) + ":" + pp) == 0 &&
           sh("ip netns exec " + router + " nft add rule ip nat prerouting iifname rw tcp dport " + pp +
              " dnat to " + std::string(lanIP) + ":" + lp) == 0;
  }

  std::string lan, router, outside;

 private:
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    return out + "'";
  }
  bool ok_ = false;
  std::string why_;
  std::vector<std::string> made_;
};

}  // namespace tarno::testhosts
