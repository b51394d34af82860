#pragma once
// Errors are values: every fallible operation returns result<T>, whose error carries
// the message text shown to whoever asked, and optionally the error it wraps.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarno {

// Kinds that callers test for; most errors are plain text (errc::none).
enum class errc {
  none,
  canceled,           // the context was cancelled
  deadline_exceeded,  // the context's deadline passed
  timeout,            // an I/O deadline passed
  closed,             // the object was closed
  eof,                // the peer ended the stream
  too_large,          // a bounded read hit its bound
  trailing_data,      // JSON: something followed the first value
  unknown_member,     // JSON: a member the record does not have
};

class error {
 public:
  error() = default;
  explicit error(std::string text, errc code = errc::none) : text_(std::move(text)), code_(code) {}

  // Builds "<format with %w replaced by cause's text>" keeping cause reachable for is().
  static error wrap(std::string_view format, const error& cause);

  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept { return text_.c_str(); }
  errc code() const noexcept { return code_; }
  const error* cause() const noexcept { return cause_.get(); }
  // True when this error or any error it wraps has the given kind.
  bool is(errc c) const noexcept;

 private:
  std::string text_;
  errc code_ = errc::none;
  std::shared_ptr<const error> cause_;
};

template <class T = void>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(std::string text, errc code = errc::none) {
  return std::unexpected<error>(error(std::move(text), code));
}
inline std::unexpected<error> fail(error e) { return std::unexpected<error>(std::move(e)); }
inline std::unexpected<error> wrapf(std::string_view format, const error& cause) {
  return std::unexpected<error>(error::wrap(format, cause));
}

// The shared texts of the common kinds.
error canceledError();          // "context canceled"
error deadlineExceededError();  // "context deadline exceeded"
error closedError();            // "io: read/write on closed pipe"
error eofError();               // "EOF"
error timeoutError();           // "i/o timeout"

}  // namespace tarno
