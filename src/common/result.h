// Results and errors. Operations return a value or an Error; an Error's text wraps its
// cause as "context: cause".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace maro {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const noexcept { return message_; }

  // "context: cause"
  Error Wrap(std::string_view context) const {
    std::string text(context);
    text += ": ";
    text += message_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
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

}  // namespace maro
