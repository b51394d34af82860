#pragma once
#include <string_view>

namespace tarno {

// Writes one line to the process log (standard error), prefixed with the local
// date and time. The system writes very few lines; keep secrets out of them.
void logLine(std::string_view text);

}  // namespace tarno
