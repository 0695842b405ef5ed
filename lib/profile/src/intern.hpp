#pragma once
// Interning of profile texts by their bytes (shared by the readers and the
// query).

#include <cstdint>
#include <cstring>
#include <expected>
#include <string_view>
#include <vector>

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

  // The id of `text`; `hint` is an id that is likely equal (or kNoText).
  std::expected<TextId, Utf8Error> intern(std::string_view text, TextId hint) {
    if (hint != kNoText && same_bytes(texts_.texts_[hint], text)) return hint;
    const std::uint64_t h = hash_bytes(0, text);
    if (slots_.empty()) slots_.assign(256, kEmpty);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    const auto h32 = static_cast<std::uint32_t>(h >> 32);
    for (; slots_[i] != kEmpty; i = (i + 1) & mask) {
      const TextId id = slots_[i];
      if (hashes_[id] == h32 && same_bytes(texts_.texts_[id], text)) return id;
    }
    if (check_) {
      if (auto bad = check_utf8(text)) return std::unexpected(*bad);
    }
    const auto id = static_cast<TextId>(texts_.texts_.size());
    texts_.texts_.push_back(text);
    hashes_.push_back(h32);
    slots_[i] = id;
    if (texts_.texts_.size() * 4 > slots_.size() * 3) grow();
    return id;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  void grow() {
    slots_.assign(slots_.size() * 2, kEmpty);
    const std::size_t mask = slots_.size() - 1;
    for (TextId id = 0; id < texts_.texts_.size(); ++id) {
      std::size_t i = hash_bytes(0, texts_.texts_[id]) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = id;
    }
  }
  ProfileTexts& texts_;
  bool check_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::uint32_t> hashes_;
};

}  // namespace ipu::profile
