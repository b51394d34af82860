#include "rtc/rtp/buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TARNO_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TARNO_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TARNO_POISON(p, n) ((void)(p), (void)(n))
#define TARNO_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tarno::rtc::rtp {

// Each thread keeps a few buffers of its own so that taking and giving back needs no
// lock; it trades them with the shared list in batches. The shared list keeps idle
// buffers in proportion to those in use (an eighth of them, at least sharedFloor) and
// frees the rest: in steady state buffers come back as fast as they are taken, so a
// small reserve avoids allocations, while what a burst once needed (a backed-up queue,
// viewers joining) is not held for the life of the process.
struct bufferPool {
  static constexpr size_t localLimit = 64;
  static constexpr size_t batch = 32;
  static constexpr size_t sharedFloor = 128;  // about 192 KiB
  static size_t sharedLimit(size_t idle) {
    size_t all = allocated.load(std::memory_order_relaxed);
    size_t inUse = all > idle ? all - idle : 0;
    return std::max(sharedFloor, inUse / 8);
  }

  struct list {
    pooledBuffer* head = nullptr;
    size_t count = 0;
    void push(pooledBuffer* b) {
      b->nextFree_ = head;
      head = b;
      count++;
    }
    pooledBuffer* pop() {
      auto* b = head;
      head = b->nextFree_;
      b->nextFree_ = nullptr;
      count--;
      return b;
    }
  };
  struct sharedList {
    std::mutex mu;
    list free;
  };
  // Never destroyed: buffers may come back from threads that end after static
  // destruction began.
  static sharedList& shared() {
    static auto* s = new sharedList;
    return *s;
  }
  // Trivially destructible, so it stays usable while the thread's other
  // thread-locals are destroyed; `closer` hands its buffers over at thread exit.
  struct localState {
    list free;
    bool closed = false;
  };
  static thread_local localState local;
  struct closer {
    ~closer() {
      moveToShared(local.free.count);
      local.closed = true;
    }
  };
  static thread_local closer atExit;

  static inline std::atomic<size_t> allocated{0};

  static void moveToShared(size_t n) {
    auto& s = shared();
    std::lock_guard g(s.mu);
    for (size_t i = 0; i < n && local.free.head; i++) s.free.push(local.free.pop());
    // Freeing keeps the number in use the same, so the limit holds for the whole trim.
    for (size_t limit = sharedLimit(s.free.count); s.free.count > limit;) {
      auto* b = s.free.pop();
      allocated.fetch_sub(1, std::memory_order_relaxed);
      TARNO_UNPOISON(b->data_, bufferCapacity);
      delete b;
    }
  }

  static pooledBuffer* take() {
    (void)&atExit;  // makes sure the thread's closer exists
    if (!local.free.head && !local.closed) {
      auto& s = shared();
      std::lock_guard g(s.mu);
      for (size_t i = 0; i < batch && s.free.head; i++) local.free.push(s.free.pop());
    }
    pooledBuffer* b = nullptr;
    if (local.free.head) {
      b = local.free.pop();
    } else if (!local.closed || !(b = takeShared())) {
      b = new pooledBuffer;
      allocated.fetch_add(1, std::memory_order_relaxed);
    }
    TARNO_UNPOISON(b->data_, bufferCapacity);
    b->length_ = 0;
    return b;
  }
  static pooledBuffer* takeShared() {
    auto& s = shared();
    std::lock_guard g(s.mu);
    return s.free.head ? s.free.pop() : nullptr;
  }

  static void give(pooledBuffer* b) {
    TARNO_POISON(b->data_, bufferCapacity);
    if (local.closed) {
      auto& s = shared();
      std::lock_guard g(s.mu);
      s.free.push(b);
      return;
    }
    (void)&atExit;
    local.free.push(b);
    if (local.free.count > localLimit) moveToShared(local.free.count - localLimit + batch);
  }
};

thread_local bufferPool::localState bufferPool::local;
thread_local bufferPool::closer bufferPool::atExit;

void bufferRef::reset() {
  if (!b_) return;
  if (b_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) bufferPool::give(b_);
  b_ = nullptr;
}

bufferRef newBuffer() { return bufferRef(bufferPool::take()); }

bufferRef copyToBuffer(std::span<const uint8_t> bytes) {
  auto b = newBuffer();
  size_t n = std::min(bytes.size(), bufferCapacity);
  if (n) std::memcpy(b->room().data(), bytes.data(), n);
  b->resize(n);
  return b;
}

size_t buffersAllocated() { return bufferPool::allocated.load(std::memory_order_relaxed); }

}  // namespace tarno::rtc::rtp
