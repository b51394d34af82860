/*
 * Fans each written RTP packet out to the current bindings, and queues received packets for
 * coroutine readers. Outgoing calls converge on the pooled-buffer write, which walks an immutable
 * snapshot of the binding list while bind and unbind publish replacement lists. On the receiving
 * side the connection pushes with deliver and a reader pulls one packet per call; a take that
 * yields nothing is reported as EOF.
 */
#include "rtc/pc/track.h"

#include <cstring>

namespace tarno::rtc {

// kind_ is derived from codec_ because the parameter has already been moved from. list_ starts as
// an empty list, not null, so a load can be dereferenced unchecked.
trackLocalStaticRTP::trackLocalStaticRTP(codecCapability codec, std::string id, std::string streamID)
    : codec_(std::move(codec)),
      id_(std::move(id)),
      streamID_(std::move(streamID)),
      kind_(kindOfMime(codec_.mimeType)),
      list_(std::make_shared<const list>()) {}

result<> trackLocalStaticRTP::write(std::span<const uint8_t> packet) {
  if (packet.size() < rtp::fixedHeaderSize || packet.size() > maxPacketSize) return fail("rtp: packet size out of range");
  // With nobody bound this skips the pooled copy, though a bad size still fails first.
  if (list_.load()->empty()) return {};
  return write(rtp::copyToBuffer(packet));
}

result<> trackLocalStaticRTP::write(const rtp::bufferRef& packet) {
  static_assert(maxPacketSize <= rtp::bufferCapacity);
  if (!packet || packet->size() < rtp::fixedHeaderSize || packet->size() > maxPacketSize)
    return fail("rtp: packet size out of range");
  // The snapshot keeps the list and its bindings alive for the whole loop; an unbind meanwhile
  // takes effect from the next packet.
  auto bindings = list_.load();
  if (bindings->empty()) return {};
  auto src = packet->bytes();
  // One scratch buffer per thread: the copy each binding rewrites and the
  // interceptors may grow.
  thread_local std::array<uint8_t, maxPacketSize + packetHeadroom> scratch;
  auto now = interceptor::clock::now();
  // Remembers the first failure but keeps going, so one broken connection does not starve the
  // others.
  std::optional<error> first;
  for (auto& b : *bindings) {
    if (b->closed.load(std::memory_order_acquire)) {
      if (!first) first = closedError();
      continue;
    }
    // Copied afresh for each binding, since the previous one changed the header and may have grown
    // the packet.
    std::memcpy(scratch.data(), src.data(), src.size());
    std::span<uint8_t> s(scratch.data(), src.size());
    rtp::rewrite(s, b->payloadType, b->ssrc, rtp::sequenceOf(s));
    interceptor::outgoingPacket p{scratch.data(), src.size(), scratch.size(), packet.get()};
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

// Copy and publish share one lock; otherwise two concurrent binds could start from the same list
// and one would be lost.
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
  if (packet.size() > rtp::bufferCapacity) return;  // larger than anything we forward
  (void)queue_.tryPut(rtp::copyToBuffer(packet));  // a full queue drops: the reader is behind
}

asio::awaitable<result<rtp::bufferRef>> trackRemote::readBuffer() {
  auto v = co_await queue_.take();
  if (!v) co_return fail(eofError());
  co_return std::move(*v);
}

asio::awaitable<result<size_t>> trackRemote::read(std::span<uint8_t> buf) {
  auto v = co_await queue_.take();
  if (!v) co_return fail(eofError());
  auto bytes = (*v)->bytes();
  // The packet has already left the queue, so buf must hold all of it; rtp::bufferCapacity bytes
  // suffice.
  if (bytes.size() > buf.size()) co_return fail("rtp: read buffer too small");
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  co_return bytes.size();
}

asio::awaitable<result<rtp::packet>> trackRemote::readRTP() {
  auto v = co_await queue_.take();
  if (!v) co_return fail(eofError());
  rtp::packet p;
  if (auto r = p.unmarshal((*v)->bytes()); !r) co_return fail(r.error());
  co_return p;
}

void trackRemote::close() { queue_.close(); }

}  // namespace tarno::rtc
