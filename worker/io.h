#pragma once
// The worker's two byte streams: records go out through a sink (standard output in
// the program, memory in tests) and commands come in through a source.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarno::worker {

class byteSink {
 public:
  virtual ~byteSink() = default;
  // Writes all of data, repeating raw writes as needed. False when a write fails or
  // reports 0 bytes; what was not written is lost.
  virtual bool writeAll(const uint8_t* data, size_t n) = 0;
};

class byteSource {
 public:
  virtual ~byteSource() = default;
  // Reads at most n bytes: the count read, 0 at the end of input, -1 on a read error.
  virtual long read(uint8_t* buf, size_t n) = 0;
};

// A sink that keeps everything (tests, the listing run).
class memorySink final : public byteSink {
 public:
  bool writeAll(const uint8_t* data, size_t n) override {
    if (failAfter != static_cast<size_t>(-1) && bytes.size() + n > failAfter) return false;
    bytes.append(reinterpret_cast<const char*>(data), n);
    return true;
  }
  std::string bytes;
  size_t failAfter = static_cast<size_t>(-1);  // refuse writes that would pass this many bytes
};

}  // namespace tarno::worker
