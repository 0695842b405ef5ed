// The per-operation summary: the longest duration of every (phase, epoch,
// operation) over all tiles, then per operation the count, sum and maximum
// of those.

#include "ipu/profile/inspect.hpp"

#include <algorithm>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "intern.hpp"
#include "ipu/profile/scan.hpp"

namespace ipu::profile {

namespace {

class Summary final : public CycleVisitor {
 public:
  void begin(const ProfileTexts& texts) override { texts_ = &texts; }

  void tile(std::uint32_t, std::uint32_t count) override {
    previous_.swap(current_);
    current_.clear();
    current_.reserve(count);
  }

  void sample(const ScannedStep& s, std::uint32_t start, std::uint32_t end) override {
    const Key key{s.phase, s.epoch, s.operation};
    // Tiles mostly run the same steps in the same order: the entry found
    // for the sample at the same place in the previous tile comes first.
    const std::size_t index = current_.size();
    if (index < previous_.size() && previous_[index].first == key) {
      last_ = previous_[index].second;
      last_key_ = key;
    } else if (last_ == nullptr || !(key == last_key_)) {
      last_ = &steps_[key];
      last_key_ = key;
    }
    current_.emplace_back(key, last_);
    *last_ = std::max(*last_, end - start);
  }

  std::vector<OperationSummary> finish() const {
    // Order of the first aggregation: phase, epoch, then operation bytes.
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::string_view>, std::uint32_t> ordered;
    for (const auto& [key, cycles] : steps_) ordered.emplace(std::tuple(key.phase, key.epoch, (*texts_)[key.operation]), cycles);
    std::map<std::string_view, OperationSummary> operations;
    for (const auto& [key, cycles] : ordered) {
      auto& op = operations[std::get<2>(key)];
      op.phases += 1;
      op.cycles += cycles;
      op.maximum_phase_cycles = std::max(op.maximum_phase_cycles, cycles);
    }
    std::vector<OperationSummary> out;
    out.reserve(operations.size());
    for (auto& [name, op] : operations) {
      op.operation = std::string(name);
      out.push_back(std::move(op));
    }
    return out;
  }

 private:
  struct Key {
    std::uint32_t phase;
    std::uint32_t epoch;
    TextId operation;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return mix(mix(std::uint64_t{k.phase} << 32 | k.epoch, k.operation), 0);
    }
  };
  const ProfileTexts* texts_ = nullptr;
  std::unordered_map<Key, std::uint32_t, KeyHash> steps_;
  Key last_key_{};
  std::uint32_t* last_ = nullptr;  // entries of an unordered_map stay where they are
  std::vector<std::pair<Key, std::uint32_t*>> previous_, current_;
};

}  // namespace

std::vector<OperationSummary> summarize_operations(const ProfileReport& report) {
  ProfileTexts texts;
  TextInterner interner(texts, false);
  Summary summary;
  summary.begin(texts);
  for (const auto& tile : report.tiles) {
    summary.tile(tile.physical_tile, static_cast<std::uint32_t>(tile.samples.size()));
    for (const auto& s : tile.samples) {
      ScannedStep step;
      step.phase = s.phase();
      step.epoch = s.epoch();
      step.operation = *interner.intern(s.operation(), TextInterner::kNoText);
      summary.sample(step, s.start, s.end);
    }
  }
  return summary.finish();
}

std::expected<std::vector<OperationSummary>, PackageError> summarize_operations_file(int fd) {
  Summary summary;
  auto scanned = scan_cycle_profile(fd, summary);
  if (!scanned) return std::unexpected(scanned.error());
  return summary.finish();
}

}  // namespace ipu::profile
