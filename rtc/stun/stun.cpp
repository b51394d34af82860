#include "rtc/stun/stun.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "common/crypto.h"
#include "common/random.h"

namespace tarno::rtc::stun {

namespace {

constexpr uint32_t fingerprintXor = 0x5354554e;
constexpr size_t integritySize = 20;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct crcTable {
  uint32_t t[256];
  constexpr crcTable() : t{} {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr crcTable crc;

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) c = crc.t[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Decodes a (XOR-)MAPPED-ADDRESS value.
std::optional<address> decodeAddress(std::span<const uint8_t> v, const uint8_t* header, bool xored) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = v[1];
  address a;
  size_t n;
  if (family == 0x01) {
    n = 4;
  } else if (family == 0x02) {
    n = 16;
    a.v6 = true;
  } else {
    return std::nullopt;
  }
  if (v.size() != 4 + n) return std::nullopt;
  a.port = get16(v.data() + 2);
  std::memcpy(a.ip.data(), v.data() + 4, n);
  if (xored) {
    a.port ^= uint16_t(magicCookie >> 16);
    // The cookie and the transaction ID are the 16 bytes from offset 4 of the header.
    for (size_t i = 0; i < n; i++) a.ip[i] ^= header[4 + i];
  }
  return a;
}

}  // namespace

messageClass classOf(uint16_t type) {
  switch (((type >> 7) & 0x2) | ((type >> 4) & 0x1)) {
    case 0: return messageClass::request;
    case 1: return messageClass::indication;
    case 2: return messageClass::success;
    default: return messageClass::error;
  }
}

uint16_t methodOf(uint16_t type) { return uint16_t((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2)); }

transactionID newTransactionID() {
  transactionID t{};
  if (!randomBytes(t)) {
    // The system source never fails in practice; a failure must still not give a
    // predictable ID, so abort rather than send zeros.
    std::abort();
  }
  return t;
}

bool looksLikeSTUN(std::span<const uint8_t> d) {
  return d.size() >= headerSize && d[0] < 4 && get32(d.data() + 4) == magicCookie;
}

result<message> message::parse(std::span<const uint8_t> d) {
  if (d.size() < headerSize) return fail("stun: message too short");
  if (d.size() > maxMessageSize) return fail("stun: message too large");
  if (d[0] & 0xC0) return fail("stun: not a STUN message");
  if (get32(d.data() + 4) != magicCookie) return fail("stun: bad magic cookie");
  size_t len = get16(d.data() + 2);
  if (len % 4 != 0) return fail("stun: length not a multiple of 4");
  if (len + headerSize != d.size()) return fail("stun: length does not match the data");
  message m;
  m.type_ = get16(d.data());
  std::memcpy(m.tid_.data(), d.data() + 8, 12);
  m.raw_.assign(d.begin(), d.end());
  size_t off = headerSize;
  while (off < d.size()) {
    if (d.size() - off < 4) return fail("stun: truncated attribute");
    uint16_t t = get16(d.data() + off), l = get16(d.data() + off + 2);
    size_t padded = (size_t(l) + 3) & ~size_t(3);
    if (d.size() - off - 4 < padded) return fail("stun: attribute runs past the end");
    if (!m.attrs_.empty() && m.attrs_.back().type == attr::fingerprint)
      return fail("stun: attribute after FINGERPRINT");
    m.attrs_.push_back({t, uint16_t(off + 4), l});
    if (t == attr::fingerprint) {
      if (l != 4) return fail("stun: bad FINGERPRINT");
      uint32_t want = crc32(d.data(), off) ^ fingerprintXor;
      if (get32(d.data() + off + 4) != want) return fail("stun: FINGERPRINT mismatch");
    }
    off += 4 + padded;
  }
  return m;
}

std::optional<attribute> message::find(uint16_t type) const {
  for (auto& a : attrs_)
    if (a.type == type) return a;
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> message::value(uint16_t type) const {
  auto a = find(type);
  if (!a) return std::nullopt;
  return std::span<const uint8_t>(raw_.data() + a->offset, a->length);
}

bool message::before(uint16_t type, uint16_t other) const {
  for (auto& a : attrs_) {
    if (a.type == type) return true;
    if (a.type == other) return false;
  }
  return false;
}

std::optional<std::string_view> message::username() const {
  auto v = value(attr::username);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

std::optional<std::string_view> message::software() const {
  auto v = value(attr::software);
  if (!v) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v->data()), v->size());
}

std::optional<address> message::xorMappedAddress() const {
  auto v = value(attr::xorMappedAddress);
  if (!v) return std::nullopt;
  return decodeAddress(*v, raw_.data(), true);
}

std::optional<address> message::mappedAddress() const {
  auto v = value(attr::mappedAddress);
  if (!v) return std::nullopt;
  return decodeAddress(*v, raw_.data(), false);
}

std::optional<uint32_t> message::priority() const {
  auto v = value(attr::priority);
  if (!v || v->size() != 4) return std::nullopt;
  return get32(v->data());
}

static std::optional<uint64_t> get64(std::optional<std::span<const uint8_t>> v) {
  if (!v || v->size() != 8) return std::nullopt;
  return uint64_t(get32(v->data())) << 32 | get32(v->data() + 4);
}

std::optional<uint64_t> message::iceControlling() const { return get64(value(attr::iceControlling)); }
std::optional<uint64_t> message::iceControlled() const { return get64(value(attr::iceControlled)); }

std::optional<errorCodeValue> message::errorCode() const {
  auto v = value(attr::errorCode);
  if (!v || v->size() < 4) return std::nullopt;
  int cls = (*v)[2] & 0x7, num = (*v)[3];
  if (cls < 3 || cls > 6 || num > 99) return std::nullopt;
  return errorCodeValue{cls * 100 + num, std::string(reinterpret_cast<const char*>(v->data()) + 4, v->size() - 4)};
}

bool message::checkIntegrity(std::span<const uint8_t> key) const {
  auto a = find(attr::messageIntegrity);
  if (!a || a->length != integritySize) return false;
  size_t start = a->offset - 4;  // where the attribute header begins
  // The length field must count up to the end of MESSAGE-INTEGRITY. Checks arrive for
  // every connection every few seconds: one that fits a datagram is copied on the stack.
  constexpr size_t onStack = 1500;
  std::array<uint8_t, onStack> small;
  std::vector<uint8_t> large;
  uint8_t* covered = small.data();
  if (start > onStack) {
    large.resize(start);
    covered = large.data();
  }
  std::memcpy(covered, raw_.data(), start);
  put16(covered + 2, uint16_t(start - headerSize + 4 + integritySize));
  auto mac = hmacSHA1(key, std::span<const uint8_t>(covered, start));
  return CRYPTO_memcmp(mac.data(), raw_.data() + a->offset, integritySize) == 0;
}

bool message::checkIntegrity(std::string_view key) const { return checkIntegrity(bytesOf(key)); }

builder::builder(uint16_t type, const transactionID& tid) : tid_(tid) {
  buf_.resize(headerSize);
  put16(buf_.data(), type);
  put32(buf_.data() + 4, magicCookie);
  std::memcpy(buf_.data() + 8, tid.data(), 12);
}

builder::builder(uint16_t type) : builder(type, newTransactionID()) {}

void builder::setLength() { put16(buf_.data() + 2, uint16_t(buf_.size() - headerSize)); }

builder& builder::add(uint16_t type, std::span<const uint8_t> value) {
  size_t off = buf_.size();
  size_t padded = (value.size() + 3) & ~size_t(3);
  buf_.resize(off + 4 + padded, 0);
  put16(buf_.data() + off, type);
  put16(buf_.data() + off + 2, uint16_t(value.size()));
  if (!value.empty()) std::memcpy(buf_.data() + off + 4, value.data(), value.size());
  setLength();
  return *this;
}

builder& builder::username(std::string_view u) { return add(attr::username, bytesOf(u)); }
builder& builder::software(std::string_view s) { return add(attr::software, bytesOf(s)); }

static std::vector<uint8_t> encodeAddress(const address& a, const uint8_t* header, bool xored) {
  size_t n = a.v6 ? 16 : 4;
  std::vector<uint8_t> v(4 + n, 0);
  v[1] = a.v6 ? 0x02 : 0x01;
  uint16_t port = a.port;
  if (xored) port ^= uint16_t(magicCookie >> 16);
  put16(v.data() + 2, port);
  for (size_t i = 0; i < n; i++) v[4 + i] = xored ? uint8_t(a.ip[i] ^ header[4 + i]) : a.ip[i];
  return v;
}

builder& builder::xorMappedAddress(const address& a) {
  return add(attr::xorMappedAddress, encodeAddress(a, buf_.data(), true));
}
builder& builder::mappedAddress(const address& a) {
  return add(attr::mappedAddress, encodeAddress(a, buf_.data(), false));
}

builder& builder::priority(uint32_t p) {
  uint8_t v[4];
  put32(v, p);
  return add(attr::priority, v);
}

builder& builder::useCandidate() { return add(attr::useCandidate, {}); }

static builder& add64(builder& b, uint16_t type, uint64_t x) {
  uint8_t v[8];
  put32(v, uint32_t(x >> 32));
  put32(v + 4, uint32_t(x));
  return b.add(type, v);
}

builder& builder::iceControlling(uint64_t t) { return add64(*this, attr::iceControlling, t); }
builder& builder::iceControlled(uint64_t t) { return add64(*this, attr::iceControlled, t); }

builder& builder::errorCode(int code, std::string_view reason) {
  std::vector<uint8_t> v(4 + reason.size(), 0);
  v[2] = uint8_t(code / 100);
  v[3] = uint8_t(code % 100);
  std::memcpy(v.data() + 4, reason.data(), reason.size());
  return add(attr::errorCode, v);
}

builder& builder::integrity(std::span<const uint8_t> key) {
  size_t off = buf_.size();
  // The length that MESSAGE-INTEGRITY's HMAC sees already counts the attribute itself.
  put16(buf_.data() + 2, uint16_t(off - headerSize + 4 + integritySize));
  auto mac = hmacSHA1(key, std::span<const uint8_t>(buf_.data(), off));
  return add(attr::messageIntegrity, mac);
}

builder& builder::integrity(std::string_view key) { return integrity(bytesOf(key)); }

builder& builder::fingerprint() {
  size_t off = buf_.size();
  put16(buf_.data() + 2, uint16_t(off - headerSize + 8));
  uint8_t v[4];
  put32(v, crc32(buf_.data(), off) ^ fingerprintXor);
  return add(attr::fingerprint, v);
}

}  // namespace tarno::rtc::stun
