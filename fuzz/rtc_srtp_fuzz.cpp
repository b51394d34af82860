// SRTP / SRTCP on untrusted bytes. The first byte picks the profile and RTP or RTCP;
// the rest is the packet. Received as it is, it must be refused or yield a length
// inside the packet; whatever protect accepts, a fresh receiver reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtc/srtp/srtp.h"

using namespace tarno::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto prof = data[0] & 1 ? dtls::srtpProfile::aes128CmSha1_80 : dtls::srtpProfile::aeadAes128Gcm;
  bool rtcp = data[0] & 2;
  std::vector<uint8_t> pkt(data + 1, data + size);
  std::vector<uint8_t> key(dtls::srtpKeyLength(prof), 0x42), salt(dtls::srtpSaltLength(prof), 0x17);
  auto out = srtp::context::create(prof, key, salt, srtp::direction::outbound);
  auto in = srtp::context::create(prof, key, salt, srtp::direction::inbound);
  if (!out || !in) __builtin_trap();

  auto w = pkt;
  auto n = rtcp ? (*in)->unprotectRTCP(w) : (*in)->unprotectRTP(w);
  if (n && *n > w.size()) __builtin_trap();

  std::vector<uint8_t> buf = pkt;
  buf.resize(pkt.size() + srtp::maxTrailer);
  auto m = rtcp ? (*out)->protectRTCP(buf, pkt.size()) : (*out)->protectRTP(buf, pkt.size());
  if (!m) return 0;
  if (*m <= pkt.size() || *m > buf.size()) __builtin_trap();
  if (*m > 65535) return 0;  // larger than any datagram a receiver takes
  buf.resize(*m);
  auto fresh = srtp::context::create(prof, key, salt, srtp::direction::inbound);
  auto r = rtcp ? (*fresh)->unprotectRTCP(buf) : (*fresh)->unprotectRTP(buf);
  if (!r || *r != pkt.size() || std::memcmp(buf.data(), pkt.data(), pkt.size()) != 0) __builtin_trap();
  return 0;
}
