#pragma once
// Tensor layouts over tiles, compiler options bounding tile SRAM, the
// allocation records with their first-fit allocator and the lookup index.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/graph.hpp"

namespace ipu::compiler {

// Phase number: an index into a schedule's phase list.
using PhaseIndex = std::size_t;
using TileId = std::uint16_t;

// A range of tile SRAM byte addresses, end exclusive.
struct SramRegion {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const SramRegion&, const SramRegion&) = default;
};

struct CompilerOptions {
  // Ranges for tensor homes, tried in order.
  std::vector<SramRegion> home_regions{{0x58000, 0x80000}, {0x88000, 0xE0000}};
  // Range for exchange staging buffers.
  SramRegion staging_region{0x50000, 0x58000};
  // Tiles the compiler may use: 0 ... tiles-1.
  std::uint16_t tiles = 64;

  // "invalid compiler options" unless the tile count and the regions are
  // usable: staging inside [0x50000, 0x58000), home regions non-empty,
  // increasing, disjoint and above the staging region.
  CompileResult<void> validate() const;
};

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

std::string_view sharding_name(Sharding sharding);

struct Layout {
  TensorId tensor = 0;
  std::vector<TileId> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 16;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// Whether a tensor laid out as `a` is already where `b` wants it: same tile
// list and same sharding (alignment is not compared).
inline bool same_placement(const Layout& a, const Layout& b) { return a.tiles == b.tiles && a.sharding == b.sharding; }

// One piece per 256 elements on tiles 0, 1, ..., clamped to [1, tiles].
Layout choose_layout(const Tensor& tensor, std::uint16_t tiles);

struct AllocationKind {
  struct Home {
    friend bool operator==(const Home&, const Home&) = default;
  };
  struct HomeAlias {
    std::size_t source = 0;
    friend bool operator==(const HomeAlias&, const HomeAlias&) = default;
  };
  struct ExchangeStaging {
    PhaseIndex phase = 0;
    friend bool operator==(const ExchangeStaging&, const ExchangeStaging&) = default;
  };
  using Variant = std::variant<Home, HomeAlias, ExchangeStaging>;

  Variant value;

  AllocationKind() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> AllocationKind(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // Home or HomeAlias: a resident piece of the tensor.
  bool is_home() const { return is<Home>() || is<HomeAlias>(); }
  // Whether this is the staging buffer of exchange phase `phase`.
  bool is_staging_for(PhaseIndex phase) const {
    const auto* staging = get_if<ExchangeStaging>();
    return staging != nullptr && staging->phase == phase;
  }

  // "Home", "HomeAlias { source: 3 }", "ExchangeStaging { phase: 5 }".
  std::string debug() const;

  friend bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

// One placed byte range on one tile, live in phases [live_from, live_until).
struct Allocation {
  TensorId tensor = 0;
  TileId tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  PhaseIndex live_from = 0;
  PhaseIndex live_until = 0;
  AllocationKind kind;

  bool live_at(PhaseIndex phase) const { return live_from <= phase && phase < live_until; }

  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// Every allocation, in creation order.
using AllocationStore = std::vector<Allocation>;

// The allocations made so far on each tile, in creation order; used by the
// allocator while memory is planned.
class TileAllocations {
 public:
  struct Range {
    std::uint32_t address;
    std::uint32_t size;
    PhaseIndex live_from;
    PhaseIndex live_until;
  };
  const std::vector<Range>& on(TileId tile) const;
  void add(const Allocation& allocation);

 private:
  std::vector<std::vector<Range>> tiles_;
};

// First-fit placement of `size` bytes on `tile` for phases
// [live_from, live_until): for each region in order, the lowest aligned
// address whose range overlaps no allocation of the tile that is live at the
// same time. Appends the placed allocation to the store and the tile's list.
// Fails with "address overflow" or "tile {} has no arena for {} bytes
// allocating {}" and then adds nothing.
CompileResult<Allocation> allocate_region(AllocationStore& store, TileAllocations& per_tile, TensorId tensor,
                                          TileId tile, std::uint32_t size, PhaseIndex live_from, PhaseIndex live_until,
                                          std::uint32_t alignment, AllocationKind kind,
                                          const std::vector<SramRegion>& regions, std::string_view name);

// Read-only index over a store: per tensor, its allocations in store order.
// The store must outlive the index and stay unchanged while it is used.
class AllocationIndex {
 public:
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);

  explicit AllocationIndex(const AllocationStore& allocations);

  // The allocations of one tensor in store order.
  class Chain {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Allocation;
      using difference_type = std::ptrdiff_t;
      using pointer = const Allocation*;
      using reference = const Allocation&;

      iterator() = default;
      iterator(const AllocationIndex* index, std::size_t position) : index_(index), position_(position) {}
      reference operator*() const { return (*index_->allocations_)[position_]; }
      pointer operator->() const { return &(*index_->allocations_)[position_]; }
      iterator& operator++() {
        position_ = index_->next_[position_];
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      std::size_t position() const { return position_; }
      friend bool operator==(const iterator& a, const iterator& b) { return a.position_ == b.position_; }

     private:
      const AllocationIndex* index_ = nullptr;
      std::size_t position_ = kEnd;
    };

    Chain(const AllocationIndex* index, std::size_t head) : index_(index), head_(head) {}
    iterator begin() const { return iterator(index_, head_); }
    iterator end() const { return iterator(index_, kEnd); }

   private:
    const AllocationIndex* index_;
    std::size_t head_;
  };

  Chain allocations_of(TensorId tensor) const { return Chain(this, head(tensor)); }

  // The Home or HomeAlias allocation of `tensor` on `tile` live at `phase`,
  // or null. Two such allocations at different addresses are an error.
  CompileResult<const Allocation*> live_home(TensorId tensor, TileId tile, PhaseIndex phase) const;

  // "0x{address}/{from}..{until}/{kind}" for each home of the tensor on the
  // tile, joined by ","; "none" without one.
  std::string home_lifetimes(TensorId tensor, TileId tile) const;

  // Whether the per-tensor heads are a dense table (else a hash map).
  bool dense_heads() const { return dense_; }

  const AllocationStore& store() const { return *allocations_; }

 private:
  std::size_t head(TensorId tensor) const;

  const AllocationStore* allocations_;
  std::vector<std::size_t> next_;
  bool dense_ = true;
  std::vector<std::size_t> dense_heads_;
  std::unordered_map<TensorId, std::size_t> hashed_heads_;
};

}  // namespace ipu::compiler
