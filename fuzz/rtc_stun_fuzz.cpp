// STUN messages from the network: parsing must never crash, and whatever parses must
// answer every accessor and survive integrity checks.
#include <cstddef>
#include <cstdint>

#include "rtc/stun/stun.h"

using namespace tarno::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)stun::looksLikeSTUN(in);
  auto m = stun::message::parse(in);
  if (!m) return 0;
  (void)m->cls();
  (void)m->method();
  (void)m->username();
  (void)m->software();
  (void)m->xorMappedAddress();
  (void)m->mappedAddress();
  (void)m->priority();
  (void)m->useCandidate();
  (void)m->iceControlling();
  (void)m->iceControlled();
  (void)m->errorCode();
  (void)m->before(stun::attr::priority);
  (void)m->checkIntegrity(std::string_view("key"));
  // Re-encoding what we read gives a message that parses to the same values.
  stun::builder b(m->type(), m->transaction());
  if (auto u = m->username()) b.username(*u);
  if (auto a = m->xorMappedAddress()) b.xorMappedAddress(*a);
  if (auto p = m->priority()) b.priority(*p);
  b.integrity(std::string_view("key")).fingerprint();
  auto again = stun::message::parse(b.bytes());
  if (!again || again->username() != m->username() || again->xorMappedAddress() != m->xorMappedAddress() ||
      !again->checkIntegrity(std::string_view("key")))
    __builtin_trap();
  return 0;
}
