#include "rtc/pc/track.h"

#include <cstring>

namespace tarno::rtc {

trackLocalStaticRTP::trackLocalStaticRTP(codecCapability codec, std::string id, std::string streamID)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      streamID_(std::move(streamID)),
      kind_(kindOfMime(codec_.mimeType)),
      list_(std::make_shared<const list>()) {}

result<> trackLocalStaticRTP::write(std::span<const uint8_t> packet) {
  if (packet.size() < rtp::fixedHeaderSize || packet.size() > maxPacketSize) return fail("rtp: packet size out of range");
  auto bindings = list_.load();
  if (bindings->empty()) return {};
  // One scratch buffer per thread: the copy each binding rewrites and the
  // interceptors may grow.
  thread_local std::array<uint8_t, maxPacketSize + packetHeadroom> scratch;
  auto now = interceptor::clock::now();
  std::optional<error> first;
  for (auto& b : *bindings) {
    if (b->closed.load(std::memory_order_acquire)) {
      if (!first) first = closedError();
      continue;
    }
    std::memcpy(scratch.data(), packet.data(), packet.size());
    std::span<uint8_t> s(scratch.data(), packet.size());
    rtp::rewrite(s, b->payloadType, b->ssrc, rtp::sequenceOf(s));
    interceptor::outgoingPacket p{scratch.data(), packet.size(), scratch.size()};
    auto r = b->writer->write(p, now);
    if (!r && !first) first = r.error();
  }
  if (first) return fail(*first);
  return {};
}

result<> trackLocalStaticRTP::writeRTP(const rtp::packet& p) {
  thread_local std::array<uint8_t, maxPacketSize> buf;
  auto n = p.marshalTo(buf);
  if (!n) return fail(n.error());
  return write(std::span(buf.data(), *n));
}

void trackLocalStaticRTP::bind(std::shared_ptr<trackBinding> b) {
  std::lock_guard g(bindMu_);
  auto next = std::make_shared<list>(*list_.load());
  next->push_back(std::move(b));
  list_.store(std::shared_ptr<const list>(std::move(next)));
}

void trackLocalStaticRTP::unbind(const std::string& bindingID) {
  std::lock_guard g(bindMu_);
  auto next = std::make_shared<list>(*list_.load());
  std::erase_if(*next, [&](const std::shared_ptr<trackBinding>& b) { return b->id == bindingID; });
  list_.store(std::shared_ptr<const list>(std::move(next)));
}

size_t trackLocalStaticRTP::bindings() const { return list_.load()->size(); }

trackRemote::trackRemote(std::string id, std::string streamID, mediaKind kind, uint32_t ssrc, codecParameters codec)
    : id_(std::move(id)), streamID_(std::move(streamID)), kind_(kind), ssrc_(ssrc), codec_(std::move(codec)) {}

void trackRemote::deliver(std::span<const uint8_t> packet) {
  std::vector<uint8_t> b;
  {
    std::lock_guard g(poolMu_);
    if (!pool_.empty()) {
      b = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  b.assign(packet.begin(), packet.end());
  (void)queue_.tryPut(std::move(b));  // a full queue drops: the reader is behind
}

asio::awaitable<result<size_t>> trackRemote::read(std::span<uint8_t> buf) {
  auto v = co_await queue_.take();
  if (!v) co_return fail(eofError());
  if (v->size() > buf.size()) co_return fail("rtp: read buffer too small");
  std::memcpy(buf.data(), v->data(), v->size());
  size_t n = v->size();
  std::lock_guard g(poolMu_);
  if (pool_.size() < 64) pool_.push_back(std::move(*v));
  co_return n;
}

asio::awaitable<result<rtp::packet>> trackRemote::readRTP() {
  auto v = co_await queue_.take();
  if (!v) co_return fail(eofError());
  rtp::packet p;
  auto r = p.unmarshal(*v);
  {
    std::lock_guard g(poolMu_);
    if (pool_.size() < 64) pool_.push_back(std::move(*v));
  }
  if (!r) co_return fail(r.error());
  co_return p;
}

void trackRemote::close() { queue_.close(); }

}  // namespace tarno::rtc
