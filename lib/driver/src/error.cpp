/*
 * Builds and renders DriverError. The factories set the kind and payload text, plus the OS code
 * and call name for Io, or the wrapped causes for Package. message() gives the display line,
 * causes() the chain below it, and debug() the structured form used in state summaries.
 */
#include "ipu/driver/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ipu/support/text.hpp"

namespace ipu::driver {

namespace {


// Copies the text strerror_r gives for the code out of a stack buffer into the returned string.
std::string os_description(int code) {
  char buffer[256];
  return strerror_r(code, buffer, sizeof buffer);
}

}  // namespace

// The call name is stored for callers; message(), causes() and debug() do not use it.
DriverError DriverError::io(std::string operation, int os_code, std::string call) {
  DriverError e(Kind::Io, std::move(operation));
  e.os_code_ = os_code;
  e.call_ = std::move(call);
  return e;
}

DriverError DriverError::invalid(std::string text) { return DriverError(Kind::Invalid, std::move(text)); }

DriverError DriverError::timeout(std::string text) { return DriverError(Kind::Timeout, std::move(text)); }

DriverError DriverError::elf(std::string message) { return DriverError(Kind::Elf, std::move(message)); }

DriverError DriverError::package(std::string message, std::vector<std::string> causes) {
  DriverError e(Kind::Package, std::move(message));
  e.package_causes_ = std::move(causes);
  return e;
}

std::string DriverError::message() const {
  switch (kind_) {
    // Operation first, then the OS text, such as "attach IPU: " followed by the system's text for
    // code 5.
    case Kind::Io: return fmt::format("{}: {}", text_, support::os_error_message(os_code_));
    case Kind::Invalid: return "invalid device data: " + text_;
    case Kind::Timeout: return "device timeout: " + text_;
    case Kind::Package: return "package error: " + text_;
    case Kind::Elf: return "ELF error: " + text_;
  }
  // Reached only by a Kind value outside the enumerators.
  return text_;
}

std::vector<std::string> DriverError::causes() const {
  switch (kind_) {
    case Kind::Io: return {support::os_error_message(os_code_)};
    // The package message comes first, then the wrapped causes in their order.
    case Kind::Package: {
      std::vector<std::string> out{text_};
      out.insert(out.end(), package_causes_.begin(), package_causes_.end());
      return out;
    }
    case Kind::Elf: return {text_};
    case Kind::Invalid:
    case Kind::Timeout: return {};
  }
  return {};
}

// Io gets a nested form with the quoted operation, the code and the OS description. Every other
// kind renders as Name("text"), for example Timeout("stopping tile context").
std::string DriverError::debug() const {
  if (kind_ == Kind::Io) {
    return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}", support::debug_quote(text_), os_code_,
                       support::debug_quote(os_description(os_code_)));
  }
  return fmt::format("{}({})", kind_name(kind_), support::debug_quote(text_));
}

const char* kind_name(DriverError::Kind kind) {
  switch (kind) {
    case DriverError::Kind::Io: return "Io";
    case DriverError::Kind::Invalid: return "Invalid";
    case DriverError::Kind::Timeout: return "Timeout";
    case DriverError::Kind::Package: return "Package";
    case DriverError::Kind::Elf: return "Elf";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace ipu::driver
