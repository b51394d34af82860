#include <cstdlib>

#include "diagnostics/desktop_diagnostics_upload.h"

namespace tarno {

// A Linux build tells the truth about where it runs; the report's vocabulary has the word.
std::string_view diagnosticSenderOS() { return "linux"; }

std::string_view diagnosticSenderArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// $XDG_CONFIG_HOME, else ~/.config: where this desktop keeps a user's settings.
std::filesystem::path defaultDiagnosticLocalDir() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') base = x;
  else if (const char* home = std::getenv("HOME"); home && *home == '/') base = std::filesystem::path(home) / ".config";
  else return {};
  return base / "tarno" / "diagnostics";
}

}  // namespace tarno
