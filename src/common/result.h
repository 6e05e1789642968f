// Results and errors. Operations return a value or an Error; an Error's text wraps its
// cause as "context: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace maro {

// What kind of failure an error is, where callers must tell failures apart.
enum class ErrorKind {
  Generic,
  // The virtual adapter itself failed; adapter bring-up falls back to the next adapter.
  TunDriver,
  // The device or socket was closed ("file already closed").
  Closed,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }

  // "context: cause"
  Error Wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message_;
    return Error(std::move(text), kind_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> is the "error or none" of operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> Fail(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(cause.Wrap(context));
}

// The adapter has failed: its message is the text given.
inline Error NewTunDriverError(std::string text) {
  return Error(std::move(text), ErrorKind::TunDriver);
}

// A closed device or socket, with the platform's wording.
inline Error ClosedError() { return Error("file already closed", ErrorKind::Closed); }

}  // namespace maro
