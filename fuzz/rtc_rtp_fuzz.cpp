#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/media/packetizer.h"
#include "rtc/rtp/rtp.h"

using namespace tarno::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  rtp::packet p;
  if (p.unmarshal(in)) {
    auto wire = p.marshal();
    rtp::packet q;
    if (!q.unmarshal(wire)) __builtin_trap();
    media::h264Depacketizer d;
    d.push(p);
  }
  (void)rtp::findExtension(in, 3);
  std::vector<uint8_t> buf(in.begin(), in.end());
  size_t len = buf.size();
  buf.resize(len + 32);
  (void)rtp::addOneByteExtension(buf, len, buf.size(), 5, std::vector<uint8_t>{1, 2});
  buf.resize(len);
  if (auto n = rtp::stripExtensions(buf)) {
    if (*n > buf.size()) __builtin_trap();
  }
  // The same bytes as an Annex-B access unit.
  media::packetizer pk(media::defaultMaxPacketSize, 96, 1, std::make_unique<media::h264Payloader>(), 0, 90000);
  for (auto& pkt : pk.packetize(in, 0))
    if (pkt.marshalSize() > media::defaultMaxPacketSize) __builtin_trap();
  return 0;
}
