// The profile query: one pass over all samples filters and accumulates them
// into groups; each group is then finished into its summary row.

#include "ipu/profile/query.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ipu/profile/text.hpp"

namespace ipu::profile {

namespace {

using Interval = std::pair<std::uint64_t, std::uint64_t>;

// Sorts pairs by their first member. Long lists use a least-significant-
// digit radix sort over the bytes of the first member that vary.
template <typename Pair>
void sort_by_first(std::vector<Pair>& v) {
  if (v.size() < 64) {
    std::sort(v.begin(), v.end());
    return;
  }
  std::uint64_t all_or = 0, all_and = ~0ull;
  for (const auto& i : v) {
    all_or |= i.first;
    all_and &= i.first;
  }
  const std::uint64_t varying = all_or ^ all_and;
  std::vector<Pair> tmp(v.size());
  for (int shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    std::size_t count[257] = {};
    for (const auto& i : v) ++count[((i.first >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (const auto& i : v) tmp[count[(i.first >> shift) & 0xFF]++] = i;
    v.swap(tmp);
  }
}

// Length of the union of intervals given as (start, length) or, with
// `lengths` false, as (start, end).
template <typename Pair>
std::uint64_t union_of(std::vector<Pair>& v, bool lengths) {
  if (v.empty()) return 0;
  auto end_of = [&](const Pair& p) {
    return lengths ? std::uint64_t{p.first} + p.second : std::uint64_t{p.second};
  };
  sort_by_first(v);
  std::uint64_t total = 0;
  std::uint64_t start = v[0].first, end = end_of(v[0]);
  for (std::size_t i = 1; i < v.size(); ++i) {
    const std::uint64_t s = v[i].first, e = end_of(v[i]);
    if (s <= end) {
      end = std::max(end, e);
    } else {
      total += end - start;
      start = s;
      end = e;
    }
  }
  return total + (end - start);
}

// A sample's place within its (phase, epoch): normalized offset and duration.
// Normalized offsets are 32-bit values, so eight bytes hold the interval.
using Span = std::pair<std::uint32_t, std::uint32_t>;

struct PhaseIntervals {
  std::uint64_t key;  // phase << 32 | epoch
  std::vector<Span> intervals;
};

struct Accumulator {
  std::string name;
  std::map<std::string, std::string> dimensions;
  std::vector<std::uint32_t> durations;
  std::vector<std::uint32_t> tiles;  // with repeats removed only between neighbours
  std::vector<PhaseIntervals> phases;
  std::unordered_map<std::uint64_t, std::size_t> phase_index;
  std::uint64_t work = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;

  // Index of the interval list of (phase, epoch), added on first use.
  std::uint32_t phase_list(std::uint32_t phase, std::uint32_t epoch) {
    const std::uint64_t key = (std::uint64_t{phase} << 32) | epoch;
    auto [it, inserted] = phase_index.try_emplace(key, phases.size());
    if (inserted) phases.push_back({key, {}});
    return static_cast<std::uint32_t>(it->second);
  }

  void add(std::uint32_t tile, std::uint32_t list, std::uint64_t offset, std::uint32_t duration) {
    if (durations.empty()) first_offset = offset;
    durations.push_back(duration);
    if (tiles.empty() || tiles.back() != tile) tiles.push_back(tile);
    const std::uint64_t end = offset + duration;
    phases[list].intervals.emplace_back(static_cast<std::uint32_t>(offset), duration);
    work += duration;
    first_offset = std::min(first_offset, offset);
    last_offset = std::max(last_offset, end);
  }

  GroupSummary finish(std::uint64_t clock_hz) && {
    GroupSummary g;
    g.name = std::move(name);
    g.dimensions = std::move(dimensions);
    const std::size_t n = durations.size();
    g.sample_count = n;
    std::sort(tiles.begin(), tiles.end());
    g.tile_count = static_cast<std::uint64_t>(std::unique(tiles.begin(), tiles.end()) - tiles.begin());
    g.phase_count = phases.size();
    for (auto& p : phases) g.phase_cycles += union_of(p.intervals, true);
    g.phase_ms = cycles_to_ms(g.phase_cycles, clock_hz);
    g.work_cycles = work;
    g.average_active_tiles = g.phase_cycles == 0 ? 0.0 : static_cast<double>(work) / static_cast<double>(g.phase_cycles);
    g.mean_cycles = n == 0 ? 0.0 : static_cast<double>(work) / static_cast<double>(n);
    if (n > 0) {
      // Ranks in the ascending order of durations; selection gives the same
      // values as a full sort.
      auto at_rank = [&](std::size_t rank) {
        std::nth_element(durations.begin(), durations.begin() + static_cast<std::ptrdiff_t>(rank), durations.end());
        return durations[rank];
      };
      g.maximum_cycles = at_rank(n - 1);
      g.p95_cycles = at_rank((n - 1) * 95 / 100);
      g.p50_cycles = at_rank((n - 1) * 50 / 100);
    }
    g.first_offset = first_offset;
    g.last_offset = last_offset;
    return g;
  }
};

// Open-addressing map from step address to what the query needs of that
// step; steps are few compared with samples, so the table stays in cache.
template <typename V>
class StepMap {
 public:
  StepMap() : keys_(1024, nullptr), values_(1024) {}
  // The value slot of `key`; `fresh` tells whether it was just added.
  V& find_or_add(const ProfileStep* key, bool& fresh) {
    std::size_t mask = keys_.size() - 1;
    std::size_t i = slot(key) & mask;
    while (keys_[i] != nullptr) {
      if (keys_[i] == key) {
        fresh = false;
        return values_[i];
      }
      i = (i + 1) & mask;
    }
    if ((size_ + 1) * 2 > keys_.size()) {
      grow();
      return find_or_add(key, fresh);
    }
    keys_[i] = key;
    ++size_;
    fresh = true;
    values_[i] = V{};
    return values_[i];
  }
  void clear() {
    std::fill(keys_.begin(), keys_.end(), nullptr);
    size_ = 0;
  }

 private:
  static std::size_t slot(const ProfileStep* p) {
    auto v = reinterpret_cast<std::uintptr_t>(p);
    return static_cast<std::size_t>((v >> 3) * 0x9E3779B97F4A7C15ull >> 20);
  }
  void grow() {
    std::vector<const ProfileStep*> keys(keys_.size() * 2, nullptr);
    std::vector<V> values(keys.size());
    const std::size_t mask = keys.size() - 1;
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j] == nullptr) continue;
      std::size_t i = slot(keys_[j]) & mask;
      while (keys[i] != nullptr) i = (i + 1) & mask;
      keys[i] = keys_[j];
      values[i] = values_[j];
    }
    keys_.swap(keys);
    values_.swap(values);
  }
  std::vector<const ProfileStep*> keys_;
  std::vector<V> values_;
  std::size_t size_ = 0;
};

struct Candidate {
  const CycleSample* sample;
  std::uint64_t offset;
  std::uint32_t tile;
  std::uint32_t duration;
  std::uint64_t sequence;  // file order, the last tie-break
};

bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.duration != b.duration) return a.duration > b.duration;
  if (a.tile != b.tile) return a.tile < b.tile;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.sequence < b.sequence;
}

// Groups by label, with fast paths that avoid hashing the label text for
// every sample.
class Groups {
 public:
  std::size_t by_label(std::string_view label) {
    if (label.data() == last_data_ && label.size() == last_size_ && last_group_ != kNone) return last_group_;
    std::size_t group;
    auto key = std::pair(label.data(), label.size());
    if (auto it = by_view_.find(key); it != by_view_.end()) {
      group = it->second;
    } else {
      group = find_or_add(std::string(label));
      by_view_.emplace(key, group);
    }
    last_data_ = label.data();
    last_size_ = label.size();
    last_group_ = group;
    return group;
  }

  std::size_t find_or_add(std::string label) {
    auto [it, inserted] = by_name_.try_emplace(label, accumulators.size());
    if (inserted) {
      accumulators.emplace_back();
      accumulators.back().name = std::move(label);
      fresh = true;
    }
    return it->second;
  }

  std::vector<Accumulator> accumulators;
  bool fresh = false;  // the last lookup created its group

 private:
  struct ViewHash {
    std::size_t operator()(const std::pair<const char*, std::size_t>& k) const {
      return std::hash<const void*>()(k.first) * 31 + k.second;
    }
  };
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::pair<const char*, std::size_t>, std::size_t, ViewHash> by_view_;
  const char* last_data_ = nullptr;
  std::size_t last_size_ = 0;
  std::size_t last_group_ = kNone;
};

bool metadata_matches(const ProfileStep& s, const std::vector<MetadataFilter>& filters) {
  for (const auto& f : filters) {
    bool found = false;
    for (const auto& e : s.metadata) {
      if (e.name == f.name && (!f.value || e.value == *f.value)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

std::uint64_t union_length(std::vector<Interval>& intervals) { return union_of(intervals, false); }

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& a, const GroupSummary& b) {
  auto by_offset_then_name = [&] {
    if (auto c = a.first_offset <=> b.first_offset; c != 0) return c;
    return a.name <=> b.name;
  };
  auto descending = [&](std::uint64_t x, std::uint64_t y) {
    if (auto c = y <=> x; c != 0) return c;
    return by_offset_then_name();
  };
  switch (sort_by) {
    case SortBy::PhaseCycles: return descending(a.phase_cycles, b.phase_cycles);
    case SortBy::WorkCycles: return descending(a.work_cycles, b.work_cycles);
    case SortBy::MaximumCycles: return descending(a.maximum_cycles, b.maximum_cycles);
    case SortBy::Samples: return descending(a.sample_count, b.sample_count);
    case SortBy::Name:
      if (auto c = a.name <=> b.name; c != 0) return c;
      return a.first_offset <=> b.first_offset;
  }
  return std::strong_ordering::equal;
}

SampleRecord sample_record(const CycleSample& sample, std::uint64_t offset, std::uint32_t physical_tile,
                           std::uint32_t duration) {
  SampleRecord r;
  r.physical_tile = physical_tile;
  r.offset = offset;
  r.duration = duration;
  r.phase = sample.phase();
  r.epoch = sample.epoch();
  r.kind = sample.kind();
  r.operation = std::string(sample.operation());
  r.kernel = std::string(sample.kernel());
  for (const auto& m : sample.metadata()) r.metadata.push_back({std::string(m.name), std::string(m.value)});
  return r;
}

QueryReport query(const ProfileReport& report, const Query& q) {
  QueryReport out;
  out.clock_hz = report.clock_hz;
  out.tile_count = report.tiles.size();
  out.at_offset = q.at;
  for (const auto& tile : report.tiles) {
    out.sample_count += tile.samples.size();
    if (tile.samples.empty()) continue;
    const std::uint32_t first = tile.samples.front().start;
    std::uint64_t span = 0;
    for (const auto& s : tile.samples) {
      span = std::max(span, std::uint64_t{s.duration()} + std::uint32_t(s.start - first));
    }
    out.profile_span_cycles = std::max(out.profile_span_cycles, span);
  }
  out.profile_span_ms = cycles_to_ms(out.profile_span_cycles, report.clock_hz);

  const bool contains = q.operation_contains && !q.operation_contains->empty();
  const std::unordered_set<std::uint32_t> phases(q.phases.begin(), q.phases.end());
  const std::string no_key;
  const std::string& metadata_key = q.metadata_key ? *q.metadata_key : no_key;

  // Whether a step passes the step filters (kind, kernel, operation, phase,
  // metadata).
  auto step_passes = [&](const ProfileStep& s) {
    if (q.kind && s.kind != *q.kind) return false;
    if (q.kernel && s.kernel != *q.kernel) return false;
    if (contains && s.operation.find(*q.operation_contains) == std::string_view::npos) return false;
    if (!phases.empty() && !phases.contains(s.phase)) return false;
    if (!q.metadata.empty() && !metadata_matches(s, q.metadata)) return false;
    return true;
  };

  Groups groups;
  std::unordered_map<std::uint64_t, std::size_t> phase_groups;
  // The group of a kept step (for every grouping except by tile, where the
  // tile decides).
  auto step_group = [&](const ProfileStep& s) -> std::size_t {
    groups.fresh = false;
    switch (q.group_by) {
      case GroupBy::Kind: return groups.by_label(display_name(s.kind));
      case GroupBy::Kernel: return s.kernel.empty() ? groups.by_label("(no kernel)") : groups.by_label(s.kernel);
      case GroupBy::Operation: return groups.by_label(s.operation);
      case GroupBy::Phase: {
        const std::uint64_t key = (std::uint64_t{s.phase} << 32) | s.epoch;
        if (auto it = phase_groups.find(key); it != phase_groups.end()) return it->second;
        std::size_t group = groups.find_or_add(fmt::format("phase {}/{}", s.phase, s.epoch));
        if (groups.fresh) {
          groups.accumulators[group].dimensions = {{"epoch", std::to_string(s.epoch)},
                                                   {"phase", std::to_string(s.phase)}};
        }
        phase_groups.emplace(key, group);
        return group;
      }
      case GroupBy::Metadata: {
        std::string_view label = "(missing)";
        for (const auto& e : s.metadata) {
          if (e.name == metadata_key) {
            label = e.value;
            break;
          }
        }
        std::size_t group = groups.by_label(label);
        if (groups.fresh) {
          groups.accumulators[group].dimensions = {{"metadataKey", metadata_key},
                                                   {"metadataValue", std::string(label)}};
        }
        return group;
      }
      case GroupBy::Tile: break;
    }
    return 0;
  };

  // What the query needs of a step, worked out once per distinct step (per
  // tile when grouping by tile).
  struct StepInfo {
    bool kept = false;
    std::uint32_t group = 0;
    std::uint32_t list = 0;
  };
  StepMap<StepInfo> step_info;
  const ProfileStep* last_step = nullptr;
  StepInfo last_info{};

  std::vector<Candidate> candidates;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(q.samples, std::uint64_t{1} << 40));
  std::uint64_t sequence = 0;

  for (const auto& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    if (!q.tiles.empty() && !q.tiles.contains(tile.physical_tile)) continue;
    std::size_t tile_group = std::numeric_limits<std::size_t>::max();
    if (q.group_by == GroupBy::Tile) {
      step_info.clear();
      last_step = nullptr;
    }
    const std::uint32_t first = tile.samples.front().start;
    for (const auto& s : tile.samples) {
      ++sequence;
      if (s.step != last_step) {
        bool fresh = false;
        StepInfo& info = step_info.find_or_add(s.step, fresh);
        if (fresh) {
          info.kept = step_passes(*s.step);
          if (info.kept) {
            std::size_t group;
            if (q.group_by == GroupBy::Tile) {
              if (tile_group == std::numeric_limits<std::size_t>::max()) {
                groups.fresh = false;
                tile_group = groups.find_or_add(fmt::format("tile {}", tile.physical_tile));
                if (groups.fresh) {
                  groups.accumulators[tile_group].dimensions = {{"physicalTile", std::to_string(tile.physical_tile)}};
                }
              }
              group = tile_group;
            } else {
              group = step_group(*s.step);
            }
            info.group = static_cast<std::uint32_t>(group);
            info.list = groups.accumulators[group].phase_list(s.step->phase, s.step->epoch);
          }
        }
        last_step = s.step;
        last_info = info;
      }
      if (!last_info.kept) continue;
      const std::uint32_t duration = s.duration();
      const std::uint64_t offset = std::uint32_t(s.start - first);
      if (q.at && !(offset <= *q.at && offset + duration > *q.at)) continue;

      groups.accumulators[last_info.group].add(tile.physical_tile, last_info.list, offset, duration);
      ++out.matched_sample_count;
      if (keep != 0) {
        candidates.push_back({&s, offset, tile.physical_tile, duration, sequence});
        if (candidates.size() >= 2 * keep && candidates.size() >= 1024) {
          std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                           candidates.end(), candidate_before);
          candidates.resize(keep);
        }
      }
    }
  }

  // A group's interval list of a (phase, epoch) may have been created by a
  // step whose samples were all outside --at; such lists are empty and do
  // not count as phases of the group.
  for (auto& acc : groups.accumulators) {
    std::erase_if(acc.phases, [](const PhaseIntervals& p) { return p.intervals.empty(); });
  }
  std::erase_if(groups.accumulators, [](const Accumulator& a) { return a.durations.empty(); });

  out.groups.reserve(groups.accumulators.size());
  for (auto& acc : groups.accumulators) out.groups.push_back(std::move(acc).finish(report.clock_hz));
  std::sort(out.groups.begin(), out.groups.end(), [&](const GroupSummary& a, const GroupSummary& b) {
    return compare_groups(q.sort_by, a, b) < 0;
  });
  if (q.limit && *q.limit < out.groups.size()) out.groups.resize(static_cast<std::size_t>(*q.limit));

  std::sort(candidates.begin(), candidates.end(), candidate_before);
  if (candidates.size() > keep) candidates.resize(keep);
  for (const auto& c : candidates) out.samples.push_back(sample_record(*c.sample, c.offset, c.tile, c.duration));
  return out;
}

}  // namespace ipu::profile
