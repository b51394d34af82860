#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarno {

// Replaces path with data atomically: the data goes to a temporary file in the
// same directory (created with `mode`), is flushed to disk and renamed over path.
// Readers see the old or the new file, never a partial one; on failure the old
// file is untouched and the temporary file is removed.
result<> writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Reads a whole file of at most maxBytes (errc::too_large beyond).
result<std::string> readFileLimited(const std::filesystem::path& path, size_t maxBytes);

}  // namespace tarno
