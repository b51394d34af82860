// HTTP/1.1 request parsing as the server does it: arbitrary bytes, fed in two
// pieces, must never crash and must respect the header and body bounds. A request
// that parses carries at most the allowed header lines, one Host field, and no
// transfer coding but a single "chunked" (anything else could frame its body
// differently for a proxy in front).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/http.h"
#include "net/wire.h"

static std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno::net;
  constexpr size_t maxHeader = 4096, maxBody = 8192, maxLines = 20;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = size ? data[0] % (size + 1) : 0;
  requestParser p(maxHeader, maxBody, maxLines);
  request r;
  p.start(&r);
  std::string_view parts[2] = {in.substr(0, cut), in.substr(cut)};
  std::string pending;
  for (auto part : parts) {
    pending.append(part);
    for (;;) {
      auto step = p.put(pending);
      pending.erase(0, step.consumed);
      if (step.state != parseState::needMore) {
        if (step.state == parseState::done) {
          if (r.body.size() > maxBody) __builtin_trap();
          if (r.header.items().size() > maxLines) __builtin_trap();
          if (r.header.values("Host").size() > 1) __builtin_trap();
          auto codings = r.header.values("Transfer-Encoding");
          if (codings.size() > 1) __builtin_trap();
          if (codings.size() == 1 && !equalFold(trimmed(codings[0]), "chunked")) __builtin_trap();
          (void)r.queryValue("x");
          // Pipelined requests reuse the parser.
          r = request();
          p.start(&r);
          if (step.consumed > 0 && !pending.empty()) continue;
        }
        return 0;
      }
      if (step.consumed == 0 || pending.empty()) break;
    }
  }
  (void)p.putEOF();
  return 0;
}
