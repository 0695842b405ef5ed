#pragma once
// The error of the host runtime: a message and the chain of causes below it.
// Device failures keep the driver's display text and causes.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ipu/driver/error.hpp"
#include "ipu/support/error.hpp"

namespace ipu::runtime {

class RuntimeError {
 public:
  explicit RuntimeError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A driver failure, unchanged.
  RuntimeError(const driver::DriverError& error)  // NOLINT: implicit on purpose
      : message_(error.message()), causes_(error.causes()) {}
  // A top-level error (file and memory-read failures), unchanged.
  static RuntimeError from(const support::Error& error) { return RuntimeError(error.message(), error.causes()); }

  // `message` with `cause` (and the cause's own chain) below it.
  static RuntimeError with_cause(std::string message, const driver::DriverError& cause);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  bool operator==(const RuntimeError&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <typename T = void>
using Result = std::expected<T, RuntimeError>;

// Shorthand for a failed result with a plain message.
inline std::unexpected<RuntimeError> fail(std::string message) {
  return std::unexpected(RuntimeError(std::move(message)));
}

}  // namespace ipu::runtime
