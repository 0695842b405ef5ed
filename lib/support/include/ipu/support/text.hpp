#pragma once
// Small text and digest helpers shared by every library.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ipu::support {

using Sha256 = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal of `bytes`, two characters per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// SHA-256 of `bytes`.
Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view text);

// Incremental SHA-256.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  Sha256 finish();

 private:
  void* ctx_;
};

// A UTF-8 decoding failure: the index of the first byte of the bad sequence,
// and the length of the bad sequence (absent when the text ends in the middle
// of a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string message() const;
};

// The first UTF-8 fault of `text`, if any.
std::optional<Utf8Error> check_utf8(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The reader's own text of a Cap'n Proto failure description, without the
// source condition that precedes it ("expected <condition>; <text>", or
// "expected <condition> [<left> <op> <right>]; <text>"). The compared values
// are printed as they are (a byte of the file, a NUL or "; " among them), so
// the description must be passed whole, by its length, and the cut is made
// after the bracket.
std::string capnp_failure_text(std::string_view description);

// `text` in double quotes with quotes, backslashes and control characters
// escaped, the way a debug rendering of a string shows it.
std::string debug_quote(std::string_view text);

// "0x" followed by lower-case hexadecimal digits, no padding.
std::string hex0x(std::uint64_t value);

}  // namespace ipu::support
