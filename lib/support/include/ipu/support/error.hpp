#pragma once
// Top-level error of a command: an outermost message and the chain of causes
// below it. Library error types convert into it; handlers wrap with context.

#include <concepts>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace ipu::support {

// Any library error type that can display itself and list its causes
// (outermost first, not including its own message).
template <typename E>
concept ChainedError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
  { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  template <ChainedError E>
    requires(!std::same_as<E, Error>)
  static Error from(const E& e) {
    return Error(std::string(e.message()), e.causes());
  }

  // Wrap `inner` so that `context` is the outermost message and `inner`
  // becomes the first cause.
  static Error context(std::string context, const Error& inner);
  template <ChainedError E>
    requires(!std::same_as<E, Error>)
  static Error context(std::string ctx, const E& inner) {
    return context(std::move(ctx), from(inner));
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  // The report printed on standard error, final line break included.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Text of an operating-system error: "{description} (os error {errno})".
std::string os_error_message(int errnum);

// An operating-system error as a chained error without causes.
struct OsError {
  int code = 0;
  std::string message() const { return os_error_message(code); }
  std::vector<std::string> causes() const { return {}; }
};

}  // namespace ipu::support
