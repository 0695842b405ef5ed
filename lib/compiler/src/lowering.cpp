/*
 * Lowers each exchange phase of a Schedule into per-tile exchange programs.
 * lower_exchanges_with_index walks the phases in index order and first updates a multiset of
 * staged (tensor, tile) pairs from staged_changes. Each exchange phase then goes through a fixed
 * pipeline: validate the transfers, resolve source and destination addresses, and split the
 * transfers into chunks grouped by identical send. Next it colours the groups so that no two
 * sharing a tile run in one epoch, orders the epochs so every source already holds its data, and
 * merges each tile's rows into one program. Each step returns a CompileResult, and the first error
 * ends the whole lowering.
 */
#include "ipu/compiler/lowering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ipu/exchange/builder.hpp"
#include "ipu/support/log.hpp"

namespace ipu::compiler {

namespace {

namespace ex = ipu::exchange;

// Log target for the debug and info records below.
constexpr const char* kTarget = "ipu_compiler";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::unexpected<CompileError> graph_error(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}
std::unexpected<CompileError> memory_error(std::string message) {
  return std::unexpected(CompileError::memory(std::move(message)));
}
std::unexpected<CompileError> exchange_error(const ex::ExchangeError& e) {
  return std::unexpected(CompileError::exchange(e));
}

// (tensor, tile)
using TensorTile = std::pair<TensorId, TileId>;

// Packs the tensor above the low 16 bits and xors in the tile; a collision only slows lookups,
// since the map still compares whole pairs.
struct TensorTileHash {
  std::size_t operator()(const TensorTile& key) const noexcept {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(key.first) << 16) ^ key.second);
  }
};

// Multiset of (tensor, tile) pairs whose staging buffer, filled in an
// earlier exchange phase, is still live.
class StagedSet {
 public:
  // Counts per pair, because more than one staging allocation may stage the same pair; the pair
  // stays present until every one has ended, and remove reports false for a pair never added.
  void add(const TensorTile& pair) { ++counts_[pair]; }
  bool remove(const TensorTile& pair) {
    auto it = counts_.find(pair);
    if (it == counts_.end()) return false;
    if (--it->second == 0) counts_.erase(it);
    return true;
  }
  bool contains(const TensorTile& pair) const { return counts_.contains(pair); }
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [pair, count] : counts_) f(pair);
  }

 private:
  std::unordered_map<TensorTile, std::size_t, TensorTileHash> counts_;
};

// The changes of the staged set at each phase.
struct StagedChanges {
  // entering[p] holds pairs whose staged data becomes usable at phase p, and leaving[p] holds
  // pairs whose staging allocation ends at p.
  std::vector<std::vector<TensorTile>> entering;
  std::vector<std::vector<TensorTile>> leaving;
};

// A buffer filled in exchange phase s counts from s + 1, never before live_from, until live_until;
// e.g. staging phase 3 with life [2, 6) enters at 4 and leaves at 6. Empty windows and starts past
// the last phase are dropped. A leave at or past the phase count is dropped too, because no loop
// reaches it. As a result, every recorded leave comes after its enter.
StagedChanges staged_changes(const Schedule& schedule) {
  const std::size_t phases = schedule.phases.size();
  StagedChanges changes{std::vector<std::vector<TensorTile>>(phases), std::vector<std::vector<TensorTile>>(phases)};
  for (const Allocation& a : schedule.allocations) {
    const auto* staging = a.kind.get_if<AllocationKind::ExchangeStaging>();
    if (staging == nullptr) continue;
    // A staging phase at the top of the range has no later phase.
    const PhaseIndex after = staging->phase == std::numeric_limits<PhaseIndex>::max() ? staging->phase
                                                                                       : staging->phase + 1;
    const PhaseIndex start = std::max(after, a.live_from);
    if (start >= a.live_until || start >= phases) continue;
    changes.entering[start].emplace_back(a.tensor, a.tile);
    if (a.live_until < phases) changes.leaving[a.live_until].emplace_back(a.tensor, a.tile);
  }
  return changes;
}

struct ResolvedTransfer {
  // Points into the phase's transfer list, which must outlive this record.
  const Transfer* transfer;
  std::uint32_t source_address;
  std::uint32_t destination_address;
};

struct Destination {
  TileId tile;
  std::uint32_t address;
};

// One chunk to be sent: (tensor, source tile, source address, bytes) and
// where it goes.
struct PendingGroup {
  TensorId tensor;
  TileId source_tile;
  std::uint32_t source_address;
  std::uint32_t bytes;
  std::vector<Destination> destinations;
};

struct GroupKey {
  // One group per distinct key; equality compares all four fields.
  TensorId tensor;
  TileId tile;
  std::uint32_t address;
  std::uint32_t bytes;
  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& key) const noexcept {
    // Mixes all four fields; as with TensorTileHash, a collision only costs speed.
    std::uint64_t h = static_cast<std::uint64_t>(key.tensor) * 0x9E3779B97F4A7C15ULL;
    h ^= (static_cast<std::uint64_t>(key.address) << 16 | key.tile) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(key.bytes) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return std::hash<std::uint64_t>()(h);
  }
};

// "[a, b, c]" of already formatted items.
template <typename Range, typename F>
std::string list_text(const Range& range, F&& item) {
  // An empty range gives "[]".
  std::string text = "[";
  bool first = true;
  for (const auto& value : range) {
    if (!first) text += ", ";
    first = false;
    text += item(value);
  }
  text += ']';
  return text;
}

std::string words_text(std::span<const ex::Word> words) {
  return list_text(words, [](ex::Word w) { return fmt::format("0x{:08x}", w); });
}

// The compute phases that produce `tensor` on `tile`: "{phase}/{operation}"
// joined by ",".
std::string producers_text(const Schedule& schedule, TensorId tensor, TileId tile) {
  // Lists only the first matching command of each compute phase, and a command without
  // specialization prints an empty operation, e.g. "4/". The text is empty when nothing produces
  // the tensor there.
  std::string text;
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = schedule.phases[p].compute();
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      if (!command || command->tile != tile || command->output != tensor) continue;
      if (!text.empty()) text += ',';
      fmt::format_to(std::back_inserter(text), "{}/{}", p,
                     command->specialization ? command->specialization->operation : std::string());
      break;
    }
  }
  return text;
}

// Step 2: the source and destination address of every transfer.
CompileResult<std::vector<ResolvedTransfer>> resolve_addresses(const Schedule& schedule, const AllocationIndex& index,
                                                               PhaseIndex p, const std::vector<Transfer>& transfers,
                                                               const StagedSet& staged) {
  // Explicit staging addresses are keyed by destination, so a tile that receives the tensor at a
  // fixed address in this phase can send on from that address. emplace keeps the first address
  // given for a repeated pair.
  std::unordered_map<TensorTile, std::uint32_t, TensorTileHash> explicit_map;
  for (const Transfer& t : transfers) {
    if (t.staging_address) explicit_map.emplace(TensorTile{t.tensor, t.destination_tile}, *t.staging_address);
  }

  std::vector<ResolvedTransfer> resolved;
  resolved.reserve(transfers.size());
  for (const Transfer& t : transfers) {
    // An ambiguous home on the source tile is an error here; no home at all comes back as a null
    // pointer and leaves live_home empty.
    auto home = index.live_home(t.tensor, t.source_tile, p);
    if (!home) return std::unexpected(home.error());

    // One walk over the tensor's allocations finds the staging candidates
    // of both ends.
    std::optional<std::uint32_t> earlier_staging;  // (a)
    std::optional<std::uint32_t> this_staging;     // (c)
    std::optional<std::uint32_t> destination = t.staging_address;
    // Chains run in store order, so the first matching allocation wins for each candidate. (a) is
    // a buffer from an earlier exchange that is still live now, and (c) is the buffer this phase
    // fills on the source tile.
    for (const Allocation& a : index.allocations_of(t.tensor)) {
      const auto* staging = a.kind.get_if<AllocationKind::ExchangeStaging>();
      if (staging == nullptr) continue;
      if (a.tile == t.source_tile) {
        if (!earlier_staging && staging->phase < p && a.live_at(p)) earlier_staging = a.address;
        if (!this_staging && staging->phase == p) this_staging = a.address;
      }
      // Without an explicit address, the destination is the staging allocation this phase assigns
      // on the destination tile.
      if (!destination && a.tile == t.destination_tile && staging->phase == p) destination = a.address;
    }
    std::optional<std::uint32_t> live_home;  // (b)
    if (*home != nullptr) live_home = (*home)->address;
    std::optional<std::uint32_t> explicit_source;  // (d)
    if (auto it = explicit_map.find(TensorTile{t.tensor, t.source_tile}); it != explicit_map.end()) {
      explicit_source = it->second;
    }

    // A tile that already holds the tensor sends what it holds; otherwise
    // the tensor reaches it during this phase.
    const bool held = staged.contains(TensorTile{t.tensor, t.source_tile}) || live_home.has_value();
    // Held tiles prefer earlier staging, then the live home; other tiles prefer the buffer they
    // receive into during this phase, explicit first. E.g. a tile with a live home and a buffer
    // for this phase sends from the home. A tile with neither sends from its explicit or
    // this-phase address, and order_epochs later places the filling epoch first.
    const std::optional<std::uint32_t>* order[4];
    if (held) {
      order[0] = &earlier_staging, order[1] = &live_home, order[2] = &this_staging, order[3] = &explicit_source;
    } else {
      order[0] = &explicit_source, order[1] = &this_staging, order[2] = &earlier_staging, order[3] = &live_home;
    }
    std::optional<std::uint32_t> source;
    for (const auto* candidate : order) {
      if (candidate->has_value()) {
        source = *candidate;
        break;
      }
    }
    // The error lists the tile's home lifetimes and producing compute phases, to show why nothing
    // was live.
    if (!source) {
      return memory_error(fmt::format(
          "missing source allocation for tensor {} on tile {} at phase {}; homes: {}; producers: {}", t.tensor,
          t.source_tile, p, index.home_lifetimes(t.tensor, t.source_tile),
          producers_text(schedule, t.tensor, t.source_tile)));
    }
    if (!destination) {
      return memory_error(
          fmt::format("missing staging address for tensor {} on tile {}", t.tensor, t.destination_tile));
    }
    resolved.push_back(ResolvedTransfer{&t, *source, *destination});
  }
  return resolved;
}

// Step 3: chunks of at most kExchangeChunkBytes, one group per distinct
// (tensor, source tile, source address, bytes).
CompileResult<std::vector<PendingGroup>> split_and_group(const std::vector<ResolvedTransfer>& resolved) {
  // Each transfer is cut into kExchangeChunkBytes pieces, with a shorter last piece: for chunk
  // size C, 2C + 4 bytes give C, C and 4 bytes at offsets 0, C and 2C. Pieces with the same
  // tensor, source tile, source address and length share one group and become one multicast. A
  // zero-byte transfer adds nothing, and groups keep first-seen order.
  std::vector<PendingGroup> groups;
  std::unordered_map<GroupKey, std::size_t, GroupKeyHash> by_key;
  by_key.reserve(resolved.size());
  for (const ResolvedTransfer& r : resolved) {
    const Transfer& t = *r.transfer;
    for (std::uint64_t o = 0; o < t.bytes; o += kExchangeChunkBytes) {
      const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(t.bytes - o, kExchangeChunkBytes));
      // Each piece's start must still fit in 32 bits on both the source and the destination side.
      if (r.source_address + o > kU32Max) return memory_error("split exchange source address overflow");
      if (r.destination_address + o > kU32Max) return memory_error("split exchange destination address overflow");
      const auto source_address = static_cast<std::uint32_t>(r.source_address + o);
      const Destination destination{t.destination_tile, static_cast<std::uint32_t>(r.destination_address + o)};
      const GroupKey key{t.tensor, t.source_tile, source_address, chunk};
      auto [it, inserted] = by_key.try_emplace(key, groups.size());
      if (inserted) {
        groups.push_back(PendingGroup{t.tensor, t.source_tile, source_address, chunk, {destination}});
      } else {
        groups[it->second].destinations.push_back(destination);
      }
    }
  }
  // Destinations are sorted by tile, so receivers come out in tile order and their addresses move
  // with them.
  for (PendingGroup& g : groups) {
    if (g.destinations.size() > 1) {
      std::sort(g.destinations.begin(), g.destinations.end(),
                [](const Destination& a, const Destination& b) { return a.tile < b.tile; });
    }
  }
  return groups;
}

// Step 4: greedy colouring by saturation. Groups that share a tile, as
// sender or receiver, get different colours; the result lists the groups of
// each colour in group order.
CompileResult<std::vector<std::vector<std::size_t>>> colour_groups(const std::vector<PendingGroup>& groups) {
  // Saturation-first greedy colouring: the group with the most distinct colours among its coloured
  // neighbours goes next and takes the smallest colour its neighbours don't use. Entries are never
  // updated; a new one is pushed when saturation rises. E.g. for groups A 0→1, B 0→2 and C 3→4 of
  // one tensor, A and B share tile 0, and ties favour the larger index. So B gets 0, A gets 1 and
  // C gets 0, giving epochs [B, C] and [A].
  const std::size_t count = groups.size();

  // Neighbours: groups listed under a common tile. The lists of all tiles
  // are laid out one after another (a counting sort by tile).
  std::size_t largest_tile = 0;
  std::size_t uses = 0;
  for (const PendingGroup& g : groups) {
    largest_tile = std::max<std::size_t>(largest_tile, g.source_tile);
    for (const Destination& d : g.destinations) largest_tile = std::max<std::size_t>(largest_tile, d.tile);
    uses += 1 + g.destinations.size();
  }
  // first_use[t + 1] first counts the uses of tile t; the prefix sum then turns first_use[t] into
  // the start of tile t's slice in users.
  std::vector<std::size_t> first_use(largest_tile + 2, 0);
  for (const PendingGroup& g : groups) {
    ++first_use[g.source_tile + 1];
    for (const Destination& d : g.destinations) ++first_use[d.tile + 1];
  }
  for (std::size_t t = 1; t < first_use.size(); ++t) first_use[t] += first_use[t - 1];
  std::vector<std::size_t> users(uses);
  {
    // A write cursor per tile, so each group lands in the slice of every tile it touches.
    std::vector<std::size_t> next(first_use.begin(), first_use.end() - 1);
    for (std::size_t g = 0; g < count; ++g) {
      users[next[groups[g].source_tile]++] = g;
      for (const Destination& d : groups[g].destinations) users[next[d.tile]++] = g;
    }
  }
  std::vector<std::vector<std::size_t>> neighbours(count);
  // Every pair of groups in one tile's slice becomes neighbours; the duplicates this creates are
  // removed below.
  for (std::size_t t = 0; t + 1 < first_use.size(); ++t) {
    for (std::size_t i = first_use[t]; i < first_use[t + 1]; ++i) {
      for (std::size_t j = first_use[t]; j < first_use[t + 1]; ++j) {
        if (i != j) neighbours[users[i]].push_back(users[j]);
      }
    }
  }
  for (auto& list : neighbours) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  struct Entry {
    std::size_t saturation;
    std::size_t degree;
    TileId source_tile;
    TensorId tensor;
    std::size_t index;
  };
  // Orders entries from worst to best: the queue's top is the largest
  // saturation, then the largest degree, the smallest source tile, the
  // smallest tensor and the largest group index.
  const auto worse = [](const Entry& a, const Entry& b) {
    if (a.saturation != b.saturation) return a.saturation < b.saturation;
    if (a.degree != b.degree) return a.degree < b.degree;
    if (a.source_tile != b.source_tile) return a.source_tile > b.source_tile;
    if (a.tensor != b.tensor) return a.tensor > b.tensor;
    return a.index < b.index;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(worse)> queue(worse);
  for (std::size_t g = 0; g < count; ++g) {
    queue.push(Entry{0, neighbours[g].size(), groups[g].source_tile, groups[g].tensor, g});
  }

  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> colour(count, kNone);
  std::vector<std::size_t> saturation(count, 0);
  // (group, colour) for every colour among a group's coloured neighbours.
  std::unordered_set<std::uint64_t> neighbour_colours;
  // Unique while group < count, so one set records (group, colour) pairs for all groups.
  const auto colour_key = [count](std::size_t group, std::size_t c) {
    return static_cast<std::uint64_t>(c) * count + group;
  };
  std::vector<char> taken;
  std::size_t coloured = 0;
  std::size_t colours = 0;
  while (coloured < count) {
    if (queue.empty()) return graph_error("exchange coloring failed");
    const Entry entry = queue.top();
    queue.pop();
    const std::size_t g = entry.index;
    // Skips outdated entries: the group is already coloured, or the entry was pushed before the
    // group's saturation last rose.
    if (colour[g] != kNone || entry.saturation != saturation[g]) continue;

    // A group has at most degree neighbours, so one of the colours
    // 0 ... degree is free.
    taken.assign(neighbours[g].size() + 1, 0);
    for (std::size_t n : neighbours[g]) {
      // Colours at or above taken.size() are ignored, since they cannot block the search.
      if (colour[n] != kNone && colour[n] < taken.size()) taken[colour[n]] = 1;
    }
    const auto c = static_cast<std::size_t>(std::find(taken.begin(), taken.end(), 0) - taken.begin());
    colour[g] = c;
    colours = std::max(colours, c + 1);
    ++coloured;
    for (std::size_t n : neighbours[g]) {
      // A neighbour's saturation rises only the first time it sees colour c, so it counts distinct
      // colours.
      if (colour[n] != kNone || !neighbour_colours.insert(colour_key(n, c)).second) continue;
      ++saturation[n];
      queue.push(Entry{saturation[n], neighbours[n].size(), groups[n].source_tile, groups[n].tensor, n});
    }
  }

  // Epoch e holds the groups of colour e in group order; no groups give no epochs.
  std::vector<std::vector<std::size_t>> epochs(colours);
  for (std::size_t g = 0; g < count; ++g) {
    if (colour[g] == kNone) return graph_error("uncolored exchange group");
    epochs[colour[g]].push_back(g);
  }
  return epochs;
}

// Step 5: epochs in an order in which every group's data is on its source
// tile when the epoch runs.
CompileResult<std::vector<std::size_t>> order_epochs(PhaseIndex p, const std::vector<PendingGroup>& groups,
                                                     const std::vector<std::vector<std::size_t>>& epochs,
                                                     const StagedSet& staged, const AllocationIndex& index) {
  // Repeatedly takes the first pending epoch, in colour order, whose every group is ready. A group
  // is ready when its pair was staged in an earlier phase, has a live home now, or was delivered
  // by an epoch already placed. Placing an epoch makes its destinations available. If no pending
  // epoch is ready, the error lists every group that is not ready.
  std::unordered_set<TensorTile, TensorTileHash> available;
  staged.for_each([&](const TensorTile& pair) { available.insert(pair); });
  // A home counts only while it is live: a tile whose home of the tensor
  // has ended gets the data in this phase and sends from the buffer it
  // receives into, so it must wait for the epoch that fills that buffer.
  std::unordered_map<TensorTile, bool, TensorTileHash> has_home;
  const auto resident = [&](const TensorTile& pair) {
    // Caches live_home per pair; an error from live_home counts as not resident.
    auto [it, inserted] = has_home.try_emplace(pair, false);
    if (inserted) {
      auto home = index.live_home(pair.first, pair.second, p);
      it->second = home && *home != nullptr;
    }
    return it->second;
  };
  const auto ready = [&](std::size_t g) {
    const TensorTile pair{groups[g].tensor, groups[g].source_tile};
    return available.contains(pair) || resident(pair);
  };

  std::vector<std::size_t> pending(epochs.size());
  for (std::size_t e = 0; e < epochs.size(); ++e) pending[e] = e;
  std::vector<std::size_t> ordered;
  ordered.reserve(epochs.size());
  while (!pending.empty()) {
    const auto next = std::find_if(pending.begin(), pending.end(), [&](std::size_t e) {
      return std::all_of(epochs[e].begin(), epochs[e].end(), ready);
    });
    if (next == pending.end()) {
      std::string missing;
      for (std::size_t e : pending) {
        for (std::size_t g : epochs[e]) {
          if (ready(g)) continue;
          if (!missing.empty()) missing += ", ";
          fmt::format_to(std::back_inserter(missing), "tensor {} on tile {}", groups[g].tensor, groups[g].source_tile);
        }
      }
      return graph_error(
          fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}", p, missing));
    }
    const std::size_t e = *next;
    pending.erase(next);
    ordered.push_back(e);
    for (std::size_t g : epochs[e]) {
      for (const Destination& d : groups[g].destinations) available.emplace(groups[g].tensor, d.tile);
    }
  }
  return ordered;
}

struct BuiltRows {
  ex::Row sender{};
  std::vector<ex::Row> receivers;
};

// Step 6.2-6.3: the programs of one group, offset and patched.
CompileResult<BuiltRows> build_group_rows(const ex::Topology& topology, const PendingGroup& group, std::uint32_t words,
                                          std::uint32_t offset) {
  BuiltRows rows;
  // A single destination at offset 0 uses a point-to-point plan whose receiver is finalized with
  // the source's physical id; anything else uses a multicast plan built at cycle 0 and shifted by
  // offset.
  if (offset == 0 && group.destinations.size() == 1) {
    const TileId destination = group.destinations.front().tile;
    auto plan = topology.point_to_point(group.source_tile, destination, words);
    if (!plan) return exchange_error(plan.error());
    rows.sender = plan->sender;
    auto receiver = ex::finalize_point_receiver(plan->receiver, topology.physical(group.source_tile));
    if (!receiver) return exchange_error(receiver.error());
    rows.receivers.push_back(*receiver);
  } else {
    std::vector<std::uint16_t> receivers;
    receivers.reserve(group.destinations.size());
    for (const Destination& d : group.destinations) receivers.push_back(d.tile);
    auto plan = topology.multicast(group.source_tile, receivers, words, 0);
    if (!plan) return exchange_error(plan.error());
    auto sender = ex::offset_plan(plan->sender, offset);
    if (!sender) return exchange_error(sender.error());
    rows.sender = *sender;
    rows.receivers.reserve(plan->receivers.size());
    for (const ex::Row& row : plan->receivers) {
      auto receiver = ex::offset_plan(row, offset);
      if (!receiver) return exchange_error(receiver.error());
      rows.receivers.push_back(*receiver);
    }
  }

  auto sender = ex::patch_sender_address(rows.sender, group.source_address);
  if (!sender) return exchange_error(sender.error());
  rows.sender = *sender;
  for (std::size_t i = 0; i < rows.receivers.size(); ++i) {
    // Receivers pair with destinations by position, so the plan's rows must follow the destination
    // order given.
    auto receiver = ex::patch_receiver_address(rows.receivers[i], group.destinations[i].address);
    if (!receiver) return exchange_error(receiver.error());
    rows.receivers[i] = *receiver;
  }
  return rows;
}

// Steps 6 and 7: programs of every epoch merged per tile and closed at the
// phase's horizon.
CompileResult<LoweredExchangePhase> build_phase(const ex::Topology& topology, PhaseIndex p,
                                                const std::vector<PendingGroup>& groups,
                                                const std::vector<std::vector<std::size_t>>& epochs,
                                                const std::vector<std::size_t>& order) {
  // All ordered epochs are laid out one after another in time and returned as a single
  // LoweredExchangeEpoch. Builders live in a std::map, so tile_rows are filled in ascending tile
  // order.
  std::map<TileId, ex::PlanProgramBuilder> builders;
  std::uint32_t horizon = 0;
  std::uint64_t payload = 0;
  LoweredExchangeEpoch epoch;
  for (std::size_t e : order) {
    // Each epoch starts one cycle after every earlier row has ended.
    const std::uint32_t offset = horizon == 0 ? 0 : (horizon == kU32Max ? horizon : horizon + 1);
    for (std::size_t g : epochs[e]) {
      const PendingGroup& group = groups[g];
      // Sizes must be positive multiples of 4; e.g. 12 bytes become 3 words.
      if (group.bytes == 0 || group.bytes % 4 != 0) {
        return graph_error(fmt::format("tensor {} exchange size is not whole words", group.tensor));
      }
      const std::uint32_t words = group.bytes / 4;
      auto rows = build_group_rows(topology, group, words, offset);
      if (!rows) return std::unexpected(rows.error());

      IPU_DEBUG(kTarget, "lowered multicast rows", {"source", group.source_tile},
                {"destinations",
                 log::display(list_text(group.destinations, [](const Destination& d) { return fmt::format("{}", d.tile); }))},
                {"destination_addresses", log::display(list_text(group.destinations, [](const Destination& d) {
                   return fmt::format("0x{:x}", d.address);
                 }))},
                {"sender", log::display(words_text(rows->sender))},
                {"receivers", log::display(list_text(rows->receivers, [](const ex::Row& r) { return words_text(r); }))});

      if (auto appended = builders[group.source_tile].append_scheduled_row(rows->sender); !appended) {
        return exchange_error(appended.error());
      }
      for (std::size_t i = 0; i < rows->receivers.size(); ++i) {
        if (auto appended = builders[group.destinations[i].tile].append_scheduled_row(rows->receivers[i]);
            !appended) {
          return exchange_error(appended.error());
        }
      }

      // A group ends at its latest event cycle over sender and receivers, and horizon keeps the
      // maximum over all groups so far.
      std::uint32_t end = 0;
      auto sender_cycles = ex::plan_event_cycles(rows->sender);
      if (!sender_cycles) return exchange_error(sender_cycles.error());
      end = *sender_cycles;
      for (const ex::Row& row : rows->receivers) {
        auto cycles = ex::plan_event_cycles(row);
        if (!cycles) return exchange_error(cycles.error());
        end = std::max(end, *cycles);
      }
      horizon = std::max(horizon, end);
      payload += words;

      LoweredExchangeGroup lowered;
      lowered.source_tile = group.source_tile;
      lowered.destination_tiles.reserve(group.destinations.size());
      for (const Destination& d : group.destinations) lowered.destination_tiles.push_back(d.tile);
      lowered.tensor = group.tensor;
      lowered.bytes = group.bytes;
      lowered.addressing = ExchangeAddressing::Absolute;
      lowered.sender = rows->sender;
      lowered.receivers = std::move(rows->receivers);
      epoch.groups.push_back(std::move(lowered));
    }
  }

  for (auto& [tile, builder] : builders) {
    // Every tile's program is closed at the same horizon, whichever epochs it took part in.
    auto program = std::move(builder).finish(horizon);
    if (!program) return exchange_error(program.error());
    epoch.tile_rows.emplace(tile, std::move(*program));
  }
  IPU_DEBUG(kTarget, "composed exchange programs", {"horizon", horizon}, {"tile_rows", log::display([&] {
              std::string text = "{";
              bool first = true;
              for (const auto& [tile, program] : epoch.tile_rows) {
                if (!first) text += ", ";
                first = false;
                fmt::format_to(std::back_inserter(text), "{}: {}", tile, words_text(program));
              }
              return text + "}";
            }())});

  LoweredExchangePhase lowered;
  lowered.phase = p;
  // One launch when any epoch exists, estimated cycles equal to horizon, and payload in words; a
  // phase with no groups gets zero cost and no epochs.
  lowered.cost = ExchangeCost{order.empty() ? 0U : 1U, horizon, payload};
  if (!order.empty()) {
    epoch.cost = lowered.cost;
    lowered.epochs.push_back(std::move(epoch));
  }
  return lowered;
}

}  // namespace

std::string_view addressing_name(ExchangeAddressing addressing) {
  // Any value other than Relative is named "Absolute".
  return addressing == ExchangeAddressing::Relative ? "Relative" : "Absolute";
}

CompileResult<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const ex::Topology& topology) const {
  // Builds a fresh index on each call; lower_exchanges_with_index lets a caller reuse one built
  // over these same allocations.
  const AllocationIndex index(allocations);
  return lower_exchanges_with_index(topology, index);
}

CompileResult<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const ex::Topology& topology, const AllocationIndex& index) const {
  // The topology must cover at least tile_count tiles.
  if (topology.tile_count() < tile_count) return graph_error("exchange topology has too few tiles");

  const StagedChanges changes = staged_changes(*this);
  StagedSet staged;
  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  std::size_t exchange_phases = 0;
  for (PhaseIndex p = 0; p < phases.size(); ++p) {
    // The staged set is updated before the phase's own exchange, so it holds only pairs filled by
    // earlier phases whose buffers are live at p.
    for (const TensorTile& pair : changes.leaving[p]) {
      if (!staged.remove(pair)) return graph_error("staging lifetime removal underflow");
    }
    for (const TensorTile& pair : changes.entering[p]) staged.add(pair);

    const auto* exchange = phases[p].exchange();
    // Phases without an exchange still update the staged set above but produce no lowered entry.
    if (exchange == nullptr) continue;
    ++exchange_phases;

    if (auto valid = validate_transfers(exchange->transfers); !valid) return std::unexpected(valid.error());
    auto resolved = resolve_addresses(*this, index, p, exchange->transfers, staged);
    if (!resolved) return std::unexpected(resolved.error());
    auto groups = split_and_group(*resolved);
    if (!groups) return std::unexpected(groups.error());
    auto epochs = colour_groups(*groups);
    if (!epochs) return std::unexpected(epochs.error());
    auto order = order_epochs(p, *groups, *epochs, staged, index);
    if (!order) return std::unexpected(order.error());
    auto phase = build_phase(topology, p, *groups, *epochs, *order);
    if (!phase) return std::unexpected(phase.error());
    launches += phase->cost.launches;
    lowered.push_back(std::move(*phase));
  }

  // The cache fields log 0 hits and one miss per exchange phase.
  IPU_INFO(kTarget, "lowered exchange schedule", {"phases", lowered.size()}, {"launches", launches},
           {"phase_cache_hits", 0}, {"phase_cache_misses", exchange_phases});
  return lowered;
}

}  // namespace ipu::compiler
