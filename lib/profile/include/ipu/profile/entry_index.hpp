#pragma once
// Numbers of the distinct entries of a growing table, in first-use order:
// an open-addressing index over the entries' hashes. The entries live with
// the caller; the index keeps only their numbers and hashes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipu::profile {

class EntryIndex {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // The number of the entry with hash `h` for which `equal(number)` holds,
  // or the result of `add()` (the next number: entries are numbered 0, 1,
  // 2... in the order they are added) when there is none. A slot
  // holds the number and part of the hash, so a probe reads one place.
  template <typename Equal, typename Add>
  std::uint32_t find_or_add(std::uint64_t h, Equal equal, Add add) {
    if (slots_.empty()) slots_.assign(1024, Slot{});
    std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    std::size_t i = h & mask;
    for (; slots_[i].number != kNone; i = (i + 1) & mask) {
      if (slots_[i].tag == tag && equal(slots_[i].number)) return slots_[i].number;
    }
    const std::uint32_t number = add();
    hashes_.push_back(h);
    slots_[i] = {number, tag};
    if (hashes_.size() * 2 > slots_.size()) {
      slots_.assign(slots_.size() * 2, Slot{});
      mask = slots_.size() - 1;
      for (std::uint32_t e = 0; e < hashes_.size(); ++e) {
        std::size_t j = hashes_[e] & mask;
        while (slots_[j].number != kNone) j = (j + 1) & mask;
        slots_[j] = {e, static_cast<std::uint32_t>(hashes_[e] >> 32)};
      }
    }
    return number;
  }

  // Starts loading the slot where a probe for hash `h` begins.
  void prefetch(std::uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

 private:
  struct Slot {
    std::uint32_t number = kNone;
    std::uint32_t tag = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> hashes_;
};

}  // namespace ipu::profile
