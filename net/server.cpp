#include "net/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "common/runtime.h"
#include "net/awaitable.h"
#include "net/http_internal.h"
#include "net/socket_peek.h"
#include "net/stream.h"
#include "net/tcp.h"
#include "net/wire.h"

namespace tarno::net {

namespace {

using clock = std::chrono::steady_clock;

// Bytes asked of the transport per read; the buffer only grows past this while a
// large header is arriving.
constexpr size_t readChunk = 4096;
// After an error reply the connection is drained briefly before closing, so that
// the client reads the reply instead of a reset caused by its unread upload.
constexpr auto lingerTime = std::chrono::milliseconds(500);
constexpr size_t lingerBytes = 256 * 1024;
// A client refused in its header has no upload of ours to finish: a header that
// never ends would otherwise buy 256 KiB of reading per connection.
constexpr size_t headerLingerBytes = 16 * 1024;
// Connections taken from the backlog at once after each accept.
constexpr int acceptBatch = 64;
// Back-off after accept failures such as running out of descriptors.
constexpr auto acceptRetryDelay = std::chrono::milliseconds(10);
// Bodies up to this size are sent together with the head in one write.
constexpr size_t coalesceBytes = 16 * 1024;
// What a connection over a cap reads before it is closed.
constexpr std::string_view overCapReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
    "Connection: close\r\n\r\n503 Service Unavailable\n";

class connection;
struct serverState;

// One connection's place under the caps, given back when the last holder lets go:
// the connection, or whoever took its transport over.
struct connSlot {
  std::shared_ptr<serverState> srv;
  std::string peer;
  ~connSlot();
};

// The soft descriptor limit, 0 when there is none.
size_t descriptorLimit() {
#ifndef _WIN32
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur);
#else
  return 0;
#endif
}

// The peer's address as the per-address cap counts it: IPv4 clients of a dual-stack
// listener count as IPv4, and an IPv6 client by its /64, the smallest network one
// party is usually given (it could pick a new address per connection within it).
std::string peerKey(const tcp::endpoint& ep, bool& loopback) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  loopback = a.is_loopback();
  if (a.is_v4() || loopback) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

struct serverState : std::enable_shared_from_this<serverState> {
  handlerFunc handler;
  serverOptions opts;
  std::shared_ptr<ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  asio::any_io_executor acceptEx;
  uint16_t port = 0;
  std::string address;

  std::mutex mu;
  bool closed = false;
  size_t cap = 0;  // overall connection cap in force
  size_t open = 0;
  std::unordered_map<std::string, size_t> perPeer;
  std::unordered_map<connection*, std::weak_ptr<connection>> conns;
  std::unordered_map<uint64_t, std::function<void()>> hijacks;
  uint64_t nextHijack = 0;

  void start(std::shared_ptr<connection> c);
  void close();
  // A place under the caps for a new connection from peer, or null when it is over one.
  std::shared_ptr<connSlot> admit(const std::string& peer, bool loopback);
  void release(const std::string& peer);
  asio::awaitable<void> acceptLoop();
  // Admits an accepted socket under the caps and serves it, or refuses it.
  void take(tcp::socket sock, const asio::any_io_executor& ex);
  static asio::awaitable<void> acceptLoopHeld(std::shared_ptr<serverState> self) { co_await self->acceptLoop(); }
};

std::string_view sniffContentType(std::string_view body) {
  std::string_view b = body.substr(0, 512);
  while (!b.empty() && (b.front() == ' ' || b.front() == '\t' || b.front() == '\r' || b.front() == '\n')) b.remove_prefix(1);
  auto startsFold = [&](std::string_view p) { return b.size() >= p.size() && equalFold(b.substr(0, p.size()), p); };
  if (startsFold("<!doctype html") || startsFold("<html")) return "text/html; charset=utf-8";
  for (unsigned char c : b) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

class connection final : public serverConnection, public std::enable_shared_from_this<connection> {
 public:
  connection(std::shared_ptr<serverState> srv, std::unique_ptr<byteStream> s, asio::any_io_executor ex)
      : srv_(std::move(srv)), stream_(std::move(s)), ex_(std::move(ex)), timer_(ex_) {
    sock_ = dynamic_cast<socketStream*>(stream_.get());
  }
  const asio::any_io_executor& executor() const { return ex_; }
  // For TLS: the handshake runs first, on the raw socket.
  void setPendingTLS(tcp::socket s) { pendingTLS_.emplace(std::move(s)); }
  void setSlot(std::shared_ptr<connSlot> s) { slot_ = std::move(s); }

  asio::awaitable<void> run();
  // The coroutine frame holds the connection: nothing else owns it.
  static asio::awaitable<void> runHeld(std::shared_ptr<connection> self) { co_await self->run(); }

  // From the server's close(), on any thread.
  void shutdownFromServer() {
    asio::post(ex_, [self = shared_from_this()] {
      self->closing_ = true;
      self->life_.cancel();
      if (!self->inHandler_ && !self->hijacked_) self->closeStream();
    });
  }

  result<taken> hijack(std::function<void()> onServerClose) override {
    if (hijacked_ || !stream_) return fail("http: connection already taken over");
    stopCloseWatch();
    setDeadline(clock::time_point::max());
    timer_.cancel();
    hijacked_ = true;
    taken t;
    t.stream = std::move(stream_);
    sock_ = nullptr;
    t.leftover.assign(reinterpret_cast<const char*>(buf_.data() + rpos_), wpos_ - rpos_);
    rpos_ = wpos_ = 0;
    // The request's context now lives as long as the new owner holds the guard.
    auto ctx = reqCtx_;
    auto fn = [ctx, f = std::move(onServerClose)] {
      ctx.cancel();
      if (f) f();
    };
    auto srv = srv_;
    uint64_t id;
    bool closedAlready;
    {
      std::lock_guard g(srv->mu);
      closedAlready = srv->closed;
      id = ++srv->nextHijack;
      if (!closedAlready) srv->hijacks.emplace(id, fn);
    }
    if (closedAlready) fn();
    // The connection keeps its place under the caps while the new owner holds it.
    t.guard = std::shared_ptr<void>(nullptr, [srv, id, slot = std::move(slot_)](void*) {
      std::lock_guard g(srv->mu);
      srv->hijacks.erase(id);
    });
    return t;
  }
  bool isHijacked() const override { return hijacked_; }

  // ---- used by the response writer ----
  asio::awaitable<result<>> writeOut(std::string_view data) {
    if (!stream_) co_return fail("http: connection taken over");
    setDeadline(clock::now() + srv_->opts.writeTimeout);
    auto r = co_await stream_->writeAll({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    setDeadline(clock::time_point::max());
    co_return r;
  }
  bool closingSoon() const { return closing_; }

 private:
  class writer;
  enum class readResult { ok, bodyTooLarge, idleClose, fail };

  asio::awaitable<readResult> readRequest(request& r, requestParser& p, bool first);
  asio::awaitable<void> replyError(int status, std::string_view text, size_t drain = lingerBytes);
  asio::awaitable<void> linger(size_t drain);

  void closeStream() {
    if (stream_) stream_->close();
  }

  // ---- deadline: one lazily re-armed timer closes the stream when the current phase overruns ----
  void setDeadline(clock::time_point t) {
    deadline_ = t;
    if (t == clock::time_point::max()) return;
    if (!timerArmed_ || t < timerAt_) arm(t);
  }
  void arm(clock::time_point t) {
    timerArmed_ = true;
    timerAt_ = t;
    uint64_t gen = ++timerGen_;
    timer_.expires_at(t);
    timer_.async_wait(asio::bind_executor(ex_, [self = shared_from_this(), gen](boost::system::error_code ec) {
      // A cancelled wait is over for good: re-arming it here kept every finished
      // connection (and its place under the caps) alive until its last deadline.
      if (ec == asio::error::operation_aborted || gen != self->timerGen_) return;
      self->timerArmed_ = false;
      if (self->hijacked_ || self->deadline_ == clock::time_point::max()) return;
      if (clock::now() >= self->deadline_) {
        self->timedOut_ = true;
        self->closeStream();
      } else {
        self->arm(self->deadline_);
      }
    }));
  }

  // ---- close watch: while a handler runs, notice the client going away ----
  void startCloseWatch() {
    if (!sock_ || rpos_ != wpos_) return;  // pipelined bytes already waiting: the client is there
    watching_ = true;
    sock_->lowest().async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(watchSig_.slot(),
                                     asio::bind_executor(ex_, [self = shared_from_this()](boost::system::error_code ec) {
                                       self->onWatch(ec);
                                     })));
  }
  void onWatch(boost::system::error_code ec) {
    if (!watching_ || hijacked_ || !sock_) return;
    watching_ = false;
    if (ec) {
      if (ec != asio::error::operation_aborted) reqCtx_.cancel();
      return;
    }
    switch (peekSocket(sock_->lowest().native_handle())) {
      case peekState::closed: reqCtx_.cancel(); break;
      case peekState::nothing: startCloseWatch(); break;  // woken for nothing
      case peekState::data: break;                        // the next request: the client is there
    }
  }
  void stopCloseWatch() {
    if (!watching_) return;
    watching_ = false;
    watchSig_.emit(asio::cancellation_type::terminal);
  }

  void unregister() {
    std::lock_guard g(srv_->mu);
    srv_->conns.erase(this);
  }

  std::shared_ptr<serverState> srv_;
  std::shared_ptr<connSlot> slot_;
  std::unique_ptr<byteStream> stream_;
  socketStream* sock_ = nullptr;
  std::optional<tcp::socket> pendingTLS_;
  asio::any_io_executor ex_;
  context life_;
  context reqCtx_;

  std::vector<uint8_t> buf_;
  size_t rpos_ = 0, wpos_ = 0;

  asio::steady_timer timer_;
  clock::time_point deadline_ = clock::time_point::max();
  clock::time_point timerAt_{};
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;
  bool timedOut_ = false;

  asio::cancellation_signal watchSig_;
  bool watching_ = false;
  bool hijacked_ = false;
  bool inHandler_ = false;
  bool closing_ = false;
};

// The response writer of one request: buffers the body and sends it with a
// Content-Length after the handler returns, or streams chunks after flush().
class connection::writer final : public responseWriter {
 public:
  writer(connection& c, bool head, int version) : c_(c), head_(head), version_(version) {}
  headers& header() override { return h_; }
  void writeHeader(int status) override {
    if (written_) return;
    written_ = true;
    status_ = status;
  }
  void write(std::string_view data) override {
    if (!written_) writeHeader(200);
    if (head_ || !bodyAllowed(status_)) {
      discarded_ += data.size();
      return;
    }
    body_.append(data);
  }
  int status() const override { return status_; }
  bool headerWritten() const override { return written_; }
  bool hijacked() const override { return c_.hijacked_; }

  asio::awaitable<result<>> flush() override {
    if (c_.hijacked_) co_return fail("http: connection taken over");
    if (!written_) writeHeader(200);
    if (!streaming_) {
      streaming_ = true;
      std::string out;
      bool chunked = version_ >= 11 && !head_ && bodyAllowed(status_);
      if (!chunked) closeAfter_ = closeAfter_ || (version_ < 11 && bodyAllowed(status_) && !head_);
      appendHead(out, chunked ? std::optional<size_t>() : std::optional<size_t>(), chunked);
      if (chunked) appendChunk(out, body_);
      else out += body_;
      body_.clear();
      chunked_ = chunked;
      co_return co_await c_.writeOut(out);
    }
    if (body_.empty()) co_return result<>{};
    std::string out;
    if (chunked_) appendChunk(out, body_);
    else out.swap(body_);
    body_.clear();
    co_return co_await c_.writeOut(out);
  }

  // After the handler: everything that is left.
  asio::awaitable<result<>> finish(bool keepAlive) {
    if (!written_) writeHeader(200);
    keepAlive_ = keepAlive && !closeAfter_;
    if (streaming_) {
      std::string out;
      if (chunked_) {
        appendChunk(out, body_);
        out += "0\r\n\r\n";
      } else {
        out.swap(body_);
      }
      body_.clear();
      co_return co_await c_.writeOut(out);
    }
    std::string out;
    out.reserve(256 + (body_.size() <= coalesceBytes ? body_.size() : 0));
    size_t len = body_.size();
    if (head_ && len == 0) len = discarded_;
    std::optional<size_t> cl;
    if (bodyAllowed(status_)) cl = len;
    if (head_ && len == 0) {
      // A HEAD handler that wrote nothing may still state the length of the GET body.
      if (auto v = h_.get("Content-Length"); !v.empty()) cl.reset(), keepLength_ = true;
    }
    appendHead(out, cl, false);
    if (!head_ && body_.size() <= coalesceBytes) {
      out += body_;
      co_return co_await c_.writeOut(out);
    }
    if (auto r = co_await c_.writeOut(out); !r) co_return r;
    if (head_ || body_.empty()) co_return result<>{};
    co_return co_await c_.writeOut(body_);
  }
  bool keepAlive() const { return keepAlive_; }

 private:
  static void appendChunk(std::string& out, std::string_view data) {
    if (data.empty()) return;
    char n[32];
    int k = std::snprintf(n, sizeof n, "%zx\r\n", data.size());
    out.append(n, size_t(k));
    out.append(data);
    out.append("\r\n");
  }

  void appendHead(std::string& out, std::optional<size_t> contentLength, bool chunked) {
    if (headerHasToken(h_.get("Connection"), "close")) closeAfter_ = true;
    bool close = closeAfter_ || !keepAlive_ || c_.closingSoon();
    char line[64];
    int k = std::snprintf(line, sizeof line, "HTTP/1.1 %d ", status_);
    out.append(line, size_t(k));
    out.append(statusText(status_));
    out.append("\r\n");
    bool hasType = false, hasDate = false;
    for (auto& [name, value] : h_.items()) {
      if (name.empty()) continue;
      if (equalFold(name, "Content-Length")) {
        if (!keepLength_) continue;
      } else if (equalFold(name, "Transfer-Encoding") || equalFold(name, "Connection")) {
        continue;
      }
      if (equalFold(name, "Content-Type")) hasType = true;
      if (equalFold(name, "Date")) hasDate = true;
      appendField(out, name, value);
    }
    if (!hasDate) appendField(out, "Date", httpDate());
    if (!hasType && bodyAllowed(status_)) {
      std::string_view b = body_;
      if (!b.empty()) appendField(out, "Content-Type", sniffContentType(b));
    }
    if (contentLength) {
      char n[32];
      int m = std::snprintf(n, sizeof n, "%zu", *contentLength);
      appendField(out, "Content-Length", std::string_view(n, size_t(m)));
    }
    if (chunked) out.append("Transfer-Encoding: chunked\r\n");
    if (close) out.append("Connection: close\r\n");
    out.append("\r\n");
  }

  connection& c_;
  bool head_;
  int version_;
  headers h_;
  int status_ = 200;
  bool written_ = false;
  std::string body_;
  size_t discarded_ = 0;
  bool streaming_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool keepAlive_ = true;
  bool keepLength_ = false;
};

asio::awaitable<connection::readResult> connection::readRequest(request& r, requestParser& p, bool first) {
  p.start(&r);
  bool any = rpos_ != wpos_;
  bool headerPhase = false, bodyPhase = false, sentContinue = false;
  const auto& o = srv_->opts;
  auto enterHeaderPhase = [&] {
    headerPhase = true;
    setDeadline(clock::now() + o.readHeaderTimeout);
  };
  if (first || any) enterHeaderPhase();
  else setDeadline(clock::now() + o.idleTimeout);

  for (;;) {
    if (rpos_ != wpos_) {
      auto step = p.put({reinterpret_cast<const char*>(buf_.data() + rpos_), wpos_ - rpos_});
      rpos_ += step.consumed;
      if (rpos_ == wpos_) rpos_ = wpos_ = 0;
      switch (step.state) {
        case parseState::done:
          co_return readResult::ok;
        case parseState::headerTooLarge:
          co_await replyError(431, "Request Header Fields Too Large", p.headerDone() ? lingerBytes : headerLingerBytes);
          co_return readResult::fail;
        case parseState::bodyTooLarge:
          // The request line and header fields are complete (the limit is checked
          // after the last field, or while the body streams in): the handler answers
          // in its own words, and the unread rest of the body ends the connection.
          if (r.method.empty()) {
            co_await replyError(413, "Request Entity Too Large");
            co_return readResult::fail;
          }
          r.body.clear();
          r.bodyTooLarge = true;
          co_return readResult::bodyTooLarge;
        case parseState::bad:
          co_await replyError(400, "Bad Request");
          co_return readResult::fail;
        case parseState::notImplemented:
          co_await replyError(501, "Not Implemented");
          co_return readResult::fail;
        case parseState::needMore:
          break;
      }
      if (p.headerDone() && !bodyPhase) {
        bodyPhase = true;
        setDeadline(clock::now() + o.readBodyTimeout);
        if (p.expectsContinue() && !sentContinue) {
          sentContinue = true;
          static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
          auto w = co_await stream_->writeAll({reinterpret_cast<const uint8_t*>(cont.data()), cont.size()});
          if (!w) co_return readResult::fail;
          setDeadline(clock::now() + o.readBodyTimeout);
        }
      }
      if (step.consumed > 0 && rpos_ != wpos_) continue;
    }
    // Need more bytes.
    if (buf_.size() - wpos_ < readChunk) {
      if (rpos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
      }
      if (buf_.size() - wpos_ < readChunk) buf_.resize(wpos_ + readChunk);
    }
    auto n = co_await stream_->readSome({buf_.data() + wpos_, buf_.size() - wpos_});
    if (!n) {
      if (!any) co_return readResult::idleClose;
      if (timedOut_ || !n.error().is(errc::eof)) co_return readResult::fail;
      auto step = p.putEOF();
      if (step.state == parseState::done) co_return readResult::ok;
      co_return readResult::fail;
    }
    wpos_ += *n;
    if (!any) {
      any = true;
      if (!headerPhase) enterHeaderPhase();
    }
  }
}

asio::awaitable<void> connection::replyError(int status, std::string_view text, size_t drain) {
  std::string body = std::to_string(status) + " " + std::string(text);
  std::string out = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (auto r = co_await writeOut(out); r) co_await linger(drain);
}

asio::awaitable<void> connection::linger(size_t drain) {
  if (!stream_) co_return;
  stream_->shutdownWrite();
  setDeadline(clock::now() + lingerTime);
  size_t drained = 0;
  std::array<uint8_t, readChunk> scratch;
  while (drained < drain) {
    auto n = co_await stream_->readSome(scratch);
    if (!n) break;
    drained += *n;
  }
  setDeadline(clock::time_point::max());
}

asio::awaitable<void> connection::run() {
  auto self = shared_from_this();
  const auto& o = srv_->opts;
  if (pendingTLS_) {
    auto hs = co_await tlsAccept(life_.withTimeout(o.readHeaderTimeout), std::move(*pendingTLS_), srv_->tls);
    pendingTLS_.reset();
    if (!hs) {
      unregister();
      co_return;
    }
    sock_ = hs->get();
    stream_ = std::move(*hs);
    if (closing_) closeStream();
  }
  buf_.resize(readChunk);
  requestParser parser(o.maxHeaderBytes, o.maxBodyBytes, o.maxHeaderLines);
  std::string remote = stream_->remoteAddr();
  bool isTLS = static_cast<bool>(srv_->tls);
  for (bool first = true; !closing_; first = false) {
    request req;
    auto rr = co_await readRequest(req, parser, first);
    if (rr != readResult::ok && rr != readResult::bodyTooLarge) break;
    const bool lastRequest = rr == readResult::bodyTooLarge;
    if (parser.version() >= 11 && req.host.empty()) {
      co_await replyError(400, "Bad Request: missing required Host header");
      break;
    }
    setDeadline(clock::time_point::max());
    req.remoteAddr = remote;
    req.tls = isTLS;
    reqCtx_ = life_.child();
    req.ctx = reqCtx_;
    req.conn = self;

    writer w(*this, req.method == "HEAD", parser.version());
    bool failed = false;
    inHandler_ = true;
    startCloseWatch();
    try {
      co_await srv_->handler(w, req);
    } catch (const std::exception& e) {
      failed = true;
      std::fprintf(stderr, "http: handler for %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
    } catch (...) {
      failed = true;
      std::fprintf(stderr, "http: handler for %s %s failed\n", req.method.c_str(), req.path.c_str());
    }
    inHandler_ = false;
    stopCloseWatch();
    if (hijacked_) {
      // The new owner holds the transport and the request context.
      unregister();
      co_return;
    }
    reqCtx_.cancel();
    if (failed) {
      if (!w.headerWritten()) co_await replyError(500, "Internal Server Error");
      break;
    }
    auto fr = co_await w.finish(!lastRequest && parser.keepAlive() && !closing_);
    if (fr && lastRequest && !closing_) co_await linger(lingerBytes);  // the refused body may still be arriving
    if (!fr || !w.keepAlive() || closing_ || lastRequest) break;
    // An idle connection goes back to one read chunk after a large header.
    if (buf_.size() > readChunk && rpos_ == wpos_) {
      buf_.resize(readChunk);
      buf_.shrink_to_fit();
    }
  }
  closeStream();
  timer_.cancel();
  unregister();
}

void serverState::start(std::shared_ptr<connection> c) {
  {
    std::lock_guard g(mu);
    if (closed) return;
    conns.emplace(c.get(), c);
  }
  auto ex = c->executor();
  asio::co_spawn(ex, connection::runHeld(std::move(c)), asio::detached);
}

connSlot::~connSlot() { srv->release(peer); }

std::shared_ptr<connSlot> serverState::admit(const std::string& peer, bool loopback) {
  std::lock_guard g(mu);
  if (closed || open >= cap) return nullptr;
  size_t& n = perPeer[peer];
  bool capped = opts.maxConnectionsPerAddress > 0 && (!loopback || opts.capLoopbackPeers);
  if (capped && n >= opts.maxConnectionsPerAddress) {
    if (n == 0) perPeer.erase(peer);
    return nullptr;
  }
  ++n;
  ++open;
  return std::shared_ptr<connSlot>(new connSlot{shared_from_this(), peer});
}

void serverState::release(const std::string& peer) {
  std::lock_guard g(mu);
  --open;
  if (auto it = perPeer.find(peer); it != perPeer.end() && --it->second == 0) perPeer.erase(it);
}

void serverState::close() {
  std::vector<std::shared_ptr<connection>> live;
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard g(mu);
    if (closed) return;
    closed = true;
    for (auto& [k, w] : conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& [k, fn] : hijacks) taken.push_back(fn);
    hijacks.clear();
  }
  if (acceptor) {
    asio::post(acceptEx, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor->close(ec);
    });
  }
  for (auto& c : live) c->shutdownFromServer();
  for (auto& fn : taken) fn();
}

void serverState::take(tcp::socket sock, const asio::any_io_executor& ex) {
  boost::system::error_code ig;
  bool loopback = false;
  auto ep = sock.remote_endpoint(ig);
  if (ig) return;  // already gone
  auto slot = admit(peerKey(ep, loopback), loopback);
  if (!slot) {
    // Over a cap: say so without waiting (a TLS client could not read it) and let go.
    if (!tls) {
      sock.non_blocking(true, ig);
      sock.write_some(asio::buffer(overCapReply.data(), overCapReply.size()), ig);
    }
    sock.close(ig);
    return;
  }
  sock.set_option(tcp::no_delay(true), ig);
  std::shared_ptr<connection> c;
  if (tls) {
    c = std::make_shared<connection>(shared_from_this(), nullptr, ex);
    c->setPendingTLS(std::move(sock));
  } else {
    c = std::make_shared<connection>(shared_from_this(), makeTCPStream(std::move(sock)), ex);
  }
  c->setSlot(std::move(slot));
  start(std::move(c));
}

asio::awaitable<void> serverState::acceptLoop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptEx);
  for (;;) {
    auto ex = newStrand();
    auto [ec, sock] = co_await acceptor->async_accept(ex, tuple_awaitable);
    if (ec) {
      {
        std::lock_guard g(mu);
        if (closed) co_return;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      backoff.expires_after(acceptRetryDelay);
      co_await backoff.async_wait(tuple_awaitable);
      continue;
    }
    take(std::move(sock), ex);
    // Then whatever else waits in the backlog, without a turn of the event loop each:
    // one accept per turn let a client that reconnects as fast as it is refused keep
    // everybody else waiting behind it.
    for (int i = 0; i < acceptBatch; ++i) {
      auto more = newStrand();
      tcp::socket next(more);
      acceptor->accept(next, ec);
      if (ec) break;
      take(std::move(next), more);
    }
  }
}

class httpServerImpl final : public httpServer {
 public:
  explicit httpServerImpl(std::shared_ptr<serverState> st) : st_(std::move(st)) {}
  ~httpServerImpl() override { st_->close(); }
  uint16_t port() const override { return st_->port; }
  std::string address() const override { return st_->address; }
  connectionCount connections() const override {
    std::lock_guard g(st_->mu);
    return {st_->open, st_->perPeer.size(), st_->cap};
  }
  void serveStream(std::unique_ptr<byteStream> s) override {
    auto ex = s->executor();
    st_->start(std::make_shared<connection>(st_, std::move(s), ex));
  }
  void close() override { st_->close(); }

 private:
  std::shared_ptr<serverState> st_;
};

}  // namespace

size_t raiseDescriptorLimit() {
#ifndef _WIN32
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &want);
  }
#endif
  return descriptorLimit();
}

result<std::unique_ptr<httpServer>> httpServer::listen(std::string_view addr, handlerFunc h, serverOptions opts) {
  auto st = std::make_shared<serverState>();
  st->handler = std::move(h);
  st->opts = std::move(opts);
  st->cap = st->opts.maxConnections;
  if (size_t fds = descriptorLimit(); fds > 0) st->cap = std::min(st->cap, std::max<size_t>(fds / 2, 1));
  if (st->opts.tls) {
    auto t = serverTLSContext(st->opts.tls->certFile, st->opts.tls->keyFile);
    if (!t) return wrapf("listen " + std::string(addr) + ": %w", t.error());
    st->tls = std::move(*t);
  }
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return fail("listen " + std::string(addr) + ": missing port in address");
  st->acceptEx = newStrand();
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    // Every address: dual-stack when the machine has IPv6, IPv4 otherwise.
    auto v6 = parseEndpoint("[::]:" + port);
    auto v4 = parseEndpoint("0.0.0.0:" + port);
    if (!v4) return std::unexpected(v4.error());
    candidates.push_back(*v6);
    candidates.push_back(*v4);
  } else {
    auto ep = parseEndpoint(addr);
    if (!ep) return std::unexpected(ep.error());
    candidates.push_back(*ep);
  }
  boost::system::error_code ec;
  for (auto& ep : candidates) {
    tcp::acceptor a(st->acceptEx);
    a.open(ep.protocol(), ec);
    if (ec) continue;
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) break;
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) break;
    // Non-blocking, so that the batch after each accept stops at an empty backlog.
    a.non_blocking(true, ec);
    if (ec) break;
    st->acceptor.emplace(std::move(a));
    break;
  }
  if (!st->acceptor) return fail("listen tcp " + std::string(addr) + ": " + ec.message());
  auto local = st->acceptor->local_endpoint(ec);
  st->port = local.port();
  st->address = formatEndpoint(local);
  asio::co_spawn(st->acceptEx, serverState::acceptLoopHeld(st), asio::detached);
  return std::unique_ptr<httpServer>(std::make_unique<httpServerImpl>(st));
}

}  // namespace tarno::net
