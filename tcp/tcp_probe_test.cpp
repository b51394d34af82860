/*
 * Exercises the TCP probe listener, its client and the shared-port listener over real loopback
 * sockets, plus the pure helpers for frames, nonces, addresses and stages. A server fixture owns a
 * listener on a port picked by the system, and a blocking client on the test thread sends raw
 * bytes to it while the listener works on other executors. Inspected connections come out through
 * accept, either directly or through the multiplexer adapter, and the tests compare them byte for
 * byte with what was sent. Because both sides run concurrently, state such as pendingCount is
 * polled up to a deadline instead of being read once.
 */
#include "tcp/tcp_probe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "common/random.h"
#include "common/runtime.h"
#include "rtc/transport/mux.h"

namespace tarno {
namespace {

namespace stun = rtc::stun;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// A byte stream over fixed bytes (no socket), for the frame reader.
class memoryStream : public byteStream {
 public:
  // Once the bytes run out, reads return the end-of-stream error, so a frame that ends early looks
  // like a peer that closed.
  explicit memoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
  asio::any_io_executor executor() const override { return mainExecutor(); }
  asio::awaitable<result<size_t>> readSome(std::span<uint8_t> buf) override {
    if (off_ == data_.size()) co_return fail(eofError());
    // At most seven bytes come back per call: a 22-byte frame needs at least four reads, so a
    // reader that assumes one read fills its buffer fails here.
    size_t n = std::min({buf.size(), data_.size() - off_, size_t(7)});  // short reads on purpose
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return n;
  }
  asio::awaitable<result<>> writeAll(std::span<const uint8_t> d) override {
    written.insert(written.end(), d.begin(), d.end());
    co_return result<>{};
  }
  void close() override {}
  std::string remoteAddr() const override { return ""; }
  std::vector<uint8_t> written;

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// Prefixes the payload with its length as two bytes, high byte first: 300 bytes give 0x01 0x2c.
// Lengths above 65535 do not fit in the prefix.
std::vector<uint8_t> framed(std::span<const uint8_t> payload) {
  std::vector<uint8_t> f{uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A Binding Request padded with an optional attribute to a payload of exactly n bytes.
std::vector<uint8_t> bindingOfSize(size_t n) {
  // A bare request is the 20-byte STUN header. Beyond that, one attribute costs 4 bytes of header
  // plus its value, so 4096 takes a value of 4072 bytes. n must be 20, or at least 24 so that n -
  // 24 does not wrap, and a multiple of 4 because STUN pads attribute values to that size.
  stun::builder b(stun::bindingRequest);
  if (n > 20) b.add(0x8030, std::vector<uint8_t>(n - 24, 0x5a));
  auto out = b.take();
  EXPECT_EQ(out.size(), n);
  return out;
}

// Races the accept against a timer; whichever finishes first cancels the other. Index 1 means the
// timer won. A failed accept also becomes nullptr, so a caller cannot tell a closed listener from
// a quiet one.
asio::awaitable<tcpConnPtr> acceptOrTimeout(std::shared_ptr<tcpProbeListener> l, std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (l->accept() || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return nullptr;
  auto c = std::get<0>(std::move(r));
  co_return c ? *c : nullptr;
}

// Reads until at least want bytes have arrived or the stream fails. The last chunk is appended
// whole, so surplus bytes show up in the caller's comparison instead of being dropped, and a
// failure returns what came so far.
asio::awaitable<std::vector<uint8_t>> readBytes(tcpConnPtr conn, size_t want) {
  std::vector<uint8_t> out;
  uint8_t buf[1000];
  while (out.size() < want) {
    auto r = co_await conn->readSome(buf);
    if (!r) break;
    out.insert(out.end(), buf, buf + *r);
  }
  co_return out;
}

// The out parameter is written after a successful accept and must stay valid until the coroutine
// ends; the caller ensures this by blocking on it. An empty result means that the accept failed or
// that no byte arrived.
asio::awaitable<std::vector<uint8_t>> acceptAndReadThroughMux(std::shared_ptr<rtc::transport::tcpAcceptor> a, size_t want,
                                                              rtc::address* remote) {
  auto c = co_await a->accept();
  std::vector<uint8_t> out;
  if (!c) co_return out;
  *remote = c->remote;
  uint8_t buf[64];
  while (out.size() < want) {
    auto r = co_await c->stream->readSome(buf);
    if (!r) break;
    out.insert(out.end(), buf, buf + *r);
  }
  co_return out;
}

// Taking the pointer by value keeps the listener alive in the coroutine frame while the accept is
// pending.
asio::awaitable<result<tcpConnPtr>> acceptOne(tcpListenerPtr l) { co_return co_await l->accept(); }

// Waits for the request before replying, then sends a well-formed success response that was built
// without the request's transaction and carries a fingerprint but no integrity.
asio::awaitable<void> answerWithOtherTransaction(tcpListenerPtr l) {
  auto c = co_await l->accept();
  if (!c) co_return;
  auto f = co_await readTCPProbeFrame(**c);
  stun::builder b(stun::bindingSuccess);
  b.fingerprint();
  co_await writeTCPProbeFrame(**c, b.bytes());
  (*c)->close();
}

// The letter A belongs to the URL-safe base64 alphabet, so these strings vary in length alone.
std::string nonceOfLength(size_t n) { return std::string(n, 'A'); }

// Port 0 lets the system choose a free port, which is read back for the clients. With an empty
// token the listener answers any well-formed nonce; otherwise it answers that token alone. Tests
// may close the listener themselves, since closing it again in the destructor does nothing.
struct probeServer {
  std::shared_ptr<tcpProbeListener> l;
  uint16_t port = 0;
  explicit probeServer(std::string token = "") {
    auto inner = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
    EXPECT_TRUE(inner.has_value());
    l = newTCPProbeListener(*inner, std::move(token));
    port = l->addr().port();
  }
  ~probeServer() { l->close(); }
  // The next connection handed on, or nullptr when none comes within d.
  tcpConnPtr acceptWithin(std::chrono::milliseconds d) {
    return runBlocking(acceptOrTimeout(l, d));
  }
};

// A blocking client on its own io_context.
struct client {
  // Must be declared before the socket, which is constructed from it. It is never run, because the
  // calls on the socket are synchronous.
  asio::io_context io;
  tcp::socket s{io};
  explicit client(uint16_t port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  void send(std::span<const uint8_t> b) { asio::write(s, asio::buffer(b.data(), b.size())); }
  // Everything until the server closes (or the socket errors).
  std::vector<uint8_t> readAll() {
    std::vector<uint8_t> out;
    uint8_t buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(buf), ec);
      // Bytes are kept before the error is looked at, and a reset ends the loop just as an orderly
      // close does. The call blocks for as long as the server keeps the connection open.
      out.insert(out.end(), buf, buf + n);
      if (ec) return out;
    }
  }
  // Gives nullopt for a closed connection, a frame cut short and a body that is not STUN alike.
  // The two length bytes are consumed here and are not part of what gets parsed.
  std::optional<stun::message> readFrame() {
    uint8_t hdr[2];
    boost::system::error_code ec;
    asio::read(s, asio::buffer(hdr), ec);
    if (ec) return std::nullopt;
    std::vector<uint8_t> body((size_t(hdr[0]) << 8) | hdr[1]);
    asio::read(s, asio::buffer(body), ec);
    if (ec) return std::nullopt;
    auto m = stun::message::parse(body);
    if (!m) return std::nullopt;
    return *m;
  }
};

// The payload may be 20 to 4096 bytes, both ends included. A good read returns the frame with its
// two length bytes still in front, which is why the expected value is all the data except the
// extra trailing byte.
TEST(TCPProbeFrame, LengthBounds) {
  struct tc {
    size_t n;
    bool ok;
  } cases[] = {{19, false}, {20, true}, {4096, true}, {4097, false}};
  for (auto c : cases) {
    std::vector<uint8_t> payload(c.n, 0x11);
    auto data = framed(payload);
    data.push_back(0x99);  // the reader must not take more than the frame
    memoryStream s(data);
    auto r = runBlocking(readTCPProbeFrame(s));
    ASSERT_EQ(r.has_value(), c.ok) << c.n;
    if (c.ok) {
      EXPECT_EQ(*r, std::vector<uint8_t>(data.begin(), data.end() - 1)) << c.n;
    } else {
      EXPECT_EQ(r.error().text(), "invalid first ICE TCP frame") << c.n;
    }
  }
  // A frame cut short returns the stream's error.
  memoryStream shortStream({0x00, 0x20, 1, 2, 3});
  // The header promises 0x0020 = 32 bytes, an allowed length, but three follow, so the outcome is
  // the end of the stream and not an invalid frame.
  auto r = runBlocking(readTCPProbeFrame(shortStream));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::eof));

  memoryStream out({});
  // 300 needs both length bytes, so a writer that swapped them or dropped the high one would be
  // noticed.
  std::vector<uint8_t> payload(300, 7);
  ASSERT_TRUE(runBlocking(writeTCPProbeFrame(out, payload)));
  EXPECT_EQ(out.written, framed(payload));
}

TEST(TCPProbeNonce, Lengths) {
  // Accepted lengths run from 32 to 86 characters. 31 and 87 are possible lengths for unpadded
  // base64 and fail on the range alone, while 33 leaves one character over after groups of four,
  // which is too few bits for a byte.
  EXPECT_FALSE(tcpProbeNonce(nonceOfLength(31)));
  EXPECT_TRUE(tcpProbeNonce(nonceOfLength(32)));
  EXPECT_FALSE(tcpProbeNonce(nonceOfLength(33)));  // no unpadded base64 text has this length
  EXPECT_TRUE(tcpProbeNonce(nonceOfLength(86)));
  EXPECT_FALSE(tcpProbeNonce(nonceOfLength(87)));
  EXPECT_FALSE(tcpProbeNonce(std::string(31, 'A') + "+"));  // standard, not URL-safe alphabet
  // The total is 32 characters, so it is the padding that gets this refused and not the length.
  EXPECT_FALSE(tcpProbeNonce(std::string(30, 'A') + "=="));
  EXPECT_TRUE(tcpProbeNonce(*randomID(24)));
}

TEST(TCPProbePublicIP, Table) {
  struct tc {
    const char* ip;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},          {"2400:cb00::1", true},      {"2a00:1450::1", true},
      {"::ffff:8.8.4.4", true},   {"100.64.1.1", false},       {"192.168.1.1", false},
      {"10.1.2.3", false},        {"172.16.0.1", false},       {"172.32.0.1", true},
      {"127.0.0.1", false},       {"169.254.1.1", false},      {"0.1.2.3", false},
      {"192.0.0.9", false},       {"192.0.2.1", false},        {"192.88.99.1", false},
      {"198.18.0.1", false},      {"198.19.0.1", false},       {"198.20.0.1", true},
      {"198.51.100.7", false},    {"203.0.113.7", false},      {"224.0.0.1", false},
      {"239.1.1.1", false},       {"240.0.0.1", false},        {"255.255.255.255", false},
      {"::ffff:192.168.0.1", false}, {"2001:db8::1", false},   {"2001::1", false},
      {"2001:1ff::1", false},     {"2001:200::1", true},       {"2002::1", false},
      {"3fff::1", false},         {"3fff:1000::1", true},      {"fe80::1", false},
      {"fc00::1", false},         {"::1", false},              {"::", false},
      {"ff02::1", false},         {"4000::1", false},          {"", false},
      {"example.com", false},     {"[2400:cb00::1]", false},   {"fe80::1%eth0", false},
      {"8.8.8.8:80", false},
  };
  for (auto c : cases) EXPECT_EQ(tcpProbePublicIP(c.ip), c.pub) << c.ip;
}

// A timeout is recognised through wrapping, so the dial prefix does not hide it. Other errors,
// including a peer that simply closed, count as failed.
TEST(TCPProbeStage, FromResult) {
  EXPECT_EQ(tcpProbeStage(result<>{}), (TCPStage{"reachable", "", ""}));
  EXPECT_EQ(tcpProbeStage(fail(deadlineExceededError())).State, "timeout");
  EXPECT_EQ(tcpProbeStage(wrapf("dial tcp 1.2.3.4:5: %w", timeoutError())).State, "timeout");
  EXPECT_EQ(tcpProbeStage(fail("invalid TCP probe response")).State, "failed");
  EXPECT_EQ(tcpProbeStage(fail(eofError())).State, "failed");
}

TEST(TCPProbeListener, FirstFramesThatNeverReachTheMultiplexer) {
  probeServer srv;
  std::vector<uint8_t> tls{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
  std::vector<uint8_t> notSTUN(40, 0xab);
  // The oversized case uses 4100 bytes because a STUN message built from padded attributes grows
  // in steps of four; the exact edge at 4097 is covered by the frame reader's own test.
  std::vector<std::vector<uint8_t>> firsts = {
      tls,                                  // a TLS ClientHello: its length reads as 5635
      framed(std::vector<uint8_t>(19, 0)),  // shorter than a STUN header
      framed(bindingOfSize(4096 + 4)),      // 4100 bytes
      framed(notSTUN),                      // right size, not STUN
  };
  for (size_t i = 0; i < firsts.size(); ++i) {
    client c(srv.port);
    c.send(firsts[i]);
    EXPECT_TRUE(c.readAll().empty()) << i;  // closed without a reply
  }
  // A single wait after the loop covers all four connections, since one wrongly handed on would
  // still be waiting to be accepted.
  EXPECT_EQ(srv.acceptWithin(200ms), nullptr);
}

TEST(TCPProbeListener, ICEBindingReachesTheMultiplexerWithTheBytesReplayed) {
  probeServer srv;
  // 20 and 4096 are the smallest and largest payloads that pass inspection. 0 is a marker for a
  // request with username, integrity and fingerprint, as ICE sends it.
  for (size_t n : {size_t(20), size_t(4096), size_t(0)}) {
    std::vector<uint8_t> first;
    if (n == 0) {
      stun::builder b(stun::bindingRequest);
      b.username("remoteufrag:localufrag").integrity("icepassword0123456789ab").fingerprint();
      first = framed(b.bytes());
    } else {
      first = framed(bindingOfSize(n));
    }
    std::vector<uint8_t> rest{0x00, 0x03, 'a', 'b', 'c'};
    client c(srv.port);
    c.send(first);
    auto conn = srv.acceptWithin(3000ms);
    ASSERT_NE(conn, nullptr) << n;
    // Sent after the hand-over, so these bytes come from the socket while the first frame comes
    // from what the inspection had already read. Both must arrive in order, with nothing lost or
    // repeated where they meet.
    c.send(rest);
    auto want = first;
    want.insert(want.end(), rest.begin(), rest.end());
    auto got = runBlocking(readBytes(conn, want.size()), conn->executor());
    EXPECT_EQ(got, want) << n;
    EXPECT_EQ(conn->remoteEndpoint()->port(), c.s.local_endpoint().port());
    conn->close();
  }
}

TEST(TCPProbeListener, HandsConnectionsToTheMultiplexerInterface) {
  probeServer srv;
  auto mux = asMuxAcceptor(srv.l);
  EXPECT_EQ(mux->localAddr().port, srv.port);
  stun::builder b(stun::bindingRequest);
  b.username("remoteufrag:localufrag").integrity("icepassword0123456789ab").fingerprint();
  auto want = framed(b.bytes());
  // Both frames leave in one write, so the second may already sit in the server's receive buffer
  // while the first is inspected.
  want.insert(want.end(), {0x00, 0x02, 0xbe, 0xef});
  client c(srv.port);
  c.send(want);
  rtc::address remote;
  // Awaited from another executor than the connection's, as the multiplexer may.
  auto got = runBlocking(acceptAndReadThroughMux(mux, want.size(), &remote));
  EXPECT_EQ(got, want);
  EXPECT_EQ(remote, toStunAddress(c.s.local_endpoint()));
  mux->close();
  // Closing the adapter closes the listener beneath it, so a later accept on that listener fails
  // instead of waiting.
  auto after = runBlocking(srv.l->accept());
  EXPECT_FALSE(after);
}

// Records what the multiplexer delivers for one ufrag.
class recordingSink : public rtc::transport::packetSink {
 public:
  void deliver(const rtc::ice::path& via, std::span<uint8_t> data) override {
    // Packets are delivered on a different thread from the one that polls take(), so the list is
    // guarded. The bytes are copied because the span is just a view.
    std::lock_guard g(mu);
    packets.emplace_back(data.begin(), data.end());
    from = via.remote;
  }
  void pathClosed(const rtc::ice::path&) override {}
  // Returns a copy and leaves the list as it is, so polling the size does not consume packets.
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard g(mu);
    return packets;
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> packets;
  rtc::address from;
};

TEST(TCPProbeListener, MediaReachesTheRealMultiplexerBehindIt) {
  probeServer srv;
  auto mux = rtc::transport::tcpMux::create(asMuxAcceptor(srv.l));
  auto sink = std::make_shared<recordingSink>();
  mux->add("localufrag", sink);

  client prober(srv.port);  // a probe on the same port is answered by the front door
  std::string nonce = *randomID(24);
  prober.send(framed(buildTCPProbeRequest(nonce, stun::newTransactionID())));
  auto answer = prober.readFrame();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->checkIntegrity(nonce));

  stun::builder b(stun::bindingRequest);
  // The part of the username before the colon matches the name the sink was added under, which is
  // how the multiplexer finds the sink for this connection.
  b.username("localufrag:remoteufrag").integrity("icepassword0123456789ab").fingerprint();
  // These twelve bytes are not STUN and reach the sink because the binding before them has already
  // tied the connection to it.
  std::vector<uint8_t> media{0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
  client c(srv.port);
  auto bytes = framed(b.bytes());
  auto second = framed(media);
  bytes.insert(bytes.end(), second.begin(), second.end());
  c.send(bytes);
  auto until = std::chrono::steady_clock::now() + 3s;
  while (sink->take().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto got = sink->take();
  ASSERT_EQ(got.size(), 2u);
  // Packets arrive without the two length bytes that framed them on the wire.
  EXPECT_EQ(got[0], b.bytes());
  EXPECT_EQ(got[1], media);
  EXPECT_EQ(sink->from, toStunAddress(c.s.local_endpoint()));
  mux->close();
}

TEST(TCPProbeListener, ProbeAcceptAndRefuse) {
  std::string token = *randomID(24);
  std::string other = token;
  // Swaps one character for another valid one that is sure to differ, so the token still passes
  // the nonce rules and fails purely on comparison.
  other[5] = other[5] == 'A' ? 'B' : 'A';

  // The integrity key is the presented nonce itself unless another is given, so a client proves
  // that it knows the value it names.
  auto probe = [](std::string_view presented, uint16_t type = stun::bindingRequest, std::string_view key = {}) {
    stun::builder b(type);
    b.username(std::string(tcpProbeUsernamePrefix) + std::string(presented));
    b.integrity(key.empty() ? presented : key).fingerprint();
    return b.take();
  };
  struct tc {
    const char* name;
    std::string listenerToken;
    std::vector<uint8_t> request;
    bool answered;
  } cases[] = {
      {"matching token", token, probe(token), true},
      {"one byte differs", token, probe(other), false},
      {"longer token", token, probe(token + "AAAA"), false},
      {"shorter token", token, probe(token.substr(0, 28) + "AA"), false},
      {"any nonce, 32", "", probe(nonceOfLength(32)), true},
      {"any nonce, 86", "", probe(nonceOfLength(86)), true},
      {"any nonce, 31", "", probe(nonceOfLength(31)), false},
      {"any nonce, 33", "", probe(nonceOfLength(33)), false},
      {"any nonce, 87", "", probe(nonceOfLength(87)), false},
      {"indication", "", probe(nonceOfLength(32), stun::bindingIndication), false},
      {"bad integrity", "", probe(nonceOfLength(32), stun::bindingRequest, "someotherkeyAAAAAAAAAAAAAAAAAAAAAAA"),
       false},
  };
  for (auto& c : cases) {
    probeServer srv(c.listenerToken);
    client cl(srv.port);
    cl.send(framed(c.request));
    auto reply = cl.readFrame();
    ASSERT_EQ(reply.has_value(), c.answered) << c.name;
    if (reply) {
      auto req = stun::message::parse(c.request);
      auto presented = req->username()->substr(tcpProbeUsernamePrefix.size());
      EXPECT_EQ(reply->type(), stun::bindingSuccess);
      // The reply must repeat the request's transaction, be signed with the presented nonce and
      // report the client's own address as the server saw it.
      EXPECT_EQ(reply->transaction(), req->transaction());
      EXPECT_TRUE(reply->checkIntegrity(presented)) << c.name;
      auto mapped = reply->xorMappedAddress();
      ASSERT_TRUE(mapped);
      EXPECT_EQ(*mapped, toStunAddress(cl.s.local_endpoint())) << c.name;
      EXPECT_TRUE(cl.readAll().empty());  // and then the connection closes
    }
    // Holds for answered and refused probes alike: neither ever becomes a connection for the
    // multiplexer.
    EXPECT_EQ(srv.acceptWithin(50ms), nullptr) << c.name;
  }
}

TEST(TCPProbeClient, AgainstTheListener) {
  std::string token = *randomID(24);
  probeServer srv(token);
  std::string addr = "127.0.0.1:" + std::to_string(srv.port);
  EXPECT_TRUE(runBlocking(checkTCPProbe(context().withTimeout(5s), addr, token)));

  // A well-formed token that the listener does not know. The connection closes without a reply,
  // which the client sees as a failure and not as a timeout.
  auto wrong = runBlocking(checkTCPProbe(context().withTimeout(5s), addr, *randomID(24)));
  ASSERT_FALSE(wrong);  // the listener stays silent and closes
  EXPECT_EQ(tcpProbeStage(wrong).State, "failed");

  auto bad = runBlocking(checkTCPProbe(context(), addr, "short"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid TCP probe token");

  // An ICE-TCP peer that answers with something else is not a probe answer.
  auto inner = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(inner);
  auto raw = *inner;
  // The peer is started first and waits in accept, because the check below blocks this thread
  // until it finishes.
  spawn(context(), raw->executor(), answerWithOtherTransaction(raw));
  auto mismatch = runBlocking(
      checkTCPProbe(context().withTimeout(5s), "127.0.0.1:" + std::to_string(raw->addr().port()), token));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "invalid TCP probe response");
  raw->close();
}

// Nobody calls accept, yet the kernel completes the handshake from its backlog. The dial therefore
// succeeds and the 300 ms run out while waiting for the answer.
TEST(TCPProbeClient, SilentPeerTimesOut) {
  auto inner = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(inner);
  // Accepted by the kernel, never answered.
  auto r = runBlocking(
      checkTCPProbe(context().withTimeout(300ms), "127.0.0.1:" + std::to_string((*inner)->addr().port()), *randomID(24)));
  ASSERT_FALSE(r);
  EXPECT_EQ(tcpProbeStage(r).State, "timeout") << r.error().text();
  (*inner)->close();
}

TEST(TCPProbeListener, SixtyFifthConnectionIsClosedAtOnce) {
  probeServer srv;
  std::vector<std::unique_ptr<client>> silent;
  for (size_t i = 0; i < tcpProbeInspectionSlots; ++i) silent.push_back(std::make_unique<client>(srv.port));
  // A finished connect does not mean that the listener has taken the connection yet, so the count
  // is polled until every slot is in use.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (srv.l->pendingCount() < tcpProbeInspectionSlots && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(srv.l->pendingCount(), tcpProbeInspectionSlots);

  auto start = std::chrono::steady_clock::now();
  client extra(srv.port);
  stun::builder b(stun::bindingRequest);
  b.username("a:b").fingerprint();
  // The server may close before this write happens, so its error is received here and ignored
  // instead of being thrown.
  boost::system::error_code ec;
  asio::write(extra.s, asio::buffer(framed(b.bytes())), ec);
  EXPECT_TRUE(extra.readAll().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // not the 2.5 s inspection limit
  EXPECT_EQ(srv.acceptWithin(50ms), nullptr);

  // Silent clients lose their slot when the inspection deadline passes.
  EXPECT_TRUE(silent[0]->readAll().empty());
  // Slots are released one by one as the connections time out, hence a wait for zero after the
  // first client has seen its close.
  until = std::chrono::steady_clock::now() + 3s;
  while (srv.l->pendingCount() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.l->pendingCount(), 0u);
  // And the slots are free again.
  client later(srv.port);
  later.send(framed(b.bytes()));
  auto conn = srv.acceptWithin(2000ms);
  ASSERT_NE(conn, nullptr);
  conn->close();
}

TEST(TCPProbeListener, ClosingWhileAConnectionWaitsForTheMultiplexer) {
  probeServer srv;
  client c(srv.port);
  stun::builder b(stun::bindingRequest);
  b.username("a:b").fingerprint();
  c.send(framed(b.bytes()));
  // Let inspection finish: the connection is then offered and nobody takes it.
  std::this_thread::sleep_for(300ms);
  // A connection that passed inspection but has not been taken still counts as pending.
  ASSERT_EQ(srv.l->pendingCount(), 1u);
  ASSERT_TRUE(srv.l->close());
  EXPECT_TRUE(srv.l->close());  // later calls succeed and do nothing
  EXPECT_TRUE(c.readAll().empty());
  auto r = runBlocking(srv.l->accept());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errc::closed));
  // And the port no longer accepts.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port), ec);
  EXPECT_TRUE(ec);
}

// Connections that passed inspection wait side by side for the multiplexer to take
// them. Each new offer wakes every waiter; none of the earlier ones may give up then.
TEST(TCPProbeListener, ConnectionsWaitingTogetherForTheMultiplexerAllArrive) {
  probeServer srv;
  constexpr size_t n = 4;
  std::vector<std::unique_ptr<client>> clients;
  for (size_t i = 0; i < n; ++i) {
    stun::builder b(stun::bindingRequest);
    b.username("ufrag" + std::to_string(i) + ":peer").fingerprint();
    clients.push_back(std::make_unique<client>(srv.port));
    clients.back()->send(framed(b.bytes()));
    // Waiting until i + 1 connections are pending makes them enter one after another, so earlier
    // ones are already held when the next arrives.
    auto until = std::chrono::steady_clock::now() + 2s;
    while (srv.l->pendingCount() < i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }
  // Client ports identify the connections: a connection handed on twice would leave fewer than
  // four entries.
  std::set<uint16_t> handedOn;
  for (size_t i = 0; i < n; ++i) {
    auto conn = srv.acceptWithin(2000ms);
    ASSERT_NE(conn, nullptr) << "only " << i << " of " << n << " waiting connections were handed on";
    handedOn.insert(conn->remoteEndpoint()->port());
    conn->close();
  }
  EXPECT_EQ(handedOn.size(), n);
}

// The client sends nothing, so its connection is still waiting for a first frame when the listener
// closes. The 2 s bound is below the inspection limit, so the close must come from the listener
// and not from the deadline.
TEST(TCPProbeListener, ClosingClosesConnectionsUnderInspection) {
  probeServer srv;
  client c(srv.port);
  auto until = std::chrono::steady_clock::now() + 2s;
  while (srv.l->pendingCount() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  srv.l->close();
  EXPECT_TRUE(c.readAll().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SharedTCP, NetworksAndSharingOnePort) {
  auto u = listenSharedTCP(context(), "udp", "127.0.0.1:0");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "共享端口仅支持 TCP");
  // An IPv6 address does not fit the tcp4 network, so the call fails instead of switching family.
  EXPECT_FALSE(listenSharedTCP(context(), "tcp4", "[::1]:0"));

  auto a = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
  auto target = listenSharedTCP(context(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(a && target);
  uint16_t shared = (*a)->addr().port();

  // A dial from the listener's own port, as the NAT observer does.
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  // The sharing options have to be set on the open socket before bind; without them the bind fails
  // because the listener already holds the port.
  ASSERT_TRUE(sharedTCPControl(s.native_handle()));
  boost::system::error_code ec;
  s.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), shared), ec);
  ASSERT_FALSE(ec) << ec.message();
  s.connect((*target)->addr(), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(s.local_endpoint().port(), shared);

  // The listener still accepts on that port.
  auto conn = runBlocking(acceptOne(*target), (*target)->executor());
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->remoteEndpoint()->port(), shared);
  // Shows that the outgoing socket bound to the same port does not take over connections meant for
  // the listener.
  client other(shared);
  auto conn2 = runBlocking(acceptOne(*a), (*a)->executor());
  ASSERT_TRUE(conn2);
  (*conn)->close();
  (*conn2)->close();
  (*a)->close();
  (*target)->close();
}

}  // namespace
}  // namespace tarno
