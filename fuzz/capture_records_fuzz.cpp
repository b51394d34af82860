// The worker's standard output is read as records: whatever bytes a broken or
// hostile worker writes, the reader must end with an error (never crash or hang),
// keep its queues within their bounds and its counters consistent, and record
// only a non-blank worker error. The monitor listing decoder gets the same bytes.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "capture/broadcast_media.h"

using namespace tarno;

namespace {

class bytesReader final : public captureByteReader {
 public:
  bytesReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  result<size_t> read(uint8_t* buf, size_t n) override {
    // Short reads, as a pipe gives them.
    size_t k = std::min({n, n_ - pos_, size_t{4096}});
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = newNativeCapture(context::background(), (size & 1) != 0);
  if (!c) __builtin_trap();
  auto cap = *c;
  bytesReader r(data, size);
  auto end = cap->readRecords(r);
  if (end) __builtin_trap();  // a finite stream always ends with an error (at least the end of stream)

  std::optional<error> err;
  auto st = cap->snapshot(&err);
  if (err && blank(err->text())) __builtin_trap();
  if (cap->videoQueue.size() > captureVideoQueue || cap->audioQueue.size() > captureAudioQueue) __builtin_trap();
  if (!cap->audio && cap->audioQueue.size() != 0) __builtin_trap();
  // Every accepted picture carries at least one byte behind a 24-byte header.
  if (st.Frames * (captureRecordHeaderSize + 1) > size || st.Bytes + st.Frames * captureRecordHeaderSize > size)
    __builtin_trap();
  if (st.Dropped > st.Frames) __builtin_trap();
  if (cap->active.load() != cap->ready.fired()) __builtin_trap();
  cap->cancel();

  auto monitors = decodeCaptureMonitors(std::string_view(reinterpret_cast<const char*>(data), size));
  if (monitors && monitors->size() > captureMaxMonitors) __builtin_trap();
  if (!monitors && monitors.error().text() != captureListInvalidText) __builtin_trap();
  return 0;
}
