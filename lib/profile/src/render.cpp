// The data object of the HTML report and its substitution into the page.

#include "ipu/profile/render.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "ipu/profile/text.hpp"

#include <zlib.h>

namespace ipu::profile {

// Defined in the source generated from resources/report.html.
extern const char kReportTemplate[];
extern const std::size_t kReportTemplateSize;
extern const char kCompareTemplate[];
extern const std::size_t kCompareTemplateSize;

namespace {

constexpr std::string_view kPlaceholder = "__PROFILE_JSON__";
// Where the encoded data elements go, before the page's script.
constexpr std::string_view kDataMarker = "<!--profile-data-->";

// What the page keeps in the browser, in bytes, beyond the encoded data.
constexpr std::uint64_t kBrowserBytesPerSample = 20;
constexpr std::uint64_t kBrowserBytesPerStep = 200;
constexpr std::uint64_t kBrowserBytesPerMetadataEntry = 120;
constexpr std::uint64_t kBrowserBytesPerText = 48;

void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::uint64_t zigzag(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
}

// Hash of a list of numbers (metadata pairs, step keys).
struct NumbersHash {
  template <typename Numbers>
  std::size_t operator()(const Numbers& numbers) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ull ^ numbers.size();
    for (std::uint32_t v : numbers) {
      h ^= v;
      h *= 0xff51afd7ed558ccdull;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(h);
  }
};

// `bytes` as one zlib stream (fast level: the page is written once and the
// browser inflates at the same speed whatever the level).
std::expected<std::string, RenderError> deflate(std::string_view bytes) {
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                           static_cast<uLong>(bytes.size()), 1);
  if (rc != Z_OK) return std::unexpected(RenderError{std::string("compressing the data failed: ") + zError(rc)});
  out.resize(size);
  return out;
}

std::string mib(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB"; }

}  // namespace

std::uint32_t StringTable::intern_string(std::string_view text) {
  auto [it, inserted] = index_.try_emplace(text, static_cast<std::uint32_t>(strings_.size()));
  if (inserted) strings_.push_back(text);
  return it->second;
}

ReportTables build_report_tables(const ProfileReport& report) {
  ReportTables out;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, NumbersHash> set_index;  // pairs -> set number
  using StepKey = std::array<std::uint32_t, 6>;
  std::unordered_map<StepKey, std::uint32_t, NumbersHash> step_index;
  // Samples of one stored step get the same number; interning happens the
  // first time the stored step is met, in the order names, values,
  // operation, kernel.
  std::unordered_map<const ProfileStep*, std::uint32_t> step_of;
  std::vector<std::uint32_t> pairs;
  out.tiles.reserve(report.tiles.size());
  for (const auto& tile : report.tiles) {
    auto& t = out.tiles.emplace_back();
    t.physical_tile = tile.physical_tile;
    t.samples.reserve(tile.samples.size());
    const std::uint32_t first = tile.samples.empty() ? 0 : tile.samples.front().start;
    for (const auto& s : tile.samples) {
      auto [it, fresh] = step_of.try_emplace(s.step, 0);
      if (fresh) {
        pairs.clear();
        for (const auto& m : s.metadata()) {
          pairs.push_back(out.strings.intern_string(m.name));
          pairs.push_back(out.strings.intern_string(m.value));
        }
        auto [set_it, new_set] = set_index.try_emplace(pairs, static_cast<std::uint32_t>(out.metadata_sets.size()));
        if (new_set) {
          out.metadata_sets.push_back({static_cast<std::uint32_t>(out.metadata.size()),
                                       static_cast<std::uint32_t>(pairs.size() / 2)});
          out.metadata.insert(out.metadata.end(), pairs.begin(), pairs.end());
        }
        const std::uint32_t operation = out.strings.intern_string(s.operation());
        const std::uint32_t kernel = out.strings.intern_string(s.kernel());
        const StepKey key{s.phase(), s.epoch(), operation, kernel, set_it->second, static_cast<std::uint32_t>(s.kind())};
        auto [step_it, new_step] = step_index.try_emplace(key, static_cast<std::uint32_t>(out.steps.size()));
        if (new_step) out.steps.push_back(key);
        it->second = step_it->second;
      }
      t.samples.push_back({it->second, std::uint32_t(s.start - first), s.duration()});
    }
    out.sample_count += tile.samples.size();
  }
  out.clock_hz = report.clock_hz;
  return out;
}

std::string profile_data_json(const ProfileReport& report) {
  const ReportTables tables = build_report_tables(report);
  std::string out;
  out.reserve(tables.sample_count * 16 + 4096);
  out += "{\"clockHz\":";
  append_number(out, tables.clock_hz);
  out += ",\"metadata\":[";
  for (std::size_t i = 0; i < tables.metadata.size(); ++i) {
    if (i) out += ',';
    append_number(out, tables.metadata[i]);
  }
  out += "],\"metadataSets\":[";
  for (std::size_t i = 0; i < tables.metadata_sets.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_number(out, tables.metadata_sets[i][0]);
    out += ',';
    append_number(out, tables.metadata_sets[i][1]);
    out += ']';
  }
  out += "],\"sampleCount\":";
  append_number(out, tables.sample_count);
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < tables.steps.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::uint32_t v : tables.steps[i]) {
      append_number(out, v);
      out += ',';
    }
    out.back() = ']';
  }
  out += "],\"strings\":[";
  for (std::size_t i = 0; i < tables.strings.strings().size(); ++i) {
    if (i) out += ',';
    append_json_string(out, tables.strings.strings()[i]);
  }
  out += "],\"tileCount\":";
  append_number(out, tables.tiles.size());
  out += ",\"tiles\":[";
  for (std::size_t t = 0; t < tables.tiles.size(); ++t) {
    if (t) out += ',';
    out += "{\"physicalTile\":";
    append_number(out, tables.tiles[t].physical_tile);
    out += ",\"samples\":[";
    const auto& samples = tables.tiles[t].samples;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (i) out += ',';
      out += '[';
      append_number(out, samples[i].step);
      out += ',';
      append_number(out, samples[i].offset);
      out += ',';
      append_number(out, samples[i].duration);
      out += ']';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

std::string report_data_binary(const ReportTables& tables) {
  std::string out;
  out.reserve(tables.sample_count * 5 + tables.steps.size() * 8 + 4096);
  append_varint(out, tables.strings.strings().size());
  for (std::string_view text : tables.strings.strings()) append_varint(out, text.size());
  for (std::string_view text : tables.strings.strings()) out.append(text);
  append_varint(out, tables.metadata.size());
  for (std::uint32_t v : tables.metadata) append_varint(out, v);
  append_varint(out, tables.metadata_sets.size());
  for (const auto& set : tables.metadata_sets) {
    append_varint(out, set[0]);
    append_varint(out, set[1]);
  }
  append_varint(out, tables.steps.size());
  for (const auto& step : tables.steps) {
    for (std::uint32_t v : step) append_varint(out, v);
  }
  append_varint(out, tables.tiles.size());
  for (const auto& tile : tables.tiles) {
    append_varint(out, tile.physical_tile);
    append_varint(out, tile.samples.size());
    // Consecutive samples mostly use the next step and start where the
    // previous one ended: both are stored as signed differences.
    std::int64_t previous_step = 0, previous_end = 0;
    for (const auto& s : tile.samples) {
      append_varint(out, zigzag(std::int64_t{s.step} - previous_step));
      append_varint(out, zigzag(std::int64_t{s.offset} - previous_end));
      append_varint(out, s.duration);
      previous_step = s.step;
      previous_end = std::int64_t{s.offset} + s.duration;
    }
  }
  return out;
}

std::uint64_t estimated_browser_bytes(const ReportTables& tables, std::uint64_t page_bytes, std::uint64_t data_bytes) {
  std::uint64_t text_bytes = 0;
  for (std::string_view text : tables.strings.strings()) text_bytes += text.size();
  // The page text, the packed and the inflated data, the per-sample arrays
  // (step, offset, duration, tile and spare), the steps' arrays and objects,
  // the metadata entries, and the texts as strings.
  return page_bytes + page_bytes * 3 / 4 + data_bytes + tables.sample_count * kBrowserBytesPerSample +
         tables.steps.size() * kBrowserBytesPerStep + tables.metadata.size() / 2 * kBrowserBytesPerMetadataEntry +
         tables.strings.strings().size() * kBrowserBytesPerText + text_bytes * 2;
}

std::string escape_for_script(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view report_template() { return {kReportTemplate, kReportTemplateSize}; }

namespace {

// One profile's data, ready for the page: the encoded data elements and the
// small header object the page's script reads first.
struct PackedProfile {
  std::string elements;
  std::string header;
  std::uint64_t browser_bytes = 0;
};

std::expected<PackedProfile, RenderError> pack_profile(const ProfileReport& report, const RenderLimits& limits,
                                                       std::size_t page_size, std::string_view element_class) {
  const ReportTables tables = build_report_tables(report);
  if (tables.sample_count > limits.max_samples) {
    return std::unexpected(RenderError{"the profile has " + std::to_string(tables.sample_count) +
                                       " samples; a report holds at most " + std::to_string(limits.max_samples)});
  }
  // The page inflates the data with the browser's own decompression.
  std::string bytes = report_data_binary(tables);
  const std::size_t data_bytes = bytes.size();
  auto packed = deflate(bytes);
  if (!packed) return std::unexpected(packed.error());
  bytes = std::string();
  const std::size_t chunk = std::max<std::size_t>(3, limits.chunk_bytes / 3 * 3);
  const std::size_t chunks = (packed->size() + chunk - 1) / chunk;
  PackedProfile out;
  std::string& header = out.header;
  header = "{\"clockHz\":";
  append_number(header, tables.clock_hz);
  header += ",\"dataBytes\":";
  append_number(header, data_bytes);
  header += ",\"dataChunks\":";
  append_number(header, chunks);
  header += ",\"dataEncoding\":\"deflate\",\"packedBytes\":";
  append_number(header, packed->size());
  header += ",\"sampleCount\":";
  append_number(header, tables.sample_count);
  header += ",\"tileCount\":";
  append_number(header, tables.tiles.size());
  header += '}';

  const std::string open = "<script type=\"application/octet-stream\" class=\"" + std::string(element_class) + "\">";
  constexpr std::string_view kClose = "</script>\n";
  const std::uint64_t page_bytes = page_size + header.size() + (packed->size() + 2) / 3 * 4 +
                                   chunks * (open.size() + kClose.size());
  out.browser_bytes = estimated_browser_bytes(tables, page_bytes, data_bytes);
  if (out.browser_bytes > limits.max_browser_bytes) {
    return std::unexpected(RenderError{
        "the report would need about " + mib(out.browser_bytes) + " of browser memory (" +
        std::to_string(tables.sample_count) + " samples, " + std::to_string(tables.steps.size()) + " distinct steps, " +
        std::to_string(tables.strings.strings().size()) + " distinct texts); a report may use at most " +
        mib(limits.max_browser_bytes)});
  }
  out.elements.reserve(page_bytes - page_size);
  for (std::size_t i = 0; i < chunks; ++i) {
    out.elements += open;
    append_base64(out.elements, std::string_view(*packed).substr(i * chunk, chunk));
    out.elements += kClose;
  }
  return out;
}

constexpr std::string_view kDataClass = "profile-data";
constexpr std::string_view kBaselineDataClass = "profile-baseline-data";
constexpr std::string_view kComparePlaceholder = "__COMPARE_JSON__";
constexpr std::string_view kBaselineDataMarker = "<!--baseline-data-->";

}  // namespace

std::expected<std::string, RenderError> render_profile_html(const ProfileReport& report,
                                                            const RenderLimits& limits) {
  const std::string_view page = report_template();
  const auto at = page.find(kPlaceholder);
  const auto data_at = page.find(kDataMarker);
  if (at == std::string_view::npos || data_at == std::string_view::npos || data_at > at) {
    return std::unexpected(RenderError{"the page template has no data placeholder"});
  }
  auto packed = pack_profile(report, limits, page.size(), kDataClass);
  if (!packed) return std::unexpected(packed.error());
  std::string out;
  out.reserve(page.size() + packed->elements.size() + packed->header.size());
  out.append(page.substr(0, data_at));
  out += packed->elements;
  out.append(page.substr(data_at + kDataMarker.size(), at - data_at - kDataMarker.size()));
  out += packed->header;
  out.append(page.substr(at + kPlaceholder.size()));
  return out;
}

std::string_view compare_template() { return {kCompareTemplate, kCompareTemplateSize}; }

std::expected<std::string, RenderError> render_comparison_html(const ProfileReport& report,
                                                               const ProfileReport& baseline,
                                                               std::string_view comparison_json,
                                                               const RenderLimits& limits) {
  const std::string_view page = report_template();
  const std::string_view extra = compare_template();
  const auto at = page.find(kPlaceholder);
  const auto data_at = page.find(kDataMarker);
  const auto compare_at = extra.find(kComparePlaceholder);
  const auto baseline_at = extra.find(kBaselineDataMarker);
  if (at == std::string_view::npos || data_at == std::string_view::npos || data_at > at ||
      compare_at == std::string_view::npos || baseline_at == std::string_view::npos || baseline_at > compare_at) {
    return std::unexpected(RenderError{"the page template has no data placeholder"});
  }
  auto packed = pack_profile(report, limits, page.size() + extra.size(), kDataClass);
  if (!packed) return std::unexpected(packed.error());
  auto base = pack_profile(baseline, limits, 0, kBaselineDataClass);
  if (!base) return std::unexpected(base.error());
  // The comparison view decodes both profiles once more beside the page.
  const std::uint64_t browser_bytes = packed->browser_bytes + 2 * base->browser_bytes;
  if (browser_bytes > limits.max_browser_bytes) {
    return std::unexpected(RenderError{"the comparison report would need about " + mib(browser_bytes) +
                                       " of browser memory; a report may use at most " +
                                       mib(limits.max_browser_bytes)});
  }
  std::string compare = "{\"baseline\":" + base->header + ",\"comparison\":";
  compare += escape_for_script(comparison_json);
  compare += ",\"current\":" + packed->header + "}";
  std::string out;
  out.reserve(page.size() + extra.size() + packed->elements.size() + base->elements.size() + compare.size() +
              packed->header.size());
  out.append(page.substr(0, data_at));
  out += packed->elements;
  out.append(extra.substr(0, baseline_at));
  out += base->elements;
  out.append(extra.substr(baseline_at + kBaselineDataMarker.size(),
                          compare_at - baseline_at - kBaselineDataMarker.size()));
  out += compare;
  out.append(extra.substr(compare_at + kComparePlaceholder.size()));
  out.append(page.substr(data_at + kDataMarker.size(), at - data_at - kDataMarker.size()));
  out += packed->header;
  out.append(page.substr(at + kPlaceholder.size()));
  return out;
}

}  // namespace ipu::profile
