#pragma once
// Schedule compilation: layouts, compute and exchange phases, SRAM
// allocations and the peak SRAM use of every tile.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/graph.hpp"
#include "ipu/compiler/layout.hpp"

namespace ipu::exchange {
class Topology;
}  // namespace ipu::exchange

namespace ipu::compiler {

struct LoweredExchangePhase;  // lowering.hpp

// One piece of a tensor moved from one tile to another.
struct Transfer {
  TileId source_tile = 0;
  TileId destination_tile = 0;
  TensorId tensor = 0;
  std::uint32_t bytes = 0;
  // An explicit receive buffer on the destination tile; without one the
  // receive buffer is the tensor's staging allocation for the phase.
  std::optional<std::uint32_t> staging_address;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct KernelAbi {
  struct Generic {
    friend bool operator==(const Generic&, const Generic&) = default;
  };
  struct Pace {
    std::array<std::uint32_t, 3> operand_bytes{};
    std::array<std::uint32_t, 3> access_tail_bytes{};
    bool interleaved_right = false;
    friend bool operator==(const Pace&, const Pace&) = default;
  };
  using Variant = std::variant<Generic, Pace>;

  Variant value;

  KernelAbi() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> KernelAbi(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const KernelAbi&, const KernelAbi&) = default;
};

// What selects the kernel variant of a launch.
struct SpecializationKey {
  std::string operation;
  Shape shape;
  std::uint8_t worker_count = 1;
  std::string role;
  std::uint32_t alignment = 16;
  KernelAbi abi;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

// One kernel launch on one tile.
struct KernelCommand {
  TileId tile = 0;
  TensorId output = 0;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> arguments;
  std::shared_ptr<const SpecializationKey> specialization;
  std::map<std::string, std::string> metadata;
};

struct Phase {
  struct Exchange {
    std::vector<Transfer> transfers;
  };
  struct Compute {
    OpIndex op = 0;
    std::vector<std::shared_ptr<const KernelCommand>> commands;
  };
  using Variant = std::variant<Exchange, Compute>;

  Variant value;

  Phase() = default;
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> Phase(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  bool is_exchange() const { return std::holds_alternative<Exchange>(value); }
  bool is_compute() const { return std::holds_alternative<Compute>(value); }
  const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* compute() const { return std::get_if<Compute>(&value); }
};

struct Schedule {
  std::vector<Layout> layouts;
  std::vector<Phase> phases;
  AllocationStore allocations;
  TileId tile_count = 0;
  // Peak SRAM bytes per tile that holds any allocation, ascending tiles.
  std::map<TileId, std::uint32_t> peak_sram;

  // The largest value of peak_sram (0 when it is empty).
  std::uint32_t peak_bytes() const;

  // Lowers every exchange phase into exchange programs for the tiles of
  // `topology` (records in lowering.hpp). Builds an AllocationIndex over
  // the allocations and runs lower_exchanges_with_index.
  CompileResult<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology) const;
  // As lower_exchanges, with an index built over this schedule's
  // allocations.
  CompileResult<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(const exchange::Topology& topology,
                                                                              const AllocationIndex& index) const;
};

// Compiles a graph: validation, options, layouts, phases, memory planning
// and peak SRAM use.
CompileResult<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// Checks one exchange phase: distinct endpoints, non-empty transfers, one
// send per tensor and destination, and explicit staging regions that are
// word aligned, within 32 bits and disjoint on each tile.
CompileResult<void> validate_transfers(const std::vector<Transfer>& transfers);

// Tensor lifetimes, home pieces and staging buffers for the phases.
CompileResult<AllocationStore> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                           const std::vector<Phase>& phases, const CompilerOptions& options);

// Peak SRAM use per tile, measured from the lowest planned address
// min(staging start, first home region start).
std::map<TileId, std::uint32_t> peak_sram(const AllocationStore& allocations, const CompilerOptions& options);

}  // namespace ipu::compiler
