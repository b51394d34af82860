#include <windows.h>

#include "common/file.h"
#include "common/random.h"

namespace tarno {

result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned) {
  auto suffix = randomID(6);
  if (!suffix) return std::unexpected(suffix.error());
  auto tmp = path;
  tmp += L".tmp-";
  tmp += std::filesystem::path(*suffix);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + tmp.string() + ": error " + std::to_string(GetLastError()));
  DWORD written = 0;
  bool ok = WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr) && written == data.size() &&
            FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return fail("write " + tmp.string() + ": error " + std::to_string(err));
  }
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileW(tmp.c_str());
    return fail("rename " + path.string() + ": error " + std::to_string(err));
  }
  return {};
}

}  // namespace tarno
