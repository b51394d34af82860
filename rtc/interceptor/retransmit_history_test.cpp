#include "rtc/interceptor/retransmit_history.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarno::rtc::interceptor {
namespace {

using namespace std::chrono_literals;

rtp::bufferRef forwarded(uint16_t seq, size_t payload = 1000) {
  rtp::packet p;
  p.h.payloadType = 96;
  p.h.ssrc = 0xabc;
  p.h.sequenceNumber = seq;
  p.h.timestamp = 3000u * seq;
  p.payload.assign(payload, uint8_t(seq));
  auto b = rtp::newBuffer();
  b->resize(*p.marshalTo(b->room()));
  return b;
}

// What a binding hands its writers: the shared packet rewritten for one viewer.
struct viewerCopy {
  std::array<uint8_t, rtp::bufferCapacity + 64> bytes;
  outgoingPacket p;
  viewerCopy(const rtp::bufferRef& src, uint32_t ssrc, uint8_t pt) {
    std::copy(src->bytes().begin(), src->bytes().end(), bytes.begin());
    rtp::rewrite(std::span(bytes.data(), src->size()), pt, ssrc, rtp::sequenceOf(src->bytes()));
    p = {bytes.data(), src->size(), bytes.size(), src.get()};
  }
};

TEST(RetransmitHistory, ViewersShareOnePacketAndGetTheirOwnBytesBack) {
  constexpr int viewers = 10;
  std::vector<retransmitHistory> histories(viewers);
  auto t0 = clock::now();
  size_t before = rtp::buffersAllocated();
  std::vector<std::vector<uint8_t>> sent(viewers);
  {
    auto pkt = forwarded(500);
    for (int v = 0; v < viewers; v++) {
      viewerCopy c(pkt, 1000 + uint32_t(v), uint8_t(100 + v));
      sent[size_t(v)].assign(c.p.data, c.p.data + c.p.length);
      histories[size_t(v)].add(c.p, t0);
    }
    // One buffer for the packet however many viewers keep it.
    EXPECT_EQ(pkt->references(), uint32_t(viewers + 1));
    EXPECT_LE(rtp::buffersAllocated(), before + 1);
  }
  for (int v = 0; v < viewers; v++) {
    auto f = histories[size_t(v)].get(500, t0 + 100ms);
    ASSERT_TRUE(f);
    std::array<uint8_t, rtp::bufferCapacity> out;
    size_t n = f->copyTo(out);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + ptrdiff_t(n)), sent[size_t(v)]) << "viewer " << v;
    EXPECT_FALSE(histories[size_t(v)].get(501, t0));
    EXPECT_FALSE(histories[size_t(v)].get(uint16_t(500 + retransmitHistory::slots), t0));
  }
}

TEST(RetransmitHistory, CopiesPacketsWithoutASharedSource) {
  // A writer above changed the bytes (e.g. added an extension): the history keeps
  // exactly what was sent, in a pooled copy.
  retransmitHistory h;
  auto t0 = clock::now();
  auto pkt = forwarded(9, 200);
  viewerCopy c(pkt, 77, 102);
  c.bytes[c.p.length - 1] ^= 0xff;
  c.p.source = nullptr;
  h.add(c.p, t0);
  EXPECT_EQ(pkt->references(), 1u);
  auto f = h.get(9, t0);
  ASSERT_TRUE(f);
  std::array<uint8_t, rtp::bufferCapacity> out;
  ASSERT_EQ(f->copyTo(out), c.p.length);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + ptrdiff_t(c.p.length), c.p.data));
  // A source of another length is not trusted either.
  auto other = forwarded(10, 300);
  viewerCopy d(pkt, 77, 102);
  d.p.source = other.get();
  rtp::rewrite(std::span(d.bytes.data(), d.p.length), 102, 77, 10);
  h.add(d.p, t0);
  EXPECT_EQ(other->references(), 1u);
  ASSERT_TRUE(h.get(10, t0));
  ASSERT_EQ(h.get(10, t0)->copyTo(out), d.p.length);
}

TEST(RetransmitHistory, LetsGoOfOldPacketsAndBoundsItsSize) {
  struct step {
    const char* name;
    uint16_t first;
    int count;
    std::chrono::microseconds gap;  // between packets
    size_t heldAfter;
    size_t ringAfter;  // the ring grows with the rate, never past `slots`
  };
  const step steps[] = {
      // 300 packets/s for 3 s: about a second of them stays.
      {"a steady stream", 0, 900, 3333us, 301, 512},
      {"an audio stream, 50 packets/s", 100, 150, 20ms, 51, retransmitHistory::initialSlots},
      {"a burst faster than the ring", 0, 3000, 0ms, retransmitHistory::slots, retransmitHistory::slots},
      {"across the sequence wrap", 65000, 1200, 1ms, 1001, retransmitHistory::slots},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    retransmitHistory h;
    auto t = clock::time_point{} + 1h;
    std::vector<rtp::bufferRef> kept;
    for (int i = 0; i < s.count; i++) {
      auto pkt = forwarded(uint16_t(s.first + i), 100);
      viewerCopy c(pkt, 5, 96);
      h.add(c.p, t);
      kept.push_back(pkt);
      if (i + 1 < s.count) t += s.gap;
    }
    EXPECT_NEAR(double(h.size()), double(s.heldAfter), 2.0);
    // Whatever the history let go of has only our own reference left.
    size_t shared = 0;
    for (auto& k : kept) shared += k->references() > 1 ? 1 : 0;
    EXPECT_EQ(shared, h.size());
    EXPECT_EQ(h.capacity(), s.ringAfter);
    // Every packet still held is found under its number, wherever growing moved it.
    for (int i = 0; i < s.count; i++)
      if (kept[size_t(i)]->references() > 1) {
        auto f = h.get(uint16_t(s.first + i), t);
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->shared.get(), kept[size_t(i)].get());
      }
    uint16_t newest = uint16_t(s.first + s.count - 1);
    EXPECT_TRUE(h.get(newest, t));
    EXPECT_FALSE(h.get(newest, t + retransmitHistory::maxAge + 1ms));
  }
}

TEST(RetransmitHistory, LatePacketsStayAndAJumpInNumberingStartsAfresh) {
  retransmitHistory h;
  auto t = clock::now();
  auto add = [&](uint16_t s) { h.add(viewerCopy(forwarded(s, 50), 1, 96).p, t); };
  for (uint16_t s = 40000; s < 40500; s++) add(s);
  // Reordered on the way in: 39999 arrives after the oldest held packet.
  add(39999);
  for (uint16_t s : {39999, 40000, 40499}) EXPECT_TRUE(h.get(s, t)) << s;
  EXPECT_EQ(h.size(), 501u);
  // A publisher that starts again numbers from elsewhere: the old packets go.
  for (uint16_t s = 10; s < 300; s++) add(s);
  EXPECT_TRUE(h.get(299, t));
  EXPECT_TRUE(h.get(10, t));
  EXPECT_FALSE(h.get(40499, t));
  EXPECT_EQ(h.size(), 290u);
  // Two seconds later the new packet is all that is held.
  t += 2s;
  h.add(viewerCopy(forwarded(300, 50), 1, 96).p, t);
  EXPECT_FALSE(h.get(299, t));
  EXPECT_EQ(h.size(), 1u);
}

TEST(PacketBuffers, ComeBackToThePoolFromAnyThread) {
  // Warm this thread's pool, then drop references on another thread: the buffers
  // are reused rather than allocated again.
  std::vector<rtp::bufferRef> refs;
  for (int i = 0; i < 100; i++) refs.push_back(rtp::copyToBuffer(std::vector<uint8_t>(100, uint8_t(i))));
  for (int i = 0; i < 100; i++) ASSERT_EQ(refs[size_t(i)]->bytes()[99], uint8_t(i));
  std::thread([moved = std::move(refs)]() mutable { moved.clear(); }).join();
  size_t before = rtp::buffersAllocated();
  for (int round = 0; round < 10; round++) {
    std::vector<rtp::bufferRef> again;
    for (int i = 0; i < 100; i++) again.push_back(rtp::newBuffer());
  }
  EXPECT_LE(rtp::buffersAllocated(), before);
  // What a burst needed is freed once it is over, beyond a reserve for steady traffic.
  {
    std::vector<rtp::bufferRef> burst;
    for (int i = 0; i < 5000; i++) burst.push_back(rtp::newBuffer());
    EXPECT_GE(rtp::buffersAllocated(), 5000u);
  }
  EXPECT_LE(rtp::buffersAllocated(), before + 300);
  // Oversized input is cut to the buffer's capacity, never written past it.
  auto big = rtp::copyToBuffer(std::vector<uint8_t>(rtp::bufferCapacity + 10, 1));
  EXPECT_EQ(big->size(), rtp::bufferCapacity);
}

}  // namespace
}  // namespace tarno::rtc::interceptor
