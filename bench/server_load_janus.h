#pragma once
// Janus VideoRoom as the other server of server_load_bench's side-by-side mode: the
// gateway started in a network namespace of its own (it leaves loopback out when it
// gathers candidates, so the peers reach it over a veth pair), on a configuration
// generated for the run, and a small client of its HTTP API for the peers.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/runtime.h"
#include "net/client.h"

namespace tarno::bench {

// The namespace, its veth pair and the gateway process.
struct janusServer {
  std::string netns, hostIP, gatewayIP, url, configDir;
  int pid = -1;
  // Makes the namespace and starts janus in it with event_loops = loops.
  static result<janusServer> start(const std::string& janusBin, int loops, const std::string& logFile);
  void stop();
};

// One Janus session over HTTP: requests, and a long poll that hands events back to
// the request that caused them (by transaction) or to a handle's trickle callback.
class janusSession : public std::enable_shared_from_this<janusSession> {
 public:
  struct reply {
    boost::json::object data;                // the plugin's data
    std::optional<boost::json::object> jsep;  // its session description, if any
  };
  static asio::awaitable<result<std::shared_ptr<janusSession>>> create(context ctx, std::string url);
  asio::awaitable<result<uint64_t>> attach(const std::string& plugin);
  // A plugin request: the synchronous answer, or the event the request led to.
  asio::awaitable<result<reply>> message(uint64_t handle, boost::json::object body,
                                         std::optional<boost::json::object> jsep = std::nullopt);
  // Candidates the gateway trickles to a handle.
  void onTrickle(uint64_t handle, std::function<void(const boost::json::object&)> fn);

 private:
  struct pending;
  asio::awaitable<result<boost::json::object>> post(const std::string& path, boost::json::object body);
  asio::awaitable<void> poll();
  std::string nextTransaction();

  context ctx_;
  std::string url_;
  uint64_t id_ = 0;
  net::httpClient http_;
  std::mutex mu_;
  uint64_t transactions_ = 0;
  std::map<std::string, std::shared_ptr<pending>> pending_;
  std::map<uint64_t, std::function<void(const boost::json::object&)>> trickle_;
};

}  // namespace tarno::bench
