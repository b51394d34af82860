/*
 * Finds the directory of the running program from its full path, doubling the buffer until the
 * path fits.
 */
#include <windows.h>

#include <string>

#include "capture/broadcast_process.h"

namespace tarno {

result<std::filesystem::path> executableDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileNameW failed: " + std::to_string(GetLastError()));
    // A cut-off path returns the full buffer size, so only a smaller n is complete.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarno
