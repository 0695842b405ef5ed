/*
 * Provides lowercase hex encoding, SHA-256 digests through OpenSSL's EVP interface, UTF-8
 * validation that reports where and how the first bad sequence fails, and quoting or trimming of
 * text for messages. Sha256Hasher owns one EVP digest context for its whole life: the constructor
 * sets it up for SHA-256, update may run any number of times, and finish then writes the digest.
 * The sha256 functions hash a whole buffer in one call instead. No function here shares state with
 * another.
 */
#include "ipu/support/text.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace ipu::support {

// High nibble first: {0xAB, 0x01} gives "ab01", and an empty span gives an empty string.
std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// A context that cannot be created or initialised aborts the process, so every constructed hasher
// is ready for input.
Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

void Sha256Hasher::update(std::string_view text) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), text.data(), text.size());
}

Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256 out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256 sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Utf8Error::message() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Returns nullopt for valid text. Otherwise the error holds the index of the failing sequence's
// lead byte and, for a bad byte, how many bytes of that sequence were accepted before it.
std::optional<Utf8Error> check_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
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
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at
    // 0xC2.
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= size) return incomplete();
      if (!continuation(s[i + 1])) return bad(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= size) return incomplete();
      unsigned char b = s[i + 1];
      // After 0xE0 the second byte must be 0xA0 or more (no overlong forms), and after 0xED at
      // most 0x9F (no surrogates). E2 28 fails here with length 1, while E2 82 at the end of the
      // text is incomplete.
      bool ok = (first == 0xE0) ? (b >= 0xA0 && b <= 0xBF) : (first == 0xED) ? (b >= 0x80 && b <= 0x9F) : continuation(b);
      if (!ok) return bad(1);
      if (i + 2 >= size) return incomplete();
      if (!continuation(s[i + 2])) return bad(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= size) return incomplete();
      unsigned char b = s[i + 1];
      // 0xF0 needs a second byte of at least 0x90 (no overlong forms), and 0xF4 at most 0x8F,
      // which caps code points at U+10FFFF.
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

bool is_valid_utf8(std::string_view text) { return !check_utf8(text).has_value(); }

// Drops a leading "expected ...; " clause, so "expected a == b; out of range" gives "out of
// range". A " [" list before the first "; " moves the cut to the "]; " after it, so a "; " inside
// the brackets is passed over. Without a cut point the text comes back whole.
std::string capnp_failure_text(std::string_view text) {
  if (text.starts_with("expected ")) {
    std::size_t cut = text.find("; ");
    if (std::size_t values = text.find(" ["); values != std::string_view::npos && values < cut) {
      cut = text.find("]; ", values);
      // cut moves from ']' to ';', so the removal below takes "]; " with the prefix.
      if (cut != std::string_view::npos) ++cut;
    }
    if (cut != std::string_view::npos) text.remove_prefix(cut + 2);
  }
  return std::string(text);
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// No padding: 255 gives "0xff" and 0 gives "0x0".
std::string hex0x(std::uint64_t value) { return fmt::format("0x{:x}", value); }

}  // namespace ipu::support
