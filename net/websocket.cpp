/*
 * Speaks the WebSocket protocol over a byteStream: it checks an HTTP upgrade request, takes the
 * connection over, answers 101 and gives the stream to a wsConn, which makeWebSocket also builds
 * for a stream already upgraded. Reads and writes hop to the connection's executor, which must run
 * one handler at a time because parser and writer state have no lock. doRead assembles messages
 * and answers pings and closes through sendFrame, which lets one frame at a time onto the stream.
 * Timeouts work by closing the stream, so that the pending operation fails.
 */
#include "net/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>

#include "common/base64.h"
#include "common/random.h"
#include "common/utf8.h"
#include "net/awaitable.h"
#include "net/http_internal.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/websocket_internal.h"
#include "net/wire.h"

#include <openssl/sha.h>

namespace tarno::net {

namespace {

using clock = std::chrono::steady_clock;

// Fixed by RFC 6455: both ends append this text to the key, so a changed character would make
// peers refuse the handshake.
constexpr std::string_view acceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// After our close frame, the peer gets this long to answer before the transport closes.
constexpr auto closeGrace = std::chrono::seconds(1);
// Control frames carry at most this much payload (RFC 6455 §5.5).
constexpr size_t maxControlPayload = 125;
// Bound on the handshake answer a dialer reads.
constexpr size_t maxHandshakeHeader = 16 * 1024;
constexpr size_t maxHandshakeErrorBody = 1024;

// Values from 8 up are control frames; doRead relies on that when it tests op >= 8.
enum opcode : uint8_t { opCont = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10 };

// Close codes a peer may send (RFC 6455 §7.4 and the IANA registry): 1004-1006 and
// 1015 are reserved for local use and never travel in a frame.
bool validCloseCode(int code) {
  // 1000, 3000 and 4999 pass, while 1005 from a peer fails and is answered with a 1002 close.
  // doRead uses 1005 itself for a close frame that carries no code.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Masking keys for client frames, drawn in batches from the system's random source.
void maskKey(uint8_t out[4]) {
  // One pool per thread needs no lock. used starts at the pool's size, so the first call fills it,
  // and 256 bytes then serve 64 keys before the next fill.
  thread_local std::array<uint8_t, 256> pool;
  thread_local size_t used = pool.size();
  if (used + 4 > pool.size()) {
    if (!randomBytes(pool)) {
      // Keys must be unpredictable but this is not a secret: fall back to a clock mix.
      uint64_t t = uint64_t(clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ull;
      std::memcpy(pool.data(), &t, sizeof t);
    }
    used = 0;
  }
  std::memcpy(out, pool.data() + used, 4);
  used += 4;
}

std::string closeText(int code, std::string_view reason);

// XORs n bytes with the 4-byte masking key, starting at key offset pos, eight bytes
// at a time; returns the key offset after them. Frames of the relay tunnel are
// megabytes a second, and a byte loop over them was a fifth of its CPU.
size_t applyMask(char* p, size_t n, const uint8_t key[4], size_t pos) {
  // The key is rotated to the offset and written out twice, so one 64-bit XOR covers eight bytes.
  // With pos 3, k begins key[3], key[0], key[1]; after 10 bytes the result is (3 + 10) & 3 = 1,
  // where the next piece must go on.
  uint8_t k[8];
  for (size_t i = 0; i < 8; ++i) k[i] = key[(pos + i) & 3];
  uint64_t k64;
  std::memcpy(&k64, k, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copied through memcpy because p + i need not be aligned for a 64-bit access.
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  // At most seven bytes are left, and i starts at a multiple of 8, so k is again used from its
  // first byte.
  for (; i < n; ++i) p[i] = char(uint8_t(p[i]) ^ k[i & 7]);
  return (pos + n) & 3;
}

}  // namespace

// Hashes the key text as received, not its decoded bytes. The 20-byte digest becomes 28 Base64
// characters.
std::string webSocketAcceptKey(std::string_view key) {
  std::string s(key);
  s += acceptGUID;
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base64Encode(std::span<const uint8_t>(d, sizeof d));
}

namespace {
std::string closeText(int code, std::string_view reason) {
  // Gives "websocket: close 1000: bye", or just "websocket: close 1000" when the reason is empty.
  std::string t = "websocket: close " + std::to_string(code);
  if (!reason.empty()) {
    t += ": ";
    t += reason;
  }
  return t;
}

}  // namespace

// Builds one complete frame, with the final bit set, so outgoing messages are never fragmented.
// The payload is copied, which lets the frame wait in the write queue after the caller's data is
// gone.
std::string buildFrame(uint8_t op, std::string_view payload, bool mask) {
  std::string f;
  // 14 is the longest header: 2 fixed bytes, 8 of length and 4 of key.
  f.reserve(payload.size() + 14);
  f.push_back(char(0x80 | op));
  uint8_t m = mask ? 0x80 : 0;
  size_t n = payload.size();
  // The shortest length form is chosen, big-endian where it takes more than one byte: 125 fits the
  // second byte itself, 300 becomes 126, 0x01, 0x2C, and 70000 becomes 127 followed by eight
  // bytes.
  if (n < 126) {
    f.push_back(char(m | n));
  } else if (n <= 0xFFFF) {
    f.push_back(char(m | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xFF));
  } else {
    f.push_back(char(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(n) >> (8 * i)) & 0xFF));
  }
  if (!mask) {
    f.append(payload);
    return f;
  }
  uint8_t key[4];
  maskKey(key);
  f.append(reinterpret_cast<char*>(key), 4);
  // Only the frame's own copy is masked, from this position on; the key before it has to stay
  // readable for the peer.
  size_t at = f.size();
  f.append(payload);
  applyMask(f.data() + at, n, key, 0);
  return f;
}

// One connection after the upgrade, for either side: client_ decides whether outgoing frames are
// masked and which incoming ones are accepted. It must be owned by a shared_ptr, since its
// coroutines call shared_from_this, while timer handlers hold weak pointers and so do not keep it
// alive. stream_ stays null until attach, and the methods that touch it allow for that.
class wsConn final : public websocket, public std::enable_shared_from_this<wsConn> {
 public:
  wsConn(asio::any_io_executor ex, bool client, size_t readLimit, size_t readBuffer)
      : ex_(std::move(ex)), client_(client), readLimit_(readLimit), readTimer_(ex_), writeTimer_(ex_) {
    // The floor leaves room for the longest header, 14 bytes, which doRead needs in the buffer as
    // a whole.
    rbuf_.resize(std::max<size_t>(readBuffer, 256));
  }
  ~wsConn() override {
    if (stream_) stream_->close();
  }

  // Called on the executor once the transport is ours.
  void attach(std::unique_ptr<byteStream> s, std::string_view leftover, std::shared_ptr<void> guard, std::string proto) {
    stream_ = std::move(s);
    remote_ = stream_->remoteAddr();
    guard_ = std::move(guard);
    proto_ = std::move(proto);
    // leftover holds bytes that were read together with the handshake and already belong to the
    // first frames. The buffer grows to take them all, and doRead parses them before it asks the
    // stream for more.
    if (leftover.size() > rbuf_.size()) rbuf_.resize(leftover.size());
    std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
    wpos_ = leftover.size();
    // abort may have come before there was a stream to close, so it is made good here.
    if (aborted_) stream_->close();
  }

  asio::awaitable<result<wsMessage>> read() override {
    // On the connection's own executor the read runs in place; otherwise it is spawned there with
    // a shared_ptr that keeps the object alive. Reads must not overlap, because they share the
    // buffer and the parser state.
    auto here = co_await asio::this_coro::executor;
    if (here == ex_) {
      auto r = co_await doRead();
      co_return r;
    }
    auto r = co_await asio::co_spawn(ex_, doReadHeld(shared_from_this()), asio::use_awaitable);
    co_return r;
  }

  asio::awaitable<result<>> write(std::string_view data, bool binary) override {
    co_return co_await sendFrame(buildFrame(binary ? opBinary : opText, data, client_));
  }
  asio::awaitable<result<>> ping(std::string_view payload) override {
    if (payload.size() > maxControlPayload) co_return fail("websocket: control frame too long");
    co_return co_await sendFrame(buildFrame(opPing, payload, client_));
  }
  asio::awaitable<void> close(int code, std::string_view reason) override {
    std::string p;
    // The payload is the code in big-endian order, 1000 being 0x03 0xE8, then up to 123 bytes of
    // reason, which makes 125 in all.
    p.push_back(char(code >> 8));
    p.push_back(char(code & 0xFF));
    p.append(reason.substr(0, maxControlPayload - 2));
    auto frame = buildFrame(opClose, p, client_);
    auto self = shared_from_this();
    co_await sendFrame(std::move(frame), true);
    // Runs whether or not the frame could be sent, so the transport ends either way. It is
    // dispatched because this coroutine may be on another executor.
    asio::dispatch(ex_, [self] { self->finishClosing(); });
  }
  void abort() override {
    // Ends the transport without a close frame. The flag also makes later reads and writes fail,
    // and tells attach to close a stream that arrives afterwards.
    asio::dispatch(ex_, [self = shared_from_this()] {
      self->aborted_ = true;
      if (self->stream_) self->stream_->close();
    });
  }

  void setReadLimit(size_t bytes) override { readLimit_.store(bytes); }
  void setReadDeadline(std::optional<clock::time_point> at) override {
    asio::dispatch(ex_, [self = shared_from_this(), at] {
      // time_point::max() stands for no deadline. Clearing it leaves a running timer alone; its
      // handler sees the value and does nothing.
      self->deadline_ = at ? *at : clock::time_point::max();
      if (at) self->armRead(*at);
    });
  }
  void onPong(std::function<void()> fn) override {
    std::lock_guard g(cbMu_);
    onPong_ = std::move(fn);
  }
  void setWriteTimeout(duration d) override { writeTimeout_.store(d.count()); }

  std::string subprotocol() const override { return proto_; }
  std::string remoteAddr() const override { return remote_; }
  int closeCode() const override { return closeCode_.load(); }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  static asio::awaitable<result<wsMessage>> doReadHeld(std::shared_ptr<wsConn> self) { co_return co_await self->doRead(); }

  // ---- reading ----
  result<wsMessage> failRead(error e) {
    // Kept so that each later read returns the same error instead of parsing on from a broken
    // position.
    readErr_ = e;
    return std::unexpected(std::move(e));
  }
  asio::awaitable<result<>> fill() {
    if (!stream_ || aborted_) co_return std::unexpected(closedError());
    // An emptied buffer restarts at the front, which costs no copying.
    if (rpos_ > 0 && rpos_ == wpos_) rpos_ = wpos_ = 0;
    // With no room behind the data, the unread bytes move to the front. doRead calls this only
    // when fewer than 14 bytes are unread, so the move always frees space.
    if (wpos_ == rbuf_.size()) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, wpos_ - rpos_);
      wpos_ -= rpos_;
      rpos_ = 0;
    }
    auto n = co_await stream_->readSome({rbuf_.data() + wpos_, rbuf_.size() - wpos_});
    if (!n) {
      // The deadline handler closes the stream, so the error seen here would not tell of a
      // timeout; the flag restores the real cause.
      if (timedOut_) co_return std::unexpected(timeoutError());
      co_return std::unexpected(n.error());
    }
    wpos_ += *n;
    co_return result<>{};
  }
  size_t avail() const { return wpos_ - rpos_; }

  // Sends a close frame for a failure we detected and ends the transport.
  asio::awaitable<void> failConnection(int code) {
    // Sends the code alone, without a reason. If a close frame has already gone out, sendFrame
    // refuses this one and the stream is closed all the same.
    std::string p{char(code >> 8), char(code & 0xFF)};
    co_await sendFrame(buildFrame(opClose, p, client_), true);
    if (stream_) stream_->close();
  }

  asio::awaitable<result<wsMessage>> doRead() {
    // Returns one whole message per call, going round the loop once per frame. Control frames are
    // handled on the way, even between the fragments of a message. Failures go through failRead
    // and are final. self keeps the object alive across the suspensions.
    auto self = shared_from_this();
    if (readErr_) co_return std::unexpected(*readErr_);
    for (;;) {
      if (!inFrame_) {
        // Frame header: 2 bytes, then the extended length and the mask key.
        while (avail() < 2) {
          if (auto r = co_await fill(); !r) co_return failRead(r.error());
        }
        const uint8_t* h = rbuf_.data() + rpos_;
        bool fin = h[0] & 0x80;
        uint8_t rsv = h[0] & 0x70;
        uint8_t op = h[0] & 0x0F;
        bool masked = h[1] & 0x80;
        uint64_t len = h[1] & 0x7F;
        // A length field of 5 without a mask needs 2 bytes, 126 with a mask 2 + 2 + 4 = 8, and 127
        // with a mask 14.
        size_t need = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
        while (avail() < need) {
          if (auto r = co_await fill(); !r) co_return failRead(r.error());
        }
        // Taken again because fill may have moved the unread bytes to the front of the buffer.
        h = rbuf_.data() + rpos_;
        size_t at = 2;
        if (len == 126) {
          // Big-endian: 0x01 0x2C gives 256 + 44 = 300.
          len = uint64_t(h[2]) << 8 | h[3];
          at = 4;
        } else if (len == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = len << 8 | h[2 + i];
          at = 10;
        }
        if (masked) std::memcpy(mask_, h + at, 4);
        rpos_ += need;

        // The checks run before any payload is taken, and a breach is answered with close code
        // 1002. Clients must mask and servers must not, so the test depends on which side this is.
        const char* bad = nullptr;
        bool control = op >= 8;
        if (rsv) bad = "reserved bits set";
        else if (op != opCont && op != opText && op != opBinary && op != opClose && op != opPing && op != opPong)
          bad = "unknown opcode";
        else if (control && (!fin || len > maxControlPayload)) bad = "bad control frame";
        else if (!client_ && !masked) bad = "client frame not masked";
        else if (client_ && masked) bad = "server frame masked";
        else if (op == opCont && !inMessage_) bad = "continuation without a message";
        else if ((op == opText || op == opBinary) && inMessage_) bad = "new message inside a fragmented one";
        if (bad) {
          co_await failConnection(1002);
          co_return failRead(error(std::string("websocket: protocol error: ") + bad));
        }
        // Fragments count together: with 600 bytes held and 500 announced, a limit of 1000 is
        // exceeded and the frame is refused before its payload is read.
        if (!control && msg_.data.size() + len > readLimit_.load()) {
          co_await failConnection(1009);
          co_return failRead(error("websocket: read limit exceeded", errc::too_large));
        }
        inFrame_ = true;
        frameOp_ = op;
        frameFin_ = fin;
        frameMasked_ = masked;
        remaining_ = len;
        maskPos_ = 0;
        // Continuations keep the type and data of the first frame, and control frames leave msg_
        // untouched, so a ping between two fragments does not disturb the message.
        if (op == opText || op == opBinary) {
          inMessage_ = true;
          msg_.binary = op == opBinary;
          msg_.data.clear();
        }
        ctrl_.clear();
      }

      // Payload.
      std::string& into = frameOp_ >= 8 ? ctrl_ : msg_.data;
      while (remaining_ > 0) {
        if (avail() == 0) {
          if (auto r = co_await fill(); !r) co_return failRead(r.error());
        }
        // A frame may be far larger than the buffer, so it is moved over in pieces, and bytes past
        // its end stay for the next frame.
        size_t take = size_t(std::min<uint64_t>(remaining_, avail()));
        size_t base = into.size();
        into.append(reinterpret_cast<const char*>(rbuf_.data() + rpos_), take);
        if (frameMasked_) {
          // The key offset carries over between pieces: after a first piece of 5 bytes the next
          // one starts at key[1].
          maskPos_ = applyMask(into.data() + base, take, mask_, maskPos_);
        }
        rpos_ += take;
        remaining_ -= take;
      }
      inFrame_ = false;

      switch (frameOp_) {
        case opPing: {
          // Answered in order with other writes; a failing answer shows up on the next read.
          co_await sendFrame(buildFrame(opPong, ctrl_, client_));
          break;
        }
        case opPong: {
          std::function<void()> cb;
          {
            std::lock_guard g(cbMu_);
            // Copied out so that the callback runs without the lock and can itself call onPong.
            cb = onPong_;
          }
          if (cb) cb();
          break;
        }
        case opClose: {
          // 1005 stands for "no code given" and is reported locally but never sent.
          int code = 1005;
          std::string reason;
          // A close payload is empty or starts with a two-byte code; a single byte cannot be
          // either.
          if (ctrl_.size() == 1) {
            co_await failConnection(1002);
            co_return failRead(error("websocket: protocol error: bad close frame"));
          }
          if (ctrl_.size() >= 2) {
            code = uint8_t(ctrl_[0]) << 8 | uint8_t(ctrl_[1]);
            reason = ctrl_.substr(2);
            if (!validCloseCode(code)) {
              co_await failConnection(1002);
              co_return failRead(error("websocket: protocol error: invalid close code " + std::to_string(code)));
            }
            if (!validUTF8(reason)) {
              co_await failConnection(1007);
              co_return failRead(error("websocket: invalid UTF-8 in close reason"));
            }
          }
          closeCode_.store(code);
          // A close started by the peer is answered with its code, or with an empty payload if it
          // gave none. If our close frame went first, this one is the answer and needs no reply.
          if (!closeSent_) {
            std::string p;
            if (code != 1005) p = ctrl_.substr(0, 2);
            co_await sendFrame(buildFrame(opClose, p, client_), true);
          }
          if (stream_) stream_->close();
          co_return failRead(error(closeText(code, reason), errc::closed));
        }
        default:
          if (frameFin_) {
            inMessage_ = false;
            // Tested on the whole message, because a character may be split between two fragments.
            // A frame without the final bit just goes round the loop again.
            if (!msg_.binary && !validUTF8(msg_.data)) {
              co_await failConnection(1007);
              co_return failRead(error("websocket: invalid UTF-8 in text message"));
            }
            wsMessage out;
            out.binary = msg_.binary;
            // The swap also leaves msg_.data empty, which the limit check for the next message
            // relies on, as it runs before the clear.
            out.data.swap(msg_.data);
            co_return out;
          }
      }
    }
  }

  // ---- deadlines ----
  void armRead(clock::time_point t) {
    // Setting a new expiry ends the old wait, whose handler then finds a newer generation and
    // returns. The handler compares the clock with the deadline, not the error code, and waits
    // again if it was woken early.
    uint64_t gen = ++readGen_;
    readTimer_.expires_at(t);
    readTimer_.async_wait([w = weak_from_this(), gen](boost::system::error_code) {
      auto self = w.lock();
      if (!self || gen != self->readGen_) return;
      if (self->deadline_ == clock::time_point::max()) return;
      if (clock::now() >= self->deadline_) {
        self->timedOut_ = true;
        if (self->stream_) self->stream_->close();
      } else {
        self->armRead(self->deadline_);
      }
    });
  }

  // ---- writing: one frame at a time, in arrival order ----
  struct turn {
    // The timer never expires by itself and serves as a signal: the writer before cancels it to
    // wake this one.
    explicit turn(const asio::any_io_executor& ex) : t(ex, clock::time_point::max()) {}
    asio::steady_timer t;
    bool woken = false;
  };

  asio::awaitable<result<>> sendFrame(std::string frame, bool isClose = false) {
    // Same hop as in read: doSend may only run on ex_, because it changes the queue and the flags
    // without a lock.
    auto here = co_await asio::this_coro::executor;
    if (here == ex_) {
      auto r = co_await doSend(std::move(frame), isClose);
      co_return r;
    }
    auto r = co_await asio::co_spawn(ex_, doSendHeld(shared_from_this(), std::move(frame), isClose), asio::use_awaitable);
    co_return r;
  }
  static asio::awaitable<result<>> doSendHeld(std::shared_ptr<wsConn> self, std::string frame, bool isClose) {
    co_return co_await self->doSend(std::move(frame), isClose);
  }

  asio::awaitable<result<>> doSend(std::string frame, bool isClose) {
    auto self = shared_from_this();
    if (writing_) {
      auto me = std::make_shared<turn>(ex_);
      waiting_.push_back(me);
      co_await me->t.async_wait(tuple_awaitable);
      // woken tells a passed turn from a cancelled wait. A cancelled writer leaves the queue; one
      // that was already woken goes on, as the turn is reserved for it and would otherwise be
      // lost.
      if (!me->woken) {
        std::erase(waiting_, me);
        co_return std::unexpected(canceledError());
      }
    }
    // From here on this frame owns the writer until it passes the turn on.
    writing_ = true;
    result<> r;
    // Checked only once the turn has come, since the connection may have been closed or broken
    // while this frame waited.
    if (closeSent_ || !stream_ || aborted_ || broken_) {
      r = std::unexpected(closedError());
    } else {
      // Set before the write suspends, so frames queued behind the close frame fail instead of
      // following it.
      if (isClose) closeSent_ = true;
      auto wt = writeTimeout_.load();
      // The timeout covers this write alone, not the time spent in the queue; zero means none. The
      // number is raised again after the write, so a handler already on its way then cannot close
      // a healthy stream.
      uint64_t gen = ++writeGen_;
      if (wt > 0) {
        writeTimer_.expires_after(duration(wt));
        writeTimer_.async_wait([w = weak_from_this(), gen](boost::system::error_code ec) {
          auto s = w.lock();
          if (ec || !s || gen != s->writeGen_) return;
          s->writeTimedOut_ = true;
          if (s->stream_) s->stream_->close();
        });
      }
      r = co_await stream_->writeAll({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()});
      ++writeGen_;
      if (wt > 0) writeTimer_.cancel();
      if (!r) {
        // A frame cut in the middle leaves the stream unusable.
        broken_ = true;
        if (writeTimedOut_) r = std::unexpected(timeoutError());
        if (stream_) stream_->close();
      }
    }
    writing_ = false;
    // Wakes the first waiter only. writing_ is set again at once, so a new sender arriving before
    // the waiter resumes has to queue behind it.
    while (!waiting_.empty()) {
      auto next = waiting_.front();
      waiting_.pop_front();
      next->woken = true;
      next->t.cancel();
      writing_ = true;  // reserved for the woken writer
      break;
    }
    co_return r;
  }

  void finishClosing() {
    if (!stream_) return;
    // Our direction ends now, while a reader can still receive the peer's close frame until the
    // grace period is over.
    stream_->shutdownWrite();
    // The handler holds the timer, which would otherwise be destroyed, and its wait cancelled,
    // when this method returns.
    auto t = std::make_shared<asio::steady_timer>(ex_, closeGrace);
    t->async_wait([w = weak_from_this(), t](boost::system::error_code) {
      if (auto s = w.lock(); s && s->stream_) s->stream_->close();
    });
  }

  asio::any_io_executor ex_;
  bool client_;
  std::unique_ptr<byteStream> stream_;
  // Held only for its lifetime, until the connection is destroyed.
  std::shared_ptr<void> guard_;
  std::string proto_, remote_;
  // Atomic, like the two values below, because the setters and closeCode do not go through the
  // executor.
  std::atomic<size_t> readLimit_;
  std::atomic<int> closeCode_{0};
  std::atomic<duration::rep> writeTimeout_{0};

  // reader state (executor only)
  std::vector<uint8_t> rbuf_;
  // Unread bytes lie in rbuf_ from rpos_ up to, but not including, wpos_.
  size_t rpos_ = 0, wpos_ = 0;
  bool inFrame_ = false, inMessage_ = false, frameFin_ = false, frameMasked_ = false;
  uint8_t frameOp_ = 0;
  uint8_t mask_[4] = {};
  size_t maskPos_ = 0;
  uint64_t remaining_ = 0;
  wsMessage msg_;
  std::string ctrl_;
  std::optional<error> readErr_;

  asio::steady_timer readTimer_;
  clock::time_point deadline_ = clock::time_point::max();
  uint64_t readGen_ = 0;
  bool timedOut_ = false;

  asio::steady_timer writeTimer_;
  uint64_t writeGen_ = 0;
  bool writeTimedOut_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<turn>> waiting_;
  // Set for the first close frame, whether asked for by the caller, sent as a reply or due to a
  // failure; nothing is written after it.
  bool closeSent_ = false;
  bool broken_ = false;
  bool aborted_ = false;

  std::mutex cbMu_;
  std::function<void()> onPong_;

  friend std::shared_ptr<websocket> makeWebSocket(std::unique_ptr<byteStream>, bool, std::string_view, std::string,
                                                  size_t, size_t);
};

std::shared_ptr<websocket> makeWebSocket(std::unique_ptr<byteStream> s, bool client, std::string_view leftover,
                                         std::string proto, size_t readLimit, size_t readBuffer) {
  // The stream's executor is read before the stream is moved into the connection.
  auto c = std::make_shared<wsConn>(s->executor(), client, readLimit, readBuffer);
  c->attach(std::move(s), leftover, nullptr, std::move(proto));
  return c;
}

// ---- server side ----

namespace {
asio::awaitable<result<std::shared_ptr<websocket>>> acceptWebSocketImpl(responseWriter& w, request& r,
                                                                         wsAcceptOptions opts) {
  // Usable only while the HTTP layer still owns the connection: it answers through w and gives the
  // same text to the caller. After the takeover, errors are just returned.
  auto refuse = [&](int status, std::string text) -> result<std::shared_ptr<websocket>> {
    plainError(w, text, status);
    return fail(std::move(text));
  };
  if (r.method != "GET") co_return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  bool connUpgrade = false, upgradeWS = false;
  // The tokens may be spread over repeated fields, so each value is searched.
  for (auto& v : r.header.values("Connection")) connUpgrade = connUpgrade || headerHasToken(v, "upgrade");
  for (auto& v : r.header.values("Upgrade")) upgradeWS = upgradeWS || headerHasToken(v, "websocket");
  if (!connUpgrade)
    co_return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  if (!upgradeWS)
    co_return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  if (r.header.get("Sec-WebSocket-Version") != "13") {
    // Tells the client which version to try again with.
    w.header().set("Sec-WebSocket-Version", "13");
    co_return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (opts.checkOrigin && !opts.checkOrigin(r)) co_return refuse(403, "websocket: request origin not allowed");
  std::string key = r.header.get("Sec-WebSocket-Key");
  auto decoded = base64Decode(key);
  // Only the decoded length matters here; the accept key is computed from the text.
  if (!decoded || decoded->size() != 16) co_return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte length");
  if (!r.conn) co_return refuse(500, "websocket: this connection cannot be taken over");

  std::string chosen;
  std::vector<std::string> offered;
  for (auto& v : r.header.values("Sec-WebSocket-Protocol")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto c = rest.find(',');
      std::string_view t = rest.substr(0, c);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) offered.emplace_back(t);
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  // The server's order decides: with "b", "a" configured and "a, b" offered, "b" is chosen.
  // Without a match the handshake goes on and no protocol is named.
  for (auto& p : opts.subprotocols) {
    if (std::find(offered.begin(), offered.end(), p) != offered.end()) {
      chosen = p;
      break;
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<wsConn>(ex, false, opts.readLimit, opts.readBufferSize);
  // The connection is created before the takeover so that the callback has something to abort. A
  // weak pointer keeps the callback from prolonging its life.
  std::weak_ptr<wsConn> weak = conn;
  auto taken = r.conn->hijack([weak] {
    if (auto c = weak.lock()) c->abort();
  });
  if (!taken) co_return refuse(500, taken.error().text());

  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  appendField(out, "Sec-WebSocket-Accept", webSocketAcceptKey(key));
  if (!chosen.empty()) appendField(out, "Sec-WebSocket-Protocol", chosen);
  // Other fields set by the handler go out with the 101 answer. Those skipped are either written
  // above or describe a body, which this answer does not have.
  for (auto& [k, v] : w.header().items()) {
    if (equalFold(k, "Content-Type") || equalFold(k, "Content-Length") || equalFold(k, "Upgrade") ||
        equalFold(k, "Connection") || equalFold(k, "Transfer-Encoding") || k.starts_with("Sec-WebSocket") ||
        k.starts_with("sec-websocket"))
      continue;
    appendField(out, k, v);
  }
  out += "\r\n";

  auto stream = std::move(taken->stream);
  auto* raw = stream.get();
  // The handshake answer must go out within the timeout or the connection is dropped.
  struct watch {
    bool done = false, expired = false;
  };
  auto wst = std::make_shared<watch>();
  auto timer = std::make_shared<asio::steady_timer>(ex, opts.handshakeTimeout);
  // raw is valid while this coroutine or the connection owns the stream. done stops a handler that
  // was already queued when the timer was cancelled, so it cannot close a working connection.
  timer->async_wait([raw, wst, timer](boost::system::error_code ec) {
    if (ec || wst->done) return;
    wst->expired = true;
    raw->close();
  });
  auto wr = co_await raw->writeAll({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  wst->done = true;
  timer->cancel();
  // expired counts even if the write reported success, because the stream has been closed by then.
  if (!wr || wst->expired) {
    stream->close();
    co_return fail(wst->expired ? error("websocket: handshake timed out", errc::timeout) : wr.error());
  }
  // The stream is handed over only after the answer is out, so no frame can be written ahead of
  // it.
  conn->attach(std::move(stream), taken->leftover, std::move(taken->guard), chosen);
  co_return std::shared_ptr<websocket>(conn);
}

}  // namespace

// Not a coroutine itself: g++ 12 mishandles defaulted by-value arguments of
// coroutines, so the options are moved into one here.
asio::awaitable<result<std::shared_ptr<websocket>>> acceptWebSocket(responseWriter& w, request& r, wsAcceptOptions opts) {
  return acceptWebSocketImpl(w, r, std::move(opts));
}
asio::awaitable<result<std::shared_ptr<websocket>>> acceptWebSocket(responseWriter& w, request& r) {
  return acceptWebSocketImpl(w, r, wsAcceptOptions());
}

}  // namespace tarno::net
