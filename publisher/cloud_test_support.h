#pragma once
// Test clouds for the publisher: a real live server on a loopback HTTP listener, and a
// scripted fake whose routes a test writes itself (for replies a real server never
// gives). Both record the requests they saw.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "net/client.h"
#include "net/json_reply.h"
#include "net/server.h"
#include "net/websocket.h"
#include "publisher/desktop.h"
#include "publisher/preflight_test_support.h"
#include "server/server.h"
#include "server/test_support.h"

namespace tarno::testing {

using namespace std::chrono_literals;

// Sessions leave tasks behind (finishing, closing links); the runtime stops before
// the program's statics go, so none of them runs into a destroyed one.
struct runtimeStopsAtExit : ::testing::Environment {
  void TearDown() override { stopRuntime(); }
};
inline const bool runtimeStopRegistered = (::testing::AddGlobalTestEnvironment(new runtimeStopsAtExit), true);

// A live server as the cloud, on 127.0.0.1 with a free port.
struct realCloud {
  realCloud() {
    auto made = newServer(config{});
    EXPECT_TRUE(made) << made.error().text();
    srv = *made;
    auto l = net::httpServer::listen("127.0.0.1:0", srv->handler());
    EXPECT_TRUE(l) << l.error().text();
    http = std::move(*l);
  }
  ~realCloud() {
    http->close();
    srv->close();
  }
  std::string origin() const { return "http://" + http->address(); }
  // The owner session of a room, or null.
  std::shared_ptr<session> ownerOf(const std::string& id) {
    auto rm = srv->findRoom(id);
    if (!rm) return nullptr;
    std::lock_guard g(srv->mu);
    return rm->owner;
  }

  std::shared_ptr<server> srv;
  std::unique_ptr<net::httpServer> http;
};

// One room reply as the server writes it.
inline std::string roomJSON(const std::string& id, const std::string& token = "tok", const std::string& title = "桌面",
                            const std::string& whip = "") {
  return R"({"expiresAt":"2026-12-14T20:00:00Z","id":")" + id + R"(","publishToken":")" + token +
         R"(","title":")" + title + R"(","whipURL":")" + (whip.empty() ? "/api/whip/" + id : whip) + R"("})";
}

inline signalMessage readyMessage(std::string mode = "resume-v1", std::vector<std::string> peers = {}) {
  signalMessage m;
  m.Type = "ready";
  m.Mode = std::move(mode);
  m.Peers = std::move(peers);
  return m;
}

// A cloud whose routes the test scripts. `route` sees every request (after it was
// recorded); `ownerLink` is the default for "/api/direct/…/signal": accept and send
// `ready`, then keep reading (recording the owner's messages) until the link ends.
struct fakeCloud {
  using handler = std::function<asio::awaitable<void>(net::responseWriter&, net::request&)>;

  fakeCloud() {
    auto l = net::httpServer::listen("127.0.0.1:0", [this](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
      {
        std::lock_guard g(mu);
        requests.push_back(r.method + " " + r.target);
        auths.push_back(r.header.get("Authorization"));
      }
      handler h;
      {
        std::lock_guard g(mu);
        h = route;
      }
      if (h) co_await h(w, r);
      else w.writeHeader(404);
    });
    EXPECT_TRUE(l) << l.error().text();
    http = std::move(*l);
  }
  ~fakeCloud() { http->close(); }

  std::string origin() const { return "http://" + http->address(); }

  void setRoute(handler h) {
    std::lock_guard g(mu);
    route = std::move(h);
  }

  // Accepts the owner WebSocket, sends `ready` (when given), then reads until it ends.
  // Callers pass a named message: g++ 12 destroys temporaries of a co_await operand twice.
  asio::awaitable<void> ownerLink(net::responseWriter& w, net::request& r, std::optional<signalMessage> ready) {
    auto ws = co_await net::acceptWebSocket(w, r);
    if (!ws) co_return;
    {
      std::lock_guard g(mu);
      owners.push_back(*ws);
    }
    if (ready && !co_await (*ws)->write(encodeSignal(*ready))) co_return;
    for (;;) {
      auto in = co_await (*ws)->read();
      if (!in) co_return;
      std::lock_guard g(mu);
      received.push_back(in->data);
    }
  }

  size_t count(const std::string& prefix) {
    std::lock_guard g(mu);
    size_t n = 0;
    for (auto& r : requests) n += r.starts_with(prefix);
    return n;
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mu);
    return requests;
  }
  std::shared_ptr<net::websocket> lastOwner() {
    std::lock_guard g(mu);
    return owners.empty() ? nullptr : owners.back();
  }
  size_t ownerCount() {
    std::lock_guard g(mu);
    return owners.size();
  }
  std::vector<std::string> messages() {
    std::lock_guard g(mu);
    return received;
  }

  std::mutex mu;
  handler route;
  std::vector<std::string> requests;  // "METHOD target"
  std::vector<std::string> auths;     // the Authorization header of each request
  std::vector<std::shared_ptr<net::websocket>> owners;
  std::vector<std::string> received;  // what owners wrote
  std::unique_ptr<net::httpServer> http;
};

inline void replyJSON(net::responseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
}

inline std::shared_ptr<desktopHelper> helperFor(const std::string& origin) {
  auto h = newDesktopHelper(context(), origin);
  EXPECT_TRUE(h) << h.error().text();
  if (!h) return nullptr;
  (*h)->preflightOptions = offlineTCPPreflight();
  return *h;
}

// The reader and writer of a live session (what start() runs, without the source watcher).
inline void startOwnerLink(const std::shared_ptr<desktopSession>& s) {
  spawn(s->ctx, [](std::shared_ptr<desktopSession> s) -> asio::awaitable<void> { co_await s->writeLoop(); }(s));
  spawn(s->ctx, [](std::shared_ptr<desktopSession> s) -> asio::awaitable<void> { co_await s->readLoop(); }(s));
}

// Makes s the helper's current session, as a completed start does.
inline void makeCurrent(desktopHelper& h, const std::shared_ptr<desktopSession>& s, const std::string& message = "OBS / LIVE") {
  std::lock_guard g(h.mu);
  h.current = s;
  h.status = desktopStatus{};
  h.status.State = "live";
  h.status.Message = message;
}

// Diagnostic events as "stage code reason status" lines.
inline std::vector<std::string> eventLines(const desktopHelper& h) {
  std::vector<std::string> out;
  for (auto& e : h.diagEvents.all())
    out.push_back(e.Stage + " " + e.Code + " " + e.Reason + " " + std::to_string(e.HTTPStatus));
  return out;
}

}  // namespace tarno::testing
