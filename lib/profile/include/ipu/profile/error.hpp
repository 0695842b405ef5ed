#pragma once
// Errors of the profile readers. The type mirrors the package library's error
// (same variants, same display texts) so that profile files and package files
// fail alike.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu/support/text.hpp"

namespace ipu::profile {

// UTF-8 failures of text fields.
using support::Utf8Error;
using support::check_utf8;

class PackageError {
 public:
  enum class Kind { Capnp, Invalid, Utf8, SchemaEnum, Io };

  static PackageError capnp(std::string description) { return {Kind::Capnp, std::move(description)}; }
  static PackageError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
  static PackageError utf8(const Utf8Error& e) { return {Kind::Utf8, e.message()}; }
  // The not-in-schema text of the Cap'n Proto reader for `value`.
  static PackageError schema_enum(std::uint16_t value);
  static PackageError io(std::string message) { return {Kind::Io, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The variant's detail (its source error's text, or the invalid message).
  const std::string& detail() const { return detail_; }

  // Display text: a fixed prefix and the detail.
  std::string message() const;
  // Every variant except the invalid one repeats its detail as its cause.
  std::vector<std::string> causes() const;

 private:
  PackageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace ipu::profile
