// Direct viewer peers: watching the media source and announcing the broadcast,
// building sending connections (shared with the relay upstream), answering viewer
// offers, exchanging candidates and removing peers.
//
// Offers, candidates and removals arrive one at a time on the owner link's reader;
// connection callbacks run on the stack's tasks. Every change to the peer map or a
// peer's fields happens under the session lock, every connection operation outside it.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <variant>

#include "common/retry.h"
#include "common/runtime.h"
#include "publisher/desktop.h"
#include "rtc/rtcp/rtcp.h"
#include "server/server.h"

namespace tarno {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The fields are matched by position, so their order here has to follow the declaration of the rtc
// type.
rtc::iceCandidateInit toRTC(const iceCandidateInit& c) {
  return rtc::iceCandidateInit{c.Candidate, c.SDPMid, c.SDPMLineIndex, c.UsernameFragment};
}

iceCandidateInit fromRTC(const rtc::iceCandidateInit& c) {
  return iceCandidateInit{c.candidate, c.sdpMid, c.sdpMLineIndex, c.usernameFragment};
}

// The cloud's TURN servers that a TCP-only connection can use.
std::vector<rtc::iceServer> senderICEServers(const std::vector<iceServer>& list) {
  std::vector<rtc::iceServer> out;
  for (auto& s : tcpOnlyICEServers(list)) out.push_back(rtc::iceServer{s.URLs, s.Username, s.Credential});
  return out;
}

bool asksKeyFrame(const rtc::rtcp::packet& p) {
  return std::holds_alternative<rtc::rtcp::pictureLossIndication>(p) ||
         std::holds_alternative<rtc::rtcp::fullIntraRequest>(p);
}

// Drains one sender's RTCP for as long as the connection lives: reports go to the
// rate controller, key frame requests to the source.
asio::awaitable<void> readSenderRTCP(std::weak_ptr<desktopSession> weak, std::weak_ptr<rtc::peerConnection> weakPC,
                                     std::shared_ptr<rtc::rtpSender> sender, std::function<void()> pli) {
  // The session and the connection are locked afresh for each batch, so this loop doesn't keep
  // either alive while it waits. It ends when a read fails or the session is gone.
  for (;;) {
    auto batch = co_await sender->readRTCP();
    if (!batch) co_return;
    auto s = weak.lock();
    if (!s) co_return;
    if (s->onFeedback) {
      if (auto pc = weakPC.lock()) s->onFeedback(pc, *batch);
    }
    // Key frame requests are passed on even if the connection could no longer be locked, once per
    // matching packet.
    if (pli) {
      for (auto& p : *batch)
        if (asksKeyFrame(p)) pli();
    }
  }
}

void requestKeyFrame(const relaySource& src) {
  if (src.PLI) src.PLI();
}

}  // namespace

std::string desktopSession::captureName() const { return sourceName.empty() ? desktopDefaultSourceName : sourceName; }

// A set sourceProvider takes precedence over the app's lookup by local.ID. A false second value
// means there is no source, and the first value is then not to be used.
std::pair<relaySource, bool> desktopSession::currentSource() const {
  if (sourceProvider) return sourceProvider();
  if (h && h->app) return h->app->relaySource(local.ID);
  return {relaySource{}, false};
}

asio::awaitable<void> desktopSession::watchSource() {
  relaySource src;
  {
    // Work on a copy, because the waits below must not hold the lock.
    std::lock_guard g(mu);
    src = source;
  }
  bool announced = false;
  while (!ctx.isDone()) {
    // Tested before the announcement, so a source that has already stopped is never announced as
    // live. An error text from sourceError makes the session end as "error" instead of "ended".
    if (src.Done.fired()) {
      std::optional<error> failed;
      if (sourceError) failed = sourceError();
      if (failed) finishLater("error", failed->text());
      else finishLater("ended", captureName() + peerSourceStoppedSuffix);
      co_return;
    }
    if (!announced) {
      auto [cur, ok] = currentSource();
      if (ok && cur.Active) {
        announced = true;
        prepareTCPPreflight();
        signalMessage live;
        live.Type = "live";
        if (rateControlled) live.Mode = "native";
        send(std::move(live));
        auto message = captureName() + peerLiveSuffix;
        h->updateStatusIfCurrent(this, [&](desktopStatus& st) {
          st.State = "live";
          st.Message = message;
        });
      }
    }
    // Once announced only the end of the source matters; until then the ticker polls.
    if (announced) co_await (src.Done.wait() || ctx.done());
    else co_await (src.Done.wait() || ctx.done() || waitRetry(context(), sourceWatchInterval));
  }
}

// Waits up to videoWait for the source's video, then returns a connection with tracks and codec
// preferences set but no descriptions yet. A successful caller must close it if it ends up not
// using it.
asio::awaitable<result<std::shared_ptr<rtc::peerConnection>>> desktopSession::newSender() {
  relaySource src;
  {
    std::lock_guard g(mu);
    src = source;
  }
  // Whichever comes first ends the wait, and the checks below sort out which it was. Cancellation
  // wins over everything, and Ready is looked at before Done. If nothing fired within videoWait,
  // the result is peerNoVideoText.
  co_await (src.Ready.wait() || src.Done.wait() || ctx.done() || waitRetry(context(), videoWait));
  if (ctx.isDone()) co_return fail(ctx.err().value_or(canceledError()));
  if (!src.Ready.fired()) {
    if (src.Done.fired()) co_return fail(captureName() + peerSourceStoppedSuffix);
    co_return fail(peerNoVideoText);
  }
  // Looked up again because the source may have gone away during the wait. The tracks and codec
  // come from this fresh value.
  auto [cur, ok] = currentSource();
  if (!ok) co_return fail(captureName() + peerSourceStoppedSuffix);
  if (!cur.Video) co_return fail(peerVideoNotReadyText);

  rtc::configuration cfg;
  {
    std::lock_guard g(mu);
    cfg.iceServers = senderICEServers(ice);
  }
  auto made = h->api->newPeerConnection(cfg);
  if (!made) co_return fail(made.error());
  auto pc = *made;
  // The steps that can fail sit in one lambda, so that each early return passes through the single
  // close() below.
  auto built = [&]() -> result<> {
    std::weak_ptr<desktopSession> weak = weak_from_this();
    for (auto& track : {cur.Video, cur.Audio}) {
      if (!track) continue;
      auto sender = pc->addTrack(track);
      if (!sender) return fail(sender.error());
      spawn(ctx, readSenderRTCP(weak, pc, *sender, src.PLI));
    }
    // Offer and answer carry only codecs that carry the source's stream unchanged;
    // after the viewer's offer, offer() pins the one the answer uses.
    std::vector<rtc::codecParameters> compatible;
    // An exact format line goes to the front and other matches keep their order: A, B (exact), C
    // becomes B, A, C.
    for (auto& c : h->api->media()->codecs(rtc::mediaKind::video)) {
      if (!videoCompatible(cur.VideoCodec, c.capability)) continue;
      // The source's exact format line first.
      if (c.capability.sdpFmtpLine == cur.VideoCodec.sdpFmtpLine) compatible.insert(compatible.begin(), c);
      else compatible.push_back(c);
    }
    if (compatible.empty()) return fail(viewerCodecError);
    for (auto& t : pc->transceivers()) {
      if (t->kind() != rtc::mediaKind::video) continue;
      if (auto e = t->setCodecPreferences(compatible); !e) return e;
    }
    return {};
  }();
  if (!built) {
    pc->close();
    co_return fail(built.error());
  }
  // Runs without the lock and before the connection is in the peer map, so the callback may see a
  // connection that offer() closes right afterwards.
  if (onPeer) onPeer(pc);
  co_return pc;
}

// Reserves a map entry, builds the connection unlocked, then checks the entry again before storing
// it. A failure after the reservation leaves the entry in the map, so the caller has to follow up
// with removePeer().
asio::awaitable<result<>> desktopSession::offer(std::string peerID, std::string sdp) {
  if (peerID.empty() || peerID.size() > peerMaxIDBytes || sdp.size() > peerMaxOfferBytes) co_return fail(peerInvalidOfferText);

  std::shared_ptr<desktopPeer> peer;
  std::shared_ptr<rtc::peerConnection> existing;
  std::string appliedOffer;
  {
    std::lock_guard g(mu);
    auto it = peers.find(peerID);
    if (it != peers.end()) peer = it->second;
    else if (peers.size() < desktopMaxPeers) peer = peers[peerID] = std::make_shared<desktopPeer>();
    if (!peer) co_return fail(peerDuplicateOfferText);
    existing = peer->pc;
    appliedOffer = peer->offerSDP;
  }
  if (existing) {
    // The cloud repeats an offer it is not sure arrived: answer it again, once.
    auto local = existing->localDescription();
    // Only a byte-for-byte repeat of an offer that was applied and has a local description gets
    // another answer.
    if (appliedOffer != sdp || !local) co_return fail(peerDuplicateOfferText);
    signalMessage again;
    again.Type = "answer";
    again.PeerID = peerID;
    again.SDP = decoratedTCPSDP(local->sdp);
    send(std::move(again));
    co_return result<>{};
  }

  auto made = co_await newSender();
  if (!made) co_return fail(made.error());
  auto pc = *made;
  {
    std::unique_lock g(mu);
    auto it = peers.find(peerID);
    // While newSender() was suspended, the viewer may have left, or left and come back under the
    // same ID. Comparing the pointers catches the second case, where the ID is found but belongs
    // to a new entry.
    if (it == peers.end() || it->second != peer || peer->pc || ctx.isDone()) {
      g.unlock();
      pc->close();
      co_return fail(peerLeftText);
    }
    peer->pc = pc;
  }

  relaySource src;
  {
    std::lock_guard g(mu);
    src = source;
  }
  std::weak_ptr<desktopSession> weak = weak_from_this();
  // Callbacks are set before any description is applied, so that no early candidate is missed.
  // They hold the session weakly, since the session owns the peer that owns this connection.
  pc->onICECandidate([weak, peerID](std::optional<rtc::iceCandidateInit> c) {
    auto s = weak.lock();
    if (!s || !c || c->candidate.empty()) return;
    for (auto& d : s->decoratedTCPCandidates(fromRTC(*c))) {
      signalMessage m;
      m.Type = "candidate";
      m.PeerID = peerID;
      m.Candidate = d;
      s->send(std::move(m));
    }
  });
  pc->onConnectionStateChange([weak, peerID, src](rtc::peerConnectionState st) {
    auto s = weak.lock();
    if (!s) return;
    s->h->diagnosticEvent("ice", "ice-state", rtc::toString(st), 0);
    // A viewer that has just connected can't decode video until a key frame arrives.
    if (st == rtc::peerConnectionState::connected) requestKeyFrame(src);
    if (st == rtc::peerConnectionState::failed) {
      // The viewer decides what happens next (normally it asks for the relay).
      signalMessage m;
      m.Type = "error";
      m.PeerID = peerID;
      m.Message = peerDirectFailedText;
      s->send(std::move(m));
    }
  });

  if (auto e = pc->setRemoteDescription({rtc::sdpType::offer, sdp}); !e) co_return e;
  // Must come after the viewer's offer is known and before createAnswer(), which uses the chosen
  // codec.
  if (auto e = preferVideoCodec(*pc, src.VideoCodec); !e) co_return e;

  std::vector<rtc::iceCandidateInit> early;
  {
    std::lock_guard g(mu);
    // Set only now, because candidates can't be added before the remote description. Raising the
    // flag and taking the buffer under one lock means a concurrent candidate() either lands in
    // this batch or goes straight to the connection.
    peer->ready = true;
    peer->offerSDP = sdp;
    early = std::move(peer->candidates);
    peer->candidates.clear();
  }
  for (auto& c : early)
    if (auto e = pc->addICECandidate(c); !e) co_return e;

  auto answer = pc->createAnswer();
  if (!answer) co_return fail(answer.error());
  if (auto e = pc->setLocalDescription(*answer); !e) co_return e;

  // Read back from the connection because it can already contain gathered candidates that the
  // created answer lacks.
  auto local = pc->localDescription();
  signalMessage m;
  m.Type = "answer";
  m.PeerID = peerID;
  m.SDP = decoratedTCPSDP(local ? local->sdp : answer->sdp);
  send(std::move(m));
  requestKeyFrame(src);
  co_return result<>{};
}

// A candidate may precede its offer, in which case it creates the placeholder entry that offer()
// later fills. With the map full, candidates for unknown IDs are dropped.
void desktopSession::candidate(const std::string& peerID, const iceCandidateInit& c) {
  std::shared_ptr<rtc::peerConnection> pc;
  {
    std::lock_guard g(mu);
    auto it = peers.find(peerID);
    std::shared_ptr<desktopPeer> peer;
    if (it != peers.end()) peer = it->second;
    else if (peers.size() < desktopMaxPeers) peer = peers[peerID] = std::make_shared<desktopPeer>();
    if (!peer) return;
    // The test is on ready, not on pc: a stored connection still lacks the remote description for
    // a while. Past the limit the newest are dropped, so of 129 early candidates the first 128
    // stay.
    if (peer->ready) pc = peer->pc;
    else if (peer->candidates.size() < desktopMaxEarlyCandidates) peer->candidates.push_back(toRTC(c));
  }
  // The result is ignored so that one bad candidate doesn't disturb a connection in use, whereas a
  // bad buffered one fails the offer.
  if (pc) (void)pc->addICECandidate(toRTC(c));
}

// Rebuilds candidate messages from the local description's text and sends them through the current
// decoration. Peers without a connection or local description are skipped.
void desktopSession::sendPeerCandidates(const std::string& peerID) {
  std::shared_ptr<rtc::peerConnection> pc;
  {
    std::lock_guard g(mu);
    auto it = peers.find(peerID);
    if (it != peers.end()) pc = it->second->pc;
  }
  if (!pc) return;
  auto local = pc->localDescription();
  if (!local) return;
  std::string_view sdp = local->sdp;
  // Starts at -1 so the first "m=" line becomes section 0 and candidate lines ahead of it are
  // ignored.
  int index = -1;
  std::optional<std::string> mid;
  // With a trailing newline the last pass sees an empty line: for "m=a\n", pos goes 0, 4, 5 and
  // the loop stops at 5, past the size of 4.
  for (size_t pos = 0; pos <= sdp.size();) {
    auto end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    auto line = sdp.substr(pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) {
      index++;
      // Keeps a section without its own mid from inheriting the previous one; its candidates are
      // skipped.
      mid.reset();
    } else if (line.starts_with("a=mid:")) {
      mid = std::string(line.substr(6));
    } else if (line.starts_with("a=candidate:") && index >= 0 && mid) {
      // Dropping the two characters "a=" leaves the "candidate:..." form that signaling uses.
      iceCandidateInit c{std::string(line.substr(2)), mid, static_cast<uint16_t>(index), std::nullopt};
      for (auto& d : decoratedTCPCandidates(c)) {
        signalMessage m;
        m.Type = "candidate";
        m.PeerID = peerID;
        m.Candidate = d;
        send(std::move(m));
      }
    }
  }
}

// If the connection is still being built, pc is null and erasing the entry is enough: offer()
// finds it missing and closes the connection itself. Unknown IDs are ignored.
void desktopSession::removePeer(const std::string& peerID) {
  std::shared_ptr<rtc::peerConnection> pc;
  {
    std::lock_guard g(mu);
    auto it = peers.find(peerID);
    if (it == peers.end()) return;
    pc = it->second->pc;
    peers.erase(it);
  }
  if (pc) pc->close();
}

}  // namespace tarno
