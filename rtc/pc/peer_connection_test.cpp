/*
 * Runs pairs of real peer connections against each other on loopback and checks how a remote close
 * is reported and how a bundle-only section is answered. loopbackAPI supplies the configuration
 * for the close tests, a stateLog per connection records its state changes, and connectPair
 * carries an offer and an answer across until both logs show connected. The close tests then shut
 * one end and examine what the other end's log gained after connected. The bundle-only test does
 * its own exchange, because it must edit the offer's text between the two sides.
 */
#include "rtc/pc/peer_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "rtc/pc/api.h"
#include "rtc/transport/mux.h"
#include "rtc/transport/socket.h"

namespace tarno::rtc {
namespace {

using namespace std::chrono_literals;

// Our stack on loopback, with ICE time-outs far beyond the test so that only DTLS can
// end a connection within it. Over ICE-TCP, `mux` makes the passive side (it listens),
// its absence the active side (it dials).
std::shared_ptr<api> loopbackAPI(transport::networkType network = transport::networkType::udp4,
                                 std::shared_ptr<transport::tcpMux> mux = nullptr) {
  // With Opus as the single registered codec, the connections made from this api can negotiate
  // audio and nothing else.
  auto me = std::make_shared<mediaEngine>();
  EXPECT_TRUE(me->registerCodec({{mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, mediaKind::audio));
  settingEngine se;
  se.setLoopbackOnly(true);
  se.setIncludeLoopbackCandidate(true);
  se.setNetworkTypes({network});
  if (mux) {
    se.setICETCPMux(mux);
    se.ice.tcpActive = false;
  }
  se.setICETimeouts(60s, 120s, 1s);
  return std::make_shared<api>(me, std::make_shared<interceptor::registry>(), se);
}

// The states a connection reported, in order.
struct stateLog {
  // Guards states, which the connection's callback appends to while the test thread reads.
  std::mutex mu;
  std::vector<peerConnectionState> states;
  // The callback keeps a bare pointer to this log, so the log has to exist for as long as the
  // connection may report a state. Attach before negotiating, or early states are missed.
  void attach(peerConnection& pc) {
    pc.onConnectionStateChange([this](peerConnectionState s) {
      std::lock_guard g(mu);
      states.push_back(s);
    });
  }
  // Returns a copy, so callers can search it and keep iterators into it while further states are
  // being recorded.
  std::vector<peerConnectionState> snapshot() {
    std::lock_guard g(mu);
    return states;
  }
  // Asks about the history, not the present: a connection that went from connected to failed has
  // still reached connected.
  bool reached(peerConnectionState s) {
    auto all = snapshot();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  bool waitFor(peerConnectionState s, std::chrono::milliseconds limit) {
    // Polls every 20 ms against the steady clock, which changes to the wall clock do not disturb.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (reached(s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    // A last look, for a state recorded during the final sleep after the deadline had passed.
    return reached(s);
  }
};

// Joins the states into one line for failure messages, such as "connecting connected failed ".
std::string names(const std::vector<peerConnectionState>& all) {
  std::string out;
  for (auto s : all) out += std::string(toString(s)) + " ";
  return out;
}

// Offer and answer with every candidate in the descriptions; both sides reach connected.
void connectPair(peerConnection& offerer, stateLog& offererStates, peerConnection& answerer,
                 stateLog& answererStates, std::chrono::seconds within) {
  // The ASSERT macros return from this helper alone, so a caller must wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  auto offer = offerer.createOffer();
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(offerer.setLocalDescription(*offer));
  // Nothing here passes candidates on one by one. The description is therefore read again through
  // localDescription() once gathering is complete, instead of handing over the offer as it was
  // created.
  runBlocking(offerer.gatheringComplete().wait());
  ASSERT_TRUE(answerer.setRemoteDescription(*offerer.localDescription()));
  auto answer = answerer.createAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  ASSERT_TRUE(answerer.setLocalDescription(*answer));
  runBlocking(answerer.gatheringComplete().wait());
  ASSERT_TRUE(offerer.setRemoteDescription(*answerer.localDescription()));
  ASSERT_TRUE(offererStates.waitFor(peerConnectionState::connected, within)) << names(offererStates.snapshot());
  ASSERT_TRUE(answererStates.waitFor(peerConnectionState::connected, within)) << names(answererStates.snapshot());
}

TEST(PeerConnection, PeerThatClosesItsEndFailsTheOtherAtOnceInsteadOfLookingLikeAReconnect) {
  auto a = loopbackAPI();
  auto offerer = *a->newPeerConnection({});
  auto answerer = *a->newPeerConnection({});
  stateLog offererStates, answererStates;
  offererStates.attach(*offerer);
  answererStates.attach(*answerer);
  ASSERT_TRUE(offerer->addTransceiver(mediaKind::audio, direction::sendrecv));

  // Both ends must be connected first, or the close below would test an unfinished handshake.
  ASSERT_NO_FATAL_FAILURE(connectPair(*offerer, offererStates, *answerer, answererStates, 10s));

  // close() sends close_notify: the other side's DTLS ends while its ICE still runs.
  offerer->close();
  EXPECT_TRUE(answererStates.waitFor(peerConnectionState::failed, 10s)) << names(answererStates.snapshot());
  auto after = answererStates.snapshot();
  // The search for connecting starts at the first connected, since connecting is legitimate before
  // it. The log connecting, connected, failed passes; connecting, connected, connecting, failed
  // does not.
  auto up = std::find(after.begin(), after.end(), peerConnectionState::connected);
  EXPECT_EQ(std::find(up, after.end(), peerConnectionState::connecting), after.end())
      << "a closed DTLS session reported as connecting: " << names(after);
  EXPECT_EQ(answerer->connectionState(), peerConnectionState::failed);
  EXPECT_EQ(offerer->connectionState(), peerConnectionState::closed);
  answerer->close();
}

// A max-bundle offerer (GStreamer's webrtcbin, RFC 9143) writes every section after the
// first as port 0 with "bundle-only". Such a section is live: the answer keeps it in
// the bundle with its codec, and its media arrives.
TEST(PeerConnection, BundleOnlySectionIsAnsweredInsideTheBundleAndCarriesMedia) {
  auto me = std::make_shared<mediaEngine>();
  ASSERT_TRUE(me->registerCodec(
      {{mimeH264, 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}}, 102},
      mediaKind::video));
  ASSERT_TRUE(me->registerCodec({{mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}}, 111}, mediaKind::audio));
  settingEngine se;
  se.setLoopbackOnly(true);
  se.setIncludeLoopbackCandidate(true);
  se.setNetworkTypes({transport::networkType::udp4});
  se.setICETimeouts(60s, 120s, 1s);
  api a(me, std::make_shared<interceptor::registry>(), se);
  auto offerer = *a.newPeerConnection({});
  auto answerer = *a.newPeerConnection({});
  stateLog offererStates, answererStates;
  offererStates.attach(*offerer);
  answererStates.attach(*answerer);
  // Video is added before audio so that audio becomes the second section, the one a max-bundle
  // offerer would mark bundle-only.
  ASSERT_TRUE(offerer->addTransceiver(mediaKind::video, direction::sendonly));
  auto audio = std::make_shared<trackLocalStaticRTP>(codecCapability{mimeOpus, 48000, 2, "minptime=10;useinbandfec=1", {}},
                                                     "audio", "stream");
  ASSERT_TRUE(offerer->addTrack(audio));
  // Guards arrived, which the onTrack callback fills while the test thread polls it.
  std::mutex mu;
  std::vector<mediaKind> arrived;
  answerer->onTrack([&](std::shared_ptr<trackRemote> t, std::shared_ptr<rtpReceiver>) {
    std::lock_guard g(mu);
    arrived.push_back(t->kind());
  });

  auto offer = offerer->createOffer();
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(offerer->setLocalDescription(*offer));
  runBlocking(offerer->gatheringComplete().wait());
  // Only the copy given to the answerer is rewritten; the offerer keeps its own description with
  // the audio port at 9.
  auto text = offerer->localDescription()->sdp;
  auto at = text.find("m=audio 9 ");
  ASSERT_NE(at, std::string::npos) << text;
  // Both strings are 10 characters long, so the replacement moves nothing and at still points to
  // the start of the audio line. The attribute then goes in after that line's CRLF, inside the
  // audio section.
  text.replace(at, 10, "m=audio 0 ");
  text.insert(text.find("\r\n", at) + 2, "a=bundle-only\r\n");
  ASSERT_TRUE(answerer->setRemoteDescription({sdpType::offer, text}));
  auto answer = answerer->createAnswer();
  ASSERT_TRUE(answer) << answer.error().text();
  auto parsed = sdp::parse(answer->sdp);
  ASSERT_TRUE(parsed) << answer->sdp;
  // An answer keeps the offer's sections in their order, so index 1 is the rewritten audio
  // section.
  ASSERT_EQ(parsed->media.size(), 2u);
  const auto& answered = parsed->media[1];
  EXPECT_EQ(answered.media, "audio");
  EXPECT_NE(answered.port, 0) << answer->sdp;
  EXPECT_EQ(answered.formats, std::vector<std::string>{"111"}) << answer->sdp;
  // The bundle must name both mids, video first. An audio section answered outside the group would
  // fail here even if it had a port.
  EXPECT_EQ(parsed->bundle(), (std::vector<std::string>{parsed->media[0].mid(), answered.mid()})) << answer->sdp;

  ASSERT_TRUE(answerer->setLocalDescription(*answer));
  runBlocking(answerer->gatheringComplete().wait());
  ASSERT_TRUE(offerer->setRemoteDescription(*answerer->localDescription()));
  ASSERT_TRUE(answererStates.waitFor(peerConnectionState::connected, 10s)) << names(answererStates.snapshot());
  rtp::packet p;
  p.h.payloadType = 111;
  p.h.ssrc = 1;
  p.payload = {0xf8, 0xff, 0xfe};
  bool heard = false;
  // Up to 250 packets at 20 ms apart give the media about 5 seconds. Sending repeats because only
  // the answerer was awaited: until the offerer's DTLS is connected too, its writer accepts
  // packets without sending them.
  for (int i = 0; i < 250 && !heard; i++) {
    p.h.sequenceNumber = static_cast<uint16_t>(i);
    // 20 ms at the 48000 Hz clock is 960 ticks, so the timestamps keep pace with the sleep below.
    p.h.timestamp = static_cast<uint32_t>(i * 960);
    ASSERT_TRUE(audio->writeRTP(p));
    std::this_thread::sleep_for(20ms);
    // Taken after the sleep and released at the end of each round, so onTrack is not blocked while
    // the loop waits.
    std::lock_guard g(mu);
    heard = std::find(arrived.begin(), arrived.end(), mediaKind::audio) != arrived.end();
  }
  EXPECT_TRUE(heard) << "the bundle-only audio section carried no media";
  offerer->close();
  answerer->close();
}

// The parameter says who closes: true for the side behind the listener, false for the side that
// dialed.
class RemoteCloseOverICETCP : public ::testing::TestWithParam<bool> {};

// The closing side's ICE transport lets go of its TCP connection right after DTLS
// queued close_notify: the connection must write it out before it is cut, whether it
// was accepted by the shared listener or dialed, or the other side only learns of the
// end through the ICE time-outs.
TEST_P(RemoteCloseOverICETCP, FailsTheOtherSideAtOnce) {
  bool listenerCloses = GetParam();
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  auto listener = transport::listenTCP(*rtc::address::parse("127.0.0.1", 0));
  ASSERT_TRUE(listener) << listener.error().text();
  auto mux = transport::tcpMux::create(*listener);
  // Only this side gets the mux. The other is built without one, so each pair has one listener and
  // one dialer.
  auto passive = *loopbackAPI(transport::networkType::tcp4, mux)->newPeerConnection({});
  auto active = *loopbackAPI(transport::networkType::tcp4)->newPeerConnection({});
  stateLog passiveStates, activeStates;
  passiveStates.attach(*passive);
  activeStates.attach(*active);
  ASSERT_TRUE(passive->addTransceiver(mediaKind::audio, direction::sendrecv));

  ASSERT_NO_FATAL_FAILURE(connectPair(*passive, passiveStates, *active, activeStates, 30s));

  auto& closing = listenerCloses ? passive : active;
  // References, so the steps below are written once for both directions; otherStates must belong
  // to the side that stays open.
  auto& other = listenerCloses ? active : passive;
  auto& otherStates = listenerCloses ? activeStates : passiveStates;
  closing->close();
  EXPECT_TRUE(otherStates.waitFor(peerConnectionState::failed, 30s)) << names(otherStates.snapshot());
  auto after = otherStates.snapshot();
  auto up = std::find(after.begin(), after.end(), peerConnectionState::connected);
  // Guards the next check: up + 1 is not a valid iterator when connected was never logged.
  ASSERT_NE(up, after.end());
  // Stricter than looking for failed: it must be the one state after connected, so a detour
  // through disconnected or connecting fails the test too.
  EXPECT_EQ(std::vector<peerConnectionState>(up + 1, after.end()),
            std::vector<peerConnectionState>{peerConnectionState::failed})
      << names(after);
  other->close();
  // The mux is shared with the passive connection's ICE, so it is closed after both connections.
  mux->close();
}

// Bool() yields false and true; the lambda turns them into readable test names.
INSTANTIATE_TEST_SUITE_P(PeerConnection, RemoteCloseOverICETCP, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "ListenerCloses" : "DialerCloses");
                         });

}  // namespace
}  // namespace tarno::rtc
