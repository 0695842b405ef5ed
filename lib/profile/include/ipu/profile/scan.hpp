#pragma once
// Reading a cycle profile in place: one pass over the file (mapped when it is
// a regular file, read into one buffer when it is a stream) that hands every
// sample to a visitor, in tile order and sample order, without building a
// record per sample. The commands that aggregate (inspect, query) work this
// way; `ProfileReport::read` is a visitor that keeps the samples.
//
// Texts are checked as UTF-8 and, except metadata values, interned by their
// bytes: equal bytes get the same `TextId`, numbered in first-use order
// (operation, kernel, then the metadata names of each sample). Metadata
// values, often unique to a sample, are checked and handed over as views.
// All views point into the file's bytes, which stay alive as long as the
// `ProfileTexts` of the scan.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/profile/error.hpp"
#include "ipu/profile/profile.hpp"

namespace ipu::profile {

using TextId = std::uint32_t;

struct ScannedMetadata {
  TextId name = 0;
  std::string_view value;
};

// The step of the sample being visited; valid during the visit only.
struct ScannedStep {
  // Where the step is stored in the file: samples that refer to one stored
  // step see the same position.
  const void* position = nullptr;
  std::uint32_t step_value = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  StepKind kind = StepKind::Exchange;
  TextId operation = 0;
  TextId kernel = 0;
  std::span<const ScannedMetadata> metadata;
};

// The interned texts of one scan, as views into the file's bytes (which this
// object keeps alive).
class ProfileTexts {
 public:
  explicit ProfileTexts(std::shared_ptr<const void> bytes = {}) : bytes_(std::move(bytes)) {}
  std::string_view operator[](TextId id) const { return texts_[id]; }
  std::size_t size() const { return texts_.size(); }

 private:
  friend class TextInterner;
  std::shared_ptr<const void> bytes_;
  std::vector<std::string_view> texts_;
};

class CycleVisitor {
 public:
  // Called once before the first tile; `texts` grows during the scan.
  virtual void begin(const ProfileTexts& texts) { (void)texts; }
  // The profile's clock, given before the first tile.
  virtual void clock(std::uint64_t clock_hz) { (void)clock_hz; }
  virtual void tile(std::uint32_t physical_tile, std::uint32_t sample_count) {
    (void)physical_tile;
    (void)sample_count;
  }
  virtual void sample(const ScannedStep& step, std::uint32_t start, std::uint32_t end) = 0;

 protected:
  ~CycleVisitor() = default;
};

struct ScannedProfile {
  std::uint64_t clock_hz = 0;
  std::uint64_t tile_count = 0;
  std::uint64_t sample_count = 0;
  std::shared_ptr<const ProfileTexts> texts;
};

// How a scan decodes the message: `Fast` decodes the words itself wherever
// they have the forms a profile writer produces and leaves the rest to the
// Cap'n Proto library's accessors (a large profile with a second thread
// reading ahead); `TwoThreads` always reads ahead, a tile at a time, and
// `Library` uses only the library's accessors (both for checks that all
// agree).
enum class ScanReader { Fast, TwoThreads, Library };

// Scans the cycle profile in the open file descriptor `fd`, which is closed
// on success and on failure. The checks and their order are those of
// `ProfileReport::read`; the first failure ends the scan (the visitor has
// then seen part of the file and its results are to be dropped).
std::expected<ScannedProfile, PackageError> scan_cycle_profile(int fd, CycleVisitor& visitor,
                                                               ScanReader reader = ScanReader::Fast);

// Hands the samples of `report` to `visitor` as a scan of its file would,
// with texts numbered in the same order (as views of the report's own
// texts, which must outlive the result).
ScannedProfile visit_report(const ProfileReport& report, CycleVisitor& visitor);

}  // namespace ipu::profile
