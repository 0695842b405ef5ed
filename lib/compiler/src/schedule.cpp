/*
 * Turns a validated graph into a per-tile execution schedule. compile gives every tensor a layout,
 * then walks the ops in graph order. For each op it emits an exchange phase when any input must
 * move between tiles, then a compute phase with one kernel command per output tile. plan_memory
 * turns phase indices into tensor lifetimes and places home and staging regions tile by tile. It
 * needs the finished phase list, and peak_sram in turn needs the finished allocations.
 */
#include "ipu/compiler/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "ipu/support/log.hpp"

namespace ipu::compiler {

namespace {

constexpr const char* kTarget = "ipu_compiler";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The divisor must be nonzero; for example, 10 over 4 gives 2 plus 1, which is 3, and the
// remainder test avoids the overflow that adding divisor - 1 could cause.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) { return value / divisor + (value % divisor != 0); }

// Rounded up to a multiple of the alignment, saturating.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  // An alignment of zero means no alignment, so the value passes through unchanged.
  if (alignment == 0) return value;
  const std::uint64_t units = ceil_div(value, alignment);
  // When the rounded value would not fit in 64 bits, the result saturates to the maximum, just as
  // tensor_bytes does.
  if (units > std::numeric_limits<std::uint64_t>::max() / alignment) return std::numeric_limits<std::uint64_t>::max();
  return units * alignment;
}

// Byte size of a tensor: 4 bytes per element, saturating like the element
// count, so an absurd shape can never come out small.
std::uint64_t tensor_bytes(const Tensor& tensor) {
  const std::uint64_t elements = element_count(tensor.shape);
  return elements > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : 4 * elements;
}

struct TileTensorHash {
  std::size_t operator()(const std::pair<TileId, TensorId>& key) const noexcept {
    // The tensor id is shifted left by 16 and XORed with the tile id, so both halves of the key
    // feed one 64-bit hash.
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(key.second) << 16) ^ key.first);
  }
};

// Each output tile j receives from input tile j modulo the input's tile count. With an input on 2
// tiles and an output on 3, the sources are in[0], in[1] and in[0]. Inputs already placed like the
// output are skipped, and so are pairs whose source and destination are the same tile.
std::vector<Transfer> op_transfers(const Graph& graph, const Op& op, const std::vector<Layout>& layouts) {
  std::vector<Transfer> transfers;
  const Layout& out = layouts[op.output];
  for (TensorId input : op.inputs) {
    const Layout& in = layouts[input];
    if (same_placement(in, out)) continue;
    const std::size_t sources = in.tiles.size();
    // Each transfer carries one source tile's share, rounded up; for example, 10 elements is 40
    // bytes, and over 3 source tiles that gives 14 bytes.
    const auto bytes = static_cast<std::uint32_t>(ceil_div(tensor_bytes(graph.tensors[input]), sources));
    for (std::size_t j = 0; j < out.tiles.size(); ++j) {
      const TileId source = in.tiles[j % sources];
      const TileId destination = out.tiles[j];
      if (source == destination) continue;
      transfers.push_back(Transfer{source, destination, input, bytes, std::nullopt});
    }
  }
  return transfers;
}

// Both specialization keys are built once and shared through shared_ptr, so every command of the
// op points at one of the same two key objects.
Phase::Compute compute_phase(const Graph& graph, const Op& op, const Layout& out) {
  const Tensor& output = graph.tensors[op.output];
  SpecializationKey body;
  body.operation = std::string(op.kind.name());
  body.shape = output.shape;
  // Outputs of 96 or more elements get 6 workers; smaller outputs get 1.
  body.worker_count = element_count(output.shape) >= 96 ? 6 : 1;
  body.role = "body";
  body.alignment = out.alignment;
  body.abi = KernelAbi::Generic{};
  SpecializationKey tail = body;
  tail.role = "tail";
  auto body_key = std::make_shared<const SpecializationKey>(std::move(body));
  auto tail_key = std::make_shared<const SpecializationKey>(std::move(tail));

  Phase::Compute compute;
  compute.op = op.id;
  compute.commands.reserve(out.tiles.size());
  for (std::size_t i = 0; i < out.tiles.size(); ++i) {
    KernelCommand command;
    command.tile = out.tiles[i];
    command.output = op.output;
    command.inputs = op.inputs;
    // Only the last output tile uses the tail key; with a single tile, that tile gets tail.
    command.specialization = i + 1 == out.tiles.size() ? tail_key : body_key;
    compute.commands.push_back(std::make_shared<const KernelCommand>(std::move(command)));
  }
  return compute;
}

}  // namespace

// Returns the largest per-tile value, or 0 when no tile has an entry.
std::uint32_t Schedule::peak_bytes() const {
  std::uint32_t peak = 0;
  for (const auto& [tile, bytes] : peak_sram) peak = std::max(peak, bytes);
  return peak;
}

// Rejects a transfer to its own tile and any empty transfer. A staging address must be a multiple
// of 4, and its end must stay within 32-bit range. Each destination tile and tensor pair may
// appear only once.
CompileResult<void> validate_transfers(const std::vector<Transfer>& transfers) {
  struct Region {
    TileId tile;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Region> regions;
  std::unordered_set<std::pair<TileId, TensorId>, TileTensorHash> targets;
  targets.reserve(transfers.size());
  for (const Transfer& t : transfers) {
    if (t.source_tile == t.destination_tile || t.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (t.staging_address) {
      const std::uint64_t a = *t.staging_address;
      if (a % 4 != 0) return std::unexpected(CompileError::graph("exchange staging address is not word aligned"));
      // The end is computed in 64 bits, so a region reaching past 0xFFFFFFFF is caught here before
      // regions are compared.
      if (a + t.bytes > kU32Max) return std::unexpected(CompileError::memory("exchange staging address overflow"));
      regions.push_back(Region{t.destination_tile, a, a + t.bytes});
    }
    if (!targets.emplace(t.destination_tile, t.tensor).second) {
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  // Sorting by tile, then start, puts regions of one tile side by side, so comparing neighbours
  // finds every overlap. On one tile, [0,16) and [12,28) overlap because 16 > 12, while [0,16) and
  // [16,32) pass.
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) {
    return std::tie(a.tile, a.start, a.end) < std::tie(b.tile, b.start, b.end);
  });
  for (std::size_t i = 1; i < regions.size(); ++i) {
    if (regions[i - 1].tile == regions[i].tile && regions[i - 1].end > regions[i].start) {
      return std::unexpected(CompileError::memory("direct exchange staging regions overlap on one tile"));
    }
  }
  return {};
}

CompileResult<AllocationStore> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                           const std::vector<Phase>& phases, const CompilerOptions& options) {
  const std::size_t tensor_count = graph.tensors.size();
  if (layouts.size() != tensor_count) std::abort();  // one layout per tensor is a precondition

  // Lifetimes.
  std::vector<PhaseIndex> live_from(tensor_count, 0);
  // Lifetimes are half-open phase ranges. live_from stays 0 for tensors no compute phase produces,
  // so graph inputs are live from the first phase.
  std::vector<PhaseIndex> live_until(tensor_count, 0);
  for (PhaseIndex p = 0; p < phases.size(); ++p) {
    // Phases name tensors and operations of this graph; anything else is a
    // caller bug, not an input error.
    if (const auto* exchange = phases[p].exchange()) {
      for (const Transfer& t : exchange->transfers) {
        if (t.tensor >= tensor_count) std::abort();
        // The end is one past the last phase that reads the tensor; a tensor sent in phase 3 stays
        // live until 4.
        live_until[t.tensor] = std::max(live_until[t.tensor], p + 1);
      }
    } else if (const auto* compute = phases[p].compute()) {
      if (compute->op >= graph.ops.size()) std::abort();
      const Op& op = graph.ops[compute->op];
      // The output becomes live at the compute phase that produces it.
      live_from[op.output] = p;
      for (TensorId input : op.inputs) live_until[input] = std::max(live_until[input], p + 1);
    }
  }
  // Graph outputs stay live through the final phase so they are never reused.
  for (TensorId output : graph.outputs) live_until[output] = phases.size();

  AllocationStore store;
  TileAllocations per_tile;

  // Homes.
  for (TensorId id = 0; id < tensor_count; ++id) {
    const Tensor& tensor = graph.tensors[id];
    const Layout& layout = layouts[id];
    // A tensor with no tiles gets no home allocation.
    if (layout.tiles.empty()) continue;
    // The tensor is split evenly across its tiles, and each piece is rounded up to the layout
    // alignment; 40 bytes over 3 tiles at alignment 16 gives 14, which rounds to 16.
    const std::uint64_t piece = round_up(ceil_div(tensor_bytes(tensor), layout.tiles.size()), layout.alignment);
    if (piece > kU32Max) {
      // A piece beyond 4 GiB cannot be placed on any tile.
      return std::unexpected(CompileError::memory(
          fmt::format("tile {} has no arena for {} bytes allocating {}", layout.tiles.front(), piece, tensor.name)));
    }
    for (TileId tile : layout.tiles) {
      auto placed =
          allocate_region(store, per_tile, id, tile, static_cast<std::uint32_t>(piece), live_from[id], live_until[id],
                          layout.alignment, AllocationKind::Home{}, options.home_regions, tensor.name);
      if (!placed) return std::unexpected(placed.error());
    }
  }

  // Staging buffers, one per tensor, destination tile and exchange phase.
  const std::vector<SramRegion> staging{options.staging_region};
  std::unordered_set<std::pair<TileId, TensorId>, TileTensorHash> staged;
  for (PhaseIndex p = 0; p < phases.size(); ++p) {
    const auto* exchange = phases[p].exchange();
    if (exchange == nullptr) continue;
    // The set is cleared for each exchange phase, so duplicates are merged only within one phase.
    // The same tensor sent to the same tile in a later phase gets a new buffer.
    staged.clear();
    for (const Transfer& t : exchange->transfers) {
      if (!staged.emplace(t.destination_tile, t.tensor).second) continue;
      // Staging is 16-byte aligned and lives only during its own phase, p to p + 1; a 20-byte
      // transfer takes 32 bytes.
      const std::uint64_t size = round_up(t.bytes, 16);
      const std::string name = fmt::format("tensor {} exchange staging", t.tensor);
      if (size > kU32Max) {
        return std::unexpected(CompileError::memory(
            fmt::format("tile {} has no arena for {} bytes allocating {}", t.destination_tile, size, name)));
      }
      auto placed = allocate_region(store, per_tile, t.tensor, t.destination_tile, static_cast<std::uint32_t>(size), p,
                                    p + 1, 16, AllocationKind::ExchangeStaging{p}, staging, name);
      if (!placed) return std::unexpected(placed.error());
    }
  }
  return store;
}

std::map<TileId, std::uint32_t> peak_sram(const AllocationStore& allocations, const CompilerOptions& options) {
  // Usage is measured from the lower of the staging start and the first home region's start, not
  // from address 0. Allocations ending at or below that base count as 0.
  std::uint64_t base = options.staging_region.start;
  if (!options.home_regions.empty()) base = std::min<std::uint64_t>(base, options.home_regions.front().start);
  std::map<TileId, std::uint32_t> peaks;
  for (const Allocation& a : allocations) {
    const std::uint64_t end = static_cast<std::uint64_t>(a.address) + a.size;
    const auto used = static_cast<std::uint32_t>(end > base ? end - base : 0);
    // Each tile keeps the highest end seen across its allocations.
    auto [it, inserted] = peaks.try_emplace(a.tile, used);
    if (!inserted) it->second = std::max(it->second, used);
  }
  return peaks;
}

CompileResult<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
  IPU_INFO(kTarget, "compiling graph", {"operations", graph.ops.size()}, {"tensors", graph.tensors.size()},
           {"tiles", options.tiles});
  // The graph and options are checked before any layout is chosen, so the later steps can index
  // tensors and ops without checks.
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  if (auto valid = options.validate(); !valid) return std::unexpected(valid.error());

  Schedule schedule;
  schedule.layouts.reserve(graph.tensors.size());
  for (const Tensor& tensor : graph.tensors) schedule.layouts.push_back(choose_layout(tensor, options.tiles));

  for (const Op& op : graph.ops) {
    std::vector<Transfer> transfers = op_transfers(graph, op, schedule.layouts);
    if (!transfers.empty()) {
      // Transfers are checked op by op, so the duplicate and overlap rules apply within a single
      // exchange phase.
      if (auto valid = validate_transfers(transfers); !valid) return std::unexpected(valid.error());
      schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
    }
    schedule.phases.emplace_back(compute_phase(graph, op, schedule.layouts[op.output]));
  }

  // Memory planning reads the completed phase list, because lifetimes are phase indices.
  auto store = plan_memory(graph, schedule.layouts, schedule.phases, options);
  if (!store) return std::unexpected(store.error());
  schedule.allocations = std::move(*store);

  schedule.peak_sram = peak_sram(schedule.allocations, options);
  const std::uint32_t peak = schedule.peak_bytes();
  IPU_DEBUG(kTarget, "planned tile SRAM", {"peak_bytes", peak});
  IPU_INFO(kTarget, "graph compilation completed", {"phases", schedule.phases.size()},
           {"allocations", schedule.allocations.size()}, {"peak_bytes", peak});
  schedule.tile_count = options.tiles;
  return schedule;
}

}  // namespace ipu::compiler
