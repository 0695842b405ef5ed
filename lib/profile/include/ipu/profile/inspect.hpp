#pragma once
// The per-operation summary of a cycle profile.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ipu/profile/error.hpp"
#include "ipu/profile/profile.hpp"

namespace ipu::profile {

// One operation: the cycle count of a (phase, epoch, operation) step is its
// longest duration over all tiles; an operation sums its steps.
struct OperationSummary {
  std::string operation;
  std::uint64_t phases = 0;
  std::uint64_t cycles = 0;
  std::uint32_t maximum_phase_cycles = 0;
};

// Operations in byte order of their labels.
std::vector<OperationSummary> summarize_operations(const ProfileReport& report);

// The same over the cycle profile in the open file descriptor `fd` (closed
// on success and failure), read in one pass without keeping the samples.
std::expected<std::vector<OperationSummary>, PackageError> summarize_operations_file(int fd);

}  // namespace ipu::profile
