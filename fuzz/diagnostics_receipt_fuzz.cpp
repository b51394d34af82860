// What the broadcaster's diagnostics upload reads from outside: the cloud's receipt and
// a viewer's remote description (matched against the selected pair). Neither may
// crash, an accepted identifier must keep to its rule, and no candidate address may
// leak into a summary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"
#include "diagnostics/desktop_diagnostics_upload.h"
#include "rtc/pc/peer_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = tarno::decodeDiagnosticReceipt(text)) {
    if (id->size() < 12 || id->size() > 64) std::abort();
    for (char c : *id)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
        std::abort();
  }

  tarno::rtc::candidatePairStats pair;
  pair.local.address = "192.0.2.1";
  pair.local.port = 40000;
  pair.remote.address = "198.51.100.77";
  pair.remote.port = 51234;
  auto p = tarno::diagnosticMediaPeerFrom("direct", "connected", &pair, text, 40000);
  if (tarno::json::encode(p).find("198.51.100.77") != std::string::npos) std::abort();
  (void)tarno::diagnosticScope(text);
  return 0;
}
