#pragma once
// The error type of the tile ELF library: object inspection, linking and
// kernel compilation.

#include <expected>
#include <string>
#include <vector>

namespace ipu::elf {

class ElfError {
 public:
  enum class Kind { Io, Object, Json, Tool, Link };

  ElfError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  // An operating-system error, shown as "{description} (os error {errno})".
  static ElfError io(int errnum);
  // An I/O failure described by the program itself.
  static ElfError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ElfError object(std::string detail) { return {Kind::Object, std::move(detail)}; }
  static ElfError json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static ElfError tool(std::string detail) { return {Kind::Tool, std::move(detail)}; }
  static ElfError link(std::string detail) { return {Kind::Link, std::move(detail)}; }

  Kind kind() const { return kind_; }
  // The payload without the variant's prefix.
  const std::string& detail() const { return detail_; }

  // Display text: "I/O error: ", "object error: ", "JSON error: ",
  // "tool failed: " or "link error: " followed by the detail.
  std::string message() const;
  std::vector<std::string> causes() const { return {}; }

  bool operator==(const ElfError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <typename T>
using ElfResult = std::expected<T, ElfError>;

}  // namespace ipu::elf
