#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <string>

namespace tarno {

sha1Digest hmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  sha1Digest out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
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
