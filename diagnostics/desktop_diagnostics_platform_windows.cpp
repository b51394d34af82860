/*
 * Supplies the Windows values for a report's system and architecture words and the local
 * diagnostics folder, which is empty when APPDATA is unset or blank.
 */
#include <windows.h>

#include <cstdlib>

#include "diagnostics/desktop_diagnostics_upload.h"

namespace tarno {

std::string_view diagnosticSenderOS() { return "windows"; }
std::string_view diagnosticSenderArch() { return "amd64"; }

// The roaming application data folder.
std::filesystem::path defaultDiagnosticLocalDir() {
  const wchar_t* appData = _wgetenv(L"APPDATA");
  if (!appData || !*appData) return {};
  return std::filesystem::path(appData) / L"tarno" / L"diagnostics";
}

}  // namespace tarno
