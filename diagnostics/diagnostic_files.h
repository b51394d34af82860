#pragma once
// The file system steps of the diagnostic store that differ between platforms.

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tarno {

// Creates dir and its missing parents, each with owner-only permissions (0700).
result<> makePrivateDirs(const std::filesystem::path& dir);
// Sets owner-only permissions (0700) on an existing directory.
result<> setPrivateDirMode(const std::filesystem::path& dir);
// Creates path (failing when it exists) with owner-only read/write permission (0600)
// and writes data. A failed write removes the file, so no partial file stays behind;
// that failure is "diagnostic write failed".
result<> writeNewPrivateFile(const std::filesystem::path& path, std::string_view data);

}  // namespace tarno
