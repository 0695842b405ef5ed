/*
 * Turns the plain test descriptions of cycle and memory profiles into Cap'n Proto stream bytes,
 * writing every field and each text's raw bytes, so tests can store what a real producer would
 * not, such as an unknown step kind or broken UTF-8. Each encode fills one MallocMessageBuilder
 * and flattens it with messageToFlatArray. scan_transcript passes bytes to the cycle scanner
 * through an anonymous memory file and records every visitor callback as text, while write puts
 * bytes on disk for the command-line tests.
 */
#include "profile_writer.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <fmt/format.h>
#include <stdexcept>

#include "cycle_profile.capnp.h"
#include "ipu/profile/scan.hpp"
#include "memory_profile.capnp.h"

namespace ipu::test::profile {

namespace {

// Wraps the string's bytes by pointer and size with no UTF-8 check, so invalid text reaches the
// message unchanged; the Reader only views s, and each caller passes it straight into a setter.
capnp::Text::Reader text(const std::string& s) { return capnp::Text::Reader(s.data(), s.size()); }

// messageToFlatArray yields the segment table followed by every segment; the bytes are copied out
// because the word array is freed on return.
std::vector<std::uint8_t> bytes_of(capnp::MessageBuilder& message) {
  auto words = capnp::messageToFlatArray(message);
  auto bytes = words.asBytes();
  return {bytes.begin(), bytes.end()};
}

}  // namespace

std::vector<std::uint8_t> encode(const CycleProfile& p, unsigned segment_words) {
  namespace s = ipu::profile::schema;
  // With segment_words 0 the builder uses the library's suggested sizes; otherwise the first
  // segment has that many words and later ones keep that size instead of growing, so a small value
  // spreads the message over many segments.
  capnp::MallocMessageBuilder message(segment_words == 0 ? capnp::SUGGESTED_FIRST_SEGMENT_WORDS : segment_words,
                                      segment_words == 0 ? capnp::SUGGESTED_ALLOCATION_STRATEGY
                                                         : capnp::AllocationStrategy::FIXED_SIZE);
  auto root = message.initRoot<s::Profile>();
  root.setVersion(p.version);
  root.setClockHz(p.clock_hz);
  auto tiles = root.initTiles(static_cast<unsigned>(p.tiles.size()));
  for (unsigned t = 0; t < p.tiles.size(); ++t) {
    const auto& tile = p.tiles[t];
    tiles[t].setPhysicalTile(tile.physical_tile);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(tile.samples.size()));
    for (unsigned i = 0; i < tile.samples.size(); ++i) {
      const auto& sample = tile.samples[i];
      samples[i].setStartCycle(sample.start);
      samples[i].setEndCycle(sample.end);
      auto step = samples[i].initStep();
      step.setId(sample.step.step_value);
      step.setPhase(sample.step.phase);
      step.setEpoch(sample.step.epoch);
      // The kind is cast without a range check, so values outside the schema enum, like 4 or 9 in
      // the tests, are stored as given.
      step.setKind(static_cast<s::StepKind>(sample.step.kind));
      step.setOperation(text(sample.step.operation));
      step.setKernel(text(sample.step.kernel));
      // An empty metadata vector leaves the list pointer null instead of writing a zero-length
      // list.
      if (!sample.step.metadata.empty()) {
        auto metadata = step.initMetadata(static_cast<unsigned>(sample.step.metadata.size()));
        for (unsigned m = 0; m < sample.step.metadata.size(); ++m) {
          metadata[m].setName(text(sample.step.metadata[m].first));
          metadata[m].setValue(text(sample.step.metadata[m].second));
        }
      }
    }
  }
  return bytes_of(message);
}

std::vector<std::uint8_t> encode(const MemoryProfile& p) {
  namespace s = ipu::profile::schema;
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<s::MemoryProfile>();
  root.setVersion(p.version);
  root.setFirst(p.first_value);
  root.setSecond(p.second_value);
  auto tiles = root.initTiles(static_cast<unsigned>(p.tiles.size()));
  for (unsigned t = 0; t < p.tiles.size(); ++t) {
    const auto& tile = p.tiles[t];
    tiles[t].setLogicalTile(tile.logical_tile);
    tiles[t].setPhysicalTile(tile.physical_tile);
    auto regions = tiles[t].initRegions(static_cast<unsigned>(tile.regions.size()));
    for (unsigned i = 0; i < tile.regions.size(); ++i) {
      const auto& r = tile.regions[i];
      regions[i].setAddress(r.address);
      regions[i].setSize(r.size);
      // An absent tensor is written as hasTensor false with tensor 0, so only the flag tells a
      // reader there is none.
      regions[i].setHasTensor(r.tensor.has_value());
      regions[i].setTensor(r.tensor.value_or(0));
      regions[i].setLiveStart(r.live_start);
      regions[i].setLiveEnd(r.live_end);
      regions[i].setCategory(text(r.category));
      regions[i].setName(text(r.name));
    }
  }
  return bytes_of(message);
}

// Feeds the version-0 case: with no data section every field reads as its default, so version
// comes out 0.
std::vector<std::uint8_t> empty_root_message() {
  // Segment table: one segment of one word; the root pointer is a struct
  // pointer with offset -1, no data words and no pointers.
  return {0, 0, 0, 0, 1, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff, 0, 0, 0, 0};
}

namespace {

// Records each visitor callback as one text line; begin must come before any sample, since sample
// reads the texts through the stored pointer.
class Transcript final : public ipu::profile::CycleVisitor {
 public:
  void begin(const ipu::profile::ProfileTexts& texts) override { texts_ = &texts; }
  void clock(std::uint64_t hz) override { out += fmt::format("clock {}\n", hz); }
  void tile(std::uint32_t physical, std::uint32_t count) override { out += fmt::format("tile {} {}\n", physical, count); }
  void sample(const ipu::profile::ScannedStep& s, std::uint32_t start, std::uint32_t end) override {
    const auto& t = *texts_;
    // places_ numbers each distinct step position in first-seen order, so samples sharing a stored
    // step show the same number, later ones marked again: place 0, place 0 again, place 1. A null
    // position prints - but still takes a number.
    auto [place, fresh] = places_.try_emplace(s.position, places_.size());
    // Each text prints as its number, then its quoted, escaped form via {:?}; metadata values
    // print quoted without a number.
    out += fmt::format("{} {} place {}{} value {} phase {} epoch {} kind {} op {}:{:?} kernel {}:{:?}", start, end,
                       s.position == nullptr ? "-" : std::to_string(place->second), fresh ? "" : " again",
                       s.step_value, s.phase, s.epoch, static_cast<int>(s.kind), s.operation, t[s.operation], s.kernel,
                       t[s.kernel]);
    for (const auto& m : s.metadata) out += fmt::format(" {}:{:?}={:?}", m.name, t[m.name], m.value);
    out += "\n";
  }
  std::string out;

 private:
  const ipu::profile::ProfileTexts* texts_ = nullptr;
  std::map<const void*, std::size_t> places_;
};

}  // namespace

std::string scan_transcript(const std::vector<std::uint8_t>& bytes, ipu::profile::ScanReader reader) {
  // An anonymous in-memory file gives the scanner a real descriptor without touching disk; a
  // failed create or short write throws.
  const int fd = ::memfd_create("profile", 0);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("cannot make a memory file");
  }
  Transcript transcript;
  auto scanned = ipu::profile::scan_cycle_profile(fd, transcript, reader);
  // On failure the callbacks made before it stay ahead of the failed line, so two readers agree
  // only if they also fail at the same point.
  if (!scanned) return transcript.out + "failed: " + scanned.error().message() + "\n";
  return transcript.out + fmt::format("tiles {} samples {} clock {} texts {}\n", scanned->tile_count,
                                      scanned->sample_count, scanned->clock_hz, scanned->texts->size());
}

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after the write, so a failed open or write throws with the path.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace ipu::test::profile
