/*
 * Converts RTP packets between wire bytes and the header and packet values, and edits marshalled
 * packets in place. Parsing fills the fixed fields, then the CSRC list, then the extension block,
 * and hands the header size to packet::unmarshal, which splits the rest into payload and padding.
 * The in-place functions that change or search extensions first call inspect for the offsets, then
 * shift or read bytes in the caller's buffer. Both routes read RFC 8285 elements through
 * walkElements, so they agree on padding, reserved ids and bounds. The functions keep no state
 * between calls.
 */
#include "rtc/rtp/rtp.h"

#include <algorithm>
#include <cstring>

namespace tarno::rtc::rtp {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The mask drops the low four appbits, so 0x1000 to 0x100f all count as the two-byte form.
bool isTwoByte(uint16_t profile) { return (profile & 0xfff0) == twoByteProfile; }

// Calls fn(id, data) for each element of an RFC 8285 block body; false when malformed.
template <class Fn>
bool walkElements(uint16_t profile, const uint8_t* p, size_t n, Fn&& fn) {
  // i is an offset from the start of the block body. fn receives the id, the offset of the
  // element's data and its length, so callers add their own base pointer.
  size_t i = 0;
  if (profile == oneByteProfile) {
    while (i < n) {
      if (p[i] == 0) {  // padding
        i++;
        continue;
      }
      uint8_t id = p[i] >> 4;
      // The low four bits hold the length minus one: 0x32 means id 3 with 3 data bytes. A one-byte
      // element therefore can't be empty.
      size_t len = (p[i] & 0x0f) + 1;
      // Stopping here still counts as success, and elements already passed to fn stand.
      if (id == 15) break;  // reserved: stop processing
      i++;
      if (i + len > n) return false;
      fn(id, i, len);
      i += len;
    }
    return true;
  }
  while (i < n) {
    if (p[i] == 0) {
      i++;
      continue;
    }
    // Both the id and length bytes must be present before p[i + 1] is read. A length of zero is
    // valid in this form.
    if (i + 2 > n) return false;
    uint8_t id = p[i];
    size_t len = p[i + 1];
    i += 2;
    if (i + len > n) return false;
    fn(id, i, len);
    i += len;
  }
  return true;
}

}  // namespace

void header::reset() {
  padding = marker = extension = false;
  payloadType = 0;
  sequenceNumber = 0;
  timestamp = ssrc = 0;
  csrc.clear();
  extensionProfile = 0;
  extensions.clear();
  extensionData.clear();
}

// The result points into extensionData, so changing or reparsing the header can invalidate it. An
// empty span means absent or zero-length.
std::span<const uint8_t> header::getExtension(uint8_t id) const {
  if (!extension) return {};
  for (auto& e : extensions)
    if (e.id == id) return std::span(extensionData).subspan(e.offset, e.length);
  return {};
}

result<> header::setExtension(uint8_t id, std::span<const uint8_t> data) {
  if (id == 0) return fail("rtp: extension id 0 is reserved");
  if (data.size() > 255) return fail("rtp: extension element too long");
  // A block with another profile is held as raw bytes with no element list, so an element can't be
  // merged into it.
  if (extension && extensionProfile != oneByteProfile && !isTwoByte(extensionProfile))
    return fail("rtp: packet carries a non-RFC 8285 extension");
  if (!extension) {
    extension = true;
    extensionProfile = oneByteProfile;
    extensions.clear();
    extensionData.clear();
  }
  // Dropping the old element first makes this a replacement and keeps its size out of the choice
  // of form below.
  deleteExtension(id);
  extensions.push_back({id, static_cast<uint16_t>(extensionData.size()), static_cast<uint16_t>(data.size())});
  extensionData.insert(extensionData.end(), data.begin(), data.end());
  // The form applies to the whole block, so it is chosen again from all elements: one 20-byte
  // element moves every element to the two-byte form. Any appbits from a parsed block are reset to
  // zero.
  bool oneByteFits = std::all_of(extensions.begin(), extensions.end(),
                                 [](const rtp::extensionElement& e) { return e.id <= 14 && e.length >= 1 && e.length <= 16; });
  extensionProfile = oneByteFits ? oneByteProfile : twoByteProfile;
  return {};
}

// The extension flag and the profile stay as they are. Deleting the last element still marshals an
// empty block of 4 bytes; clearExtensions removes the block itself.
void header::deleteExtension(uint8_t id) {
  std::erase_if(extensions, [&](const rtp::extensionElement& e) { return e.id == id; });
  // The bytes stay in extensionData; marshal writes only listed elements.
}

void header::clearExtensions() {
  extension = false;
  extensionProfile = 0;
  extensions.clear();
  extensionData.clear();
}

// Counts listed elements with their one- or two-byte headers, not the size of extensionData, which
// may hold bytes of deleted elements. The sum rounds up to whole 32-bit words: one-byte elements
// of 3 and 1 bytes take 4 + 2 = 6, so 8. marshalTo relies on this for both the length field and
// the zero fill.
static size_t extensionBodySize(const header& h) {
  if (!h.extension) return 0;
  size_t n = 0;
  if (h.extensionProfile == oneByteProfile) {
    for (auto& e : h.extensions) n += 1 + e.length;
  } else if (isTwoByte(h.extensionProfile)) {
    for (auto& e : h.extensions) n += 2 + e.length;
  } else {
    n = h.extensionData.size();
  }
  return (n + 3) / 4 * 4;
}

size_t header::marshalSize() const {
  size_t n = fixedHeaderSize + csrc.size() * 4;
  if (extension) n += 4 + extensionBodySize(*this);
  return n;
}

size_t header::marshalTo(std::span<uint8_t> buf) const {
  uint8_t* p = buf.data();
  p[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | (csrc.size() & 0x0f));
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7f));
  put16(p + 2, sequenceNumber);
  put32(p + 4, timestamp);
  put32(p + 8, ssrc);
  size_t n = fixedHeaderSize;
  for (auto c : csrc) {
    put32(p + n, c);
    n += 4;
  }
  if (extension) {
    size_t body = extensionBodySize(*this);
    put16(p + n, extensionProfile);
    put16(p + n + 2, static_cast<uint16_t>(body / 4));
    n += 4;
    size_t start = n;
    if (extensionProfile == oneByteProfile) {
      for (auto& e : extensions) {
        // Relies on the profile matching the elements: ids up to 14 and lengths of 1 to 16. Id 3
        // with 2 bytes gives 0x31.
        p[n++] = static_cast<uint8_t>(e.id << 4 | (e.length - 1));
        std::memcpy(p + n, extensionData.data() + e.offset, e.length);
        n += e.length;
      }
    } else if (isTwoByte(extensionProfile)) {
      for (auto& e : extensions) {
        p[n++] = e.id;
        p[n++] = static_cast<uint8_t>(e.length);
        if (e.length) std::memcpy(p + n, extensionData.data() + e.offset, e.length);
        n += e.length;
      }
    } else if (!extensionData.empty()) {
      std::memcpy(p + n, extensionData.data(), extensionData.size());
      n += extensionData.size();
    }
    while (n < start + body) p[n++] = 0;
  }
  return n;
}

result<size_t> header::unmarshal(std::span<const uint8_t> buf) {
  // Clearing first keeps vector capacity for reuse and removes fields of the previous packet.
  // After a failure the header may be partly filled.
  reset();
  if (buf.size() < fixedHeaderSize) return fail("rtp: packet too short");
  const uint8_t* p = buf.data();
  if ((p[0] >> 6) != 2) return fail("rtp: unsupported version");
  padding = p[0] & 0x20;
  extension = p[0] & 0x10;
  size_t cc = p[0] & 0x0f;
  marker = p[1] & 0x80;
  payloadType = p[1] & 0x7f;
  sequenceNumber = be16(p + 2);
  timestamp = be32(p + 4);
  ssrc = be32(p + 8);
  size_t n = fixedHeaderSize;
  if (buf.size() < n + cc * 4) return fail("rtp: packet too short for its CSRC list");
  for (size_t i = 0; i < cc; i++, n += 4) csrc.push_back(be32(p + n));
  if (extension) {
    if (buf.size() < n + 4) return fail("rtp: packet too short for its extension header");
    extensionProfile = be16(p + n);
    size_t body = size_t(be16(p + n + 2)) * 4;
    n += 4;
    if (buf.size() < n + body) return fail("rtp: packet too short for its extensions");
    if (extensionProfile == oneByteProfile || isTwoByte(extensionProfile)) {
      // Element data is packed into extensionData without headers or padding, so offsets are
      // rebased. For the body 10 AA 00 00 20 BB 00 00, the data at offsets 1 and 5 lands at 0 and
      // 1.
      bool ok = walkElements(extensionProfile, p + n, body, [&](uint8_t id, size_t off, size_t len) {
        extensions.push_back({id, static_cast<uint16_t>(extensionData.size()), static_cast<uint16_t>(len)});
        extensionData.insert(extensionData.end(), p + n + off, p + n + off + len);
      });
      if (!ok) return fail("rtp: malformed header extension");
    } else {
      extensionData.assign(p + n, p + n + body);
    }
    n += body;
  }
  return n;
}

result<size_t> packet::marshalTo(std::span<uint8_t> buf) const {
  size_t need = marshalSize();
  if (buf.size() < need) return fail("rtp: buffer too small");
  size_t n = h.marshalTo(buf);
  // The padding bit follows paddingSize here, overriding what the header wrote from its own
  // padding flag.
  if (paddingSize) buf[0] |= 0x20;
  else buf[0] &= static_cast<uint8_t>(~0x20);
  if (!payload.empty()) std::memcpy(buf.data() + n, payload.data(), payload.size());
  n += payload.size();
  if (paddingSize) {
    std::memset(buf.data() + n, 0, paddingSize);
    n += paddingSize;
    // The last padding byte holds the padding length, itself included.
    buf[n - 1] = paddingSize;
  }
  return n;
}

std::vector<uint8_t> packet::marshal() const {
  // The buffer is exactly marshalSize() bytes, so the size check in marshalTo can't fail and its
  // result can be dropped.
  std::vector<uint8_t> out(marshalSize());
  (void)marshalTo(out);
  return out;
}

result<> packet::unmarshal(std::span<const uint8_t> buf) {
  auto hs = h.unmarshal(buf);
  if (!hs) return fail(hs.error());
  size_t end = buf.size();
  paddingSize = 0;
  if (h.padding) {
    if (end <= *hs) return fail("rtp: padding without payload");
    paddingSize = buf[end - 1];
    // The count includes its own byte, so zero is invalid, and padding must not reach into the
    // header. With 32 bytes, a 12-byte header and a count of 4, the payload is 16 bytes.
    if (paddingSize == 0 || *hs + paddingSize > end) return fail("rtp: invalid padding length");
    end -= paddingSize;
  }
  payload.assign(buf.begin() + static_cast<ptrdiff_t>(*hs), buf.begin() + static_cast<ptrdiff_t>(end));
  return {};
}

// Makes the same size checks as the two unmarshal methods but doesn't walk the extension elements,
// so a malformed element passes here.
result<layout> inspect(std::span<const uint8_t> buf) {
  if (buf.size() < fixedHeaderSize) return fail("rtp: packet too short");
  const uint8_t* p = buf.data();
  if ((p[0] >> 6) != 2) return fail("rtp: unsupported version");
  layout l;
  size_t n = fixedHeaderSize + size_t(p[0] & 0x0f) * 4;
  if (buf.size() < n) return fail("rtp: packet too short for its CSRC list");
  if (p[0] & 0x10) {
    if (buf.size() < n + 4) return fail("rtp: packet too short for its extension header");
    size_t body = size_t(be16(p + n + 2)) * 4;
    if (buf.size() < n + 4 + body) return fail("rtp: packet too short for its extensions");
    l.extensionOffset = n;
    // Includes the 4-byte block header, so even a block with an empty body has a nonzero size.
    // Callers use zero to mean no block.
    l.extensionSize = 4 + body;
    n += 4 + body;
  }
  l.headerSize = n;
  size_t end = buf.size();
  if (p[0] & 0x20) {
    if (end <= n) return fail("rtp: padding without payload");
    l.paddingSize = buf[end - 1];
    if (l.paddingSize == 0 || n + l.paddingSize > end) return fail("rtp: invalid padding length");
    end -= l.paddingSize;
  }
  l.payloadSize = end - n;
  return l;
}

// The excluded values equal a set marker bit with payload types 64 to 95, so RTP packets with that
// combination are taken for RTCP.
bool looksLikeRTP(std::span<const uint8_t> buf) {
  if (buf.size() < 2 || (buf[0] >> 6) != 2) return false;
  uint8_t pt = buf[1];
  // RTCP packet types 192-223 occupy these second-byte values.
  return !(pt >= 192 && pt <= 223);
}

result<size_t> stripExtensions(std::span<uint8_t> buf) {
  auto l = inspect(buf);
  if (!l) return fail(l.error());
  if (!l->extensionSize) return buf.size();
  uint8_t* p = buf.data();
  // The tail is payload plus padding. With a 12-byte fixed header, an 8-byte block and 100 bytes
  // after it, those 100 bytes move from 20 to 12 and the result is 112. The ranges may overlap,
  // hence memmove.
  size_t tail = buf.size() - l->headerSize;
  std::memmove(p + l->extensionOffset, p + l->headerSize, tail);
  p[0] &= static_cast<uint8_t>(~0x10);
  return buf.size() - l->extensionSize;
}

// The buffer must hold at least the 12-byte fixed header. The timestamp in bytes 4 to 7 is left
// alone.
void rewrite(std::span<uint8_t> buf, uint8_t payloadType, uint32_t ssrc, uint16_t sequenceNumber) {
  buf[1] = static_cast<uint8_t>((buf[1] & 0x80) | (payloadType & 0x7f));
  put16(buf.data() + 2, sequenceNumber);
  put32(buf.data() + 8, ssrc);
}

std::span<const uint8_t> findExtension(std::span<const uint8_t> buf, uint8_t id) {
  auto l = inspect(buf);
  if (!l || !l->extensionSize) return {};
  const uint8_t* p = buf.data() + l->extensionOffset;
  uint16_t profile = be16(p);
  if (profile != oneByteProfile && !isTwoByte(profile)) return {};
  std::span<const uint8_t> found;
  // The walk's result is ignored, so an element ahead of a malformed one is still found. The first
  // nonempty match wins, and the span points into buf.
  walkElements(profile, p + 4, l->extensionSize - 4, [&](uint8_t eid, size_t off, size_t len) {
    if (eid == id && found.empty()) found = std::span(p + 4 + off, len);
  });
  return found;
}

result<size_t> addOneByteExtension(std::span<uint8_t> buf, size_t length, size_t capacity, uint8_t id,
                                   std::span<const uint8_t> data) {
  if (id < 1 || id > 14 || data.empty() || data.size() > 16) return fail("rtp: element does not fit the one-byte form");
  // Only the first length bytes are the packet; the space from there up to capacity must be
  // writable, since the payload may shift into it.
  auto l = inspect(buf.first(length));
  if (!l) return fail(l.error());
  uint8_t* p = buf.data();
  if (!l->extensionSize) {
    // One header byte plus the data, rounded up to whole words: 3 data bytes give a body of 4, so
    // the packet grows by 8 with the block header.
    size_t body = (1 + data.size() + 3) / 4 * 4;
    size_t grow = 4 + body;
    if (length + grow > capacity) return fail("rtp: no room for the extension");
    size_t at = l->headerSize;
    std::memmove(p + at + grow, p + at, length - at);
    put16(p + at, oneByteProfile);
    put16(p + at + 2, static_cast<uint16_t>(body / 4));
    uint8_t* e = p + at + 4;
    e[0] = static_cast<uint8_t>(id << 4 | (data.size() - 1));
    std::memcpy(e + 1, data.data(), data.size());
    std::memset(e + 1 + data.size(), 0, body - 1 - data.size());
    p[0] |= 0x10;
    return length + grow;
  }
  uint8_t* block = p + l->extensionOffset;
  if (be16(block) != oneByteProfile) return fail("rtp: packet has a two-byte extension block");
  size_t oldBody = l->extensionSize - 4;
  // Used bytes: up to the end of the last element (trailing zeros are padding).
  size_t used = 0;
  bool ok = walkElements(oneByteProfile, block + 4, oldBody, [&](uint8_t eid, size_t off, size_t len) {
    (void)eid;
    used = off + len;
  });
  if (!ok) return fail("rtp: malformed header extension");
  // The new element goes into trailing padding where it fits. With a 4-byte body and 2 bytes used,
  // 1 data byte needs no growth, while 3 data bytes need 6, so the body becomes 8.
  size_t newBody = (used + 1 + data.size() + 3) / 4 * 4;
  // Spare padding beyond what is needed stays, so the block doesn't shrink and grow can't
  // underflow.
  if (newBody < oldBody) newBody = oldBody;
  size_t grow = newBody - oldBody;
  if (length + grow > capacity) return fail("rtp: no room for the extension");
  size_t payloadAt = l->headerSize;
  // The payload must move before the element is written, because the element may extend over the
  // payload's old position.
  std::memmove(p + payloadAt + grow, p + payloadAt, length - payloadAt);
  uint8_t* e = block + 4 + used;
  e[0] = static_cast<uint8_t>(id << 4 | (data.size() - 1));
  std::memcpy(e + 1, data.data(), data.size());
  std::memset(e + 1 + data.size(), 0, newBody - used - 1 - data.size());
  put16(block + 2, static_cast<uint16_t>(newBody / 4));
  return length + grow;
}

}  // namespace tarno::rtc::rtp
