#pragma once
// Cycle profiles and memory profiles: in-memory records and their readers.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/profile/error.hpp"

namespace ipu::profile {

enum class StepKind : std::uint16_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

// "exchange", "compute", "synchronization", "idle".
std::string_view display_name(StepKind kind);

struct ProfileMetadata {
  std::string_view name;
  std::string_view value;
};

// A scheduled step as measured by samples. The texts and the metadata list
// belong to the report (identical texts, metadata lists and steps are stored
// once per report; a hand-built report may point them at any storage that
// outlives it, such as string literals).
struct ProfileStep {
  std::string_view operation;
  std::string_view kernel;
  std::span<const ProfileMetadata> metadata;
  std::uint32_t step_value = 0;  // kept, not interpreted
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  StepKind kind = StepKind::Exchange;
};

// One measured step of one tile: the step's fields and the tile's cycle
// counter at the start and end. Samples with equal steps refer to one stored
// step; the fields read the same as if each sample had its own copy.
struct CycleSample {
  const ProfileStep* step = nullptr;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  std::string_view operation() const { return step->operation; }
  std::string_view kernel() const { return step->kernel; }
  std::span<const ProfileMetadata> metadata() const { return step->metadata; }
  std::uint32_t step_value() const { return step->step_value; }
  std::uint32_t phase() const { return step->phase; }
  std::uint32_t epoch() const { return step->epoch; }
  StepKind kind() const { return step->kind; }
  // end - start in 32-bit unsigned arithmetic.
  std::uint32_t duration() const { return end - start; }
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;
};

struct ProfileReport {
  std::vector<TileProfile> tiles;
  std::uint64_t clock_hz = 0;
  // Owner of the steps, texts and metadata lists the samples refer to;
  // shared by copies of the report.
  std::shared_ptr<const void> storage;

  // Reads a cycle profile from the open file descriptor `fd`, which the
  // reader closes, on success and on failure.
  static std::expected<ProfileReport, PackageError> read(int fd);
};

struct MemoryRegion {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::optional<std::uint64_t> tensor;
  std::uint64_t live_start = 0;
  std::uint64_t live_end = 0;  // all ones: live to the end
  std::string category;
  std::string name;
};

struct TileMemory {
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;
  std::vector<MemoryRegion> regions;
};

struct MemoryProfile {
  std::vector<TileMemory> tiles;
  std::uint32_t first_value = 0;   // kept, not interpreted
  std::uint32_t second_value = 0;  // kept, not interpreted

  // Reads a memory profile from the open file descriptor `fd`, which the
  // reader closes, on success and on failure.
  static std::expected<MemoryProfile, PackageError> read(int fd);
};

}  // namespace ipu::profile
