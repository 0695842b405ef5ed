#pragma once
// Value parsers of the command line. Each returns the parsed value or the
// message shown in the usage error.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipu/support/memory_read.hpp"

namespace ipu::app {

struct SymbolDefinition {
  std::string name;
  std::uint32_t value = 0;
  bool operator==(const SymbolDefinition&) const = default;
};

struct NamedPath {
  std::string name;
  std::filesystem::path path;
  bool operator==(const NamedPath&) const = default;
};

struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const MetadataFilter&) const = default;
};

using ParseResult = std::expected<void, std::string>;

// Standard integer parsing: optional sign (a "-" only where `allow_minus`),
// digits in `radix`. Returns the magnitude and sign, or the standard message.
struct ParsedInteger {
  bool negative = false;
  unsigned __int128 magnitude = 0;
};
std::expected<ParsedInteger, std::string> parse_integer_text(std::string_view text, unsigned radix, bool allow_minus,
                                                             unsigned __int128 limit);

// "0x"-prefixed hexadecimal or decimal, unsigned 32-bit.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);
// Decimal unsigned with optional "+" (the u16 tile of a memory read).
std::expected<std::uint16_t, std::string> parse_decimal_u16(std::string_view text);
// Typed integer arguments: u16/u32 accept a sign and report range errors;
// count accepts "+" only.
std::expected<std::uint64_t, std::string> parse_ranged(std::string_view text, std::uint64_t max);
std::expected<std::uint64_t, std::string> parse_count(std::string_view text);
// u64 arguments: an optional sign, then decimal digits; "-0" is zero and any
// other negative value is out of range, as for the narrower integer types.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

std::expected<SymbolDefinition, std::string> parse_symbol(std::string_view text);
std::expected<NamedPath, std::string> parse_named_path(std::string_view text);
std::expected<support::MemoryRead, std::string> parse_memory_read(std::string_view text);
std::expected<MetadataFilter, std::string> parse_metadata_filter(std::string_view text);

}  // namespace ipu::app
