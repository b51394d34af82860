#pragma once
// Pooled, reference-counted packet buffers. A forwarded packet is read into one of
// these once and then shared: every viewer's retransmission history holds a reference
// to it instead of a copy of its own, so the memory a room keeps for retransmission
// does not grow with its viewers. Buffers come from a pool (a small cache per thread in
// front of a shared free list), so steady-state forwarding allocates nothing; the last
// reference to go gives the buffer back, from whichever thread drops it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tarno::rtc::rtp {

// Room for the largest packet the stack forwards (see trackLocalStaticRTP).
inline constexpr size_t bufferCapacity = 1500;

class bufferRef;

class pooledBuffer {
 public:
  std::span<uint8_t> bytes() { return {data_, length_}; }
  std::span<const uint8_t> bytes() const { return {data_, length_}; }
  std::span<uint8_t> room() { return {data_, bufferCapacity}; }
  size_t size() const { return length_; }
  // The packet's length; at most bufferCapacity.
  void resize(size_t n) { length_ = static_cast<uint32_t>(n < bufferCapacity ? n : bufferCapacity); }
  uint32_t references() const { return refs_.load(std::memory_order_relaxed); }

 private:
  friend class bufferRef;
  friend struct bufferPool;
  std::atomic<uint32_t> refs_{0};
  uint32_t length_ = 0;
  pooledBuffer* nextFree_ = nullptr;
  alignas(16) uint8_t data_[bufferCapacity];
};

// An owning reference; copies share the buffer, the last one returns it to the pool.
class bufferRef {
 public:
  bufferRef() = default;
  explicit bufferRef(pooledBuffer* b) : b_(b) {
    if (b_) b_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  bufferRef(const bufferRef& o) : bufferRef(o.b_) {}
  bufferRef(bufferRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  bufferRef& operator=(bufferRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~bufferRef() { reset(); }
  void reset();

  explicit operator bool() const { return b_ != nullptr; }
  pooledBuffer* get() const { return b_; }
  pooledBuffer* operator->() const { return b_; }
  pooledBuffer& operator*() const { return *b_; }

 private:
  pooledBuffer* b_ = nullptr;
};

// A buffer from the pool, empty (length 0), with one reference: the caller's.
bufferRef newBuffer();
// A pooled copy of bytes (at most bufferCapacity of them).
bufferRef copyToBuffer(std::span<const uint8_t> bytes);

// Buffers in existence (in use or pooled), for tests and benchmarks.
size_t buffersAllocated();

}  // namespace tarno::rtc::rtp
