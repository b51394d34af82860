// Uploaded diagnostic reports: strict decoding, sanitising and reason cleaning must
// never crash, and a sanitised report must stay acceptable when sanitised again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cleaned = tarno::cleanDiagnosticReason(text);
  // At most 160 characters of up to 4 bytes each.
  if (cleaned.size() > 160 * 4) std::abort();

  auto report = tarno::json::decode<tarno::diagnosticReport>(text, tarno::json::options{.maxBytes = 131072});
  if (!report) return 0;
  if (tarno::sanitizeDiagnostic(*report)) {
    auto again = *report;
    if (!tarno::sanitizeDiagnostic(again)) std::abort();
    (void)tarno::json::encode(*report);
  }
  return 0;
}
