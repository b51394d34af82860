#include "common/crypto.h"

// HMAC-SHA1 below is built on SHA-1's low-level calls, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

namespace tarno {

// OpenSSL 3's one-shot HMAC fetches the digest and allocates its contexts on every
// call, and STUN signs and checks every connectivity check of every connection: so
// HMAC-SHA1 (RFC 2104) is written out here over SHA_CTX, which lives on the stack.
sha1Digest hmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  constexpr size_t block = SHA_CBLOCK;
  uint8_t k[block] = {};
  SHA_CTX c;
  if (key.size() > block) {
    SHA1_Init(&c);
    SHA1_Update(&c, key.data(), key.size());
    SHA1_Final(k, &c);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[block];
  sha1Digest inner{}, out{};
  for (size_t i = 0; i < block; ++i) pad[i] = uint8_t(k[i] ^ 0x36);
  SHA1_Init(&c);
  SHA1_Update(&c, pad, block);
  SHA1_Update(&c, data.data(), data.size());
  SHA1_Final(inner.data(), &c);
  for (size_t i = 0; i < block; ++i) pad[i] = uint8_t(k[i] ^ 0x5c);
  SHA1_Init(&c);
  SHA1_Update(&c, pad, block);
  SHA1_Update(&c, inner.data(), inner.size());
  SHA1_Final(out.data(), &c);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&c, sizeof c);
  return out;
}

sha1Digest hmacSHA1(std::string_view key, std::string_view data) { return hmacSHA1(bytesOf(key), bytesOf(data)); }

sha256Digest hmacSHA256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  sha256Digest out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

sha256Digest sha256(std::span<const uint8_t> data) {
  sha256Digest out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

sha256Digest sha256(std::string_view data) { return sha256(bytesOf(data)); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexEncode(std::span<const uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace tarno
