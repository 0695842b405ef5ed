// The profile query: one pass over all samples filters and accumulates them
// into groups; each group is then finished into its summary row.

#include "ipu/profile/query.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "intern.hpp"
#include "ipu/profile/scan.hpp"
#include "ipu/profile/text.hpp"

namespace ipu::profile {

namespace {

using Interval = std::pair<std::uint64_t, std::uint64_t>;

// Sorts pairs by their first member. Long lists use a least-significant-
// digit radix sort over the bytes of the first member that vary (`tmp` is
// scratch space, reused between calls).
template <typename Pair>
void sort_by_first(std::span<Pair> v, std::vector<Pair>& tmp) {
  // Lists under 64 elements go to std::sort, which compares whole pairs; ordering by the first
  // member is all that callers need.
  if (v.size() < 64) {
    std::sort(v.begin(), v.end());
    return;
  }
  // A bit set in all_or but clear in all_and differs between some elements; any byte with no such
  // bit is equal everywhere and gets no pass. For example, firsts 0x100 and 0x1FF give varying
  // 0xFF, so only the lowest byte is sorted.
  std::uint64_t all_or = 0, all_and = ~0ull;
  for (const auto& i : v) {
    all_or |= i.first;
    all_and &= i.first;
  }
  const std::uint64_t varying = all_or ^ all_and;
  tmp.resize(v.size());
  std::span<Pair> from = v, to(tmp);
  for (int shift = 0; shift < 64; shift += 8) {
    if (((varying >> shift) & 0xFF) == 0) continue;
    // Counts are stored one slot up so that, after the prefix sum, count[b] is the first output
    // slot of bucket b. For example, bytes {2,0,2} count to count[1]=1 and count[3]=2, and the
    // prefix sum gives bucket 0 at slot 0 and bucket 2 at slot 1.
    std::size_t count[257] = {};
    for (const auto& i : from) ++count[((i.first >> shift) & 0xFF) + 1];
    for (int b = 0; b < 256; ++b) count[b + 1] += count[b];
    // The scatter is stable, so elements equal in this byte keep the order set by the lower bytes.
    // That is what lets a least-significant-digit sort finish fully ordered.
    for (const auto& i : from) to[count[(i.first >> shift) & 0xFF]++] = i;
    // The next pass reads what this one wrote.
    std::swap(from, to);
  }
  // After an odd number of passes the result sits in `tmp`, so it is copied back. When no byte
  // varies there is no pass, and `from` is still `v`.
  if (from.data() != v.data()) std::copy(from.begin(), from.end(), v.begin());
}

// Length of the union of intervals given as (start, length) or, with
// `lengths` false, as (start, end).
template <typename Pair>
std::uint64_t union_of(std::span<Pair> v, bool lengths, std::vector<Pair>& tmp) {
  // No intervals cover nothing; this also keeps v[0] below in range.
  if (v.empty()) return 0;
  // The sum is taken in 64 bits, so a 32-bit start plus a 32-bit length cannot wrap.
  auto end_of = [&](const Pair& p) {
    return lengths ? std::uint64_t{p.first} + p.second : std::uint64_t{p.second};
  };
  sort_by_first(v, tmp);
  std::uint64_t total = 0;
  std::uint64_t start = v[0].first, end = end_of(v[0]);
  for (std::size_t i = 1; i < v.size(); ++i) {
    const std::uint64_t s = v[i].first, e = end_of(v[i]);
    // Touching intervals merge too: [0,5) and [5,8) make one run of 8. Traced with lengths,
    // (0,5),(3,4),(10,2) give the runs [0,7) and [10,12), so the union is 9.
    if (s <= end) {
      end = std::max(end, e);
    } else {
      total += end - start;
      start = s;
      end = e;
    }
  }
  // The last open run has not been added inside the loop.
  return total + (end - start);
}

// A sample's place within its (phase, epoch): normalized offset and duration.
// Normalized offsets are 32-bit values, so eight bytes hold the interval.
using Span = std::pair<std::uint32_t, std::uint32_t>;

// A kept sample as its group records it: the index of its (phase, epoch)
// interval list, its normalized offset and its duration. Records are
// appended in sample order (one growing array per group, so writes stay
// sequential) and sorted into their lists when the group is finished.
struct Record {
  std::uint32_t list;
  // Only the low 32 bits are kept; Engine::sample derives offsets from a 32-bit difference, so
  // they fit.
  std::uint32_t offset;
  std::uint32_t duration;
};

// Records in blocks of a fixed size: appending never moves what is kept
// (a growing array would copy it and, for a while, hold it twice), and
// every page is written once.
class RecordBlocks {
 public:
  // 65536 records per block once the first block has grown to full size.
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  void push_back(const Record& r) {
    // A full block, or no block at all (both counters are 0), needs room first.
    if (used_ == capacity_) make_room();
    blocks_.back()[used_++] = r;
  }
  bool empty() const { return blocks_.empty(); }
  // Every block but the last is full. For example, three blocks with used_ 10 hold 2*65536+10 =
  // 131082 records; while only the first block exists this reduces to used_.
  std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + used_; }
  template <typename F>
  void for_each(F f) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      // Only the last block can be partly filled.
      const std::size_t n = b + 1 == blocks_.size() ? used_ : kBlock;
      for (std::size_t i = 0; i < n; ++i) f(blocks_[b][i]);
    }
  }
  // Frees every block; the next push_back starts again from a 16-record block.
  void clear() {
    blocks_.clear();
    used_ = capacity_ = 0;
  }

 private:
  // Small groups are common: the first block starts small and doubles up
  // to the block size; every later block has the full size.
  static constexpr std::size_t kFirst = 16;
  // capacity_ is below kBlock only while a single block exists. That block grows 16, 32, … up to
  // 65536 by copying its used_ records; after that, each new block is full-sized and nothing is
  // copied again.
  void make_room() {
    if (blocks_.empty()) {
      blocks_.push_back(std::make_unique_for_overwrite<Record[]>(kFirst));
      capacity_ = kFirst;
    } else if (capacity_ < kBlock) {
      auto bigger = std::make_unique_for_overwrite<Record[]>(capacity_ * 2);
      std::copy(blocks_.back().get(), blocks_.back().get() + used_, bigger.get());
      blocks_.back() = std::move(bigger);
      capacity_ *= 2;
    } else {
      blocks_.push_back(std::make_unique_for_overwrite<Record[]>(kBlock));
      used_ = 0;
    }
  }
  std::vector<std::unique_ptr<Record[]>> blocks_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// One group's running totals during the scan. finish() consumes it and turns it into a
// GroupSummary.
struct Accumulator {
  std::string name;
  std::map<std::string, std::string> dimensions;
  std::vector<std::uint32_t> tiles;  // with repeats removed only between neighbours
  RecordBlocks records;
  // The number of distinct (phase, epoch) pairs seen in this group; lists are numbered 0..lists-1
  // in order of first use.
  std::uint32_t lists = 0;
  std::unordered_map<std::uint64_t, std::uint32_t> phase_index;  // (phase, epoch) -> list
  // The plain sum of durations, overlaps included.
  std::uint64_t work = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;

  // Index of the interval list of (phase, epoch), added on first use.
  std::uint32_t phase_list(std::uint32_t phase, std::uint32_t epoch) {
    // The phase goes in the high 32 bits and the epoch in the low 32 bits, so every pair has its
    // own key.
    const std::uint64_t key = (std::uint64_t{phase} << 32) | epoch;
    // A new pair takes the next list number; a pair already seen keeps its number.
    auto [it, inserted] = phase_index.try_emplace(key, lists);
    if (inserted) ++lists;
    return it->second;
  }

  void add(std::uint32_t tile, std::uint32_t list, std::uint64_t offset, std::uint32_t duration) {
    // first_offset starts at 0, so it must be seeded from the first record or the min below would
    // stay at 0.
    if (records.empty()) first_offset = offset;
    if (tiles.empty() || tiles.back() != tile) tiles.push_back(tile);
    // The sum is taken in 64 bits, so the group's last_offset may pass 2^32.
    const std::uint64_t end = offset + duration;
    records.push_back({list, static_cast<std::uint32_t>(offset), duration});
    work += duration;
    first_offset = std::min(first_offset, offset);
    last_offset = std::max(last_offset, end);
  }

  // Rvalue-qualified: the name, the dimensions and the records are moved out or freed, so the
  // accumulator cannot be used afterwards.
  GroupSummary finish(std::uint64_t clock_hz) && {
    GroupSummary g;
    g.name = std::move(name);
    g.dimensions = std::move(dimensions);
    const std::size_t n = records.size();
    g.sample_count = n;
    std::sort(tiles.begin(), tiles.end());
    // tiles only had neighbouring repeats removed, so sorting then std::unique counts the distinct
    // tiles.
    g.tile_count = static_cast<std::uint64_t>(std::unique(tiles.begin(), tiles.end()) - tiles.begin());
    g.phase_count = lists;

    // The intervals, list by list (a counting sort by list), then the union
    // of each list.
    std::vector<std::size_t> starts(std::size_t{lists} + 1, 0);
    // This is a counting sort by list. starts[l+1] counts list l, and the prefix sum makes
    // starts[l] the first slot of list l. For example, records in lists 1,0,1 count to [0,1,2] and
    // sum to [0,1,3], so list 0 gets [0,1) and list 1 gets [1,3).
    records.for_each([&](const Record& r) { ++starts[r.list + 1]; });
    for (std::uint32_t l = 0; l < lists; ++l) starts[l + 1] += starts[l];
    std::vector<Span> spans(n);
    {
      // One write cursor per list, placed at its start; records keep their sample order within a
      // list.
      std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
      records.for_each([&](const Record& r) { spans[next[r.list]++] = {r.offset, r.duration}; });
    }
    // The records are freed before the spans are processed, so both are not held any longer than
    // needed.
    records.clear();
    std::vector<Span> scratch;
    for (std::uint32_t l = 0; l < lists; ++l) {
      // Unions are taken per (phase, epoch) list and then summed, so time covered in two different
      // lists counts twice.
      g.phase_cycles += union_of(std::span<Span>(spans.data() + starts[l], starts[l + 1] - starts[l]), true, scratch);
    }
    scratch = {};
    std::vector<std::uint32_t> durations(n);
    // The durations come out in list order rather than sample order; the percentiles below do not
    // depend on order.
    for (std::size_t i = 0; i < n; ++i) durations[i] = spans[i].second;
    spans = {};

    g.phase_ms = cycles_to_ms(g.phase_cycles, clock_hz);
    g.work_cycles = work;
    // Example: four tiles, each busy with one 100-cycle sample over the same [0,100), give work
    // 400 and phase cycles 100, so 4.0 active tiles.
    g.average_active_tiles = g.phase_cycles == 0 ? 0.0 : static_cast<double>(work) / static_cast<double>(g.phase_cycles);
    g.mean_cycles = n == 0 ? 0.0 : static_cast<double>(work) / static_cast<double>(n);
    if (n > 0) {
      // Ranks in the ascending order of durations; selection gives the same
      // values as a full sort.
      // The maximum is a scan; after the p95 selection every value below
      // its rank lies before it, so the median is selected among those.
      g.maximum_cycles = *std::max_element(durations.begin(), durations.end());
      // Ranks are floored. n = 21 gives rank95 = 19 and rank50 = 10, and n = 1 gives 0 for both.
      // rank50 never exceeds rank95, so the median's range below always contains its rank.
      const std::size_t rank95 = (n - 1) * 95 / 100;
      const std::size_t rank50 = (n - 1) * 50 / 100;
      const auto p95 = durations.begin() + static_cast<std::ptrdiff_t>(rank95);
      std::nth_element(durations.begin(), p95, durations.end());
      g.p95_cycles = *p95;
      std::nth_element(durations.begin(), durations.begin() + static_cast<std::ptrdiff_t>(rank50), p95 + 1);
      g.p50_cycles = durations[rank50];
    }
    g.first_offset = first_offset;
    g.last_offset = last_offset;
    return g;
  }
};

// A kept sample waiting to become an output row. Its metadata is the slice [metadata_begin,
// metadata_begin + metadata_count) of the engine's candidate metadata.
struct Candidate {
  std::uint64_t offset;
  std::uint32_t tile;
  std::uint32_t duration;
  std::uint64_t sequence;  // file order, the last tie-break
  std::uint32_t phase;
  std::uint32_t epoch;
  StepKind kind;
  TextId operation;
  TextId kernel;
  std::uint32_t metadata_begin;
  std::uint32_t metadata_count;
};

// Longer durations come first. Ties go to the lower tile, then the earlier offset, then file
// order; sequence numbers are distinct, so two different candidates are never equal.
bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.duration != b.duration) return a.duration > b.duration;
  if (a.tile != b.tile) return a.tile < b.tile;
  if (a.offset != b.offset) return a.offset < b.offset;
  return a.sequence < b.sequence;
}

// From this many kept samples on, groups are finished by two threads.
constexpr std::size_t kSecondThreadRecords = std::size_t{1} << 20;

// The query as a visitor of samples in tile and sample order. Everything it
// needs of a text (filter results, its group) is worked out once per
// distinct text; per sample only number comparisons, the group's interval
// list and the accumulation remain.
class Engine final : public CycleVisitor {
 public:
  // An empty substring filter is treated as no filter, so no text needs checking for it. keep_ is
  // capped at 2^40 before narrowing to size_t.
  explicit Engine(const Query& q)
      : q_(q),
        contains_(q.operation_contains && !q.operation_contains->empty()),
        phases_(q.phases.begin(), q.phases.end()),
        keep_(static_cast<std::size_t>(std::min<std::uint64_t>(q.samples, std::uint64_t{1} << 40))) {
    // One bit per metadata filter: three filters give 0b111. Exactly 64 filters need the all-ones
    // special case, because shifting by 64 is undefined. With more than 64, all_filters_ stays 0
    // and the slow matching path is used.
    if (q.metadata.size() <= 64) {
      all_filters_ = q.metadata.size() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << q.metadata.size()) - 1;
    }
  }

  // sample() and finish() dereference texts_, so begin() must come first.
  void begin(const ProfileTexts& texts) override { texts_ = &texts; }

  // The hints of the tile just read become the previous tile's, and a fresh hint list sized to
  // this tile's samples is started. tile_group_ is reset so that Tile grouping looks up this
  // tile's group.
  void tile(std::uint32_t physical_tile, std::uint32_t sample_count) override {
    previous_lists_.swap(current_lists_);
    current_lists_.assign(sample_count, ListHint{});
    index_ = 0;
    tile_ = physical_tile;
    first_sample_ = true;
    tile_selected_ = q_.tiles.empty() || q_.tiles.contains(physical_tile);
    tile_group_ = kNone;
  }

  void sample(const ScannedStep& s, std::uint32_t start, std::uint32_t end) override {
    const std::uint32_t index = index_++;
    ++sequence_;
    // Offsets in a tile are measured from the start cycle of its first sample.
    if (first_sample_) {
      first_ = start;
      first_sample_ = false;
    }
    const std::uint32_t duration = end - start;
    // 32-bit unsigned subtraction keeps distances right across a counter wrap: first_ 0xFFFFFFF0
    // and start 0x10 give offset 0x20.
    const std::uint64_t offset = std::uint32_t(start - first_);
    // The span is taken before any filter, so it covers the whole profile and not just the
    // matching samples.
    span_ = std::max(span_, offset + duration);
    // Each filter returns early; a sample is accumulated only if it passes all of them.
    if (!tile_selected_) return;
    if (q_.kind && s.kind != *q_.kind) return;
    // Texts can be added during the scan; any ids not yet seen are classified before their flags
    // are read.
    if (flags_.size() < texts_->size()) learn_texts();
    if (q_.kernel && !(flags_[s.kernel] & kKernelMatch)) return;
    if (contains_ && !(flags_[s.operation] & kContains)) return;
    if (!phases_.empty()) {
      // The result for the previous sample's phase is reused. phase_known_ stops the first sample
      // from matching the initial last_phase_ of 0.
      if (s.phase != last_phase_ || !phase_known_) {
        last_phase_ = s.phase;
        phase_known_ = true;
        last_phase_passes_ = phases_.contains(s.phase);
      }
      if (!last_phase_passes_) return;
    }
    // The sample must cover the point in the half-open range [offset, offset+duration). With
    // offset 10 and duration 5, at=14 matches and at=15 does not; a zero-length sample never
    // matches.
    if (q_.at && !(offset <= *q_.at && offset + duration > *q_.at)) return;
    if (!q_.metadata.empty() && !metadata_matches(s)) return;

    const std::uint32_t group = group_of(s);
    Accumulator& acc = accumulators_[group];
    // The list of the sample at the same place in the previous tile is
    // likely the same one.
    const std::uint64_t key = (std::uint64_t{s.phase} << 32) | s.epoch;
    std::uint32_t list;
    // The hint counts only if both the group and the (phase, epoch) key match. Otherwise the
    // cache, and behind it the group's table, is asked.
    if (index < previous_lists_.size() && previous_lists_[index].group == group && previous_lists_[index].key == key) {
      list = previous_lists_[index].list;
    } else {
      list = phase_list(group, s.phase, s.epoch);
    }
    // The index guard keeps extra samples, beyond the count the tile announced, from writing past
    // the hint list.
    if (index < current_lists_.size()) current_lists_[index] = {key, group, list};
    acc.add(tile_, list, offset, duration);
    ++matched_;
    // With keep_ 0 no sample rows are wanted, so nothing is remembered.
    if (keep_ != 0) remember(s, offset, duration);
  }

  // Finishes every group (in group order). Groups are independent: with
  // many samples a second thread finishes the groups it is given, the
  // largest first to whichever thread has fewer samples so far.
  void finish_groups(std::vector<GroupSummary>& groups, std::uint64_t clock_hz) {
    const std::size_t n = accumulators_.size();
    groups.resize(n);
    std::size_t total = 0;
    for (const auto& acc : accumulators_) total += acc.records.size();
    // Finishing stays on this thread for a single group, for fewer than 2^20 records in total, or
    // on a machine that reports fewer than two hardware threads.
    if (n < 2 || total < kSecondThreadRecords || std::thread::hardware_concurrency() < 2) {
      for (std::size_t g = 0; g < n; ++g) groups[g] = std::move(accumulators_[g]).finish(clock_hz);
      return;
    }
    std::vector<std::size_t> order(n);
    for (std::size_t g = 0; g < n; ++g) order[g] = g;
    // Groups are sorted by size, largest first; the stable sort keeps group order among equal
    // sizes.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return accumulators_[a].records.size() > accumulators_[b].records.size();
    });
    std::vector<std::size_t> mine, other;
    std::size_t mine_size = 0, other_size = 0;
    for (std::size_t g : order) {
      const std::size_t size = accumulators_[g].records.size();
      // Each group goes to the side with fewer records so far, and ties go to this thread. For
      // example, sizes 10, 6, 5 give this thread 10 and the second thread 6 then 5, since 10 > 6
      // when 5 is placed.
      if (mine_size <= other_size) {
        mine.push_back(g);
        mine_size += size;
      } else {
        other.push_back(g);
        other_size += size;
      }
    }
    // The two lists name disjoint groups, and `groups` was sized beforehand, so the threads write
    // separate elements and none are reallocated.
    auto run = [&](const std::vector<std::size_t>& list) {
      for (std::size_t g : list) groups[g] = std::move(accumulators_[g]).finish(clock_hz);
    };
    std::exception_ptr failed;  // of the second thread, rethrown here
    std::thread second;
    try {
      // An exception on the second thread is captured in `failed` instead of leaving the thread.
      second = std::thread([&] {
        try {
          run(other);
        } catch (...) {
          failed = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // If the thread cannot be started, the second list runs here before this thread's own list.
      run(other);  // no second thread to be had
    }
    // If run(mine) throws, this guard still joins the thread; destroying a joinable std::thread
    // would call std::terminate.
    struct Join {
      std::thread& thread;
      ~Join() {
        if (thread.joinable()) thread.join();
      }
    } join{second};
    run(mine);
    // The join must finish before `failed` is read, since the second thread writes it.
    if (second.joinable()) second.join();
    if (failed) std::rethrow_exception(failed);
  }

  QueryReport finish(std::uint64_t clock_hz, std::uint64_t tile_count, std::uint64_t sample_count) && {
    QueryReport out;
    out.clock_hz = clock_hz;
    out.tile_count = tile_count;
    out.sample_count = sample_count;
    out.matched_sample_count = matched_;
    out.profile_span_cycles = span_;
    out.profile_span_ms = cycles_to_ms(span_, clock_hz);
    out.at_offset = q_.at;
    // finish_groups resizes the vector to the number of groups, so this reservation is used right
    // away.
    out.groups.reserve(accumulators_.size());
    finish_groups(out.groups, clock_hz);
    std::sort(out.groups.begin(), out.groups.end(), [&](const GroupSummary& a, const GroupSummary& b) {
      return compare_groups(q_.sort_by, a, b) < 0;
    });
    // The limit is applied after sorting, so the groups kept are the first ones in the chosen
    // order.
    if (q_.limit && *q_.limit < out.groups.size()) out.groups.resize(static_cast<std::size_t>(*q_.limit));

    // remember() can leave up to twice keep_ candidates, so they are fully sorted and cut to keep_
    // here.
    std::sort(candidates_.begin(), candidates_.end(), candidate_before);
    if (candidates_.size() > keep_) candidates_.resize(keep_);
    const auto& texts = *texts_;
    for (const auto& c : candidates_) {
      SampleRecord r;
      r.physical_tile = c.tile;
      r.offset = c.offset;
      r.duration = c.duration;
      r.phase = c.phase;
      r.epoch = c.epoch;
      r.kind = c.kind;
      r.operation = std::string(texts[c.operation]);
      r.kernel = std::string(texts[c.kernel]);
      for (std::uint32_t m = 0; m < c.metadata_count; ++m) {
        // Each entry's name is a text id, resolved through the texts, and its value is copied into
        // a string.
        const auto& e = candidate_metadata_[c.metadata_begin + m];
        r.metadata.push_back({std::string(texts[e.name]), std::string(e.value)});
      }
      out.samples.push_back(std::move(r));
    }
    return out;
  }

 private:
  // Marks a group or list slot not yet assigned.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  // Per-text flags: bit 1 is an exact kernel match, bit 2 holds the operation substring, bit 4 is
  // the metadata grouping key.
  static constexpr std::uint8_t kKernelMatch = 1, kContains = 2, kMetadataKey = 4;

  // Filter results of the texts added since the last call.
  void learn_texts() {
    const auto& texts = *texts_;
    const std::size_t from = flags_.size();
    flags_.resize(texts.size(), 0);
    // Name masks are kept only when the bit-mask path is in use.
    if (!q_.metadata.empty() && all_filters_ != 0) name_filters_.resize(texts.size(), 0);
    for (std::size_t id = from; id < texts.size(); ++id) {
      const std::string_view t = texts[static_cast<TextId>(id)];
      std::uint8_t f = 0;
      if (q_.kernel && t == *q_.kernel) f |= kKernelMatch;
      if (contains_ && t.find(*q_.operation_contains) != std::string_view::npos) f |= kContains;
      if (q_.metadata_key && t == *q_.metadata_key) f |= kMetadataKey;
      flags_[id] = f;
      if (!name_filters_.empty()) {
        std::uint64_t mask = 0;
        for (std::size_t j = 0; j < q_.metadata.size(); ++j) {
          // A name used by several filters sets several bits, so one entry can satisfy all of
          // them.
          if (t == q_.metadata[j].name) mask |= std::uint64_t{1} << j;
        }
        name_filters_[id] = mask;
      }
    }
  }

  // Every filter is satisfied by at least one of the sample's entries.
  bool metadata_matches(const ScannedStep& s) const {
    // With more than 64 filters, every filter is checked against every entry, comparing names as
    // strings.
    if (all_filters_ == 0) {
      for (const auto& f : q_.metadata) {
        bool found = false;
        for (const auto& e : s.metadata) {
          if ((*texts_)[e.name] == f.name && (!f.value || e.value == *f.value)) {
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    std::uint64_t satisfied = 0;
    for (const auto& e : s.metadata) {
      // The loop visits the set bits from low to high by clearing the lowest each time; mask
      // 0b1010 gives j = 1, then j = 3.
      for (std::uint64_t m = name_filters_[e.name]; m != 0; m &= m - 1) {
        const int j = __builtin_ctzll(m);
        const auto& value = q_.metadata[static_cast<std::size_t>(j)].value;
        if (!value || e.value == *value) satisfied |= std::uint64_t{1} << j;
      }
    }
    // Every filter needs at least one matching entry; entries that match no filter change nothing.
    return satisfied == all_filters_;
  }

  // The group of `label`, created with `dimensions` when new.
  std::uint32_t group_named(std::string_view label, std::map<std::string, std::string> dimensions) {
    // Groups are found by label, so two keys with the same label share one group; the dimensions
    // are those given when the group was created.
    auto [it, fresh] = by_name_.try_emplace(std::string(label), static_cast<std::uint32_t>(accumulators_.size()));
    if (fresh) {
      accumulators_.emplace_back();
      accumulators_.back().name = std::string(label);
      accumulators_.back().dimensions = std::move(dimensions);
    }
    return it->second;
  }

  std::uint32_t text_group(TextId id, std::string_view label) {
    // The table grows to the full text count at once, with new slots set to kNone.
    if (group_of_text_.size() <= id) group_of_text_.resize(texts_->size(), kNone);
    std::uint32_t& g = group_of_text_[id];
    if (g == kNone) g = group_named(label, {});
    return g;
  }

  std::uint32_t group_of(const ScannedStep& s) {
    const auto& texts = *texts_;
    switch (q_.group_by) {
      case GroupBy::Kind: {
        // Masked to the four slots of kind_groups_.
        std::uint32_t& g = kind_groups_[static_cast<std::size_t>(s.kind) & 3];
        if (g == kNone) g = group_named(display_name(s.kind), {});
        return g;
      }
      case GroupBy::Kernel: {
        const std::string_view kernel = texts[s.kernel];
        // An empty kernel name is grouped under the label "(no kernel)".
        return text_group(s.kernel, kernel.empty() ? std::string_view("(no kernel)") : kernel);
      }
      case GroupBy::Operation: return text_group(s.operation, texts[s.operation]);
      case GroupBy::Phase: {
        const std::uint64_t key = (std::uint64_t{s.phase} << 32) | s.epoch;
        // Consecutive samples of the same (phase, epoch) reuse the last group without a map
        // lookup.
        if (phase_group_ != kNone && key == phase_key_) return phase_group_;
        auto [it, fresh] = phase_groups_.try_emplace(key, kNone);
        if (fresh) {
          it->second = group_named(fmt::format("phase {}/{}", s.phase, s.epoch),
                                   {{"epoch", std::to_string(s.epoch)}, {"phase", std::to_string(s.phase)}});
        }
        phase_key_ = key;
        phase_group_ = it->second;
        return phase_group_;
      }
      case GroupBy::Tile:
        // tile() reset tile_group_. Two tiles with the same physical number produce the same label
        // and therefore share one group.
        if (tile_group_ == kNone) {
          tile_group_ = group_named(fmt::format("tile {}", tile_), {{"physicalTile", std::to_string(tile_)}});
        }
        return tile_group_;
      case GroupBy::Metadata: {
        // The label is the value of the first entry whose name is the metadata key, or "(missing)"
        // when the sample has no such entry.
        std::string_view label = "(missing)";
        for (const auto& e : s.metadata) {
          if (flags_[e.name] & kMetadataKey) {
            label = e.value;
            break;
          }
        }
        // A label repeated from the previous sample reuses its group without a map lookup.
        if (label_group_ != kNone && same_bytes(label, last_label_)) return label_group_;
        auto it = by_label_.find(label);
        if (it == by_label_.end()) {
          const std::string& key = q_.metadata_key ? *q_.metadata_key : std::string();
          const std::uint32_t g = group_named(label, {{"metadataKey", key}, {"metadataValue", std::string(label)}});
          it = by_label_.emplace(label, g).first;
        }
        last_label_ = it->first;
        label_group_ = it->second;
        return label_group_;
      }
    }
    return 0;
  }

  // Index of the group's interval list for (phase, epoch), added on first
  // use; a small direct-mapped cache sits in front of the group's table.
  std::uint32_t phase_list(std::uint32_t group, std::uint32_t phase, std::uint32_t epoch) {
    const std::uint64_t key = (std::uint64_t{phase} << 32) | epoch;
    // kCacheSize is a power of two, so the mask keeps the low 10 bits of the mix as the slot.
    const std::size_t slot = mix(key, group) & (kCacheSize - 1);
    CacheEntry& c = cache_[slot];
    // A hit needs both the same group and the same key; a slot is shared by any pairs that mix to
    // it.
    if (c.group == group && c.key == key) return c.list;
    const std::uint32_t list = accumulators_[group].phase_list(phase, epoch);
    // On a miss, the slot is overwritten with the pair just looked up.
    c = {key, group, list};
    return list;
  }

  void remember(const ScannedStep& s, std::uint64_t offset, std::uint32_t duration) {
    candidates_.push_back({offset, tile_, duration, sequence_, s.phase, s.epoch, s.kind, s.operation, s.kernel,
                           static_cast<std::uint32_t>(candidate_metadata_.size()),
                           static_cast<std::uint32_t>(s.metadata.size())});
    candidate_metadata_.insert(candidate_metadata_.end(), s.metadata.begin(), s.metadata.end());
    // Pruning starts only at 1024 candidates or at twice keep_, whichever is larger. It keeps the
    // best keep_ and copies their metadata into a fresh list; with keep_ 10, the first prune
    // happens at 1024 candidates and leaves 10.
    if (candidates_.size() >= 2 * keep_ && candidates_.size() >= 1024) {
      std::nth_element(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keep_),
                       candidates_.end(), candidate_before);
      candidates_.resize(keep_);
      std::vector<ScannedMetadata> kept;
      for (auto& c : candidates_) {
        const auto begin = static_cast<std::uint32_t>(kept.size());
        kept.insert(kept.end(), candidate_metadata_.begin() + c.metadata_begin,
                    candidate_metadata_.begin() + c.metadata_begin + c.metadata_count);
        c.metadata_begin = begin;
      }
      candidate_metadata_.swap(kept);
    }
  }

  // Default group kNone, so an unfilled hint never matches group 0.
  struct ListHint {
    std::uint64_t key = 0;
    std::uint32_t group = kNone;
    std::uint32_t list = 0;
  };
  struct CacheEntry {
    std::uint64_t key = 0;
    std::uint32_t group = kNone;
    std::uint32_t list = 0;
  };
  static constexpr std::size_t kCacheSize = 1024;

  const Query& q_;
  const bool contains_;
  const std::unordered_set<std::uint32_t> phases_;
  const std::size_t keep_;
  std::uint64_t all_filters_ = 0;  // 0: more filters than a mask holds
  const ProfileTexts* texts_ = nullptr;

  std::uint32_t tile_ = 0;
  bool tile_selected_ = true;
  bool first_sample_ = true;
  std::uint32_t first_ = 0;
  std::uint64_t span_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t matched_ = 0;
  std::uint32_t last_phase_ = 0;
  bool phase_known_ = false;
  bool last_phase_passes_ = false;

  std::vector<std::uint8_t> flags_;
  std::vector<std::uint64_t> name_filters_;

  std::vector<Accumulator> accumulators_;
  std::unordered_map<std::string, std::uint32_t> by_name_;
  std::vector<std::uint32_t> group_of_text_;
  std::uint32_t kind_groups_[4] = {kNone, kNone, kNone, kNone};
  std::unordered_map<std::uint64_t, std::uint32_t> phase_groups_;
  std::uint64_t phase_key_ = 0;
  std::uint32_t phase_group_ = kNone;
  std::uint32_t tile_group_ = kNone;
  std::unordered_map<std::string_view, std::uint32_t> by_label_;
  std::string_view last_label_;
  std::uint32_t label_group_ = kNone;
  // Direct-mapped cache of kCacheSize slots, indexed as in phase_list().
  std::vector<CacheEntry> cache_ = std::vector<CacheEntry>(kCacheSize);
  std::vector<ListHint> previous_lists_, current_lists_;
  std::uint32_t index_ = 0;

  std::vector<Candidate> candidates_;
  std::vector<ScannedMetadata> candidate_metadata_;
};

}  // namespace

// A zero clock gives 0 ms instead of dividing by zero. For example, 1,330,000 cycles at
// 1,330,000,000 Hz give 1 ms.
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

// The intervals are (start, end) pairs, and the caller's vector is sorted in place.
std::uint64_t union_length(std::vector<Interval>& intervals) {
  std::vector<Interval> scratch;
  return union_of(std::span<Interval>(intervals), false, scratch);
}

// The metric sorts descending. Ties go to the smaller first offset, then to the name in ascending
// order.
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
    // Sorting by name is ascending; equal names fall back to the earlier first offset.
    case SortBy::Name:
      if (auto c = a.name <=> b.name; c != 0) return c;
      return a.first_offset <=> b.first_offset;
  }
  // Reached only for a SortBy value outside the listed cases.
  return std::strong_ordering::equal;
}

// The sample's texts and metadata are copied into owned strings, so the record does not depend on
// the profile's storage.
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

// The in-memory report is replayed through the same engine as a file scan, so both produce the
// same report.
QueryReport query(const ProfileReport& report, const Query& q) {
  Engine engine(q);
  const auto visited = visit_report(report, engine);
  return std::move(engine).finish(visited.clock_hz, visited.tile_count, visited.sample_count);
}

// The descriptor is closed by the scan whether or not it succeeds; a read or decoding failure is
// returned as the scan's error.
std::expected<QueryReport, PackageError> query_file(int fd, const Query& q) {
  Engine engine(q);
  auto scanned = scan_cycle_profile(fd, engine);
  if (!scanned) return std::unexpected(scanned.error());
  return std::move(engine).finish(scanned->clock_hz, scanned->tile_count, scanned->sample_count);
}
}  // namespace ipu::profile
