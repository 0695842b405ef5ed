// The data object of the HTML report and its substitution into the page.

#include "ipu/profile/render.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "ipu/profile/text.hpp"

namespace ipu::profile {

// Defined in the source generated from resources/report.html.
extern const char kReportTemplate[];
extern const std::size_t kReportTemplateSize;

namespace {

constexpr std::string_view kPlaceholder = "__PROFILE_JSON__";

void append_number(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::uint32_t StringTable::intern_string(std::string_view text) {
  auto [it, inserted] = index_.try_emplace(text, static_cast<std::uint32_t>(strings_.size()));
  if (inserted) strings_.push_back(text);
  return it->second;
}

std::string profile_data_json(const ProfileReport& report) {
  StringTable strings;
  std::vector<std::uint32_t> metadata;                            // flat name/value indices
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sets;      // [start, count]
  std::map<std::vector<std::uint32_t>, std::uint32_t> set_index;  // pairs -> set number
  using StepKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint16_t>;
  std::vector<StepKey> steps;
  std::map<StepKey, std::uint32_t> step_index;
  // Samples of one stored step get the same number; interning happens the
  // first time the stored step is met, in the order names, values,
  // operation, kernel.
  std::unordered_map<const ProfileStep*, std::uint32_t> step_of;

  std::uint64_t sample_count = 0;
  std::string tiles_json;
  tiles_json.reserve(64);
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const auto& tile = report.tiles[t];
    if (t) tiles_json += ',';
    tiles_json += "{\"physicalTile\":";
    append_number(tiles_json, tile.physical_tile);
    tiles_json += ",\"samples\":[";
    const std::uint32_t first = tile.samples.empty() ? 0 : tile.samples.front().start;
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      const auto& s = tile.samples[i];
      auto [it, fresh] = step_of.try_emplace(s.step, 0);
      if (fresh) {
        std::vector<std::uint32_t> pairs;
        for (const auto& m : s.metadata()) {
          pairs.push_back(strings.intern_string(m.name));
          pairs.push_back(strings.intern_string(m.value));
        }
        auto [set_it, new_set] = set_index.try_emplace(pairs, static_cast<std::uint32_t>(sets.size()));
        if (new_set) {
          sets.emplace_back(static_cast<std::uint32_t>(metadata.size()), static_cast<std::uint32_t>(pairs.size() / 2));
          metadata.insert(metadata.end(), pairs.begin(), pairs.end());
        }
        const std::uint32_t operation = strings.intern_string(s.operation());
        const std::uint32_t kernel = strings.intern_string(s.kernel());
        StepKey key{s.phase(), s.epoch(), operation, kernel, set_it->second, static_cast<std::uint16_t>(s.kind())};
        auto [step_it, new_step] = step_index.try_emplace(key, static_cast<std::uint32_t>(steps.size()));
        if (new_step) steps.push_back(key);
        it->second = step_it->second;
      }
      if (i) tiles_json += ',';
      tiles_json += '[';
      append_number(tiles_json, it->second);
      tiles_json += ',';
      append_number(tiles_json, std::uint32_t(s.start - first));
      tiles_json += ',';
      append_number(tiles_json, s.duration());
      tiles_json += ']';
    }
    sample_count += tile.samples.size();
    tiles_json += "]}";
  }

  std::string out;
  out.reserve(tiles_json.size() + 4096);
  out += "{\"clockHz\":";
  append_number(out, report.clock_hz);
  out += ",\"metadata\":[";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i) out += ',';
    append_number(out, metadata[i]);
  }
  out += "],\"metadataSets\":[";
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i) out += ',';
    out += '[';
    append_number(out, sets[i].first);
    out += ',';
    append_number(out, sets[i].second);
    out += ']';
  }
  out += "],\"sampleCount\":";
  append_number(out, sample_count);
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& [phase, epoch, operation, kernel, set, kind] = steps[i];
    if (i) out += ',';
    out += '[';
    for (std::uint64_t v : {std::uint64_t{phase}, std::uint64_t{epoch}, std::uint64_t{operation}, std::uint64_t{kernel},
                            std::uint64_t{set}, std::uint64_t{kind}}) {
      append_number(out, v);
      out += ',';
    }
    out.back() = ']';
  }
  out += "],\"strings\":[";
  for (std::size_t i = 0; i < strings.strings().size(); ++i) {
    if (i) out += ',';
    append_json_string(out, strings.strings()[i]);
  }
  out += "],\"tileCount\":";
  append_number(out, report.tiles.size());
  out += ",\"tiles\":[";
  out += tiles_json;
  out += "]}";
  return out;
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

std::expected<std::string, RenderError> render_profile_html(const ProfileReport& report) {
  const std::string_view page = report_template();
  const auto at = page.find(kPlaceholder);
  if (at == std::string_view::npos) return std::unexpected(RenderError{"the page template has no data placeholder"});
  const std::string data = escape_for_script(profile_data_json(report));
  std::string out;
  out.reserve(page.size() + data.size());
  out.append(page.substr(0, at));
  out += data;
  out.append(page.substr(at + kPlaceholder.size()));
  return out;
}

}  // namespace ipu::profile
