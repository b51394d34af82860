/*
 * Keeps recent diagnostic events in a bounded list and maps a cloud request to a stage word.
 * Appending and both readers take the same mutex, and the readers return copies, so a caller can
 * use its list without the lock.
 */
#include "diagnostics/desktop_diagnostics.h"

namespace tarno {

void diagnosticEventLog::record(std::string_view stage, std::string_view code, std::string_view reason, int httpStatus) {
  diagnosticError e;
  e.Code = code;
  e.Reason = reason;
  e.Stage = stage;
  e.HTTPStatus = httpStatus;
  e.At = now();
  std::lock_guard g(mu_);
  // Dropping the front before the append keeps the list within capacity.
  if (events_.size() >= diagnosticEventCapacity) events_.erase(events_.begin());
  events_.push_back(std::move(e));
}

std::vector<diagnosticError> diagnosticEventLog::newest() const {
  std::lock_guard g(mu_);
  size_t from = events_.size() > diagnosticEventsReported ? events_.size() - diagnosticEventsReported : 0;
  return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
}

std::vector<diagnosticError> diagnosticEventLog::all() const {
  std::lock_guard g(mu_);
  return events_;
}

std::string diagnosticHTTPStage(std::string_view method, std::string_view path) {
  if (path.find("/tcp-check") != std::string_view::npos) return "tcp-check";
  if (path.find("/api/whip/") != std::string_view::npos) return method == "POST" ? "whip-post" : "whip-delete";
  if (path.ends_with("/api/rooms") && method == "POST") return "rooms-create";
  if (path.find("/api/rooms/") != std::string_view::npos) return "rooms";
  // GET /api/rooms also ends here, since it is not a POST and has no slash after rooms.
  return "config";
}

}  // namespace tarno
