#pragma once
// Interning of profile texts by their bytes (shared by the readers and the
// query).

#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "ipu/profile/entry_index.hpp"
#include "ipu/profile/scan.hpp"

namespace ipu::profile {

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

inline std::uint64_t hash_bytes(std::uint64_t h, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  h = mix(h, n);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, p, 8);
    h = mix(h, word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    __builtin_memcpy(&word, p, n);
    h = mix(h, word);
  }
  return h;
}

// Equal bytes; texts up to 64 bytes (most labels) are compared inline, with
// loads that stay inside both texts.
inline bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (p == q || n == 0) return true;
  auto load8 = [](const char* s) {
    std::uint64_t w;
    __builtin_memcpy(&w, s, 8);
    return w;
  };
  auto load4 = [](const char* s) {
    std::uint32_t w;
    __builtin_memcpy(&w, s, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 64) return std::memcmp(p, q, n) == 0;
    // Labels up to 64 bytes: eight bytes at a time, the last eight
    // overlapping, without a call.
    std::uint64_t differ = load8(p + n - 8) ^ load8(q + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) differ |= load8(p + i) ^ load8(q + i);
    return differ == 0;
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// Gives every distinct text an id in first-use order. With `check`, a text
// is checked as UTF-8 when first seen.
class TextInterner {
 public:
  static constexpr TextId kNoText = 0xFFFFFFFF;

  TextInterner(ProfileTexts& texts, bool check) : texts_(texts), check_(check) {}

  // The number of texts interned so far.
  std::size_t size() const { return texts_.texts_.size(); }

  // The id of `text`; `hint` is an id that is likely equal (or kNoText).
  std::expected<TextId, Utf8Error> intern(std::string_view text, TextId hint) {
    if (hint != kNoText && same_bytes(texts_.texts_[hint], text)) return hint;
    std::optional<Utf8Error> bad;
    const TextId id = index_.find_or_add(
        hash_bytes(0, text), [&](TextId t) { return same_bytes(texts_.texts_[t], text); },
        [&] {
          if (check_) bad = check_utf8(text);
          texts_.texts_.push_back(text);
          return static_cast<TextId>(texts_.texts_.size() - 1);
        });
    if (bad) return std::unexpected(*bad);
    return id;
  }

 private:
  ProfileTexts& texts_;
  bool check_;
  EntryIndex index_;
};

}  // namespace ipu::profile
