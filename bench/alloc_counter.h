#pragma once
// Counts every heap allocation of the process (ours, the C++ runtime's and the
// libraries') while `allocCounting` is set, by interposing the C allocator, which
// operator new also goes through. Include it in exactly one file of a benchmark
// program: it defines malloc and its siblings.

#include <atomic>
#include <cstddef>
#include <cstdint>

inline std::atomic<bool> allocCounting{false};
inline std::atomic<uint64_t> allocations{0};

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

inline void countAllocation() {
  if (allocCounting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
void* malloc(size_t n) {
  countAllocation();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  countAllocation();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  countAllocation();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  countAllocation();
  return __libc_memalign(a, n);
}
}
