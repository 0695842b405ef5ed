#pragma once
// The error type of the application package library.

#include <cstdint>
#include <string>
#include <vector>

namespace ipu::package {

class PackageError {
 public:
  enum class Kind : std::uint8_t {
    Capnp,       // the Cap'n Proto reader or writer failed
    Invalid,     // the package breaks a rule of the model or the file
    Utf8,        // a text field is not UTF-8
    SchemaEnum,  // an enumerant that the schema does not define
    Io,          // an operating-system or codec failure
  };

  static PackageError capnp(std::string detail) { return {Kind::Capnp, std::move(detail), 0}; }
  static PackageError invalid(std::string detail) { return {Kind::Invalid, std::move(detail), 0}; }
  static PackageError utf8(std::string detail) { return {Kind::Utf8, std::move(detail), 0}; }
  static PackageError schema_enum(std::uint16_t value) { return {Kind::SchemaEnum, std::to_string(value), value}; }
  static PackageError io(std::string detail) { return {Kind::Io, std::move(detail), 0}; }

  Kind kind() const { return kind_; }
  // The payload as text: the message of `Invalid`, the reader's or codec's
  // text, or the enumerant value in decimal.
  const std::string& detail() const { return detail_; }
  // The enumerant value of a `SchemaEnum` error (0 for the other kinds).
  std::uint16_t enum_value() const { return enum_value_; }

  // The display text: a fixed prefix per kind followed by the detail.
  std::string message() const;
  // The payload as the single cause, except for `Invalid`, which has none.
  std::vector<std::string> causes() const;

  bool operator==(const PackageError&) const = default;

 private:
  PackageError(Kind kind, std::string detail, std::uint16_t value)
      : kind_(kind), detail_(std::move(detail)), enum_value_(value) {}

  Kind kind_;
  std::string detail_;
  std::uint16_t enum_value_;
};

}  // namespace ipu::package
