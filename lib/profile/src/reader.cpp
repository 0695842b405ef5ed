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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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

// What a scan carries from sample to sample, whichever reader reads them.
struct ScanState {
  explicit ScanState(ProfileTexts& texts) : interner(texts, true) {}
  TextInterner interner;
  // Tiles of one program mostly run the same steps in the same order: the
  // step at the same place in the previous tile is tried first, for the
  // step as a whole (by its place in the file) and for each of its texts.
  std::vector<Remembered> previous, current;
  std::vector<ScannedMetadata> previous_metadata, current_metadata;
  ScannedProfile out;

  const Remembered* hint(std::uint32_t index) const { return index < previous.size() ? &previous[index] : nullptr; }

  // The sample at `index`, whose step lies at `place`: its entry, filled
  // where it is kept. A step at the hint's place is the hint's, taken over
  // whole (`taken`); any other is for the caller to read.
  struct Started {
    Remembered& kept;
    const Remembered* hint;
    bool taken;
  };
  Started start_sample(std::uint32_t index, const StepPlace& place) {
    const Remembered* h = hint(index);
    Remembered& kept = current.emplace_back();
    kept.place = place;
    kept.metadata_begin = static_cast<std::uint32_t>(current_metadata.size());
    if (h != nullptr && place.data != nullptr && h->place == place) {
      kept.step = h->step;
      current_metadata.insert(current_metadata.end(), h->step.metadata.begin(), h->step.metadata.end());
      return {kept, h, true};
    }
    return {kept, h, false};
  }
  // The metadata added since the sample started are its step's.
  void finish_sample(Remembered& kept) {
    kept.step.metadata = std::span<const ScannedMetadata>(current_metadata.data() + kept.metadata_begin,
                                                          current_metadata.size() - kept.metadata_begin);
  }

  void begin_tile() {
    current.clear();
    current_metadata.clear();
  }
  void end_tile() {
    // The metadata of the remembered steps point into the list being kept.
    for (auto& r : current) {
      r.step.metadata = std::span<const ScannedMetadata>(current_metadata.data() + r.metadata_begin,
                                                         r.step.metadata.size());
    }
    previous.swap(current);
    previous_metadata.swap(current_metadata);
  }
};

// Where the fast reader stopped and what it had read: the library's reader
// goes on from there.
struct Resume {
  std::uint64_t tile = 0;
  std::uint32_t sample = 0;
  bool tile_started = false;  // the visitor has been told of the tile
  // Traversal-limit words charged for what was read past the root and the
  // tile list (without the started tile's sample list, which is read again).
  std::uint64_t charged = 0;
};

constexpr TextId kNone = TextInterner::kNoText;

std::unexpected<PackageError> utf8_failure(const Utf8Error& e) { return std::unexpected(PackageError::utf8(e)); }

// Reads the tiles from `from` on with the library's accessors.
std::expected<void, PackageError> scan_tiles(capnp::List<schema::TileProfile>::Reader tiles, CycleVisitor& visitor,
                                             ScanState& state, const Resume& from) {
  for (std::uint64_t t = from.tile; t < tiles.size(); ++t) {
    auto tile = tiles[static_cast<std::uint32_t>(t)];
    auto samples = tile.getSamples();
    const std::uint32_t count = samples.size();
    std::uint32_t first = 0;
    if (t == from.tile && from.tile_started) {
      first = from.sample;
    } else {
      visitor.tile(tile.getPhysicalTile(), count);
      state.out.sample_count += count;
      state.begin_tile();
    }
    for (std::uint32_t index = first; index < count; ++index) {
      auto sample = samples[index];
      auto step = sample.getStep();
      const capnp::AnyStruct::Reader any(step);
      const auto data = any.getDataSection();
      const StepPlace place{data.size() > 0 ? data.begin() : nullptr, data.size(), any.getPointerSection().size()};
      auto [kept, hint, taken] = state.start_sample(index, place);
      ScannedStep& scanned = kept.step;
      if (!taken) {
        const auto kind = static_cast<std::uint16_t>(step.getKind());
        if (kind > 3) return std::unexpected(PackageError::schema_enum(kind));
        scanned.position = place.data;
        scanned.step_value = step.getId();
        scanned.phase = step.getPhase();
        scanned.epoch = step.getEpoch();
        scanned.kind = static_cast<StepKind>(kind);
        const std::span<const ScannedMetadata> hint_metadata =
            hint != nullptr ? hint->step.metadata : std::span<const ScannedMetadata>{};
        auto operation = state.interner.intern(view(step.getOperation()), hint ? hint->step.operation : kNone);
        if (!operation) return utf8_failure(operation.error());
        scanned.operation = *operation;
        auto kernel = state.interner.intern(view(step.getKernel()), hint ? hint->step.kernel : kNone);
        if (!kernel) return utf8_failure(kernel.error());
        scanned.kernel = *kernel;
        auto entries = step.getMetadata();
        const std::uint32_t n = entries.size();
        for (std::uint32_t e = 0; e < n; ++e) {
          auto entry = entries[e];
          auto name =
              state.interner.intern(view(entry.getName()), e < hint_metadata.size() ? hint_metadata[e].name : kNone);
          if (!name) return utf8_failure(name.error());
          const std::string_view value = view(entry.getValue());
          // Values are checked where they lie: comparing them with the
          // previous tile's would read that tile's bytes again.
          if (auto bad = check_utf8(value)) return utf8_failure(*bad);
          state.current_metadata.push_back({*name, value});
        }
      }
      state.finish_sample(kept);
      visitor.sample(scanned, sample.getStartCycle(), sample.getEndCycle());
    }
    state.end_tile();
  }
  return {};
}

// The fast reader: the same reads, checks and traversal-limit charges as the
// library's accessors, decoded straight from the message's words. It reads
// what a profile writer produces (struct lists, texts, structs, reached by
// near pointers or by far pointers with a one-word landing pad); at anything
// else (a double-far pointer, a pointer of another kind, a list of another
// element size, bytes out of bounds, a text without its terminator, the
// traversal limit reached) it stops before the sample it was reading, and the
// library's reader goes on from there and reports any failure in its own
// words. Bad UTF-8 and unknown step kinds are reported here, in the same
// order as there.
class WireReader {
 public:
  struct Segment {
    const std::uint64_t* base = nullptr;
    std::uint64_t size = 0;
  };

  WireReader(std::vector<Segment> segments, std::uint64_t budget) : segments_(std::move(segments)), budget_(budget) {}

  struct Struct {
    const std::uint64_t* data = nullptr;  // null for an absent struct
    std::uint32_t data_words = 0;
    std::uint32_t pointers = 0;
    std::uint32_t segment = 0;

    template <typename T>
    T field(std::size_t byte_offset) const {
      T v{};
      if (byte_offset + sizeof(T) <= std::size_t{data_words} * 8) {
        __builtin_memcpy(&v, reinterpret_cast<const char*>(data) + byte_offset, sizeof(T));
      }
      return v;
    }
    const std::uint64_t* pointer(std::uint32_t i) const { return i < pointers ? data + data_words + i : nullptr; }
  };

  struct List {
    const std::uint64_t* first = nullptr;
    std::uint32_t count = 0;
    std::uint32_t step = 0;  // words per element
    std::uint32_t data_words = 0;
    std::uint32_t pointers = 0;
    std::uint32_t segment = 0;
    Struct operator[](std::uint32_t i) const { return {first + std::size_t{i} * step, data_words, pointers, segment}; }
  };

  // Each returns false where the library's accessor would fail or where the
  // form is one this reader leaves to the library. `segment` is the one
  // holding `ref`.
  bool read_struct(std::uint32_t segment, const std::uint64_t* ref, Struct& out) {
    std::uint64_t w = ref == nullptr ? 0 : *ref;
    if (w == 0) {
      out = {};
      return true;
    }
    if (!follow(segment, ref, w) || (w & 3) != 0) return false;
    const auto data_words = static_cast<std::uint32_t>((w >> 32) & 0xFFFF);
    const auto pointers = static_cast<std::uint32_t>(w >> 48);
    const std::uint64_t* at;
    if (!target(segment, ref, w, data_words + pointers, at)) return false;
    out = {at, data_words, pointers, segment};
    return true;
  }

  bool read_struct_list(std::uint32_t segment, const std::uint64_t* ref, List& out) {
    std::uint64_t w = ref == nullptr ? 0 : *ref;
    if (w == 0) {
      out = {};
      return true;
    }
    if (!follow(segment, ref, w) || (w & 3) != 1 || ((w >> 32) & 7) != 7) return false;
    const std::uint64_t words = w >> 35;
    const std::uint64_t* at;
    if (!target(segment, ref, w, words + 1, at)) return false;
    const std::uint64_t tag = *at;
    if ((tag & 3) != 0) return false;
    const auto data_words = static_cast<std::uint32_t>((tag >> 32) & 0xFFFF);
    const auto pointers = static_cast<std::uint32_t>(tag >> 48);
    const std::uint64_t step = data_words + pointers;
    const auto count = static_cast<std::uint32_t>((tag >> 2) & 0x3FFFFFFF);
    // Elements of no size are charged per element by the library: left to it.
    if (step == 0 || std::uint64_t{count} * step > words) return false;
    out = {at + 1, count, static_cast<std::uint32_t>(step), data_words, pointers, segment};
    return true;
  }

  bool read_text(std::uint32_t segment, const std::uint64_t* ref, std::string_view& out) {
    std::uint64_t w = ref == nullptr ? 0 : *ref;
    if (w == 0) {
      out = std::string_view("", 0);  // an absent text reads as empty, never as a null view
      return true;
    }
    if (!follow(segment, ref, w) || (w & 3) != 1 || ((w >> 32) & 7) != 2) return false;
    const std::uint64_t bytes = w >> 35;
    const std::uint64_t* at;
    if (bytes == 0 || !target(segment, ref, w, (bytes + 7) / 8, at)) return false;
    const char* text = reinterpret_cast<const char*>(at);
    if (text[bytes - 1] != '\0') return false;
    out = {text, static_cast<std::size_t>(bytes - 1)};
    return true;
  }

  std::uint64_t charged() const { return charged_; }


  // A reader of the same segments without a limit, that counts from zero.
  WireReader unlimited() const { return WireReader(segments_, std::numeric_limits<std::uint64_t>::max()); }

  // Charges `words` against the limit (also words another reader of the
  // same message read); false, and nothing charged, when they exceed what
  // is left.
  bool charge(std::uint64_t words) {
    if (words > budget_) return false;
    budget_ -= words;
    charged_ += words;
    return true;
  }

 private:
  // A far pointer with a one-word landing pad: the pad (charged as one
  // word) takes the pointer's place.
  bool follow(std::uint32_t& segment, const std::uint64_t*& ref, std::uint64_t& w) {
    if ((w & 3) != 2) return true;
    if ((w & 4) != 0) return false;
    const auto id = static_cast<std::uint32_t>(w >> 32);
    const std::uint64_t pad = (w >> 3) & 0x1FFFFFFF;
    if (id >= segments_.size() || pad >= segments_[id].size || !charge(1)) return false;
    segment = id;
    ref = segments_[id].base + pad;
    w = *ref;
    return w != 0 && (w & 3) != 2;
  }

  // The object a near pointer at `ref` points to, `words` long: inside its
  // segment and within the traversal limit, which it is charged against.
  bool target(std::uint32_t segment, const std::uint64_t* ref, std::uint64_t w, std::uint64_t words,
              const std::uint64_t*& at) {
    const Segment& s = segments_[segment];
    const std::int64_t offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(w)) >> 2;
    const std::int64_t place = (ref - s.base) + 1 + offset;
    if (place < 0 || static_cast<std::uint64_t>(place) > s.size || s.size - static_cast<std::uint64_t>(place) < words ||
        !charge(words)) {
      return false;
    }
    at = s.base + place;
    return true;
  }

  std::vector<Segment> segments_;
  std::uint64_t budget_;
  std::uint64_t charged_ = 0;
};

// Where each tile read in whole ended: the words charged and the number of
// texts by then.
struct TileMarks {
  std::vector<std::uint64_t> charged;
  std::vector<std::uint32_t> texts;
};

// Reads as many of the tiles [first, end) as the fast reader can; returns
// where it stopped (at `end` when it read them all) or a failure it reports.
std::expected<Resume, PackageError> scan_tiles_fast(WireReader& wire, const WireReader::List& tiles,
                                                     std::uint32_t first, std::uint32_t end, CycleVisitor& visitor,
                                                     ScanState& state, TileMarks* marks = nullptr) {
  Resume at;
  std::uint64_t committed = wire.charged();  // charges of whole samples and sample lists
  auto stop = [&](std::uint64_t tile, std::uint32_t sample, bool started) {
    // A sample read in part is read again, with its metadata.
    if (started) {
      state.current.resize(sample);
      state.current_metadata.resize(state.current.empty() ? 0
                                                          : state.current.back().metadata_begin +
                                                                state.current.back().step.metadata.size());
    }
    at.tile = tile;
    at.sample = sample;
    at.tile_started = started;
    at.charged = committed;
    return at;
  };
  for (std::uint32_t t = first; t < end; ++t) {
    const auto tile = tiles[t];
    WireReader::List samples;
    const std::uint64_t before_list = wire.charged();
    if (!wire.read_struct_list(tile.segment, tile.pointer(0), samples)) return stop(t, 0, false);
    const std::uint64_t list_charge = wire.charged() - before_list;
    visitor.tile(tile.field<std::uint32_t>(0), samples.count);
    state.out.sample_count += samples.count;
    state.begin_tile();
    state.current.reserve(samples.count);
    for (std::uint32_t index = 0; index < samples.count; ++index) {
      const auto sample = samples[index];
      WireReader::Struct step;
      if (!wire.read_struct(sample.segment, sample.pointer(0), step)) return stop(t, index, true);
      const StepPlace place{step.data_words > 0 ? step.data : nullptr, std::size_t{step.data_words} * 8,
                            step.pointers};
      // The list has room for the tile's samples.
      auto [kept, hint, taken] = state.start_sample(index, place);
      ScannedStep& scanned = kept.step;
      if (!taken) {
        const auto kind = step.field<std::uint16_t>(12);
        if (kind > 3) return std::unexpected(PackageError::schema_enum(kind));
        scanned.position = place.data;
        scanned.step_value = step.field<std::uint32_t>(0);
        scanned.phase = step.field<std::uint32_t>(4);
        scanned.epoch = step.field<std::uint32_t>(8);
        scanned.kind = static_cast<StepKind>(kind);
        const std::span<const ScannedMetadata> hint_metadata =
            hint != nullptr ? hint->step.metadata : std::span<const ScannedMetadata>{};
        std::string_view text;
        if (!wire.read_text(step.segment, step.pointer(0), text)) return stop(t, index, true);
        auto operation = state.interner.intern(text, hint ? hint->step.operation : kNone);
        if (!operation) return utf8_failure(operation.error());
        scanned.operation = *operation;
        if (!wire.read_text(step.segment, step.pointer(1), text)) return stop(t, index, true);
        auto kernel = state.interner.intern(text, hint ? hint->step.kernel : kNone);
        if (!kernel) return utf8_failure(kernel.error());
        scanned.kernel = *kernel;
        WireReader::List entries;
        if (!wire.read_struct_list(step.segment, step.pointer(2), entries)) return stop(t, index, true);
        if (entries.count > 0) {
          // Sized once per step, filled in place.
          state.current_metadata.resize(kept.metadata_begin + entries.count);
          ScannedMetadata* out = state.current_metadata.data() + kept.metadata_begin;
          for (std::uint32_t e = 0; e < entries.count; ++e) {
            const auto entry = entries[e];
            if (!wire.read_text(entry.segment, entry.pointer(0), text)) return stop(t, index, true);
            auto name = state.interner.intern(text, e < hint_metadata.size() ? hint_metadata[e].name : kNone);
            if (!name) return utf8_failure(name.error());
            if (!wire.read_text(entry.segment, entry.pointer(1), text)) return stop(t, index, true);
            if (auto bad = check_utf8(text)) return utf8_failure(*bad);
            out[e] = {*name, text};
          }
        }
      }
      state.finish_sample(kept);
      committed = wire.charged() - list_charge;
      visitor.sample(scanned, sample.field<std::uint32_t>(0), sample.field<std::uint32_t>(4));
    }
    committed = wire.charged();
    state.end_tile();
    if (marks != nullptr) {
      marks->charged.push_back(committed);
      marks->texts.push_back(static_cast<std::uint32_t>(state.interner.size()));
    }
  }
  return stop(end, 0, false);
}

// The root's tile list as the fast reader sees it, when the root and its
// list have the forms it reads; the words the library charged for them are
// left out of the reader's budget. The segment table was checked by the
// library's reader.
std::optional<WireReader> fast_reader(kj::ArrayPtr<const capnp::word> words, std::uint64_t limit,
                                      WireReader::List& tiles) {
  if (words.size() < 2) return std::nullopt;
  const auto* table = reinterpret_cast<const std::uint32_t*>(words.begin());
  const std::uint64_t count = std::uint64_t{table[0]} + 1;
  const std::uint64_t table_words = (count + 2) / 2;
  if (count > 512 || table_words > words.size()) return std::nullopt;
  std::vector<WireReader::Segment> segments;
  segments.reserve(count);
  std::uint64_t at = table_words;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = table[1 + i];
    if (size > words.size() - at) return std::nullopt;
    segments.push_back({reinterpret_cast<const std::uint64_t*>(words.begin() + at), size});
    at += size;
  }
  // The root pointer's own word is charged twice when the root is read
  // (once as the message's root location, once as a pointer).
  if (segments[0].size < 1 || limit < 2) return std::nullopt;
  WireReader header(segments, limit - 2);
  WireReader::Struct root;
  if (!header.read_struct(0, segments[0].base, root) || !header.read_struct_list(root.segment, root.pointer(0), tiles)) {
    return std::nullopt;
  }
  return WireReader(std::move(segments), limit - 2 - header.charged());
}

// Tiles read ahead by a second thread, with texts numbered on their own
// (in first-use order within the chunk), for the scanning thread to hand
// over after renumbering them.
struct Chunk {
  struct Tile {
    std::uint32_t physical = 0;
    std::uint32_t count = 0;
  };
  struct Sample {
    ScannedStep step;  // its metadata are `metadata[metadata_begin...]`
    std::uint32_t metadata_begin = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };
  std::vector<Tile> tiles;
  std::vector<Sample> samples;
  std::vector<ScannedMetadata> metadata;
  ProfileTexts texts;
  TileMarks marks;  // of the tiles read in whole (charges from the chunk's start)
  // The steps of the last tile read in whole, for the tile after it.
  std::vector<Remembered> last;
  std::vector<ScannedMetadata> last_metadata;

  // Emptied for the next chunk; the lists keep their room.
  void reset() {
    tiles.clear();
    samples.clear();
    metadata.clear();
    texts = ProfileTexts();
    marks.charged.clear();
    marks.texts.clear();
    last.clear();
    last_metadata.clear();
  }
};

// The lists a reading thread's scan state keeps from chunk to chunk.
struct ScanScratch {
  std::vector<Remembered> previous, current;
  std::vector<ScannedMetadata> previous_metadata, current_metadata;

  void lend(ScanState& state) {
    state.previous.swap(previous);
    state.current.swap(current);
    state.previous_metadata.swap(previous_metadata);
    state.current_metadata.swap(current_metadata);
    state.previous.clear();
    state.current.clear();
    state.previous_metadata.clear();
    state.current_metadata.clear();
  }
  void take_back(ScanState& state) {
    state.previous.swap(previous);
    state.current.swap(current);
    state.previous_metadata.swap(previous_metadata);
    state.current_metadata.swap(current_metadata);
  }
};

class ChunkRecorder final : public CycleVisitor {
 public:
  explicit ChunkRecorder(Chunk& chunk) : chunk_(chunk) {}
  void tile(std::uint32_t physical_tile, std::uint32_t sample_count) override {
    chunk_.tiles.push_back({physical_tile, sample_count});
  }
  void sample(const ScannedStep& step, std::uint32_t start, std::uint32_t end) override {
    chunk_.samples.push_back({step, static_cast<std::uint32_t>(chunk_.metadata.size()), start, end});
    chunk_.metadata.insert(chunk_.metadata.end(), step.metadata.begin(), step.metadata.end());
  }

 private:
  Chunk& chunk_;
};

class NoVisitor final : public CycleVisitor {
 public:
  void sample(const ScannedStep&, std::uint32_t, std::uint32_t) override {}
};

// Reads the tiles [first, end) on its own into `chunk`: the tile before them
// first, so that the hints (and with them the reads and charges) are those
// of a reading in order.
void read_chunk(const WireReader& wire, const WireReader::List& tiles, std::uint32_t first, std::uint32_t end,
                Chunk& chunk, ScanScratch& scratch) {
  chunk.reset();
  ScanState state(chunk.texts);
  scratch.lend(state);
  try {
    WireReader own = wire.unlimited();
    bool ready = true;
    if (first > 0) {
      NoVisitor none;
      auto before = scan_tiles_fast(own, tiles, first - 1, first, none, state);
      ready = before && before->tile == first;
    }
    if (ready) {
      const std::uint64_t base = own.charged();
      ChunkRecorder recorder(chunk);
      (void)scan_tiles_fast(own, tiles, first, end, recorder, state, &chunk.marks);
      for (auto& c : chunk.marks.charged) c -= base;
      // Only tiles read in whole are handed over.
      const std::size_t whole = chunk.marks.charged.size();
      std::size_t samples = 0;
      for (std::size_t t = 0; t < whole; ++t) samples += chunk.tiles[t].count;
      chunk.tiles.resize(whole);
      if (samples < chunk.samples.size()) chunk.metadata.resize(chunk.samples[samples].metadata_begin);
      chunk.samples.resize(samples);
      chunk.last.assign(state.previous.begin(), state.previous.end());
      chunk.last_metadata.assign(state.previous_metadata.begin(), state.previous_metadata.end());
    }
  } catch (...) {
    chunk.marks = {};  // nothing to hand over: the scanning thread reads the tiles itself
  }
  scratch.take_back(state);
}

// Reads the tiles with two threads: the scanning thread takes chunks of
// tiles in order and reads every other one in place; the odd ones are read
// ahead by the second thread and handed over (texts renumbered, their
// charges taken from the limit). A chunk the second thread could not read
// in whole (or whose charges exceed what is left) is read in place from the
// first tile it did not hand over. Returns where the fast reader stopped,
// as `scan_tiles_fast`.
class ReadAhead {
 public:
  ReadAhead(const WireReader& wire, const WireReader::List& tiles, std::uint32_t chunk_tiles)
      : wire_(wire), tiles_(tiles), chunk_tiles_(chunk_tiles),
        chunks_((tiles.count + chunk_tiles - 1) / chunk_tiles) {
    thread_ = std::thread([this] { work(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  std::expected<Resume, PackageError> scan(WireReader& wire, CycleVisitor& visitor, ScanState& state) {
    std::vector<TextId> renumbered;
    std::vector<ScannedMetadata> metadata;
    for (std::uint32_t c = 0; c < chunks_; ++c) {
      const std::uint32_t first = c * chunk_tiles_;
      const std::uint32_t end = std::min(tiles_.count, first + chunk_tiles_);
      std::unique_ptr<Chunk> chunk;
      {
        std::unique_lock lock(mutex_);
        if (used_) free_.push_back(std::move(used_));
        at_ = c;
        if (c % 2 == 0) {
          // Even chunks are read here, odd ones by the other thread.
        } else {
          changed_.wait(lock, [&] { return ready_.contains(c); });
          chunk = std::move(ready_[c]);
          ready_.erase(c);
        }
      }
      changed_.notify_all();
      std::uint32_t from = first;
      const std::size_t whole = chunk ? chunk->marks.charged.size() : 0;
      if (whole > 0 && wire.charge(chunk->marks.charged.back())) {
        hand_over(*chunk, visitor, state, renumbered, metadata);
        from = first + static_cast<std::uint32_t>(whole);
      }
      used_ = std::move(chunk);
      if (from < end) {
        auto read = scan_tiles_fast(wire, tiles_, from, end, visitor, state);
        if (!read || read->tile < end) return read;
      }
    }
    Resume done;
    done.tile = tiles_.count;
    return done;
  }

 private:
  static constexpr std::uint32_t kAhead = 3;  // chunks read ahead at most

  void work() {
    ScanScratch scratch;
    for (;;) {
      std::uint32_t c;
      std::unique_ptr<Chunk> chunk;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || (next_ < chunks_ && next_ <= at_ + kAhead); });
        if (stop_) return;
        c = next_;
        next_ += 2;
        if (!free_.empty()) {
          chunk = std::move(free_.back());
          free_.pop_back();
        }
      }
      const std::uint32_t first = c * chunk_tiles_;
      try {
        if (!chunk) chunk = std::make_unique<Chunk>();
        read_chunk(wire_, tiles_, first, std::min(tiles_.count, first + chunk_tiles_), *chunk, scratch);
      } catch (...) {
        chunk.reset();  // nothing to hand over: the scanning thread reads the chunk itself
      }
      {
        std::lock_guard lock(mutex_);
        ready_[c] = std::move(chunk);
      }
      changed_.notify_all();
    }
  }

  // The chunk's tiles read in whole, to the visitor, with the scan's text
  // numbers; the hints for the next tile become its last tile's.
  static void hand_over(Chunk& chunk, CycleVisitor& visitor, ScanState& state, std::vector<TextId>& renumbered,
                        std::vector<ScannedMetadata>& metadata) {
    // Texts new to the scan get its next numbers in the order the chunk
    // first used them, which is the order of first use in the file.
    renumbered.resize(chunk.marks.texts.back());
    for (std::size_t t = 0; t < renumbered.size(); ++t) {
      // Checked as UTF-8 when the chunk was read: this cannot fail.
      const auto id = state.interner.intern(chunk.texts[static_cast<TextId>(t)], kNone);
      renumbered[t] = id ? *id : 0;
    }
    std::size_t next = 0;
    for (const auto& tile : chunk.tiles) {
      visitor.tile(tile.physical, tile.count);
      state.out.sample_count += tile.count;
      for (std::uint32_t i = 0; i < tile.count; ++i) {
        const Chunk::Sample& sample = chunk.samples[next++];
        ScannedStep step = sample.step;
        step.operation = renumbered[step.operation];
        step.kernel = renumbered[step.kernel];
        metadata.clear();
        for (std::size_t m = 0; m < step.metadata.size(); ++m) {
          const ScannedMetadata& entry = chunk.metadata[sample.metadata_begin + m];
          metadata.push_back({renumbered[entry.name], entry.value});
        }
        step.metadata = metadata;
        visitor.sample(step, sample.start, sample.end);
      }
    }
    state.previous.swap(chunk.last);
    state.previous_metadata.swap(chunk.last_metadata);
    for (auto& m : state.previous_metadata) m.name = renumbered[m.name];
    for (auto& r : state.previous) {
      r.step.operation = renumbered[r.step.operation];
      r.step.kernel = renumbered[r.step.kernel];
      r.step.metadata = std::span<const ScannedMetadata>(state.previous_metadata.data() + r.metadata_begin,
                                                         r.step.metadata.size());
    }
  }

  const WireReader& wire_;
  const WireReader::List& tiles_;
  const std::uint32_t chunk_tiles_;
  const std::uint32_t chunks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t next_ = 1;  // the next chunk for the other thread to read
  std::uint32_t at_ = 0;    // the chunk being handed over or read in place
  std::map<std::uint32_t, std::unique_ptr<Chunk>> ready_;
  std::vector<std::unique_ptr<Chunk>> free_;  // handed over, to be filled again
  std::unique_ptr<Chunk> used_;               // the chunk handed over last
  bool stop_ = false;
  std::thread thread_;
};

// From this size (16 MiB) on, a second thread reads ahead.
constexpr std::size_t kReadAheadWords = std::size_t{2} << 20;

// Reads the cycle profile in `bytes`: the fast reader as far as it goes, the
// library's reader from there, with the traversal limit the library would
// have left at that point.
std::expected<ScannedProfile, PackageError> scan_bytes(const FileBytes& bytes, CycleVisitor& visitor,
                                                       std::shared_ptr<ProfileTexts> texts, ScanReader reader) {
  try {
    const auto words = bytes.words();
    const capnp::ReaderOptions options = reader_options(words.size());
    capnp::FlatArrayMessageReader message(words, options);
    auto root = message.getRoot<schema::Profile>();
    const std::uint32_t version = root.getVersion();
    if (version < 1 || version > 3) {
      return std::unexpected(PackageError::invalid(fmt::format("unsupported profile schema version {}", version)));
    }
    ScanState state(*texts);
    visitor.begin(*texts);
    visitor.clock(root.getClockHz());
    const auto tiles = root.getTiles();
    const auto tile_count = tiles.size();
    state.out.tile_count = tile_count;
    Resume from;
    WireReader::List wire_tiles;
    std::optional<WireReader> wire;
    if (reader != ScanReader::Library) wire = fast_reader(words, options.traversalLimitInWords, wire_tiles);
    if (wire && wire_tiles.count == tile_count) {
      // Large profiles are read with a second thread reading ahead.
      const std::uint32_t chunk_tiles =
          reader == ScanReader::TwoThreads ? 1
          : words.size() >= kReadAheadWords && tile_count >= 8 && std::thread::hardware_concurrency() >= 2
              ? std::max<std::uint32_t>(1, static_cast<std::uint32_t>(tile_count / 64))
              : 0;
      std::expected<Resume, PackageError> stopped;
      const WireReader shared = wire->unlimited();
      std::optional<ReadAhead> ahead;
      if (chunk_tiles > 0) {
        try {
          ahead.emplace(shared, wire_tiles, chunk_tiles);
        } catch (const std::system_error&) {
          // No second thread to be had: one reads all.
        }
      }
      if (ahead) {
        stopped = ahead->scan(*wire, visitor, state);
      } else {
        stopped = scan_tiles_fast(*wire, wire_tiles, 0, wire_tiles.count, visitor, state);
      }
      if (!stopped) return std::unexpected(stopped.error());
      from = *stopped;
    }
    if (from.tile < tile_count) {
      if (from.charged == 0) {
        if (auto done = scan_tiles(tiles, visitor, state, from); !done) return std::unexpected(done.error());
      } else {
        // A reader of its own, whose limit is what is left after the words
        // the fast reader was charged; it reads the root and the tile list
        // (and the started tile's sample list) again, as charged before.
        capnp::ReaderOptions rest = options;
        rest.traversalLimitInWords -= from.charged;
        capnp::FlatArrayMessageReader again(words, rest);
        auto done = scan_tiles(again.getRoot<schema::Profile>().getTiles(), visitor, state, from);
        if (!done) return std::unexpected(done.error());
      }
    }
    state.out.clock_hz = root.getClockHz();
    state.out.texts = std::move(texts);
    return std::move(state.out);
  } catch (const kj::Exception& e) {
    return std::unexpected(capnp_error(e));
  }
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

std::expected<ScannedProfile, PackageError> scan_cycle_profile(int fd, CycleVisitor& visitor, ScanReader reader) {
  auto bytes = load(fd);
  if (!bytes) return std::unexpected(bytes.error());
  return scan_bytes(**bytes, visitor, std::make_shared<ProfileTexts>(*bytes), reader);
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
