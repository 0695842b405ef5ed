// Readers of cycle profiles and memory profiles.

#include <capnp/any.h>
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
#include "ipu/profile/scan.hpp"
#include "intern.hpp"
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
// from claiming billions of elements in a small damaged file; the small
// fixed allowance serves tiny files without letting them claim more than a
// few thousand elements.
capnp::ReaderOptions reader_options(std::size_t message_words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::uint64_t{2} * message_words + 8192;
  options.nestingLimit = 64;
  return options;
}

std::string_view view(capnp::Text::Reader text) { return {text.begin(), text.size()}; }

// The bytes of one file: a read-only mapping or a buffer read from a stream.
struct FileBytes {
  void* map = nullptr;
  std::size_t map_size = 0;
  kj::Array<capnp::word> buffer;
  ~FileBytes() {
    if (map != nullptr) ::munmap(map, map_size);
  }
  kj::ArrayPtr<const capnp::word> words() const {
    if (map != nullptr) return {static_cast<const capnp::word*>(map), map_size / sizeof(capnp::word)};
    return buffer.asPtr();
  }
};

// Maps a regular file; reads anything else (a pipe, a terminal) to its end.
// Read failures are Cap'n Proto failures, as when the library reads a stream.
std::shared_ptr<FileBytes> load_bytes(int fd) {
  auto bytes = std::make_shared<FileBytes>();
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 8) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      ::madvise(map, size, MADV_SEQUENTIAL);
      bytes->map = map;
      bytes->map_size = size;
      return bytes;
    }
  }
  kj::FdInputStream input(fd);
  std::vector<kj::byte> data;
  for (;;) {
    const std::size_t used = data.size();
    data.resize(used + (std::size_t{1} << 20));
    const std::size_t n = input.tryRead(data.data() + used, 1, data.size() - used);
    data.resize(used + n);
    if (n == 0) break;
  }
  const std::size_t words = data.size() / sizeof(capnp::word);
  bytes->buffer = kj::heapArray<capnp::word>(words);
  if (words > 0) std::memcpy(bytes->buffer.begin(), data.data(), words * sizeof(capnp::word));
  return bytes;
}

PackageError capnp_error(const kj::Exception& e) {
  kj::StringPtr description = e.getDescription();
  return PackageError::capnp(support::capnp_failure_text(std::string_view(description.begin(), description.size())));
}

// Where a step lies and how large it is: equal places mean the same stored
// words, so the same step.
struct StepPlace {
  const void* data = nullptr;
  std::size_t data_bytes = 0;
  std::uint32_t pointers = 0;
  bool operator==(const StepPlace&) const = default;
};

// One sample's step as remembered for the next tile.
struct Remembered {
  StepPlace place;
  ScannedStep step;
  std::uint32_t metadata_begin = 0;
};

std::expected<ScannedProfile, PackageError> scan_message(capnp::MessageReader& message, CycleVisitor& visitor,
                                                          std::shared_ptr<ProfileTexts> texts) {
  auto root = message.getRoot<schema::Profile>();
  const std::uint32_t version = root.getVersion();
  if (version < 1 || version > 3) {
    return std::unexpected(PackageError::invalid(fmt::format("unsupported profile schema version {}", version)));
  }
  TextInterner interner(*texts, true);
  visitor.begin(*texts);
  visitor.clock(root.getClockHz());
  ScannedProfile out;
  auto tiles = root.getTiles();
  out.tile_count = tiles.size();
  // Tiles of one program mostly run the same steps in the same order: the
  // step at the same place in the previous tile is tried first, for the
  // step as a whole (by its place in the file) and for each of its texts.
  std::vector<Remembered> previous, current;
  std::vector<ScannedMetadata> previous_metadata, current_metadata;
  std::vector<ScannedMetadata> metadata;
  constexpr TextId kNone = TextInterner::kNoText;
  auto fail = [](const Utf8Error& e) { return std::unexpected(PackageError::utf8(e)); };
  for (auto tile : tiles) {
    auto samples = tile.getSamples();
    const std::uint32_t count = samples.size();
    visitor.tile(tile.getPhysicalTile(), count);
    out.sample_count += count;
    current.clear();
    current_metadata.clear();
    for (std::uint32_t index = 0; index < count; ++index) {
      auto sample = samples[index];
      auto step = sample.getStep();
      const capnp::AnyStruct::Reader any(step);
      const auto data = any.getDataSection();
      const StepPlace place{data.size() > 0 ? data.begin() : nullptr, data.size(), any.getPointerSection().size()};
      const Remembered* hint = index < previous.size() ? &previous[index] : nullptr;
      ScannedStep scanned;
      const std::size_t metadata_begin = current_metadata.size();
      if (hint != nullptr && place.data != nullptr && hint->place == place) {
        scanned = hint->step;
        current_metadata.insert(current_metadata.end(), scanned.metadata.begin(), scanned.metadata.end());
      } else {
        const auto kind = static_cast<std::uint16_t>(step.getKind());
        if (kind > 3) return std::unexpected(PackageError::schema_enum(kind));
        scanned.position = place.data;
        scanned.step_value = step.getId();
        scanned.phase = step.getPhase();
        scanned.epoch = step.getEpoch();
        scanned.kind = static_cast<StepKind>(kind);
        const std::span<const ScannedMetadata> hint_metadata =
            hint != nullptr ? hint->step.metadata : std::span<const ScannedMetadata>{};
        auto operation = interner.intern(view(step.getOperation()), hint ? hint->step.operation : kNone);
        if (!operation) return fail(operation.error());
        scanned.operation = *operation;
        auto kernel = interner.intern(view(step.getKernel()), hint ? hint->step.kernel : kNone);
        if (!kernel) return fail(kernel.error());
        scanned.kernel = *kernel;
        {
          auto entries = step.getMetadata();
          const std::uint32_t n = entries.size();
          for (std::uint32_t e = 0; e < n; ++e) {
            auto entry = entries[e];
            auto name = interner.intern(view(entry.getName()), e < hint_metadata.size() ? hint_metadata[e].name : kNone);
            if (!name) return fail(name.error());
            const std::string_view value = view(entry.getValue());
            // Values are checked where they lie: comparing them with the
            // previous tile's would read that tile's bytes again.
            if (auto bad = check_utf8(value)) return fail(*bad);
            current_metadata.push_back({*name, value});
          }
        }
      }
      scanned.metadata = std::span<const ScannedMetadata>(current_metadata.data() + metadata_begin,
                                                          current_metadata.size() - metadata_begin);
      current.push_back({place, scanned, static_cast<std::uint32_t>(metadata_begin)});
      visitor.sample(scanned, sample.getStartCycle(), sample.getEndCycle());
    }
    // The metadata of the remembered steps point into the list being kept.
    for (auto& r : current) {
      r.step.metadata = std::span<const ScannedMetadata>(current_metadata.data() + r.metadata_begin,
                                                         r.step.metadata.size());
    }
    previous.swap(current);
    previous_metadata.swap(current_metadata);
  }
  out.clock_hz = root.getClockHz();
  out.texts = std::move(texts);
  return out;
}

// Keeps every sample: steps with equal fields are stored once, texts are the
// scan's views into the file.
class ReportBuilder final : public CycleVisitor {
 public:
  struct Storage {
    std::shared_ptr<const ProfileTexts> texts;
    std::deque<ProfileStep> steps;
    std::deque<std::vector<ProfileMetadata>> metadata;
  };

  ReportBuilder() : storage_(std::make_shared<Storage>()) {}

  void begin(const ProfileTexts& texts) override { texts_ = &texts; }

  void tile(std::uint32_t physical_tile, std::uint32_t sample_count) override {
    TileProfile& t = report.tiles.emplace_back();
    t.physical_tile = physical_tile;
    t.samples.reserve(sample_count);
    previous_ = report.tiles.size() >= 2 ? &report.tiles[report.tiles.size() - 2].samples : nullptr;
  }

  void sample(const ScannedStep& step, std::uint32_t start, std::uint32_t end) override {
    auto& samples = report.tiles.back().samples;
    const std::size_t index = samples.size();
    const ProfileStep* hint = previous_ != nullptr && index < previous_->size() ? (*previous_)[index].step : nullptr;
    if (hint == nullptr || !equal(*hint, step)) hint = find_or_add(step);
    samples.push_back({hint, start, end});
  }

  ProfileReport finish(const ScannedProfile& scanned) && {
    report.clock_hz = scanned.clock_hz;
    storage_->texts = scanned.texts;
    report.storage = std::move(storage_);
    return std::move(report);
  }

  ProfileReport report;

 private:
  bool equal(const ProfileStep& a, const ScannedStep& b) const {
    const auto& texts = *texts_;
    if (a.phase != b.phase || a.epoch != b.epoch || a.step_value != b.step_value || a.kind != b.kind ||
        a.operation.data() != texts[b.operation].data() || a.kernel.data() != texts[b.kernel].data() ||
        a.metadata.size() != b.metadata.size()) {
      return false;
    }
    for (std::size_t m = 0; m < a.metadata.size(); ++m) {
      if (a.metadata[m].name.data() != texts[b.metadata[m].name].data() ||
          !same_bytes(a.metadata[m].value, b.metadata[m].value)) {
        return false;
      }
    }
    return true;
  }

  std::uint64_t hash(const ScannedStep& s) const {
    std::uint64_t h = mix(mix(mix(std::uint64_t{s.phase} << 32 | s.epoch, s.step_value),
                              std::uint64_t{s.operation} << 32 | s.kernel),
                          std::uint64_t{static_cast<std::uint16_t>(s.kind)} << 32 | s.metadata.size());
    for (const auto& m : s.metadata) h = hash_bytes(mix(h, m.name), m.value);
    return h;
  }

  const ProfileStep* find_or_add(const ScannedStep& step) {
    const std::uint32_t number = steps_index_.find_or_add(
        hash(step), [&](std::uint32_t n) { return equal(storage_->steps[n], step); },
        [&] {
          const auto& texts = *texts_;
          ProfileStep fresh;
          fresh.operation = texts[step.operation];
          fresh.kernel = texts[step.kernel];
          fresh.step_value = step.step_value;
          fresh.phase = step.phase;
          fresh.epoch = step.epoch;
          fresh.kind = step.kind;
          if (!step.metadata.empty()) {
            auto& list = storage_->metadata.emplace_back();
            list.reserve(step.metadata.size());
            for (const auto& m : step.metadata) list.push_back({texts[m.name], m.value});
            fresh.metadata = list;
          }
          storage_->steps.push_back(fresh);
          return static_cast<std::uint32_t>(storage_->steps.size() - 1);
        });
    return &storage_->steps[number];
  }

  std::shared_ptr<Storage> storage_;
  const ProfileTexts* texts_ = nullptr;
  const std::vector<CycleSample>* previous_ = nullptr;
  EntryIndex steps_index_;
};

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

// Reads one framed message from the file's bytes; Cap'n Proto exceptions
// become Cap'n Proto errors.
template <typename T, typename Convert>
std::expected<T, PackageError> with_message(const FileBytes& bytes, Convert convert) {
  try {
    const auto words = bytes.words();
    capnp::FlatArrayMessageReader message(words, reader_options(words.size()));
    return convert(message);
  } catch (const kj::Exception& e) {
    return std::unexpected(capnp_error(e));
  }
}

std::expected<std::shared_ptr<FileBytes>, PackageError> load(int fd) {
  FdGuard guard{fd};
  try {
    return load_bytes(fd);
  } catch (const kj::Exception& e) {
    return std::unexpected(capnp_error(e));
  }
}

}  // namespace

std::expected<ScannedProfile, PackageError> scan_cycle_profile(int fd, CycleVisitor& visitor) {
  auto bytes = load(fd);
  if (!bytes) return std::unexpected(bytes.error());
  auto texts = std::make_shared<ProfileTexts>(*bytes);
  return with_message<ScannedProfile>(**bytes, [&](capnp::MessageReader& message) {
    return scan_message(message, visitor, texts);
  });
}

ScannedProfile visit_report(const ProfileReport& report, CycleVisitor& visitor) {
  auto texts = std::make_shared<ProfileTexts>();
  TextInterner interner(*texts, false);
  visitor.begin(*texts);
  visitor.clock(report.clock_hz);
  ScannedProfile out;
  out.clock_hz = report.clock_hz;
  out.tile_count = report.tiles.size();
  std::vector<ScannedMetadata> metadata;
  for (const auto& tile : report.tiles) {
    visitor.tile(tile.physical_tile, static_cast<std::uint32_t>(tile.samples.size()));
    out.sample_count += tile.samples.size();
    for (const auto& s : tile.samples) {
      ScannedStep step;
      step.position = s.step;
      step.step_value = s.step_value();
      step.phase = s.phase();
      step.epoch = s.epoch();
      step.kind = s.kind();
      step.operation = *interner.intern(s.operation(), TextInterner::kNoText);
      step.kernel = *interner.intern(s.kernel(), TextInterner::kNoText);
      metadata.clear();
      for (const auto& m : s.metadata()) metadata.push_back({*interner.intern(m.name, TextInterner::kNoText), m.value});
      step.metadata = metadata;
      visitor.sample(step, s.start, s.end);
    }
  }
  out.texts = std::move(texts);
  return out;
}

std::expected<ProfileReport, PackageError> ProfileReport::read(int fd) {
  ReportBuilder builder;
  auto scanned = scan_cycle_profile(fd, builder);
  if (!scanned) return std::unexpected(scanned.error());
  IPU_DEBUG("ipu_profile", "read cycle profile", {"tiles", scanned->tile_count}, {"samples", scanned->sample_count});
  return std::move(builder).finish(*scanned);
}

std::expected<MemoryProfile, PackageError> MemoryProfile::read(int fd) {
  auto bytes = load(fd);
  if (!bytes) return std::unexpected(bytes.error());
  auto result = with_message<MemoryProfile>(**bytes, read_memory_profile);
  if (result) IPU_DEBUG("ipu_profile", "read memory profile", {"tiles", result->tiles.size()});
  return result;
}

}  // namespace ipu::profile
