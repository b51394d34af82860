/*
 * Creates the diagnostic folders and files on Windows, where access follows the inherited
 * permissions and a failed write takes its file with it.
 */
#include <windows.h>

#include <algorithm>
#include <string>

#include "diagnostics/diagnostic_files.h"

namespace tarno {

namespace fs = std::filesystem;

// Windows folders under the user's profile are private by their inherited ACLs; the
// store only needs to create them.
result<> makePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir.string() + ": " + ec.message());
  return {};
}

result<> setPrivateDirMode(const fs::path&) { return {}; }

result<> writeNewPrivateFile(const fs::path& path, std::string_view data) {
  // CREATE_NEW fails when the file exists, and share mode 0 keeps others from opening it until it
  // is closed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path.string() + ": error " + std::to_string(GetLastError()));
  bool ok = true;
  for (size_t off = 0; ok && off < data.size();) {
    DWORD n = 0;
    // At most 1 MiB goes into each call, so the size fits a DWORD; 2.5 MiB takes three calls.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
    if (!WriteFile(h, data.data() + off, want, &n, nullptr) || n == 0) ok = false;
    off += n;
  }
  if (!CloseHandle(h)) ok = false;
  if (!ok) {
    DeleteFileW(path.c_str());
    return fail("diagnostic write failed");
  }
  return {};
}

}  // namespace tarno
