#include "common/error.h"

namespace tarno {

error error::wrap(std::string_view format, const error& cause) {
  std::string out;
  auto at = format.find("%w");
  if (at == std::string_view::npos) {
    out.assign(format);
  } else {
    out.reserve(format.size() + cause.text().size());
    out.append(format.substr(0, at));
    out.append(cause.text());
    out.append(format.substr(at + 2));
  }
  error e(std::move(out), errc::none);
  e.cause_ = std::make_shared<const error>(cause);
  return e;
}

bool error::is(errc c) const noexcept {
  for (const error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == c) return true;
  }
  return false;
}

error canceledError() { return error("context canceled", errc::canceled); }
error deadlineExceededError() { return error("context deadline exceeded", errc::deadline_exceeded); }
error closedError() { return error("io: read/write on closed pipe", errc::closed); }
error eofError() { return error("EOF", errc::eof); }
error timeoutError() { return error("i/o timeout", errc::timeout); }

}  // namespace tarno
