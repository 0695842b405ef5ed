#pragma once
// The cycle profile as Trace Event Format JSON, for general trace viewers:
// one process per chip, one thread per tile, one complete event per sample.
// Written out while the profile is read, so memory does not grow with the
// number of samples.

#include <cstdint>
#include <expected>
#include <string_view>

#include "ipu/profile/error.hpp"

namespace ipu::profile {

// Where the JSON text goes; `write` returns false when the text could not
// be written (the export then stops writing and finishes reading).
class TraceSink {
 public:
  virtual bool write(std::string_view text) = 0;

 protected:
  ~TraceSink() = default;
};

struct TraceExport {
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  bool written = true;  // false when the sink failed
};

// Tiles per chip: a physical tile belongs to chip tile / 1472.
inline constexpr std::uint32_t kTilesPerChip = 1472;

// Reads the cycle profile in `fd` (closed on success and failure) and writes
// its events to `sink`. Timestamps are each tile's normalized offsets in
// microseconds from the clock (cycles when the clock is unknown).
std::expected<TraceExport, PackageError> export_trace_events(int fd, TraceSink& sink);

}  // namespace ipu::profile
