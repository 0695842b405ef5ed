/*
 * Builds and renders package errors: `message()` puts a prefix chosen by the kind before the
 * detail, and `causes()` lists the detail as the single cause except for `Invalid` errors, which
 * give none.
 */
#include "ipu/profile/error.hpp"

#include <fmt/format.h>

namespace ipu::profile {

PackageError PackageError::schema_enum(std::uint16_t value) {
  return {Kind::SchemaEnum, fmt::format("Enum value or union discriminant {} was not present in the schema.", value)};
}

std::string PackageError::message() const {
  switch (kind_) {
    case Kind::Capnp: return "Cap'n Proto error: " + detail_;
    case Kind::Invalid: return "invalid package: " + detail_;
    case Kind::Utf8: return "invalid UTF-8 text: " + detail_;
    case Kind::SchemaEnum: return "unknown schema enum value: " + detail_;
    case Kind::Io: return "I/O error: " + detail_;
  }
  // Reached only when `kind_` holds a value outside the listed enumerators.
  return detail_;
}

std::vector<std::string> PackageError::causes() const {
  if (kind_ == Kind::Invalid) return {};
  return {detail_};
}

}  // namespace ipu::profile
