// profile-inspect, profile-query and memory-inspect.

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/profile/compare.hpp"
#include "ipu/profile/inspect.hpp"
#include "ipu/profile/profile.hpp"
#include "ipu/profile/query.hpp"
#include "ipu/profile/text.hpp"
#include "ipu/support/io.hpp"

namespace ipu::app {

namespace {

// Opens `path` for reading; the error is the operating system's.
support::Result<int> open_profile(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec. The caller gets the
  // descriptor; this function never closes it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read straight after the failed open, before any other call can overwrite it.
  if (fd < 0) return std::unexpected(support::Error::from(support::OsError{errno}));
  return fd;
}

// Maps the command's kind filter one to one onto the profile library's step kind.
profile::StepKind step_kind(KindFilter kind) {
  switch (kind) {
    case KindFilter::Compute: return profile::StepKind::Compute;
    case KindFilter::Exchange: return profile::StepKind::Exchange;
    case KindFilter::Synchronization: return profile::StepKind::Synchronization;
    case KindFilter::Idle: return profile::StepKind::Idle;
  }
  // Reached only when `kind` holds a value outside the listed enumerators, for example one cast
  // from an integer. It falls back to Compute so the function always returns.
  return profile::StepKind::Compute;
}

// Maps the command's sort key one to one onto the library's sort key.
profile::SortBy sort_by(SortBy by) {
  switch (by) {
    case SortBy::PhaseCycles: return profile::SortBy::PhaseCycles;
    case SortBy::WorkCycles: return profile::SortBy::WorkCycles;
    case SortBy::MaximumCycles: return profile::SortBy::MaximumCycles;
    case SortBy::Samples: return profile::SortBy::Samples;
    case SortBy::Name: return profile::SortBy::Name;
  }
  // The fallback for a value outside the enumerators.
  return profile::SortBy::PhaseCycles;
}

// Maps the command's grouping one to one onto the library's grouping.
profile::GroupBy group_by(GroupBy by) {
  switch (by) {
    case GroupBy::Kind: return profile::GroupBy::Kind;
    case GroupBy::Kernel: return profile::GroupBy::Kernel;
    case GroupBy::Operation: return profile::GroupBy::Operation;
    case GroupBy::Phase: return profile::GroupBy::Phase;
    case GroupBy::Tile: return profile::GroupBy::Tile;
    case GroupBy::Metadata: return profile::GroupBy::Metadata;
  }
  // The fallback for a value outside the enumerators.
  return profile::GroupBy::Kernel;
}

// The query over PROFILE (already open as `fd`) and over BASE, compared.
Outcome compare_with_baseline(int fd, const fs::path& base_path, const profile::Query& q,
                              const ProfileQueryArgs& args) {
  // Both profiles are queried with no row limit and with samples set to 0, so every group of
  // either side takes part. The user's limit is applied once, by compare_queries, to the compared
  // rows. For example, with --limit 10, a group ranked eleventh in PROFILE but first in BASE is
  // still compared.
  profile::Query unlimited = q;
  unlimited.limit.reset();
  unlimited.samples = 0;
  // A failure to read PROFILE is passed on as it stands. Failures on the baseline below are
  // wrapped so that the message names the baseline.
  auto current = profile::query_file(fd, unlimited);
  if (!current) return std::unexpected(support::Error::from(current.error()));
  auto base_fd = open_profile(base_path);
  if (!base_fd) return std::unexpected(support::Error::context("cannot open the baseline profile", base_fd.error()));
  auto base = profile::query_file(*base_fd, unlimited);
  if (!base) return std::unexpected(support::Error::context("cannot read the baseline profile", base.error()));
  // The baseline is the first argument and the current profile the second.
  const auto comparison = profile::compare_queries(*base, *current, q.limit);
  std::optional<profile::SlowerVerdict> verdict;
  // A verdict exists only with --fail-if-slower. It uses that percentage and --min-cycles as the
  // threshold.
  if (args.fail_if_slower) verdict = profile::slower_verdict(comparison, *args.fail_if_slower, args.min_cycles);
  if (args.json) {
    // JSON output embeds the verdict, or null, in one document. Text output prints the verdict as
    // a line after the comparison.
    support::print_line(profile::comparison_json(comparison, verdict ? &*verdict : nullptr));
  } else {
    for (const auto& line : profile::comparison_text_lines(comparison)) support::print_line(line);
    if (verdict) support::print_line(profile::verdict_text_line(*verdict));
  }
  // The report has already been printed, so a failing exit still leaves the full comparison on
  // stdout.
  if (verdict && verdict->slower) {
    return std::unexpected(support::Error(fmt::format(
        "group {} is slower than in the baseline: phase cycles grew by more than {}%",
        profile::quote_literal(verdict->worst->name), verdict->percent)));
  }
  return {};
}

}  // namespace

// Prints one line for each operation summary, in the order the summarizer returns them.
Outcome handle(const ProfileInspectArgs& args) {
  auto fd = open_profile(args.profile);
  if (!fd) return std::unexpected(fd.error());
  auto operations = profile::summarize_operations_file(*fd);
  if (!operations) return std::unexpected(support::Error::from(operations.error()));
  for (const auto& op : *operations) {
    support::print_line(fmt::format("operation={} phases={} cycles={} maxPhaseCycles={}", op.operation, op.phases,
                                    op.cycles, op.maximum_phase_cycles));
  }
  return {};
}

Outcome handle(const ProfileQueryArgs& args) {
  // Argument combinations are checked before the profile is opened, so a usage error is reported
  // even when the path is bad.
  if (args.group_by == GroupBy::Metadata && !args.metadata_key) {
    return std::unexpected(support::Error("--group-by metadata requires --metadata-key NAME"));
  }
  if (args.fail_if_slower && !args.baseline) {
    return std::unexpected(support::Error("--fail-if-slower requires --baseline BASE"));
  }
  auto fd = open_profile(args.profile);
  if (!fd) return std::unexpected(fd.error());

  profile::Query q;
  q.at = args.at;
  // A limit of 0 leaves q.limit empty, which means no limit.
  if (args.limit != 0) q.limit = args.limit;
  for (const auto& m : args.metadata) q.metadata.push_back({m.name, m.value});
  q.kernel = args.kernel;
  q.operation_contains = args.operation_contains;
  q.metadata_key = args.metadata_key;
  q.tiles.insert(args.tile.begin(), args.tile.end());
  q.phases.insert(args.phase.begin(), args.phase.end());
  q.samples = args.samples;
  q.sort_by = sort_by(args.sort_by);
  // Without --kind the query keeps its default kind.
  if (args.kind) q.kind = step_kind(*args.kind);
  q.group_by = group_by(args.group_by);

  // With a baseline, the comparison path takes over the output entirely and reuses the descriptor
  // already opened.
  if (args.baseline) return compare_with_baseline(*fd, *args.baseline, q, args);
  auto result = profile::query_file(*fd, q);
  if (!result) return std::unexpected(support::Error::from(result.error()));
  if (args.json) {
    support::print_line(profile::to_json(*result));
  } else {
    for (const auto& line : profile::to_text_lines(*result)) support::print_line(line);
  }
  return {};
}

// Prints each tile of the memory profile, then one indented line for each of its regions.
Outcome handle(const MemoryInspectArgs& args) {
  auto fd = open_profile(args.profile);
  if (!fd) return std::unexpected(fd.error());
  auto memory = profile::MemoryProfile::read(*fd);
  if (!memory) return std::unexpected(support::Error::from(memory.error()));
  for (const auto& tile : memory->tiles) {
    // A tile is printed if any --tile value equals either its logical or its physical index. An
    // empty --tile list prints every tile. For example, --tile 5 matches a tile whose logical
    // index is 5 and also one whose physical index is 5.
    if (!args.tile.empty() && std::ranges::find(args.tile, tile.logical_tile) == args.tile.end() &&
        std::ranges::find(args.tile, tile.physical_tile) == args.tile.end()) {
      continue;
    }
    support::print_line(fmt::format("logicalTile={} physicalTile={} regions={}", tile.logical_tile,
                                    tile.physical_tile, tile.regions.size()));
    for (const auto& r : tile.regions) {
      // The end is address plus size, narrowed to 32 bits: address 0x100 with size 0x20 prints
      // end=0x120. A live_end with all bits set prints as "end". A region with no tensor prints
      // "-".
      support::print_line(fmt::format(
          "  address=0x{:x} size={} end=0x{:x} category={} tensor={} live={}..{} name={}", r.address, r.size,
          static_cast<std::uint32_t>(r.address + r.size), r.category,
          r.tensor ? std::to_string(*r.tensor) : std::string("-"), r.live_start,
          r.live_end == ~std::uint64_t{0} ? std::string("end") : std::to_string(r.live_end),
          profile::quote_literal(r.name)));
    }
  }
  return {};
}

}  // namespace ipu::app
