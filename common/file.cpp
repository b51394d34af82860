// What the file helpers share on every platform.

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/file.h"

namespace tarno {

result<std::string> readFileLimited(const std::filesystem::path& path, size_t maxBytes) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": " + (errno ? std::strerror(errno) : "cannot open"));
  std::string out;
  char buf[8192];
  while (in) {
    in.read(buf, sizeof buf);
    out.append(buf, size_t(in.gcount()));
    if (out.size() > maxBytes) return fail("read " + path.string() + ": file too large", errc::too_large);
  }
  if (in.bad()) return fail("read " + path.string() + ": I/O error");
  return out;
}

}  // namespace tarno
