// Text and JSON forms of a query report.

#include <fmt/format.h>

#include "ipu/profile/query.hpp"
#include "ipu/profile/text.hpp"
#include "json_writer.hpp"

namespace ipu::profile {

namespace {

// Renders metadata as a one-line JSON array without spaces for the text form, e.g. one entry named
// a with value b gives [{"name":"a","value":"b"}]; no entries give [].
std::string compact_metadata(const std::vector<MetadataEntry>& metadata) {
  std::string out = "[";
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i) out += ',';
    out += "{\"name\":";
    append_json_string(out, metadata[i].name);
    out += ",\"value\":";
    append_json_string(out, metadata[i].value);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace

// Keys are written in a fixed order, each `key` call followed by its value through the comma
// operator. `atOffset` is null when no offset is set. The narrower unsigned fields are wrapped in
// `std::uint64_t{}` so that they reach the unsigned integer overload.
std::string to_json(const QueryReport& r) {
  JsonWriter w;
  w.begin_object();
  w.key("clockHz"), w.value(r.clock_hz);
  w.key("tileCount"), w.value(r.tile_count);
  w.key("sampleCount"), w.value(r.sample_count);
  w.key("matchedSampleCount"), w.value(r.matched_sample_count);
  w.key("profileSpanCycles"), w.value(r.profile_span_cycles);
  w.key("profileSpanMs"), w.value(r.profile_span_ms);
  w.key("atOffset");
  if (r.at_offset) {
    w.value(*r.at_offset);
  } else {
    w.null();
  }
  w.key("groups");
  w.begin_array();
  for (const auto& g : r.groups) {
    w.begin_object();
    w.key("name"), w.value(g.name);
    w.key("dimensions");
    w.begin_object();
    // Dimensions appear in the iteration order of the group's container.
    for (const auto& [k, v] : g.dimensions) w.key(k), w.value(v);
    w.end_object();
    w.key("sampleCount"), w.value(g.sample_count);
    w.key("tileCount"), w.value(g.tile_count);
    w.key("phaseCount"), w.value(g.phase_count);
    w.key("phaseCycles"), w.value(g.phase_cycles);
    w.key("phaseMs"), w.value(g.phase_ms);
    w.key("workCycles"), w.value(g.work_cycles);
    w.key("averageActiveTiles"), w.value(g.average_active_tiles);
    w.key("meanCycles"), w.value(g.mean_cycles);
    w.key("p50Cycles"), w.value(std::uint64_t{g.p50_cycles});
    w.key("p95Cycles"), w.value(std::uint64_t{g.p95_cycles});
    w.key("maximumCycles"), w.value(std::uint64_t{g.maximum_cycles});
    w.key("firstOffset"), w.value(g.first_offset);
    w.key("lastOffset"), w.value(g.last_offset);
    w.end_object();
  }
  w.end_array();
  w.key("samples");
  w.begin_array();
  for (const auto& s : r.samples) {
    w.begin_object();
    w.key("physicalTile"), w.value(std::uint64_t{s.physical_tile});
    w.key("offset"), w.value(s.offset);
    w.key("duration"), w.value(std::uint64_t{s.duration});
    w.key("phase"), w.value(std::uint64_t{s.phase});
    w.key("epoch"), w.value(std::uint64_t{s.epoch});
    w.key("kind"), w.value(display_name(s.kind));
    w.key("operation"), w.value(s.operation);
    w.key("kernel"), w.value(s.kernel);
    w.key("metadata");
    w.begin_array();
    for (const auto& m : s.metadata) {
      w.begin_object();
      w.key("name"), w.value(m.name);
      w.key("value"), w.value(m.value);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Produces a summary line, then a tab-separated header, one row per group in the header's column
// order, and one line per sample.
std::vector<std::string> to_text_lines(const QueryReport& r) {
  std::vector<std::string> lines;
  // An unset offset shows as "-". The sample count is printed as matched/total.
  lines.push_back(fmt::format("tiles={} samples={}/{} spanCycles={} spanMs={:.6f} clockHz={} at={}", r.tile_count,
                              r.matched_sample_count, r.sample_count, r.profile_span_cycles, r.profile_span_ms,
                              r.clock_hz, r.at_offset ? std::to_string(*r.at_offset) : std::string("-")));
  lines.push_back("name\tphases\ttiles\tsamples\tphaseCycles\tphaseMs\tworkCycles\tavgActiveTiles\tmean\tp50\tp95\tmax");
  for (const auto& g : r.groups) {
    lines.push_back(fmt::format("{}\t{}\t{}\t{}\t{}\t{:.6f}\t{}\t{:.2f}\t{:.2f}\t{}\t{}\t{}", g.name, g.phase_count,
                                g.tile_count, g.sample_count, g.phase_cycles, g.phase_ms, g.work_cycles,
                                g.average_active_tiles, g.mean_cycles, g.p50_cycles, g.p95_cycles, g.maximum_cycles));
  }
  // The kernel is printed before the operation here, and both are quoted, so tabs or spaces in
  // them cannot split the line.
  for (const auto& s : r.samples) {
    lines.push_back(fmt::format("sample tile={} offset={} duration={} phase={}/{} kind={} kernel={} operation={} metadata={}",
                                s.physical_tile, s.offset, s.duration, s.phase, s.epoch, display_name(s.kind),
                                quote_literal(s.kernel), quote_literal(s.operation), compact_metadata(s.metadata)));
  }
  return lines;
}

}  // namespace ipu::profile
