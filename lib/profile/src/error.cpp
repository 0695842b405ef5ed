#include "ipu/profile/error.hpp"

#include <fmt/format.h>

namespace ipu::profile {

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(const char* data, std::size_t size) {
  const auto* s = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      __builtin_memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto bad = [&](std::uint8_t len) { return Utf8Error{start, len}; };
    auto incomplete = [&] { return Utf8Error{start, std::nullopt}; };
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= size) return incomplete();
      if (!continuation(s[i + 1])) return bad(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= size) return incomplete();
      unsigned char b = s[i + 1];
      bool ok = (first == 0xE0) ? (b >= 0xA0 && b <= 0xBF) : (first == 0xED) ? (b >= 0x80 && b <= 0x9F) : continuation(b);
      if (!ok) return bad(1);
      if (i + 2 >= size) return incomplete();
      if (!continuation(s[i + 2])) return bad(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= size) return incomplete();
      unsigned char b = s[i + 1];
      bool ok = (first == 0xF0) ? (b >= 0x90 && b <= 0xBF) : (first == 0xF4) ? (b >= 0x80 && b <= 0x8F) : continuation(b);
      if (!ok) return bad(1);
      if (i + 2 >= size) return incomplete();
      if (!continuation(s[i + 2])) return bad(2);
      if (i + 3 >= size) return incomplete();
      if (!continuation(s[i + 3])) return bad(3);
      i += 4;
    } else {
      return bad(1);
    }
  }
  return std::nullopt;
}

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
  return detail_;
}

std::vector<std::string> PackageError::causes() const {
  if (kind_ == Kind::Invalid) return {};
  return {detail_};
}

}  // namespace ipu::profile
