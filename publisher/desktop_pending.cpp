// Stand-ins for the direct-viewer and relay units while they are on their way to
// main, so that the library links: no viewer is answered (the cloud sends it to the
// relay path) and no relay is published. Delete this file when desktop_peers.cpp and
// desktop_relay.cpp land; its definitions clash with theirs on purpose.
#include "publisher/desktop.h"
#include "server/server.h"
namespace tarno {
std::string desktopSession::captureName() const { return sourceName.empty() ? desktopDefaultSourceName : sourceName; }
std::pair<relaySource, bool> desktopSession::currentSource() const {
  if (sourceProvider) return sourceProvider();
  return h->app->relaySource(local.ID);
}
asio::awaitable<void> desktopSession::watchSource() { co_return; }
asio::awaitable<result<std::shared_ptr<rtc::peerConnection>>> desktopSession::newSender() { co_return fail("x"); }
asio::awaitable<result<>> desktopSession::offer(std::string, std::string) { co_return fail("pending"); }
void desktopSession::candidate(const std::string&, const iceCandidateInit&) {}
void desktopSession::sendPeerCandidates(const std::string&) {}
void desktopSession::removePeer(const std::string& id) {
  std::shared_ptr<desktopPeer> p;
  { std::lock_guard g(mu); auto it = peers.find(id); if (it == peers.end()) return; p = it->second; peers.erase(it); }
  if (p->pc) p->pc->close();
}
asio::awaitable<void> desktopSession::startRelay() { co_return; }
asio::awaitable<result<>> desktopSession::publishRelayEpoch(uint64_t) { co_return fail("x"); }
void desktopSession::relayFailed(const std::shared_ptr<rtc::peerConnection>&) {}
}
