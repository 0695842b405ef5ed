#pragma once
// The profile query: filters samples of a cycle profile, groups them and
// reports distribution figures per group and the longest samples.

#include <compare>
#include <expected>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipu/profile/profile.hpp"

namespace ipu::profile {

enum class GroupBy { Kind, Kernel, Operation, Phase, Tile, Metadata };
enum class SortBy { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };

struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;
};

struct Query {
  std::optional<std::uint64_t> at;
  std::optional<std::uint64_t> limit;
  std::vector<MetadataFilter> metadata;
  std::optional<std::string> kernel;
  std::optional<std::string> operation_contains;
  std::optional<std::string> metadata_key;
  std::set<std::uint32_t> tiles;
  std::set<std::uint32_t> phases;
  std::uint64_t samples = 0;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<StepKind> kind;
  GroupBy group_by = GroupBy::Kernel;
};

struct GroupSummary {
  std::string name;
  std::map<std::string, std::string> dimensions;  // byte order
  std::uint64_t sample_count = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t phase_count = 0;
  std::uint64_t phase_cycles = 0;
  double phase_ms = 0;
  std::uint64_t work_cycles = 0;
  double average_active_tiles = 0;
  double mean_cycles = 0;
  std::uint32_t p50_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
};

struct MetadataEntry {
  std::string name;
  std::string value;
};

struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  StepKind kind = StepKind::Exchange;
  std::string operation;
  std::string kernel;
  std::vector<MetadataEntry> metadata;
};

struct QueryReport {
  std::uint64_t clock_hz = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
  double profile_span_ms = 0;
  std::optional<std::uint64_t> at_offset;
  std::vector<GroupSummary> groups;
  std::vector<SampleRecord> samples;
};

QueryReport query(const ProfileReport& report, const Query& query);

// The same query over the cycle profile in the open file descriptor `fd`
// (closed on success and failure), read in one pass without keeping the
// samples. Reading failures are those of `ProfileReport::read`.
std::expected<QueryReport, PackageError> query_file(int fd, const Query& query);

// Total length of the union of half-open intervals [start, end). Reorders
// `intervals`.
std::uint64_t union_length(std::vector<std::pair<std::uint64_t, std::uint64_t>>& intervals);

// Ordering of two groups under `sort_by` (less means listed first).
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& a, const GroupSummary& b);

SampleRecord sample_record(const CycleSample& sample, std::uint64_t offset, std::uint32_t physical_tile,
                           std::uint32_t duration);

// cycles * 1000 / clock_hz in double precision; 0 when clock_hz is 0.
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz);

// The report as pretty-printed JSON (two-space indentation, keys in field
// order), without a final line break.
std::string to_json(const QueryReport& report);

// The report as text lines (summary, header, one row per group, one line per
// sample), each without its line break.
std::vector<std::string> to_text_lines(const QueryReport& report);

}  // namespace ipu::profile
