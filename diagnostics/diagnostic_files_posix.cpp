/*
 * Creates the diagnostic folders and files on POSIX systems for the owner alone, and turns most
 * failed calls into errors that give the operation, the path and the system's reason.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "diagnostics/diagnostic_files.h"

namespace tarno {

namespace fs = std::filesystem;

namespace {
error osError(std::string_view op, const fs::path& p, int e) {
  return error(std::string(op) + " " + p.string() + ": " + std::strerror(e));
}
}  // namespace

result<> makePrivateDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (part == cur.root_path() || part.empty()) continue;
    // An existing component is accepted and keeps its mode, which is why the store sets the mode
    // of its own folder separately.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", cur, errno));
  }
  return {};
}

result<> setPrivateDirMode(const fs::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return fail(osError("chmod", dir, errno));
  return {};
}

result<> writeNewPrivateFile(const fs::path& path, std::string_view data) {
  // O_EXCL and O_NOFOLLOW refuse an existing file or link, so data is never written over something
  // already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  bool ok = ::fchmod(fd, 0600) == 0;  // the umask must not widen or narrow it
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return fail("diagnostic write failed");
  }
  return {};
}

}  // namespace tarno
