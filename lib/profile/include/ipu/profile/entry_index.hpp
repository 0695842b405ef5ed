#pragma once
// Numbers of the distinct entries of a growing table, in first-use order:
// an open-addressing index over the entries' hashes. The entries live with
// the caller; the index keeps only their numbers and part of their hashes.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace ipu::profile {

namespace detail {
// Frees an index's slots: unmapped when they were mapped (`bytes`).
template <typename T>
struct SlotsRelease {
  std::size_t bytes = 0;
  void operator()(T* p) const {
    if (bytes != 0) {
      ::munmap(p, bytes);
    } else {
      delete[] p;
    }
  }
};
}  // namespace detail

class EntryIndex {
 public:
  // The number of the entry with hash `h` for which `equal(number)` holds,
  // or the result of `add()` (the next number: entries are numbered 0, 1,
  // 2... in the order they are added) when there is none. A slot holds the
  // number and the hash's low 32 bits, which also give its place: a probe
  // reads one place, and growing moves the slots in order without reading
  // the entries or their hashes again.
  template <typename Equal, typename Add>
  std::uint32_t find_or_add(std::uint64_t h, Equal equal, Add add) {
    if (size_ == 0) slots_ = allocate(size_ = 1024);
    std::size_t mask = size_ - 1;
    const auto tag = static_cast<std::uint32_t>(h);
    std::size_t i = tag & mask;
    for (; slots_[i].next != 0; i = (i + 1) & mask) {
      if (slots_[i].tag == tag && equal(slots_[i].next - 1)) return slots_[i].next - 1;
    }
    const std::uint32_t number = add();
    slots_[i] = {number + 1, tag};
    if (++count_ * 2 > size_) grow();
    return number;
  }

  // Starts loading the slot where a probe for hash `h` begins.
  void prefetch(std::uint64_t h) const {
    if (size_ != 0) __builtin_prefetch(&slots_[static_cast<std::uint32_t>(h) & (size_ - 1)]);
  }

 private:
  // The entry's number plus one (0: an empty slot, as memory comes
  // zeroed), and the low 32 bits of its hash.
  struct Slot {
    std::uint32_t next;
    std::uint32_t tag;
  };

  // Slots start empty (zero). Large tables are
  // probed at random places all over: they live in huge pages where the
  // system offers them, so that a probe costs one cache miss and not also
  // a page walk.
  using Slots = std::unique_ptr<Slot[], detail::SlotsRelease<Slot>>;
  static constexpr std::size_t kMappedBytes = std::size_t{4} << 20;

  static Slots allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(Slot);
    if (bytes >= kMappedBytes) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, bytes, MADV_HUGEPAGE);
      return Slots(static_cast<Slot*>(p), detail::SlotsRelease<Slot>{bytes});
    }
    return Slots(new Slot[count](), detail::SlotsRelease<Slot>{});
  }

  // Twice the slots. Read in order, each slot lands at its own place or
  // that place plus the old size (or just after, when taken): the writes
  // go to two ranges that move forward together.
  void grow() {
    Slots old = allocate(size_ * 2);
    old.swap(slots_);
    const std::size_t old_size = size_;
    size_ *= 2;
    const std::size_t mask = size_ - 1;
    for (std::size_t k = 0; k < old_size; ++k) {
      const Slot slot = old[k];
      if (slot.next == 0) continue;
      std::size_t j = slot.tag & mask;
      while (slots_[j].next != 0) j = (j + 1) & mask;
      slots_[j] = slot;
    }
  }

  Slots slots_;
  std::size_t size_ = 0;
  std::size_t count_ = 0;
};

}  // namespace ipu::profile
