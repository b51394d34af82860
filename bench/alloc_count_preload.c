// Counts the heap allocations of a whole process from outside it: loaded with
// LD_PRELOAD, it interposes the C allocator (which operator new goes through too)
// and adds each call to a counter in a shared file named by TARNO_ALLOC_COUNT, which
// the process that started it reads. server_load_bench uses it to report the
// server's allocations per forwarded packet over its steady window.
//
// With TARNO_ALLOC_SAMPLE=N as well, every Nth allocation made while the counter
// file's second word is non-zero writes its call stack (raw return addresses, one
// line per allocation, as object+offset) to <TARNO_ALLOC_COUNT>.stacks, for addr2line: where the
// allocations of a steady window come from.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

static uint64_t* counter;  // [0] allocations, [1] sampling switched on by the reader
static uint64_t sampleEvery;
static int stacksFD = -1;
static __thread int inSample;

__attribute__((constructor)) static void openCounter(void) {
  const char* path = getenv("TARNO_ALLOC_COUNT");
  if (!path) return;
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, 2 * sizeof(uint64_t)) == 0) {
    void* p = mmap(NULL, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counter = (uint64_t*)p;
  }
  close(fd);
  const char* every = getenv("TARNO_ALLOC_SAMPLE");
  if (counter && every && atoll(every) > 0) {
    char name[4096];
    snprintf(name, sizeof name, "%s.stacks", path);
    stacksFD = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside an allocation
    sampleEvery = (uint64_t)atoll(every);
  }
}

static void sample(void) {
  void* frames[24];
  inSample = 1;
  int n = backtrace(frames, 24);
  char line[24 * 160 + 2];
  size_t len = 0;
  for (int i = 2; i < n && len + 160 < sizeof line; i++) {
    Dl_info info;
    if (dladdr(frames[i], &info) && info.dli_fname)
      len += (size_t)snprintf(line + len, sizeof line - len, "%s+%#lx ", info.dli_fname,
                              (unsigned long)((char*)frames[i] - (char*)info.dli_fbase - 1));
    else
      len += (size_t)snprintf(line + len, sizeof line - len, "%p ", frames[i]);
  }
  line[len++] = '\n';
  if (write(stacksFD, line, len) < 0) {
  }
  inSample = 0;
}

static inline void count(void) {
  if (!counter) return;
  uint64_t n = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
  if (sampleEvery && !inSample && __atomic_load_n(&counter[1], __ATOMIC_RELAXED) && n % sampleEvery == 0) sample();
}

void* malloc(size_t n) {
  count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
  count();
  return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
  count();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n) {
  count();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  count();
  void* p = __libc_memalign(a, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
