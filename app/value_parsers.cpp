/*
 * Parses command-line values: integers of several widths and forms, NAME=VALUE symbols, NAME=PATH
 * pairs, memory-read specifications and metadata filters. Every integer parser goes through
 * parse_integer_text, which builds the magnitude in 128 bits and stops as soon as it passes a
 * limit set by the caller. The wrappers choose the radix, whether a minus sign is allowed, and the
 * limit, then narrow the result. The compound parsers split on '=' and ':' and reuse the integer
 * parsers. All errors come back as message strings.
 */
#include "value_parsers.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace ipu::app {

namespace {
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kMemoryReadForm = "expected PHYSICAL_TILE:ADDRESS:WORDS=PATH";

// Letters count as digits from 10 upward in either case. Any character not valid in the radix
// gives -1: 'f' is 15 in radix 16 but -1 in radix 10.
int digit_value(char c, unsigned radix) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
  return (v >= 0 && static_cast<unsigned>(v) < radix) ? v : -1;
}
}  // namespace

std::expected<ParsedInteger, std::string> parse_integer_text(std::string_view text, unsigned radix, bool allow_minus,
                                                             unsigned __int128 limit) {
  if (text.empty()) return std::unexpected(kEmpty);
  ParsedInteger out;
  // '+' is always accepted, '-' only when allow_minus is set. The negative flag chooses the "too
  // small" overflow message.
  if (text.front() == '+' || (allow_minus && text.front() == '-')) {
    out.negative = text.front() == '-';
    // A sign alone is an invalid digit, as in the standard parser.
    if (text.size() == 1) return std::unexpected(kInvalid);
    text.remove_prefix(1);
  }
  for (char c : text) {
    int d = digit_value(c, radix);
    if (d < 0) return std::unexpected(kInvalid);
    // The check runs after every digit. Since the magnitude is at most the limit (at most 2^64
    // here) before the multiply, and the radix is at most 36, the product cannot wrap 128 bits.
    out.magnitude = out.magnitude * radix + static_cast<unsigned>(d);
    // With the u16 limit of 65535, "65536" fails on its last digit as too large.
    if (out.magnitude > limit) return std::unexpected(out.negative ? kTooSmall : kTooLarge);
  }
  return out;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  constexpr unsigned __int128 limit = std::numeric_limits<std::uint32_t>::max();
  // Only a lowercase "0x" selects hex. "0X10" is parsed as decimal and fails as an invalid digit.
  // "0x" alone is reported as empty.
  if (text.size() >= 2 && text.starts_with("0x")) {
    text.remove_prefix(2);
    if (text.empty()) return std::unexpected(kEmpty);
    auto r = parse_integer_text(text, 16, false, limit);
    if (!r) return std::unexpected(r.error());
    return static_cast<std::uint32_t>(r->magnitude);
  }
  auto r = parse_integer_text(text, 10, false, limit);
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint32_t>(r->magnitude);
}

std::expected<std::uint16_t, std::string> parse_decimal_u16(std::string_view text) {
  auto r = parse_integer_text(text, 10, false, std::numeric_limits<std::uint16_t>::max());
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint16_t>(r->magnitude);
}

std::expected<std::uint64_t, std::string> parse_ranged(std::string_view text, std::uint64_t max) {
  // Parsed as a signed 64-bit number first, then checked against the range.
  constexpr unsigned __int128 i64max = std::numeric_limits<std::int64_t>::max();
  bool negative = !text.empty() && text.front() == '-';
  // A negative number may reach 2^63, so "-9223372036854775808" parses. Every nonzero negative is
  // then rejected with a range message, so this limit only decides which message is shown.
  auto r = parse_integer_text(text, 10, true, negative ? i64max + 1 : i64max);
  if (!r) return std::unexpected(r.error());
  // "-0" passes as 0; "-5" gives "-5 is not in 0..=max".
  if (r->negative && r->magnitude != 0) {
    return std::unexpected(fmt::format("-{} is not in 0..={}", static_cast<std::uint64_t>(r->magnitude), max));
  }
  // With max 100, "101" gives "101 is not in 0..=100". Text above the signed 64-bit maximum has
  // already failed as too large, whatever `max` is.
  if (r->magnitude > max) {
    return std::unexpected(fmt::format("{} is not in 0..={}", static_cast<std::uint64_t>(r->magnitude), max));
  }
  return static_cast<std::uint64_t>(r->magnitude);
}

std::expected<std::uint64_t, std::string> parse_count(std::string_view text) {
  // No sign other than '+' is accepted, so "-0" fails here as an invalid digit, unlike in
  // parse_u64.
  auto r = parse_integer_text(text, 10, false, std::numeric_limits<std::uint64_t>::max());
  if (!r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(r->magnitude);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  auto r = parse_integer_text(text, 10, true, max);
  if (!r) return std::unexpected(r.error());
  if (r->negative && r->magnitude != 0) {
    return std::unexpected(fmt::format("-{} is not in 0..={}", static_cast<std::uint64_t>(r->magnitude), max));
  }
  return static_cast<std::uint64_t>(r->magnitude);
}

std::expected<SymbolDefinition, std::string> parse_symbol(std::string_view text) {
  // The text is split at the first '=', so a name never contains '='. Anything after it must parse
  // as a u32.
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::unexpected("expected NAME=VALUE");
  if (eq == 0) return std::unexpected("symbol name is empty");
  auto value = parse_u32(text.substr(eq + 1));
  if (!value) return std::unexpected(value.error());
  return SymbolDefinition{std::string(text.substr(0, eq)), *value};
}

std::expected<NamedPath, std::string> parse_named_path(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::unexpected("expected NAME=PATH");
  // Both the name and the path must be non-empty. The path may itself contain '='.
  if (eq == 0 || eq + 1 == text.size()) return std::unexpected("expected non-empty NAME=PATH");
  return NamedPath{std::string(text.substr(0, eq)), std::filesystem::path(std::string(text.substr(eq + 1)))};
}

std::expected<support::MemoryRead, std::string> parse_memory_read(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return std::unexpected(kMemoryReadForm);
  std::string_view head = text.substr(0, eq);
  std::string_view path = text.substr(eq + 1);
  std::vector<std::string_view> pieces;
  // Splits the head at every ':'. "3:0x4000:8=out.bin" gives the tile 3, the address 0x4000, 8
  // words and the path out.bin. `pieces` always has at least one element.
  while (true) {
    auto colon = head.find(':');
    pieces.push_back(head.substr(0, colon));
    if (colon == std::string_view::npos) break;
    head.remove_prefix(colon + 1);
  }
  support::MemoryRead read;
  // The tile is parsed before the field count is checked, so "x=p" reports an integer error rather
  // than a missing address.
  auto tile = parse_decimal_u16(pieces[0]);
  if (!tile) return std::unexpected(tile.error());
  read.physical_tile = *tile;
  if (pieces.size() < 2) return std::unexpected("missing tile address");
  auto address = parse_u32(pieces[1]);
  if (!address) return std::unexpected(address.error());
  read.address = *address;
  if (pieces.size() < 3) return std::unexpected("missing word count");
  auto words = parse_u32(pieces[2]);
  if (!words) return std::unexpected(words.error());
  read.words = *words;
  // Extra fields, a word count of 0 or an empty path all fall back to the general form message.
  if (pieces.size() > 3 || read.words == 0 || path.empty()) return std::unexpected(kMemoryReadForm);
  read.path = std::filesystem::path(std::string(path));
  return read;
}

std::expected<MetadataFilter, std::string> parse_metadata_filter(std::string_view text) {
  auto eq = text.find('=');
  MetadataFilter filter;
  // Without '=', substr takes the whole text as the name and the value stays unset. "a=" instead
  // sets an empty value.
  filter.name = std::string(text.substr(0, eq));
  if (eq != std::string_view::npos) filter.value = std::string(text.substr(eq + 1));
  if (filter.name.empty()) return std::unexpected("metadata filter name is empty");
  return filter;
}

}  // namespace ipu::app
