#include "common/random.h"

#include <openssl/rand.h>

#include <vector>

#include "common/base64.h"

namespace tarno {

result<> randomBytes(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail("crypto/rand: random source unavailable");
  }
  return {};
}

result<std::string> randomID(size_t n) {
  std::vector<uint8_t> b(n);
  if (auto r = randomBytes(b); !r) return std::unexpected(r.error());
  return base64URLEncode(b);
}

result<uint32_t> randomUint32() {
  uint8_t b[4];
  if (auto r = randomBytes(b); !r) return std::unexpected(r.error());
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

}  // namespace tarno
