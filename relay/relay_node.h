#pragma once
// The node side of relaying: a live server run on a relay node pairs its public
// origin with the cloud (optional) and keeps a control tunnel open to it, serving
// every stream the cloud opens from its own local HTTP service.

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "net/http.h"

namespace tarno {

struct relayNodeSettings {
  std::string cloud;      // the cloud's origin: "https://cloud.example"
  std::string id;         // this node's ID
  std::string name;       // its display name
  std::string url;        // its public origin, paired before the control connection; "" = tunnel only
  std::string pairToken;  // the cloud's pairing code
  std::string localAddr;  // this node's own HTTP service: "127.0.0.1:8080"
  std::string caFile;     // extra CA to trust for the cloud's TLS ("" = system store only)
};

// Checks the settings before anything is dialed.
result<> checkRelayNodeSettings(const relayNodeSettings& s);

// Pairs s.url with the cloud. Unreachable clouds and server-side failures are retried
// with back-off until ctx ends; a refusal (4xx) is returned as an error naming the
// cloud's reason.
boost::asio::awaitable<result<>> pairRelayNode(context ctx, relayNodeSettings s);

// Keeps the control connection open until ctx ends, reconnecting with back-off
// (0.5 s doubling to 8 s, reset once the cloud has started the tunnel). onState, when
// given, hears true when a tunnel starts and false when it ends.
boost::asio::awaitable<void> runRelayNode(context ctx, relayNodeSettings s, std::function<void(bool)> onState = {});

}  // namespace tarno
