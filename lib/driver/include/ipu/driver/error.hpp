#pragma once
// The error type of the whole driver subsystem.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ipu/support/error.hpp"

namespace ipu::driver {

class DriverError {
 public:
  enum class Kind {
    Io,       // a failed step (operation text) and the operating-system error
    Invalid,  // "invalid device data: {}"
    Timeout,  // "device timeout: {}"
    Package,  // "package error: {}" around a package error
    Elf,      // "ELF error: {}" around the ELF reader's message
  };

  // `call` names the system call that failed; it is kept for diagnostics and
  // not part of the display.
  static DriverError io(std::string operation, int os_code, std::string call = {});
  static DriverError invalid(std::string text);
  static DriverError timeout(std::string text);
  static DriverError elf(std::string message);
  // The wrapped package error, kept as its message and causes.
  static DriverError package(std::string message, std::vector<std::string> causes = {});
  template <support::ChainedError E>
  static DriverError package(const E& error) {
    return package(std::string(error.message()), error.causes());
  }

  Kind kind() const { return kind_; }
  // The payload text: the operation of Io, the text of Invalid and Timeout,
  // the wrapped message of Package and Elf.
  const std::string& text() const { return text_; }
  int os_code() const { return os_code_; }
  const std::string& call() const { return call_; }

  // Display form.
  std::string message() const;
  // The source chain below the display: the system error of Io, the package
  // error and its causes, the ELF reader's message.
  std::vector<std::string> causes() const;
  // Debug form, as used in device state summaries: Timeout("stopping tile
  // context"), Io { operation: "attach IPU", source: Os { code: 5, message:
  // "Input/output error" } }.
  std::string debug() const;

  bool operator==(const DriverError&) const = default;

 private:
  DriverError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  int os_code_ = 0;
  std::string call_;
  std::vector<std::string> package_causes_;
};

template <typename T = void>
using Result = std::expected<T, DriverError>;

// Name of a variant ("Io", "Invalid", ...).
const char* kind_name(DriverError::Kind kind);

}  // namespace ipu::driver
