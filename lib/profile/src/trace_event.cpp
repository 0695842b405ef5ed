// Trace Event Format export, streamed: every sample becomes one complete
// ("X") event on the thread of its tile in the process of its chip.

#include "ipu/profile/trace_event.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu/profile/profile.hpp"
#include "ipu/profile/scan.hpp"
#include "ipu/profile/text.hpp"

namespace ipu::profile {

namespace {

// Writes the JSON document into buffer_ as the scan visits tiles and samples, handing it to the
// sink each time it reaches kFlushAt. begin must run before any sample, since escaped() reads
// texts_.
class Exporter final : public CycleVisitor {
 public:
  // Reserving past kFlushAt leaves room for the event that crosses the threshold before flush()
  // runs.
  explicit Exporter(TraceSink& sink) : sink_(sink) { buffer_.reserve(kFlushAt + 4096); }

  void begin(const ProfileTexts& texts) override {
    texts_ = &texts;
    buffer_ += "{\"traceEvents\":[";
  }

  // The chip is physical_tile / kTilesPerChip; its process-name record is written once, tracked in
  // chips_, which grows on demand, while the thread records repeat on every call.
  void tile(std::uint32_t physical_tile, std::uint32_t) override {
    tile_ = physical_tile;
    first_sample_ = true;
    const std::uint32_t chip = physical_tile / kTilesPerChip;
    if (chip >= chips_.size()) chips_.resize(chip + 1, false);
    if (!chips_[chip]) {
      chips_[chip] = true;
      separator();
      fmt::format_to(std::back_inserter(buffer_),
                     R"({{"name":"process_name","ph":"M","pid":{0},"tid":0,"args":{{"name":"chip {0}"}}}})", chip);
    }
    separator();
    fmt::format_to(std::back_inserter(buffer_),
                   R"({{"name":"thread_name","ph":"M","pid":{0},"tid":{1},"args":{{"name":"tile {1}"}}}})", chip,
                   physical_tile);
    separator();
    fmt::format_to(std::back_inserter(buffer_),
                   R"({{"name":"thread_sort_index","ph":"M","pid":{0},"tid":{1},"args":{{"sort_index":{1}}}}})", chip,
                   physical_tile);
    pid_ = chip;
  }

  void sample(const ScannedStep& s, std::uint32_t start, std::uint32_t end) override {
    // Timestamps are relative to the start of the tile's first sample.
    if (first_sample_) {
      first_ = start;
      first_sample_ = false;
    }
    // For example, first_ 1000 and start 1250 give an offset of 250 cycles.
    const std::uint32_t offset = start - first_;
    const std::uint32_t duration = end - start;
    separator();
    buffer_ += "{\"name\":";
    buffer_ += escaped(s.operation);
    buffer_ += ",\"cat\":\"";
    buffer_ += display_name(s.kind);
    buffer_ += "\",\"ph\":\"X\",\"ts\":";
    time(offset);
    buffer_ += ",\"dur\":";
    time(duration);
    fmt::format_to(std::back_inserter(buffer_), ",\"pid\":{},\"tid\":{},\"args\":{{\"kernel\":", pid_, tile_);
    buffer_ += escaped(s.kernel);
    fmt::format_to(std::back_inserter(buffer_), ",\"phase\":{},\"epoch\":{},\"cycles\":{},\"metadata\":[", s.phase,
                   s.epoch, duration);
    for (std::size_t m = 0; m < s.metadata.size(); ++m) {
      if (m) buffer_ += ',';
      buffer_ += "{\"name\":";
      buffer_ += escaped(s.metadata[m].name);
      buffer_ += ",\"value\":";
      // Metadata values are raw text escaped on every use, unlike names, which are cached by
      // TextId.
      append_json_string(buffer_, s.metadata[m].value);
      buffer_ += '}';
    }
    buffer_ += "]}}";
    if (buffer_.size() >= kFlushAt) flush();
  }

  // Ends the document; the clock goes into "otherData".
  bool finish(std::uint64_t clock_hz) {
    fmt::format_to(std::back_inserter(buffer_),
                   "\n],\"displayTimeUnit\":\"ns\",\"otherData\":{{\"clockHz\":{},\"timeUnit\":\"{}\"}}}}\n", clock_hz,
                   clock_hz == 0 ? "cycles" : "microseconds");
    flush();
    return ok_;
  }

  // With a clock of 0, times stay in cycles; at 1 GHz a cycle is 0.001 µs, so 1500 cycles print as
  // "1.500".
  void clock(std::uint64_t clock_hz) override { us_per_cycle_ = clock_hz == 0 ? 1.0 : 1e6 / static_cast<double>(clock_hz); }

 private:
  static constexpr std::size_t kFlushAt = std::size_t{1} << 20;

  void separator() {
    // A comma goes before every event but the first.
    if (events_++ > 0) buffer_ += ',';
    buffer_ += '\n';
  }

  void time(std::uint32_t cycles) {
    fmt::format_to(std::back_inserter(buffer_), "{:.3f}", static_cast<double>(cycles) * us_per_cycle_);
  }

  // Escapes texts lazily up to `id`, so each text is escaped once and reused.
  const std::string& escaped(TextId id) {
    while (escaped_.size() <= id) {
      std::string e;
      append_json_string(e, (*texts_)[static_cast<TextId>(escaped_.size())]);
      escaped_.push_back(std::move(e));
    }
    return escaped_[id];
  }

  void flush() {
    // After one failed write, later flushes only discard the buffer, and ok_ stays false.
    if (ok_ && !buffer_.empty()) ok_ = sink_.write(buffer_);
    buffer_.clear();
  }

  TraceSink& sink_;
  const ProfileTexts* texts_ = nullptr;
  std::string buffer_;
  std::vector<std::string> escaped_;
  std::vector<bool> chips_;
  std::uint64_t events_ = 0;
  std::uint32_t tile_ = 0;
  std::uint32_t pid_ = 0;
  bool first_sample_ = true;
  std::uint32_t first_ = 0;
  double us_per_cycle_ = 1.0;
  bool ok_ = true;
};

}  // namespace

std::expected<TraceExport, PackageError> export_trace_events(int fd, TraceSink& sink) {
  Exporter exporter(sink);
  auto scanned = scan_cycle_profile(fd, exporter);
  // A scan error is returned before finish(), so no closing bracket is written.
  if (!scanned) return std::unexpected(scanned.error());
  TraceExport out;
  out.tile_count = scanned->tile_count;
  out.sample_count = scanned->sample_count;
  out.written = exporter.finish(scanned->clock_hz);
  return out;
}

}  // namespace ipu::profile
