#pragma once
// STUN messages (RFC 5389 / RFC 8489) as ICE, the probe frames and the NAT observers
// use them: parse and build, the attributes those users need, short-term
// MESSAGE-INTEGRITY (HMAC-SHA1 keyed with the raw bytes of a text) and FINGERPRINT.
//
// Parsing validates the header and the attribute layout and checks a FINGERPRINT when
// one is present; MESSAGE-INTEGRITY is checked on request because only the caller
// knows the key.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rtc/stun/address.h"

namespace tarno::rtc::stun {

constexpr uint32_t magicCookie = 0x2112A442;
constexpr size_t headerSize = 20;
// A message larger than this is refused (a UDP datagram of ours never gets close).
constexpr size_t maxMessageSize = 65535;

// Message types (method + class).
constexpr uint16_t bindingRequest = 0x0001;
constexpr uint16_t bindingIndication = 0x0011;
constexpr uint16_t bindingSuccess = 0x0101;
constexpr uint16_t bindingError = 0x0111;

enum class messageClass { request, indication, success, error };
messageClass classOf(uint16_t type);
uint16_t methodOf(uint16_t type);

// Attribute types.
namespace attr {
constexpr uint16_t mappedAddress = 0x0001;
constexpr uint16_t username = 0x0006;
constexpr uint16_t messageIntegrity = 0x0008;
constexpr uint16_t errorCode = 0x0009;
constexpr uint16_t unknownAttributes = 0x000A;
constexpr uint16_t realm = 0x0014;
constexpr uint16_t nonce = 0x0015;
constexpr uint16_t xorMappedAddress = 0x0020;
constexpr uint16_t priority = 0x0024;
constexpr uint16_t useCandidate = 0x0025;
constexpr uint16_t software = 0x8022;
constexpr uint16_t fingerprint = 0x8028;
constexpr uint16_t iceControlled = 0x8029;
constexpr uint16_t iceControlling = 0x802A;
}  // namespace attr

// ICE error codes.
constexpr int errBadRequest = 400;
constexpr int errUnauthorized = 401;
constexpr int errRoleConflict = 487;

using transactionID = std::array<uint8_t, 12>;
// A fresh random 96-bit transaction ID from the system's cryptographic source.
transactionID newTransactionID();

// True when the bytes look like a STUN message: first byte 0..3 (RFC 7983), at least a
// header, and the magic cookie in place.
bool looksLikeSTUN(std::span<const uint8_t> data);

struct errorCodeValue {
  int code = 0;
  std::string reason;
};

struct attribute {
  uint16_t type = 0;
  uint16_t offset = 0;  // of the value, from the start of the message
  uint16_t length = 0;  // of the value, without padding
};

class message {
 public:
  // Decodes one whole message. Refuses: short input, first two bits set, a wrong magic
  // cookie, a length that is not a multiple of 4 or disagrees with the input size,
  // attributes running past the end, and a FINGERPRINT that is wrong or not last.
  static result<message> parse(std::span<const uint8_t> data);

  uint16_t type() const { return type_; }
  messageClass cls() const { return classOf(type_); }
  uint16_t method() const { return methodOf(type_); }
  const transactionID& transaction() const { return tid_; }
  const std::vector<uint8_t>& bytes() const { return raw_; }
  const std::vector<attribute>& attributes() const { return attrs_; }

  // The first attribute of a type.
  std::optional<attribute> find(uint16_t type) const;
  std::optional<std::span<const uint8_t>> value(uint16_t type) const;
  bool has(uint16_t type) const { return find(type).has_value(); }
  // True when an attribute of `type` comes before the first `other` (or there is no
  // `other`). ICE only trusts attributes that MESSAGE-INTEGRITY covers.
  bool before(uint16_t type, uint16_t other = attr::messageIntegrity) const;

  std::optional<std::string_view> username() const;
  std::optional<std::string_view> software() const;
  std::optional<address> xorMappedAddress() const;
  std::optional<address> mappedAddress() const;
  std::optional<uint32_t> priority() const;
  bool useCandidate() const { return has(attr::useCandidate); }
  std::optional<uint64_t> iceControlling() const;
  std::optional<uint64_t> iceControlled() const;
  std::optional<errorCodeValue> errorCode() const;

  // Verifies MESSAGE-INTEGRITY: HMAC-SHA1 with the key over the message up to that
  // attribute, with the header length adjusted as RFC 5389 says. False when absent.
  bool checkIntegrity(std::span<const uint8_t> key) const;
  bool checkIntegrity(std::string_view key) const;

 private:
  uint16_t type_ = 0;
  transactionID tid_{};
  std::vector<uint8_t> raw_;
  std::vector<attribute> attrs_;
};

// Builds a message attribute by attribute, in the order of the calls. integrity() and
// fingerprint() must come last (in that order) because they cover what precedes them.
class builder {
 public:
  builder(uint16_t type, const transactionID& tid);
  // With a fresh random transaction ID.
  explicit builder(uint16_t type);

  builder& add(uint16_t type, std::span<const uint8_t> value);
  builder& username(std::string_view u);
  builder& software(std::string_view s);
  builder& xorMappedAddress(const address& a);
  builder& mappedAddress(const address& a);
  builder& priority(uint32_t p);
  builder& useCandidate();
  builder& iceControlling(uint64_t tieBreaker);
  builder& iceControlled(uint64_t tieBreaker);
  builder& errorCode(int code, std::string_view reason);
  builder& integrity(std::span<const uint8_t> key);
  builder& integrity(std::string_view key);
  builder& fingerprint();

  const transactionID& transaction() const { return tid_; }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  void setLength();
  transactionID tid_;
  std::vector<uint8_t> buf_;
};

}  // namespace tarno::rtc::stun
