/*
 * Sends records, documents and raw bytes to the shared sink, one writer at a time. Documents and
 * errors end up in writeRecord, which takes the non-recursive lock itself, so no caller may
 * already hold writeMu_.
 */
#include "worker/state.h"

#include "worker/documents.h"

namespace tarno::worker {

bool workerState::writeRecord(recordKind kind, uint16_t flags, uint64_t micros, std::span<const uint8_t> payload) {
  auto header = encodeRecordHeader(static_cast<uint32_t>(payload.size()), kind, flags, micros);
  std::lock_guard g(writeMu_);
  if (!out_.writeAll(header.data(), header.size()) || !out_.writeAll(payload.data(), payload.size())) {
    // The stream may now end inside a record, so the worker winds down.
    requestStop();
    return false;
  }
  return true;
}

bool workerState::writeDocument(recordKind kind, std::string_view json) {
  return writeRecord(kind, 0, nowMicros(), json);
}

void workerState::writeError(std::string_view message) {
  writeDocument(recordKind::error, buildErrorDocument(message));
  requestStop();
}

bool workerState::writeRaw(std::string_view bytes) {
  std::lock_guard g(writeMu_);
  if (bytes.empty()) return true;
  return out_.writeAll(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace tarno::worker
