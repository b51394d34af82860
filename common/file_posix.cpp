#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file.h"
#include "common/random.h"

namespace tarno {

namespace {
error sysError(const std::string& what, int err) { return error(what + ": " + std::strerror(err)); }
}  // namespace

result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  auto suffix = randomID(6);
  if (!suffix) return std::unexpected(suffix.error());
  auto dir = path.parent_path();
  auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) / ("." + path.filename().string() + ".tmp-" + *suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sysError("open " + tmp.string(), errno));
  auto cleanup = [&](const error& e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  if (::fchmod(fd, mode) != 0) return cleanup(sysError("chmod " + tmp.string(), errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(sysError("write " + tmp.string(), errno));
    }
    off += size_t(n);
  }
  if (::fsync(fd) != 0) return cleanup(sysError("sync " + tmp.string(), errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("close " + tmp.string(), e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("rename " + path.string(), e));
  }
  // Make the rename itself durable.
  int dfd = ::open((dir.empty() ? std::filesystem::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace tarno
