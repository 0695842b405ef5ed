#pragma once
// The interactive HTML report of a cycle profile: a compact data object
// embedded in a fixed, self-contained page.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/profile/entry_index.hpp"
#include "ipu/profile/error.hpp"
#include "ipu/profile/profile.hpp"

namespace ipu::profile {

// The error of a report that cannot be produced.
struct RenderError {
  std::string detail;
  std::string message() const { return "cannot serialize the profile data: " + detail; }
  std::vector<std::string> causes() const { return {}; }
};

// Texts of the data object, numbered in first-use order.
class StringTable {
 public:
  static constexpr std::uint32_t kNoString = 0xFFFFFFFF;
  // Index of `text`, added at the end on first use; `hint` is an index that
  // is likely the one (or kNoString).
  std::uint32_t intern_string(std::string_view text, std::uint32_t hint = kNoString);
  // The same with the text's hash (`hash_of`) worked out before, when its
  // place was loaded ahead with `prefetch`.
  std::uint32_t intern_string(std::string_view text, std::uint64_t hash, std::uint32_t hint);
  static std::uint64_t hash_of(std::string_view text);
  void prefetch(std::uint64_t hash) const { index_.prefetch(hash); }
  const std::vector<std::string_view>& strings() const { return strings_; }

 private:
  EntryIndex index_;
  std::vector<std::string_view> strings_;
};

// The report's tables: texts, metadata sets and steps numbered in first-use
// order, and per tile its samples as (step, offset from the tile's first
// start, duration). The texts are views of the report's own texts: the
// report must outlive its tables.
struct ReportSample {
  std::uint32_t step = 0;
  std::uint32_t offset = 0;
  std::uint32_t duration = 0;
};
struct ReportTile {
  std::uint32_t physical_tile = 0;
  std::vector<ReportSample> samples;
};
struct ReportTables {
  StringTable strings;
  std::vector<std::uint32_t> metadata;                       // name, value, name, value...
  std::vector<std::array<std::uint32_t, 2>> metadata_sets;   // [start, count]
  std::vector<std::array<std::uint32_t, 6>> steps;           // phase, epoch, operation, kernel, set, kind
  std::vector<ReportTile> tiles;
  std::uint64_t sample_count = 0;
  std::uint64_t clock_hz = 0;
  // What keeps the texts' bytes alive when the tables were read from a file.
  std::shared_ptr<const void> texts_owner;
};
ReportTables build_report_tables(const ProfileReport& report);

// The tables of the cycle profile in `fd` (closed on return), read in one
// pass without keeping the samples as a report: the same tables as
// `build_report_tables` of `ProfileReport::read`, with the same failures.
std::expected<ReportTables, PackageError> read_report_tables(int fd);

// The data object as compact JSON, before the escapes for embedding.
std::string profile_data_json(const ProfileReport& report);

// The tables as the page reads them: unsigned LEB128 numbers throughout.
// Texts (count, each length, then the UTF-8 bytes), metadata indices (count,
// indices), metadata sets (count, start and count each), steps (count, six
// numbers each), tiles (count; per tile the physical tile, the sample count
// and per sample the zigzag step difference to the previous sample, the
// zigzag difference between its offset and the previous sample's end, and
// the duration; the first sample compares with step 0 ending at 0).
std::string report_data_binary(const ReportTables& tables);

// Bounds of a report that a browser can open.
struct RenderLimits {
  std::uint64_t max_samples = std::uint64_t{1} << 27;
  // Estimated browser memory for the page and its decoded data.
  std::uint64_t max_browser_bytes = std::uint64_t{6} << 30;
  // Packed bytes per embedded data element.
  std::size_t chunk_bytes = std::size_t{6} << 20;
};

// Estimated browser memory of a page of `page_bytes` showing `tables`,
// whose data inflate to `data_bytes`.
std::uint64_t estimated_browser_bytes(const ReportTables& tables, std::uint64_t page_bytes, std::uint64_t data_bytes);

// `json` with "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string escape_for_script(std::string_view json);

// The page template (title "IPU Profile") with its one "__PROFILE_JSON__".
std::string_view report_template();

// The complete page: the template with the data (`report_data_binary`,
// deflated as one zlib stream, in base64 elements) in place of its
// "<!--profile-data-->" marker and a small header object (clock, sample and
// tile counts, data and packed sizes, element count) in place of
// "__PROFILE_JSON__". Fails, before anything is built, when the report
// exceeds `limits`.
std::expected<std::string, RenderError> render_profile_html(const ProfileReport& report,
                                                            const RenderLimits& limits = {});
std::expected<std::string, RenderError> render_profile_html(const ReportTables& tables,
                                                            const RenderLimits& limits = {});

// The comparison view inserted into the page with a baseline: its own markup,
// a "<!--baseline-data-->" marker for the baseline's data elements and one
// "__COMPARE_JSON__" for both profiles' headers and the comparison figures.
std::string_view compare_template();

// The page of `report` with a comparison view against `baseline`: the
// baseline's data travels as "profile-baseline-data" elements, and
// `comparison_json` (the figures of the group comparison) is embedded as it
// is. Without a baseline the page is exactly `render_profile_html`'s.
std::expected<std::string, RenderError> render_comparison_html(const ProfileReport& report,
                                                               const ProfileReport& baseline,
                                                               std::string_view comparison_json,
                                                               const RenderLimits& limits = {});
std::expected<std::string, RenderError> render_comparison_html(const ReportTables& report,
                                                               const ReportTables& baseline,
                                                               std::string_view comparison_json,
                                                               const RenderLimits& limits = {});

}  // namespace ipu::profile
