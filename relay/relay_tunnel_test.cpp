/*
 * Tests relayTunnel from outside, over in-memory WebSockets and byte streams and, at the end, over
 * TCP with a live HTTP server. A fixture owns one side of a tunnel and starts its loops on the
 * runtime, while the test plays the peer, sending frames with put and reading the tunnel's own
 * with nextFrame. runBlocking lets the test thread wait for coroutines, and events with time
 * limits tell it when a result may be checked. stalledStream prepares a full queue behind a
 * blocked connection for the two tests of slow streams.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "common/runtime.h"
#include "net/router.h"
#include "net/server.h"
#include "net/tcp.h"
#include "relay/relay_testing.h"
#include "relay/relay_tunnel.h"

using namespace tarno;
using namespace tarno::relaytest;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Waits for e at most d; true when it fired.
asio::awaitable<bool> within(event e, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // Ends with whichever comes first. The answer is read from the event itself, so one that fires
  // right at the limit still counts.
  co_await (e.wait() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return e.fired();
}
bool waitEvent(const event& e, std::chrono::steady_clock::duration d = 5s) { return runBlocking(within(e, d)); }

// The next frame the tunnel wrote, as seen by the test playing the peer.
result<relayFrame> nextFrame(memoryWebSocket& ws, net::wsMessage& keep, std::chrono::steady_clock::duration d = 5s) {
  // A frame that never comes turns into a timeout error instead of a hung test. The deadline is
  // cleared afterwards so that it does not cut a later read short.
  ws.setReadDeadline(std::chrono::steady_clock::now() + d);
  auto m = runBlocking(ws.read());
  ws.setReadDeadline(std::nullopt);
  if (!m) return std::unexpected(m.error());
  // The returned payload is a view into keep, so keep must outlive the frame, and calling again
  // with the same keep invalidates the payload of the frame before.
  keep = std::move(*m);
  return decodeRelayFrame(keep, true);
}

void put(memoryWebSocket& ws, uint8_t type, uint64_t id, std::string_view payload = {}) {
  // A fatal assertion leaves only this function: the failure is recorded, but the calling test
  // runs on.
  ASSERT_TRUE(runBlocking(ws.write(encodeRelayFrame(type, id, payload), true)));
}

// The outcome of run. err is set before done fires, so read it only after waiting for done.
struct runner {
  event done;
  std::optional<error> err;
};
std::shared_ptr<runner> startRun(const std::shared_ptr<relayTunnel>& t) {
  auto r = std::make_shared<runner>();
  // Both pointers go in as parameters, so the coroutine keeps the tunnel and the runner alive even
  // if the test has already returned.
  spawn(context(), [](std::shared_ptr<relayTunnel> t, std::shared_ptr<runner> r) -> asio::awaitable<void> {
    r->err = co_await t->run();
    r->done.fire();
  }(t, r));
  return r;
}
// Gives nothing to wait on; tests see the end of accept through the listener's closed event.
void startAccept(const std::shared_ptr<relayTunnel>& t, std::shared_ptr<relayListener> l) {
  spawn(context(), [](std::shared_ptr<relayTunnel> t, std::shared_ptr<relayListener> l) -> asio::awaitable<void> {
    co_await t->accept(l);
  }(t, std::move(l)));
}

// The node's local service: every dial makes a connection; echo ones write back what they read.
struct fakeService {
  // Guards the lists, which dials fill from the runtime while the test reads them. Each dial adds
  // one entry to every list, so index i means the same connection in all three.
  std::mutex mu;
  std::vector<std::shared_ptr<memoryStream>> conns;  // the service's ends
  std::vector<event> tunnelEndClosed;               // close() called on the tunnel's end
  std::vector<event> tunnelEndWriteWaiting;         // the tunnel's end waits in a blocked write
  std::shared_ptr<event> unblockFirst;              // lets the first connection drain again
  bool echo = true;
  bool blockFirst = false;  // the first connection does not drain
  // One number per dial. The capacity is far above the 256 streams a tunnel allows, so no
  // announcement is lost.
  boundedQueue<int> dialed{4096};

  std::shared_ptr<memoryStream> conn(size_t i) {
    std::lock_guard g(mu);
    // Null while that dial has not happened yet.
    return i < conns.size() ? conns[i] : nullptr;
  }
};

asio::awaitable<void> echoLoop(std::shared_ptr<memoryStream> s) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) break;
    if (!co_await s->writeAll(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  // Reached when either direction fails, so the tunnel's end sees the service hang up.
  s->close();
}

asio::awaitable<result<std::unique_ptr<net::byteStream>>> fakeDial(std::shared_ptr<fakeService> svc) {
  // a becomes the tunnel's end and b the service's; what one writes the other reads.
  auto [a, b] = memoryStream::pair();
  std::shared_ptr<memoryStream> serviceEnd(std::move(b));
  size_t n;
  {
    std::lock_guard g(svc->mu);
    n = svc->conns.size();
    // Blocked before the tunnel receives its end, so that already the first write to it has to
    // wait.
    if (n == 0 && svc->blockFirst) svc->unblockFirst = a->blockWrites();
    svc->conns.push_back(serviceEnd);
    svc->tunnelEndClosed.push_back(a->closed);
    svc->tunnelEndWriteWaiting.push_back(a->writeWaiting);
  }
  if (svc->echo) spawn(context(), echoLoop(serviceEnd));
  // Announced after the lists are filled: a test that has taken this number finds the entries in
  // place.
  svc->dialed.tryPut(int(n));
  co_return std::unique_ptr<net::byteStream>(std::move(a));
}

relayDialer dialerFor(std::shared_ptr<fakeService> svc) {
  // Context and address are ignored, so the addresses given to the tunnels using this dialer are
  // never contacted.
  return [svc](context, std::string) { return fakeDial(svc); };
}

struct cloudFixture {
  std::shared_ptr<memoryWebSocket> cloudWS, nodeWS;
  std::shared_ptr<relayTunnel> tunnel;
  std::shared_ptr<memoryListener> listener = std::make_shared<memoryListener>();
  std::shared_ptr<runner> reader;
  explicit cloudFixture(relayTunnelTimings timings = {}) {
    std::tie(cloudWS, nodeWS) = memoryWebSocket::pair();
    relayTunnel::options o;
    o.timings = timings;
    // The empty address makes this the side that refuses opens from its peer. The test speaks
    // through nodeWS.
    tunnel = relayTunnel::create(cloudWS, "", o);
    reader = startRun(tunnel);
    startAccept(tunnel, listener);
  }
  // The run and accept coroutines hold the tunnel themselves, so dropping the fixture's pointer
  // would not stop them; close does.
  ~cloudFixture() { tunnel->close(); }
};

struct nodeFixture {
  std::shared_ptr<memoryWebSocket> cloudWS, nodeWS;
  std::shared_ptr<relayTunnel> tunnel;
  std::shared_ptr<fakeService> svc = std::make_shared<fakeService>();
  std::shared_ptr<runner> reader;
  int starts = 0;
  explicit nodeFixture(bool echo = true, bool blockFirst = false, relayTunnelTimings timings = {}) {
    svc->echo = echo;
    svc->blockFirst = blockFirst;
    std::tie(cloudWS, nodeWS) = memoryWebSocket::pair();
    relayTunnel::options o;
    o.timings = timings;
    o.dial = dialerFor(svc);
    o.expectStart = true;
    o.onStart = [this] { ++starts; };
    // The address must not be empty, or handle would reject every open before the dialer is asked.
    tunnel = relayTunnel::create(nodeWS, "127.0.0.1:8080", o);
    reader = startRun(tunnel);
  }
  ~nodeFixture() { tunnel->close(); }
};

}  // namespace

TEST(RelayFrame, EncodeDecodeRoundTrip) {
  // Each ID byte has a different value, so a wrong byte order cannot go unnoticed. Nine header
  // bytes and three of payload make 12.
  auto text = encodeRelayFrame(relayFrameData, 0x0102030405060708ull, "abc");
  ASSERT_EQ(text.size(), 12u);
  EXPECT_EQ(text.substr(0, 9), std::string("\x02\x01\x02\x03\x04\x05\x06\x07\x08", 9));
  net::wsMessage m{true, text};
  auto f = decodeRelayFrame(m);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, relayFrameData);
  EXPECT_EQ(f->id, 0x0102030405060708ull);
  EXPECT_EQ(f->payload, "abc");
}

// Every protocol violation ends the tunnel with its own text, and closes the WebSocket.
TEST(RelayTunnel, ProtocolViolationsEndTheTunnel) {
  struct step {
    bool binary;
    std::string data;
  };
  // encodeRelayFrame checks nothing, which is what allows building invalid frames with it.
  auto frame = [](uint8_t t, uint64_t id, std::string_view p = {}) { return step{true, encodeRelayFrame(t, id, p)}; };
  struct testCase {
    const char* name;
    bool nodeSide;
    std::vector<step> steps;
    std::string want;
  };
  // Eight bytes are one short of a header. A start frame fails on its ID when the ID is 0 and a
  // start is not expected, but on its type when the ID is 1. In the case of a start after another
  // frame, the data for stream 3 is itself harmless and merely uses up the first place.
  std::vector<testCase> cases = {
      {"text message", false, {{false, encodeRelayFrame(relayFrameData, 1, "x")}}, "invalid relay control frame"},
      {"8-byte message", false, {{true, std::string(8, '\x02')}}, "invalid relay control frame"},
      {"open on the cloud side", false, {frame(relayFrameOpen, 1)}, "invalid relay stream open"},
      {"open with a payload", true, {frame(relayFrameOpen, 1, "x")}, "invalid relay stream open"},
      {"open of an ID in use", true, {frame(relayFrameOpen, 7), frame(relayFrameOpen, 7)}, "invalid relay stream open"},
      {"close with one payload byte", false, {frame(relayFrameClose, 1, "x")}, "invalid relay stream close"},
      {"type 5", false, {frame(5, 1)}, "unknown relay control frame"},
      {"type 0", true, {frame(0, 1)}, "unknown relay control frame"},
      {"data for stream 0", true, {frame(relayFrameData, 0, "x")}, "invalid relay stream ID"},
      {"start frame on the cloud side", false, {frame(relayFrameStart, 0)}, "invalid relay stream ID"},
      {"second start frame", true, {frame(relayFrameStart, 0), frame(relayFrameStart, 0)}, "invalid relay stream ID"},
      {"start frame after another frame", true, {frame(relayFrameData, 3, "x"), frame(relayFrameStart, 0)},
       "invalid relay stream ID"},
      {"start frame with a stream ID", true, {frame(relayFrameStart, 1)}, "unknown relay control frame"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // peer is the end the test writes to; own is the tunnel's socket, which must be aborted.
    std::shared_ptr<memoryWebSocket> peer, own;
    std::shared_ptr<relayTunnel> t;
    std::unique_ptr<cloudFixture> cf;
    std::unique_ptr<nodeFixture> nf;
    if (c.nodeSide) {
      nf = std::make_unique<nodeFixture>();
      peer = nf->cloudWS, own = nf->nodeWS, t = nf->tunnel;
    } else {
      cf = std::make_unique<cloudFixture>();
      peer = cf->nodeWS, own = cf->cloudWS, t = cf->tunnel;
    }
    auto r = c.nodeSide ? nf->reader : cf->reader;
    // Only the last step of each case breaks a rule, so the writes before it find the tunnel open.
    for (auto& s : c.steps) ASSERT_TRUE(runBlocking(peer->write(s.data, s.binary)));
    ASSERT_TRUE(waitEvent(r->done));
    ASSERT_TRUE(r->err);
    EXPECT_EQ(r->err->text(), c.want);
    EXPECT_FALSE(t->live());
    EXPECT_TRUE(own->aborted());
    // Only the cloud side runs accept and so has a listener to close.
    if (!c.nodeSide) {
      EXPECT_TRUE(waitEvent(cf->listener->closed));
    }
  }
}

TEST(RelayTunnel, OversizedMessageEndsTheTunnel) {
  cloudFixture f;
  // One byte too many: 16385 and the 9-byte header make 16394, above the read limit of 16393. The
  // read itself fails, so the error is a code and not one of the frame texts.
  put(*f.nodeWS, relayFrameData, 1, std::string(relayMaxPayload + 1, 'x'));
  ASSERT_TRUE(waitEvent(f.reader->done));
  EXPECT_TRUE(f.reader->err->is(errc::too_large));
}

TEST(RelayTunnel, NodeSideTakesTheStartFrame) {
  nodeFixture f;
  put(*f.cloudWS, relayFrameStart, 0);
  put(*f.cloudWS, relayFrameOpen, 1);
  // Frames are handled in order, so once the open has led to a dial the start frame has been
  // counted.
  ASSERT_TRUE(runBlocking(f.svc->dialed.take()));
  EXPECT_EQ(f.starts, 1);
  EXPECT_TRUE(f.tunnel->live());
}

// The test plays the node: it sees the raw frames of the cloud side.
TEST(RelayTunnel, CloudStreamsAreNumberedFromOneAndCarryDataBothWays) {
  cloudFixture f;
  auto c1 = f.listener->connect();
  net::wsMessage keep;
  auto open = nextFrame(*f.nodeWS, keep);
  ASSERT_TRUE(open) << open.error().text();
  EXPECT_EQ(open->type, relayFrameOpen);
  // The counter is raised before use, which keeps 0 free for the start frame.
  EXPECT_EQ(open->id, 1u);

  ASSERT_TRUE(runBlocking(writeString(*c1, "GET / HTTP/1.1\r\n\r\n")));
  auto data = nextFrame(*f.nodeWS, keep);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, relayFrameData);
  EXPECT_EQ(data->id, 1u);
  EXPECT_EQ(data->payload, "GET / HTTP/1.1\r\n\r\n");

  // The node answers and closes: the local connection gets every byte, then the end.
  put(*f.nodeWS, relayFrameData, 1, "HTTP/1.1 200 OK\r\n");
  put(*f.nodeWS, relayFrameData, 1, "Content-Length: 0\r\n\r\n");
  put(*f.nodeWS, relayFrameClose, 1);
  auto [got, end] = runBlocking(readToEnd(*c1));
  EXPECT_EQ(got, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(end.is(errc::eof) || end.is(errc::closed)) << end.text();
  // inbound answers the peer's close with one of its own when it reaches the end marker. It has to
  // be read here, or the next nextFrame would return it instead of the open.
  auto closeBack = nextFrame(*f.nodeWS, keep);
  ASSERT_TRUE(closeBack);
  EXPECT_EQ(closeBack->type, relayFrameClose);
  EXPECT_EQ(closeBack->id, 1u);

  auto c2 = f.listener->connect();
  auto open2 = nextFrame(*f.nodeWS, keep);
  ASSERT_TRUE(open2);
  EXPECT_EQ(open2->type, relayFrameOpen);
  // ID 1 is free again but is not reused; numbers only go up.
  EXPECT_EQ(open2->id, 2u);
  EXPECT_TRUE(f.tunnel->live());
}

TEST(RelayTunnel, DataForAnUnknownStreamIsIgnored) {
  cloudFixture f;
  // Both frames are well formed, so decoding lets them pass, and handle drops them because no such
  // stream exists. An error here would end the tunnel.
  put(*f.nodeWS, relayFrameData, 99, "stray");
  put(*f.nodeWS, relayFrameClose, 98);
  auto c = f.listener->connect();
  net::wsMessage keep;
  auto open = nextFrame(*f.nodeWS, keep);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, 1u);
  EXPECT_TRUE(f.tunnel->live());
  EXPECT_FALSE(f.reader->done.fired());
}

// A cloud tunnel and a node tunnel back to back, as in production.
TEST(RelayTunnel, CloudAndNodeCarryLargeTransfersOnManyStreams) {
  auto [cloudWS, nodeWS] = memoryWebSocket::pair();
  auto svc = std::make_shared<fakeService>();
  relayTunnel::options no;
  // expectStart stays false, since the cloud side of this test sends no start frame.
  no.dial = dialerFor(svc);
  auto node = relayTunnel::create(nodeWS, "127.0.0.1:8080", no);
  auto cloud = relayTunnel::create(cloudWS, "");
  auto listener = std::make_shared<memoryListener>();
  auto nodeRun = startRun(node);
  auto cloudRun = startRun(cloud);
  startAccept(cloud, listener);

  std::string big(200000, '\0');
  // 200000 bytes need at least 13 data frames each way. Since 16384 is a multiple of 256, i * 7
  // alone would make all full blocks equal; adding i / 251 makes neighbouring ones differ, so a
  // swapped or repeated block shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  std::vector<std::unique_ptr<memoryStream>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(listener->connect());
  // All four are written before any echo is read, so the streams are in use together.
  for (auto& c : clients) ASSERT_TRUE(runBlocking(writeString(*c, big)));
  for (auto& c : clients) EXPECT_EQ(runBlocking(readN(*c, big.size())), big);

  // Closing a client ends the stream on both sides.
  for (auto& c : clients) c->close();
  // The close has to travel to the other side and no event reports the count, so this polls for up
  // to 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && (cloud->streamCount() || node->streamCount()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cloud->streamCount(), 0u);
  EXPECT_EQ(node->streamCount(), 0u);
  EXPECT_TRUE(cloud->live());
  EXPECT_TRUE(node->live());

  // The node going away closes the cloud's local connections.
  auto c = listener->connect();
  // One byte there and back proves that the stream is connected on both sides before the node goes
  // away.
  ASSERT_TRUE(runBlocking(writeString(*c, "x")));
  EXPECT_EQ(runBlocking(readN(*c, 1)), "x");
  node->close();
  ASSERT_TRUE(waitEvent(cloudRun->done));
  EXPECT_TRUE(runBlocking(readToEnd(*c)).first.empty());
  EXPECT_FALSE(cloud->live());
  cloud->close();
}

TEST(RelayTunnel, CloudSideRefusesThe257thLocalConnection) {
  cloudFixture f;
  std::vector<std::unique_ptr<memoryStream>> clients;
  net::wsMessage keep;
  for (uint64_t i = 1; i <= relayMaxStreams; ++i) {
    clients.push_back(f.listener->connect());
    // Reading each open before the next connection shows that the stream is registered, and keeps
    // the IDs in step with i.
    auto open = nextFrame(*f.nodeWS, keep);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->type, relayFrameOpen);
    ASSERT_EQ(open->id, i);
  }
  auto extra = f.listener->connect();
  // This connection took ID 257, but newStream refused it, so it is closed without any byte and
  // without a frame to the peer.
  auto [got, end] = runBlocking(readToEnd(*extra));
  EXPECT_TRUE(got.empty());
  // Free one slot: the next connection is opened with ID 258, so 257 never went out.
  put(*f.nodeWS, relayFrameClose, 1);
  // The stream leaves the table before its close frame is sent, so once this frame is seen the
  // slot is free for the next connection.
  auto back = nextFrame(*f.nodeWS, keep);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, relayFrameClose);
  EXPECT_EQ(back->id, 1u);
  auto next = f.listener->connect();
  auto open = nextFrame(*f.nodeWS, keep);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->type, relayFrameOpen);
  EXPECT_EQ(open->id, 258u);
}

TEST(RelayTunnel, NodeSideAnswersThe257thOpenWithClose) {
  nodeFixture f(/*echo=*/false);
  // One open more than the table holds. The first 256 dials succeed and send nothing back, so the
  // only frame to expect is the refusal of the last.
  for (uint64_t i = 1; i <= relayMaxStreams + 1; ++i) put(*f.cloudWS, relayFrameOpen, i);
  net::wsMessage keep;
  auto fr = nextFrame(*f.cloudWS, keep);
  ASSERT_TRUE(fr) << fr.error().text();
  EXPECT_EQ(fr->type, relayFrameClose);
  EXPECT_EQ(fr->id, relayMaxStreams + 1);
  // Waits for the dials, which run apart from the reader.
  for (size_t i = 0; i < relayMaxStreams; ++i) ASSERT_TRUE(runBlocking(f.svc->dialed.take()));
  EXPECT_EQ(f.tunnel->streamCount(), relayMaxStreams);
  EXPECT_TRUE(f.tunnel->live());
}

// Stream 1's connection takes its first payload and then nothing; eight more fill
// its queue and the reader waits with the ninth.
struct stalledStream {
  stalledStream(bool echo, relayTunnelTimings timings) : f(echo, /*blockFirst=*/true, timings) {
    put(*f.cloudWS, relayFrameOpen, 1);
    // Dials are spawned and could finish in any order. Waiting for the first before opening the
    // second makes index 0 belong to stream 1.
    EXPECT_TRUE(runBlocking(f.svc->dialed.take()));
    put(*f.cloudWS, relayFrameOpen, 2);
    EXPECT_TRUE(runBlocking(f.svc->dialed.take()));
    {
      std::lock_guard g(f.svc->mu);
      slowClosed = f.svc->tunnelEndClosed[0];
      slowWaiting = f.svc->tunnelEndWriteWaiting[0];
    }
    put(*f.cloudWS, relayFrameData, 1, "p0");
    // Once the write waits, p0 has left the queue. p1 to p8 then fill its eight places, and p9 is
    // the one that holds the reader in offer.
    EXPECT_TRUE(waitEvent(slowWaiting));
    for (int i = 1; i <= 9; ++i) put(*f.cloudWS, relayFrameData, 1, "p" + std::to_string(i));
  }
  nodeFixture f;
  event slowClosed, slowWaiting;
};

TEST(RelayTunnel, StreamThatStopsReadingIsCutAfterTheStallTimeout) {
  relayTunnelTimings t;
  t.writeTimeout = 300ms;  // also how long a stream may take nothing
  stalledStream st(/*echo=*/true, t);
  auto& f = st.f;
  // Frames behind the ninth payload wait for it: stream 2's data comes back after the cut.
  put(*f.cloudWS, relayFrameData, 2, "still here");
  net::wsMessage keep;
  // Sent by the reader itself when offer gives up on p9, hence ahead of anything from stream 2.
  auto cut = nextFrame(*f.cloudWS, keep);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->type, relayFrameClose);
  EXPECT_EQ(cut->id, 1u);
  // The connection is closed by a task posted to its own executor, so this waits for the event
  // instead of checking it at once.
  EXPECT_TRUE(waitEvent(st.slowClosed));

  auto echo = nextFrame(*f.cloudWS, keep);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, relayFrameData);
  EXPECT_EQ(echo->id, 2u);
  // The same reader carried on after the cut and lost nothing that belonged to the other stream.
  EXPECT_EQ(echo->payload, "still here");
  EXPECT_TRUE(f.tunnel->live());
}

TEST(RelayTunnel, SlowStreamHoldsTheReaderAndLosesNothing) {
  relayTunnelTimings t;
  // Far longer than the test takes, so the stall timeout cannot be what ends the wait.
  t.writeTimeout = 30s;
  stalledStream st(/*echo=*/false, t);
  auto& f = st.f;
  // The peer's close comes behind the queued data; stream 2's data behind that.
  put(*f.cloudWS, relayFrameClose, 1);
  put(*f.cloudWS, relayFrameData, 2, "after");
  net::wsMessage keep;
  // Silence is the expected result: the close and stream 2's data are stuck behind p9, and with
  // echo off the service sends nothing of its own.
  auto none = nextFrame(*f.cloudWS, keep, 200ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errc::timeout)) << none.error().text();
  EXPECT_FALSE(st.slowClosed.fired());

  // The connection drains again: every payload arrives, then the end.
  f.svc->unblockFirst->fire();
  // With the block gone inbound empties the queue, and the token it leaves after each take wakes
  // the reader to add p9 and then the end marker.
  auto [got, end] = runBlocking(readToEnd(*f.svc->conn(0)));
  EXPECT_EQ(got, "p0p1p2p3p4p5p6p7p8p9");
  EXPECT_EQ(runBlocking(readN(*f.svc->conn(1), 5)), "after");
  auto closed = nextFrame(*f.cloudWS, keep);
  ASSERT_TRUE(closed) << closed.error().text();
  // Sent when inbound reached the end marker, so after all ten payloads had been written.
  EXPECT_EQ(closed->type, relayFrameClose);
  EXPECT_EQ(closed->id, 1u);
  EXPECT_TRUE(f.tunnel->live());
}

TEST(RelayTunnel, FailedDialIsAnsweredWithClose) {
  auto [cloudWS, nodeWS] = memoryWebSocket::pair();
  relayTunnel::options o;
  o.dial = [](context, std::string) -> asio::awaitable<result<std::unique_ptr<net::byteStream>>> {
    co_return fail("connection refused");
  };
  auto node = relayTunnel::create(nodeWS, "127.0.0.1:1", o);
  auto r = startRun(node);
  // The peer picks the number. 5 is accepted though 1 to 4 were never opened, because only IDs in
  // use are refused.
  put(*cloudWS, relayFrameOpen, 5);
  net::wsMessage keep;
  auto fr = nextFrame(*cloudWS, keep);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->type, relayFrameClose);
  EXPECT_EQ(fr->id, 5u);
  EXPECT_TRUE(node->live());
  node->close();
}

TEST(RelayTunnel, SilentPeerLosesTheTunnelButPongsKeepItAlive) {
  relayTunnelTimings fast;
  // With pings 100 ms apart, a 300 ms deadline spans several of them, so one late pong does no
  // harm.
  fast.readTimeout = 300ms;
  fast.pingInterval = 100ms;
  fast.pingTimeout = 100ms;

  // Nobody reads the node's end: no frames, no pongs.
  {
    cloudFixture f(fast);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitEvent(f.reader->done));
    EXPECT_TRUE(f.reader->err->is(errc::timeout)) << f.reader->err->text();
    // Less than the 300 ms deadline, because the deadline starts in the fixture, possibly before
    // start is taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_FALSE(f.tunnel->live());
  }
  // A node that answers pings keeps an idle tunnel alive well past the read deadline.
  {
    auto [cloudWS, nodeWS] = memoryWebSocket::pair();
    auto cloud = relayTunnel::create(cloudWS, "", {fast});
    relayTunnel::options no;
    no.timings.pingInterval = 1h;  // only the cloud pings here
    auto node = relayTunnel::create(nodeWS, "127.0.0.1:1", no);
    auto cr = startRun(cloud);
    auto nr = startRun(node);
    // Passes when the event does not fire: 1200 ms is four times the read deadline, so only the
    // pongs can have kept the tunnel up.
    EXPECT_FALSE(waitEvent(cr->done, 1200ms));
    EXPECT_TRUE(cloud->live());
    // About eleven pings fit into the wait; asking for three leaves room on a slow machine.
    EXPECT_GE(nodeWS->pingsSeen.load(), 3);
    cloud->close();
    node->close();
  }
}

TEST(RelayTunnel, CloseFinishesStreamsAndRefusesSends) {
  cloudFixture f;
  auto c1 = f.listener->connect();
  auto c2 = f.listener->connect();
  net::wsMessage keep;
  // With both opens read, both streams are registered before close has to finish them.
  ASSERT_TRUE(nextFrame(*f.nodeWS, keep));
  ASSERT_TRUE(nextFrame(*f.nodeWS, keep));
  f.tunnel->close();
  // The second call must do nothing.
  f.tunnel->close();
  EXPECT_TRUE(f.tunnel->done().fired());
  EXPECT_FALSE(f.tunnel->live());
  EXPECT_TRUE(runBlocking(readToEnd(*c1)).first.empty());
  EXPECT_TRUE(runBlocking(readToEnd(*c2)).first.empty());
  // close removes the streams before it returns, so no polling is needed.
  EXPECT_EQ(f.tunnel->streamCount(), 0u);
  auto r = runBlocking(f.tunnel->send(relayFrameData, 1, "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::closed));
  EXPECT_EQ(f.tunnel->newStream(9), nullptr);
  EXPECT_TRUE(waitEvent(f.listener->closed));
  ASSERT_TRUE(waitEvent(f.reader->done));
}

TEST(RelayTunnel, FailedOpenWriteClosesConnectionAndTunnel) {
  cloudFixture f;
  // Set before the connection arrives, so the write that fails is the open frame. The stream is
  // not bridged yet, and accept has to close the connection itself.
  f.cloudWS->failWrites = true;
  auto c = f.listener->connect();
  EXPECT_TRUE(runBlocking(readToEnd(*c)).first.empty());
  ASSERT_TRUE(waitEvent(f.tunnel->done()));
  EXPECT_TRUE(waitEvent(f.listener->closed));
}

TEST(RelayTunnel, NewStreamRefusesTakenIDsAndAFullTable) {
  auto [a, b] = memoryWebSocket::pair();
  // run is not started: newStream needs only the table, not the reader.
  auto t = relayTunnel::create(a, "");
  ASSERT_NE(t->newStream(1), nullptr);
  EXPECT_EQ(t->newStream(1), nullptr);
  for (uint64_t i = 2; i <= relayMaxStreams; ++i) ASSERT_NE(t->newStream(i), nullptr);
  // 257 is a fresh ID, so only the full table can be the reason for the refusal.
  EXPECT_EQ(t->newStream(relayMaxStreams + 1), nullptr);
  t->close();
  EXPECT_EQ(t->streamCount(), 0u);
}

// ---- over real sockets: the cloud's TCP listener, the node's TCP dial, a live HTTP service ----

namespace {

// Sends one raw HTTP/1.1 request and reads one response (Content-Length bodies only).
std::pair<std::string, std::string> rawHTTP(net::byteStream& s, const std::string& request) {
  // s may be passed by reference because runBlocking does not return before the coroutine has
  // ended.
  return runBlocking([](net::byteStream& s, std::string request) -> asio::awaitable<std::pair<std::string, std::string>> {
    if (!co_await writeString(s, request)) co_return std::pair<std::string, std::string>{};
    std::string in;
    std::vector<uint8_t> buf(65536);
    size_t headEnd;
    // The head may arrive in pieces, so the whole text is searched again after each read.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = co_await s.readSome(buf);
      if (!n) co_return std::pair<std::string, std::string>{in, ""};
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string head = in.substr(0, headEnd + 4);
    // Bytes read past the blank line already belong to the body.
    std::string body = in.substr(headEnd + 4);
    size_t want = 0;
    // 16 is the length of the searched text with its space. Without the header want stays 0 and
    // the body is whatever came along with the head.
    if (auto p = head.find("Content-Length: "); p != std::string::npos) want = std::stoul(head.substr(p + 16));
    while (body.size() < want) {
      auto n = co_await s.readSome(buf);
      // A body cut short is returned as it is, so the caller's comparison fails.
      if (!n) break;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return std::pair{head, body};
  }(s, request));
}

}  // namespace

TEST(RelayTunnelTCP, HTTPThroughTheCloudListenerReachesTheNodeService) {
  net::router rt;
  // 3145728 bytes, or more than 192 data frames once the response head is added, which is many
  // times what a stream's queue holds.
  std::string big(3 << 20, 'z');
  rt.handle("GET /api/config", [](net::responseWriter& w, net::request& r) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    w.write("config for " + r.host);
    co_return;
  });
  rt.handle("GET /big", [&big](net::responseWriter& w, net::request&) -> asio::awaitable<void> {
    w.write(big);
    co_return;
  });
  // Port 0 lets the system choose a free one; address() is then used to reach it.
  auto svc = net::httpServer::listen("127.0.0.1:0", rt.handler());
  ASSERT_TRUE(svc) << svc.error().text();

  auto [cloudWS, nodeWS] = memoryWebSocket::pair();
  relayTunnelOptions no;
  no.dial = dialRelayLocal;
  auto node = relayTunnel::create(nodeWS, (*svc)->address(), no);
  auto cloud = relayTunnel::create(cloudWS, "");
  auto listener = listenRelayLocal();
  ASSERT_TRUE(listener) << listener.error().text();
  cloud->URL = "http://" + (*listener)->address();
  EXPECT_TRUE(cloud->URL.starts_with("http://127.0.0.1:"));
  auto nr = startRun(node);
  auto cr = startRun(cloud);
  startAccept(cloud, *listener);

  auto dial = [&] {
    auto s = runBlocking(dialRelayLocal(context().withTimeout(5s), (*listener)->address()));
    EXPECT_TRUE(s) << s.error().text();
    return std::move(*s);
  };
  // Two connections at once, keep-alive on each.
  auto c1 = dial();
  auto c2 = dial();
  auto [h1, b1] = rawHTTP(*c1, "GET /api/config HTTP/1.1\r\nHost: cloud.example\r\n\r\n");
  EXPECT_TRUE(h1.starts_with("HTTP/1.1 200")) << h1;
  // The host comes back in the body, which shows that the request passed through the tunnel
  // unchanged.
  EXPECT_EQ(b1, "config for cloud.example");
  auto [h2, b2] = rawHTTP(*c2, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(h2.starts_with("HTTP/1.1 200")) << h2;
  EXPECT_EQ(b2.size(), big.size());
  EXPECT_EQ(b2, big);
  // A second request on the first connection: the stream must have stayed open after the first
  // response.
  auto [h3, b3] = rawHTTP(*c1, "GET /api/config HTTP/1.1\r\nHost: again\r\n\r\n");
  EXPECT_EQ(b3, "config for again");
  // Two connections and three requests, so streams follow connections and not requests.
  EXPECT_EQ(cloud->streamCount(), 2u);

  // The node's service going away ends its streams; the tunnel stays.
  (*svc)->close();
  // The node's read ends, its finish sends a close frame, and the cloud side then closes the local
  // connection.
  auto [rest, end] = runBlocking(readToEnd(*c1));
  EXPECT_TRUE(rest.empty());
  for (int i = 0; i < 200 && cloud->streamCount(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cloud->streamCount(), 0u);
  EXPECT_TRUE(cloud->live());
  // A new connection is opened and refused by the node's dial: closed, tunnel still up.
  auto c3 = dial();
  // The cloud's listener still accepts, so the dial above succeeds; the failure happens at the
  // node, which answers the open with a close.
  auto [none, end3] = runBlocking(readToEnd(*c3));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(cloud->live());
  cloud->close();
  node->close();
  ASSERT_TRUE(waitEvent(cr->done));
  ASSERT_TRUE(waitEvent(nr->done));
}
