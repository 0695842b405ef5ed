/*
 * Checks compiler options, picks a default layout for a tensor, places allocations in a tile's
 * SRAM regions, and indexes allocations by tensor. allocate_region runs a first-fit search against
 * a TileAllocations record of each tile's placed ranges and their phase lifetimes. On success it
 * records the placement both there and in the AllocationStore, which keeps the two in step.
 * AllocationIndex keeps a pointer to the store it was built from and chains each tensor's
 * allocations in store order. The store must outlive the index, and allocations added after
 * construction are not indexed.
 */
#include "ipu/compiler/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace ipu::compiler {

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Rounds up to the next multiple of alignment and treats 0 as 1; e.g. 0x50003 at alignment 16
// gives 0x50010.
std::uint64_t round_up(std::uint64_t value, std::uint32_t alignment) {
  const std::uint64_t a = alignment == 0 ? 1 : alignment;
  return (value + a - 1) / a * a;
}
}  // namespace

// Requires at least one tile and a non-empty staging region inside [0x50000, 0x58000]. It also
// needs one or more non-empty home regions, each starting at or after the staging end and listed
// in ascending order without overlap. Touching is allowed, so homes [0x58000, 0x60000) then
// [0x60000, 0x70000) pass, while the swapped order fails.
CompileResult<void> CompilerOptions::validate() const {
  bool ok = tiles >= 1;
  ok = ok && staging_region.start >= 0x50000 && staging_region.end <= 0x58000 &&
       staging_region.start < staging_region.end;
  ok = ok && !home_regions.empty();
  for (std::size_t i = 0; ok && i < home_regions.size(); ++i) {
    const SramRegion& region = home_regions[i];
    ok = region.start < region.end && region.start >= staging_region.end;
    if (ok && i + 1 < home_regions.size()) {
      const SramRegion& next = home_regions[i + 1];
      ok = region.start < next.start && region.end <= next.start;
    }
  }
  if (!ok) return std::unexpected(CompileError::graph("invalid compiler options"));
  return {};
}

std::string_view sharding_name(Sharding sharding) {
  switch (sharding) {
    case Sharding::Replicated:
      return "Replicated";
    case Sharding::Rows:
      return "Rows";
    case Sharding::Columns:
      return "Columns";
    case Sharding::Heads:
      return "Heads";
  }
  return "Replicated";
}

// Uses one piece per 256 elements, rounded up and clamped to [1, tiles], with tiles 0 treated as
// 1; piece i goes on tile i. E.g. 1000 elements give 4 pieces on tiles 0 to 3, or 2 pieces when
// tiles is 2. 2-D weights shard by Columns, rank 3 or more by Heads, other 2-D tensors by Rows,
// and the rest are Replicated.
Layout choose_layout(const Tensor& tensor, std::uint16_t tiles) {
  // Counts saturate rather than wrap, so a huge tensor spreads over every
  // tile instead of collapsing onto a few.
  const std::uint64_t elements = std::min<std::uint64_t>(element_count(tensor.shape), kU32Max);
  const std::uint64_t pieces_wide = std::min<std::uint64_t>((elements + 255) / 256, 0xFFFF);
  const auto pieces =
      static_cast<std::uint16_t>(std::clamp<std::uint64_t>(pieces_wide, 1, std::max<std::uint16_t>(tiles, 1)));

  Layout layout;
  layout.tensor = tensor.id;
  layout.tiles.resize(pieces);
  for (std::uint16_t i = 0; i < pieces; ++i) layout.tiles[i] = i;
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank >= 3) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  layout.alignment = 16;
  return layout;
}

std::string AllocationKind::debug() const {
  if (const auto* alias = get_if<HomeAlias>()) return fmt::format("HomeAlias {{ source: {} }}", alias->source);
  if (const auto* staging = get_if<ExchangeStaging>()) {
    return fmt::format("ExchangeStaging {{ phase: {} }}", staging->phase);
  }
  return "Home";
}

const std::vector<TileAllocations::Range>& TileAllocations::on(TileId tile) const {
  // A tile with no placements yet gets a shared empty list, and the lookup never grows tiles_.
  static const std::vector<Range> kEmpty;
  return tile < tiles_.size() ? tiles_[tile] : kEmpty;
}

void TileAllocations::add(const Allocation& a) {
  if (a.tile >= tiles_.size()) tiles_.resize(static_cast<std::size_t>(a.tile) + 1);
  tiles_[a.tile].push_back(Range{a.address, a.size, a.live_from, a.live_until});
}

// First fit: regions are tried in the given order, and inside each region aligned candidates are
// tried upward from its start. A range on the same tile clashes only if it overlaps in both
// address and half-open phase lifetime, so tensors alive at different times may share bytes. E.g.
// with region [0x100, 0x200), alignment 16, size 0x40 and a live 0x30-byte range at 0x100, 0x100
// clashes and the next candidate, 0x130, fits.
CompileResult<Allocation> allocate_region(AllocationStore& store, TileAllocations& per_tile, TensorId tensor,
                                          TileId tile, std::uint32_t size, PhaseIndex live_from, PhaseIndex live_until,
                                          std::uint32_t alignment, AllocationKind kind,
                                          const std::vector<SramRegion>& regions, std::string_view name) {
  const std::vector<TileAllocations::Range>& existing = per_tile.on(tile);
  for (const SramRegion& region : regions) {
    // Candidates are kept in 64 bits so that rounding up never wraps.
    std::uint64_t cand = round_up(region.start, alignment);
    while (cand < region.end) {
      const std::uint64_t cand_end = cand + size;
      if (cand_end > kU32Max) return std::unexpected(CompileError::memory("address overflow"));
      if (cand_end > region.end) break;
      const TileAllocations::Range* clash = nullptr;
      for (const auto& other : existing) {
        if (live_from < other.live_until && other.live_from < live_until && other.address < cand_end &&
            cand < static_cast<std::uint64_t>(other.address) + other.size) {
          clash = &other;
          break;
        }
      }
      if (clash == nullptr) {
        Allocation placed{tensor, tile, static_cast<std::uint32_t>(cand), size, live_from, live_until, std::move(kind)};
        per_tile.add(placed);
        store.push_back(placed);
        return placed;
      }
      // The new candidate is tested again against every range, since another one may overlap it.
      cand = round_up(static_cast<std::uint64_t>(clash->address) + clash->size, alignment);
    }
  }
  return std::unexpected(
      CompileError::memory(fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, name)));
}

// Heads sit in a flat array when the largest tensor id is at most max(4096, 4 × allocation count),
// and in a hash map otherwise. next_ links each allocation to the next one of the same tensor.
// E.g. tensors [5, 7, 5] give head 5 → 0 → 2 → kEnd and head 7 → 1 → kEnd.
AllocationIndex::AllocationIndex(const AllocationStore& allocations)
    : allocations_(&allocations), next_(allocations.size(), kEnd) {
  TensorId largest = 0;
  for (const Allocation& a : allocations) largest = std::max(largest, a.tensor);
  dense_ = largest <= std::max<std::size_t>(4096, 4 * allocations.size());
  if (dense_ && !allocations.empty()) dense_heads_.assign(largest + 1, kEnd);
  // Back to front, so that each chain runs in store order.
  for (std::size_t i = allocations.size(); i-- > 0;) {
    const TensorId tensor = allocations[i].tensor;
    if (dense_) {
      next_[i] = dense_heads_[tensor];
      dense_heads_[tensor] = i;
    } else {
      auto [it, inserted] = hashed_heads_.try_emplace(tensor, kEnd);
      next_[i] = it->second;
      it->second = i;
    }
  }
}

std::size_t AllocationIndex::head(TensorId tensor) const {
  if (dense_) return tensor < dense_heads_.size() ? dense_heads_[tensor] : kEnd;
  auto it = hashed_heads_.find(tensor);
  return it == hashed_heads_.end() ? kEnd : it->second;
}

// Returns null, not an error, when the tile holds no live home at phase; several live homes at one
// address are accepted, but differing addresses are an error.
CompileResult<const Allocation*> AllocationIndex::live_home(TensorId tensor, TileId tile, PhaseIndex phase) const {
  const Allocation* found = nullptr;
  for (const Allocation& a : allocations_of(tensor)) {
    if (a.tile != tile || !a.kind.is_home() || !a.live_at(phase)) continue;
    if (found == nullptr) {
      found = &a;
    } else if (a.address != found->address) {
      return std::unexpected(CompileError::memory(
          fmt::format("tensor {} has ambiguous live home addresses on tile {} at phase {}: 0x{:x} and 0x{:x}", tensor,
                      tile, phase, found->address, a.address)));
    }
  }
  return found;
}

std::string AllocationIndex::home_lifetimes(TensorId tensor, TileId tile) const {
  std::string text;
  for (const Allocation& a : allocations_of(tensor)) {
    if (a.tile != tile || !a.kind.is_home()) continue;
    if (!text.empty()) text += ',';
    text += fmt::format("0x{:x}/{}..{}/{}", a.address, a.live_from, a.live_until, a.kind.debug());
  }
  return text.empty() ? "none" : text;
}

}  // namespace ipu::compiler
