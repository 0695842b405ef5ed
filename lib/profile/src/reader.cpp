// Readers of cycle profiles and memory profiles.

#include <capnp/serialize.h>
#include <kj/exception.h>
#include <kj/io.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "cycle_profile.capnp.h"
#include "ipu/profile/profile.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"
#include "memory_profile.capnp.h"

namespace ipu::profile {

std::string_view display_name(StepKind kind) {
  switch (kind) {
    case StepKind::Exchange: return "exchange";
    case StepKind::Compute: return "compute";
    case StepKind::Synchronization: return "synchronization";
    case StepKind::Idle: return "idle";
  }
  return "unknown";
}

namespace {

// Closes the caller's descriptor when the read ends, however it ends.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// No fixed traversal limit, so that profiles of any size can be read; the
// limit grows with the message (an honest read visits every word about
// once). It still stops lists of zero-sized elements, which occupy no bytes,
// from claiming billions of elements in a small damaged file.
capnp::ReaderOptions reader_options(std::size_t message_words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::max<std::uint64_t>(std::uint64_t{2} * message_words, std::uint64_t{1} << 20);
  options.nestingLimit = 64;
  return options;
}

std::string_view view(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

std::uint64_t hash_bytes(std::uint64_t h, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  h = mix(h, n);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, p, 8);
    h = mix(h, word);
  }
  if (n > 0) {
    std::uint64_t word = 0;
    __builtin_memcpy(&word, p, n);
    h = mix(h, word);
  }
  return h;
}

// Steps, texts and metadata lists of one report, each distinct value stored
// once. A text is checked as UTF-8 the first time it is seen; later copies
// have the same bytes.
class Storage {
 public:
  // The stored step equal to the file's `step`, added on first sight. The
  // step's kind must already have been checked. `hint` is a stored step that
  // is likely equal (the one at the same place in the previous tile), tried
  // before the table.
  std::expected<const ProfileStep*, PackageError> step(schema::ProfileStep::Reader step, const ProfileStep* hint) {
    auto operation = view(step.getOperation());
    auto kernel = view(step.getKernel());
    const bool has_metadata = step.hasMetadata();
    capnp::List<schema::MetadataEntry>::Reader metadata;
    if (has_metadata) metadata = step.getMetadata();
    const std::uint32_t count = has_metadata ? metadata.size() : 0;
    const auto kind = static_cast<StepKind>(step.getKind());
    meta_.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
      auto entry = metadata[i];
      meta_.push_back({view(entry.getName()), view(entry.getValue())});
    }
    auto equal = [&](const ProfileStep& st) {
      if (st.phase != step.getPhase() || st.epoch != step.getEpoch() || st.step_value != step.getId() ||
          st.kind != kind || st.operation != operation || st.kernel != kernel || st.metadata.size() != count) {
        return false;
      }
      for (std::uint32_t m = 0; m < count; ++m) {
        if (st.metadata[m].name != meta_[m].name || st.metadata[m].value != meta_[m].value) return false;
      }
      return true;
    };
    if (hint != nullptr && equal(*hint)) return hint;

    std::uint64_t h = mix(mix(mix(std::uint64_t{step.getPhase()} << 32 | step.getEpoch(), step.getId()),
                              static_cast<std::uint64_t>(kind)),
                          count);
    h = hash_bytes(h, operation);
    h = hash_bytes(h, kernel);
    for (const auto& m : meta_) {
      h = hash_bytes(h, m.name);
      h = hash_bytes(h, m.value);
    }

    if (slots_.empty()) slots_.assign(1024, kEmpty);
    std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i] != kEmpty; i = (i + 1) & mask) {
      const Entry& e = entries_[slots_[i]];
      if (e.hash == h && equal(*e.step)) return e.step;
    }

    ProfileStep fresh;
    fresh.phase = step.getPhase();
    fresh.epoch = step.getEpoch();
    fresh.step_value = step.getId();
    fresh.kind = kind;
    auto op = text(operation);
    if (!op) return std::unexpected(PackageError::utf8(op.error()));
    fresh.operation = *op;
    auto ke = text(kernel);
    if (!ke) return std::unexpected(PackageError::utf8(ke.error()));
    fresh.kernel = *ke;
    if (count > 0) {
      std::vector<ProfileMetadata> entries;
      for (std::uint32_t m = 0; m < count; ++m) {
        auto name = text(meta_[m].name);
        if (!name) return std::unexpected(PackageError::utf8(name.error()));
        auto value = text(meta_[m].value);
        if (!value) return std::unexpected(PackageError::utf8(value.error()));
        entries.push_back({*name, *value});
      }
      fresh.metadata = metadata_list(std::move(entries));
    }
    const ProfileStep* stored = &steps_.emplace_back(fresh);
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back({h, stored});
    if (entries_.size() * 2 > slots_.size()) grow();
    return stored;
  }

 private:
  struct Entry {
    std::uint64_t hash;
    const ProfileStep* step;
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

  void grow() {
    slots_.assign(slots_.size() * 2, kEmpty);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t e = 0; e < entries_.size(); ++e) {
      std::size_t i = entries_[e].hash & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = e;
    }
  }

  std::expected<std::string_view, Utf8Error> text(std::string_view bytes) {
    if (auto it = texts_.find(bytes); it != texts_.end()) return *it;
    if (auto bad = check_utf8(std::string_view(bytes.data(), bytes.size()))) return std::unexpected(*bad);
    const std::string& owned = pool_.emplace_back(bytes);
    std::string_view stored(owned);
    texts_.insert(stored);
    return stored;
  }

  // Stored lists are shared by steps with equal metadata.
  std::span<const ProfileMetadata> metadata_list(std::vector<ProfileMetadata> entries) {
    std::vector<const char*> key;
    for (const auto& e : entries) {
      key.push_back(e.name.data());
      key.push_back(e.value.data());
    }
    if (auto it = sets_.find(key); it != sets_.end()) return it->second;
    const auto& stored = set_pool_.emplace_back(std::move(entries));
    std::span<const ProfileMetadata> span(stored);
    sets_.emplace(std::move(key), span);
    return span;
  }

  struct KeyHash {
    std::size_t operator()(const std::vector<const char*>& key) const {
      std::size_t h = 0xcbf29ce484222325ull;
      for (const char* p : key) h = (h ^ reinterpret_cast<std::uintptr_t>(p)) * 0x100000001b3ull;
      return h;
    }
  };
  std::deque<ProfileStep> steps_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;
  std::deque<std::string> pool_;
  std::unordered_set<std::string_view> texts_;
  std::deque<std::vector<ProfileMetadata>> set_pool_;
  std::unordered_map<std::vector<const char*>, std::span<const ProfileMetadata>, KeyHash> sets_;
  std::vector<ProfileMetadata> meta_;  // the file's entries of the step being read
};

std::expected<ProfileReport, PackageError> read_cycle_profile(capnp::MessageReader& message) {
  auto storage = std::make_shared<Storage>();
  ProfileReport report;
  auto root = message.getRoot<schema::Profile>();
  std::uint32_t version = root.getVersion();
  if (version < 1 || version > 3) {
    return std::unexpected(PackageError::invalid(fmt::format("unsupported profile schema version {}", version)));
  }
  auto tiles = root.getTiles();
  report.tiles.reserve(tiles.size());
  const TileProfile* previous = nullptr;
  for (auto tile : tiles) {
    TileProfile& out = report.tiles.emplace_back();
    out.physical_tile = tile.getPhysicalTile();
    auto samples = tile.getSamples();
    out.samples.resize(samples.size());
    CycleSample* s = out.samples.data();
    std::size_t index = 0;
    for (auto sample : samples) {
      auto step = sample.getStep();
      auto kind = static_cast<std::uint16_t>(step.getKind());
      if (kind > 3) return std::unexpected(PackageError::schema_enum(kind));
      // Tiles of one program mostly run the same steps in the same order.
      const ProfileStep* hint =
          previous != nullptr && index < previous->samples.size() ? previous->samples[index].step : nullptr;
      ++index;
      auto stored = storage->step(step, hint);
      if (!stored) return std::unexpected(stored.error());
      s->step = *stored;
      s->start = sample.getStartCycle();
      s->end = sample.getEndCycle();
      ++s;
    }
    previous = &out;
  }
  report.clock_hz = root.getClockHz();
  report.storage = std::move(storage);
  return report;
}

std::expected<MemoryProfile, PackageError> read_memory_profile(capnp::MessageReader& message) {
  MemoryProfile profile;
  auto root = message.getRoot<schema::MemoryProfile>();
  std::uint32_t version = root.getVersion();
  if (version != 1) {
    return std::unexpected(
        PackageError::invalid(fmt::format("unsupported memory profile schema version {}", version)));
  }
  auto text = [](capnp::Text::Reader t) -> std::expected<std::string, PackageError> {
    if (auto bad = check_utf8(std::string_view(t.begin(), t.size()))) return std::unexpected(PackageError::utf8(*bad));
    return std::string(t.begin(), t.size());
  };
  for (auto tile : root.getTiles()) {
    TileMemory& out = profile.tiles.emplace_back();
    std::uint32_t logical = tile.getLogicalTile();
    if (logical > 0xFFFF) return std::unexpected(PackageError::invalid("logical tile exceeds u16"));
    std::uint32_t physical = tile.getPhysicalTile();
    if (physical > 0xFFFF) return std::unexpected(PackageError::invalid("physical tile exceeds u16"));
    out.logical_tile = static_cast<std::uint16_t>(logical);
    out.physical_tile = static_cast<std::uint16_t>(physical);
    for (auto region : tile.getRegions()) {
      MemoryRegion& r = out.regions.emplace_back();
      r.address = region.getAddress();
      r.size = region.getSize();
      auto category = text(region.getCategory());
      if (!category) return std::unexpected(category.error());
      r.category = std::move(*category);
      auto name = text(region.getName());
      if (!name) return std::unexpected(name.error());
      r.name = std::move(*name);
      if (region.getHasTensor()) r.tensor = region.getTensor();
      r.live_start = region.getLiveStart();
      r.live_end = region.getLiveEnd();
    }
  }
  profile.first_value = root.getFirst();
  profile.second_value = root.getSecond();
  return profile;
}

// Reads one framed message from `fd` and converts it with `convert`; the
// message is released before the result is returned. A regular file is
// mapped and read in place; anything else is read whole into memory first.
template <typename T, typename Convert>
std::expected<T, PackageError> read_message(int fd, Convert convert) {
  FdGuard guard{fd};
  try {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 8) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        struct Unmap {
          void* p;
          std::size_t n;
          ~Unmap() { ::munmap(p, n); }
        } unmap{map, size};
        ::madvise(map, size, MADV_SEQUENTIAL);
        const std::size_t words = size / sizeof(capnp::word);
        capnp::FlatArrayMessageReader message(
            kj::ArrayPtr<const capnp::word>(static_cast<const capnp::word*>(map), words), reader_options(words));
        return convert(message);
      }
    }
    // A pipe or other stream: read to the end, then parse.
    kj::FdInputStream input(fd);
    std::vector<kj::byte> bytes;
    for (;;) {
      const std::size_t used = bytes.size();
      bytes.resize(used + (std::size_t{1} << 20));
      const std::size_t n = input.tryRead(bytes.data() + used, 1, bytes.size() - used);
      bytes.resize(used + n);
      if (n == 0) break;
    }
    const std::size_t words = bytes.size() / sizeof(capnp::word);
    auto aligned = kj::heapArray<capnp::word>(words);
    std::memcpy(aligned.begin(), bytes.data(), words * sizeof(capnp::word));
    bytes = {};
    capnp::FlatArrayMessageReader message(aligned.asPtr(), reader_options(words));
    return convert(message);
  } catch (const kj::Exception& e) {
    kj::StringPtr description = e.getDescription();
    return std::unexpected(
        PackageError::capnp(support::capnp_failure_text(std::string_view(description.begin(), description.size()))));
  }
}

}  // namespace

std::expected<ProfileReport, PackageError> ProfileReport::read(int fd) {
  auto result = read_message<ProfileReport>(fd, read_cycle_profile);
  if (result) {
    std::uint64_t samples = 0;
    for (const auto& tile : result->tiles) samples += tile.samples.size();
    IPU_DEBUG("ipu_profile", "read cycle profile", {"tiles", result->tiles.size()}, {"samples", samples});
  }
  return result;
}

std::expected<MemoryProfile, PackageError> MemoryProfile::read(int fd) {
  auto result = read_message<MemoryProfile>(fd, read_memory_profile);
  if (result) IPU_DEBUG("ipu_profile", "read memory profile", {"tiles", result->tiles.size()});
  return result;
}

}  // namespace ipu::profile
