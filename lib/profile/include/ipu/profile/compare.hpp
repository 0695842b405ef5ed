#pragma once
// Comparing a query over a profile with the same query over a baseline
// profile: per group the baseline and current figures, their difference and
// ratio, and a regression gate on phase cycles.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu/profile/query.hpp"

namespace ipu::profile {

// One compared figure. In cycles when both profiles have the same clock,
// otherwise in milliseconds.
struct FigureChange {
  std::optional<double> baseline;  // absent: the group is new
  std::optional<double> current;   // absent: the group is gone
  double difference = 0;           // current - baseline, a missing side counting 0
  std::optional<double> ratio;     // current / baseline, when both exist and baseline is not 0
};

enum class Presence { Both, New, Gone };

// "both", "new", "gone".
std::string_view display_name(Presence presence);

struct GroupChange {
  std::string name;
  Presence presence = Presence::Both;
  FigureChange phase;
  FigureChange work;
  FigureChange mean;
  FigureChange p95;
  // Growth of phase cycles in this profile's cycles (a missing side counting
  // 0), for the gate's minimum.
  double phase_cycles_growth = 0;
};

struct QueryComparison {
  bool in_time = false;  // the clocks differ: figures are milliseconds
  std::uint64_t clock_hz = 0;
  std::uint64_t baseline_clock_hz = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t matched_sample_count = 0;
  std::uint64_t baseline_tile_count = 0;
  std::uint64_t baseline_sample_count = 0;
  std::uint64_t baseline_matched_sample_count = 0;
  // By the absolute difference of phase figures, descending; ties by name.
  std::vector<GroupChange> groups;
};

// Compares two reports of one query run without a group limit; `limit`
// keeps the first groups of the comparison.
QueryComparison compare_queries(const QueryReport& baseline, const QueryReport& current,
                                std::optional<std::uint64_t> limit);

struct SlowerVerdict {
  bool slower = false;
  std::uint32_t percent = 0;
  std::uint64_t min_cycles = 0;
  // The group whose phase figure grew most in percent among those that grew
  // by at least `min_cycles` (a new group counts as infinitely slower); none
  // when no group grew that much.
  std::optional<GroupChange> worst;
};

// Whether any group's phase figure grew by more than `percent` and by at
// least `min_cycles` of this profile's cycles.
SlowerVerdict slower_verdict(const QueryComparison& comparison, std::uint32_t percent, std::uint64_t min_cycles);

std::vector<std::string> comparison_text_lines(const QueryComparison& comparison);
std::string verdict_text_line(const SlowerVerdict& verdict);
// Pretty-printed JSON, keys in field order; the verdict is included when given.
std::string comparison_json(const QueryComparison& comparison, const SlowerVerdict* verdict);

}  // namespace ipu::profile
