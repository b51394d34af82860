#pragma once
// The helper and its current session as the diagnostics report reads them.

#include <memory>

#include "diagnostics/desktop_diagnostics_upload.h"
#include "tcp/natter_tcp.h"

namespace tarno {

class desktopHelper;

// Reads the helper under its lock, then the session it found under the session's
// lock, never both at once.
std::shared_ptr<diagnosticHost> desktopDiagnosticHost(std::shared_ptr<desktopHelper> h);

// A NAT observation (the session's last state, or a running observer's snapshot) as
// the report reads it: each target's label, state and the local port it used.
diagnosticNatterState diagnosticNatterFromTCP(const natterTCPState& s);

}  // namespace tarno
