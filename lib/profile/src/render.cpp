// The data object of the HTML report and its substitution into the page.

#include "ipu/profile/render.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>

#include "intern.hpp"
#include "ipu/profile/scan.hpp"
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

// What the page keeps in the browser, in bytes, beyond the encoded data
// (measured peaks of the renderer: 1.1 GiB for 10M samples of 10k steps,
// 2.3 GiB for 10M samples of 10M steps, 4.3 GiB for 50M samples, the range
// summary of the whole profile included).
constexpr std::uint64_t kBrowserBytesBase = 256ull << 20;   // the browser's own
constexpr std::uint64_t kBrowserBytesPerSample = 88;       // arrays, range summary
constexpr std::uint64_t kBrowserBytesPerStep = 64;         // typed arrays, groups
constexpr std::uint64_t kBrowserBytesPerMetadataEntry = 8;
constexpr std::uint64_t kBrowserBytesPerText = 24;         // offsets, cache slot
constexpr std::uint64_t kBrowserBytesPerTextByte = 4;      // bytes, string, lower case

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

std::uint32_t StringTable::intern_string(std::string_view text, std::uint32_t hint) {
  if (hint != kNoString && same_bytes(strings_[hint], text)) return hint;
  return intern_string(text, hash_of(text), kNoString);
}

std::uint64_t StringTable::hash_of(std::string_view text) { return hash_bytes(0, text); }

std::uint32_t StringTable::intern_string(std::string_view text, std::uint64_t hash, std::uint32_t hint) {
  if (hint != kNoString && same_bytes(strings_[hint], text)) return hint;
  return index_.find_or_add(
      hash, [&](std::uint32_t id) { return same_bytes(strings_[id], text); },
      [&] {
        strings_.push_back(text);
        return static_cast<std::uint32_t>(strings_.size() - 1);
      });
}

namespace {

// The first (up to) eight bytes of a text, zero-padded: with the length, a
// short text compared without reading it again where it lies.
std::uint64_t head_of(std::string_view text) {
  std::uint64_t head = 0;
  std::memcpy(&head, text.data(), std::min<std::size_t>(text.size(), 8));
  return head;
}

// Equal arrays of a few numbers, compared in place (a library compare is a
// call for a handful of words).
bool same_numbers(const std::uint32_t* a, const std::uint32_t* b, std::size_t n) {
  std::uint32_t differ = 0;
  for (std::size_t i = 0; i < n; ++i) differ |= a[i] ^ b[i];
  return differ == 0;
}

// Builds the tables from samples in file order. A step's texts are interned
// in the order metadata names and values (pair by pair), operation, kernel;
// its metadata set and its (phase, epoch, operation, kernel, set, kind) get
// numbers in first-use order. A sample whose step equals the step of the
// sample at the same place in the previous tile takes that step's number
// without any lookup.
class TablesBuilder final : public CycleVisitor {
 public:
  void begin(const ProfileTexts& texts) override { texts_ = &texts; }
  void clock(std::uint64_t clock_hz) override { tables.clock_hz = clock_hz; }

  void tile(std::uint32_t physical_tile, std::uint32_t sample_count) override {
    finish();
    auto& t = tables.tiles.emplace_back();
    t.physical_tile = physical_tile;
    t.samples.reserve(sample_count);
    tables.sample_count += sample_count;
    previous_.swap(current_);
    previous_entries_.swap(current_entries_);
    current_.clear();
    current_entries_.clear();
    first_ = 0;
  }

  void sample(const ScannedStep& s, std::uint32_t start, std::uint32_t end) override {
    auto& samples = tables.tiles.back().samples;
    const std::size_t index = samples.size();
    if (index == 0) first_ = start;
    const Hint* hint = index < previous_.size() ? &previous_[index] : nullptr;
    const auto begin = static_cast<std::uint32_t>(current_entries_.size());
    std::uint32_t step = kPendingStep;
    advance();
    if (hint != nullptr && same_step(*hint, s)) {
      step = hint->step;
      current_entries_.insert(current_entries_.end(), previous_entries_.begin() + hint->entries,
                              previous_entries_.begin() + hint->entries + s.metadata.size());
    } else {
      start_numbering(s, hint, static_cast<std::uint32_t>(index));
    }
    current_.push_back({s.phase, s.epoch, s.operation, s.kernel, begin, static_cast<std::uint32_t>(s.metadata.size()),
                        step, s.kind});
    samples.push_back({step, start - first_, end - start});
  }

  // Numbers the steps still pending; called when the last sample is in.
  void finish() {
    while (pending_count_ > 0) advance();
  }

  ReportTables tables;

 private:
  struct Hint {
    std::uint32_t phase, epoch;
    TextId operation, kernel;
    std::uint32_t entries, entry_count;
    std::uint32_t step;
    StepKind kind;
  };
  struct Entry {
    TextId name;
    std::uint32_t value_string;
    std::uint64_t value_head;
    std::string_view value;
  };

  bool same_step(const Hint& h, const ScannedStep& s) const {
    if (h.phase != s.phase || h.epoch != s.epoch || h.operation != s.operation || h.kernel != s.kernel ||
        h.kind != s.kind || h.entry_count != s.metadata.size()) {
      return false;
    }
    for (std::size_t m = 0; m < s.metadata.size(); ++m) {
      const Entry& e = previous_entries_[h.entries + m];
      const std::string_view value = s.metadata[m].value;
      if (e.name != s.metadata[m].name || e.value.size() != value.size() || e.value_head != head_of(value) ||
          (value.size() > 8 && !same_bytes(e.value, value))) {
        return false;
      }
    }
    return true;
  }

  std::uint32_t string_of(TextId id) {
    if (id >= string_of_text_.size()) string_of_text_.resize(texts_->size(), StringTable::kNoString);
    std::uint32_t& s = string_of_text_[id];
    if (s == StringTable::kNoString) s = tables.strings.intern_string((*texts_)[id]);
    return s;
  }

  // A step to be numbered goes through three stages, one per later sample,
  // each after loading its table slots ahead (the tables outgrow the
  // caches): first its texts, then its metadata set, then the step itself.
  // Every stage runs in sample order, so numbers are given in first-use
  // order.
  static constexpr std::uint32_t kPendingStep = 0xFFFFFFFF;
  enum class Stage : std::uint8_t { kTexts, kSet, kStep };
  struct Pending {
    Stage stage = Stage::kTexts;
    std::uint32_t index = 0;    // of the sample in the tile
    std::uint32_t entries = 0;  // first of its metadata in `current_entries_`
    std::uint32_t lookups = 0;  // first of its values in `pending_values_`
    std::uint32_t pairs = 0;    // first of its pairs in `pending_pairs_`
    std::uint32_t pair_count = 0;
    TextId operation = 0, kernel = 0;
    std::uint64_t hash = 0;
    std::array<std::uint32_t, 6> key{};  // phase, epoch, operation, kernel, set, kind
  };
  // Of a metadata entry whose value is still to be numbered (the entry
  // itself is in `current_entries_`): the value's hash and its likely
  // number (or kNoString).
  struct ValueLookup {
    std::uint64_t hash;
    std::uint32_t likely;
  };
  static constexpr std::size_t kStages = 4;

  void start_numbering(const ScannedStep& s, const Hint* hint, std::uint32_t index) {
    if (pending_count_ == 0) {
      pending_pairs_.clear();
      pending_values_.clear();
    }
    Pending& p = pending_[(pending_head_ + pending_count_) % kStages];
    ++pending_count_;
    p.stage = Stage::kTexts;
    p.index = index;
    p.entries = static_cast<std::uint32_t>(current_entries_.size());
    p.lookups = static_cast<std::uint32_t>(pending_values_.size());
    p.pair_count = static_cast<std::uint32_t>(s.metadata.size());
    p.operation = s.operation;
    p.kernel = s.kernel;
    p.key = {s.phase, s.epoch, 0, 0, 0, static_cast<std::uint32_t>(s.kind)};
    for (std::size_t m = 0; m < s.metadata.size(); ++m) {
      const auto& entry = s.metadata[m];
      const std::uint32_t likely = hint != nullptr && m < hint->entry_count
                                       ? previous_entries_[hint->entries + m].value_string
                                       : StringTable::kNoString;
      const std::uint64_t h = StringTable::hash_of(entry.value);
      tables.strings.prefetch(h);
      pending_values_.push_back({h, likely});
      current_entries_.push_back({entry.name, StringTable::kNoString, head_of(entry.value), entry.value});
    }
  }

  std::span<const std::uint32_t> pairs_of(const Pending& p) const {
    return std::span<const std::uint32_t>(pending_pairs_).subspan(p.pairs, std::size_t{p.pair_count} * 2);
  }

  // Moves every pending step one stage on: the oldest, whose set is known,
  // gets its number; the others get their sets or their texts.
  void advance() {
    const std::size_t head = pending_head_;
    for (std::size_t n = 0, count = pending_count_; n < count; ++n) {
      Pending& p = pending_[(head + n) % kStages];
      switch (p.stage) {
        case Stage::kTexts: number_texts(p); break;
        case Stage::kSet: number_set(p); break;
        case Stage::kStep: {
          const std::uint32_t step = steps_.find_or_add(
              p.hash, [&](std::uint32_t e) { return same_numbers(tables.steps[e].data(), p.key.data(), 6); },
              [&] {
                tables.steps.push_back(p.key);
                return static_cast<std::uint32_t>(tables.steps.size() - 1);
              });
          tables.tiles.back().samples[p.index].step = step;
          current_[p.index].step = step;
          pending_head_ = (pending_head_ + 1) % kStages;
          --pending_count_;
          break;
        }
      }
    }
  }

  // Texts in their order: metadata names and values pair by pair, then
  // operation, then kernel.
  void number_texts(Pending& p) {
    p.pairs = static_cast<std::uint32_t>(pending_pairs_.size());
    for (std::uint32_t m = 0; m < p.pair_count; ++m) {
      Entry& e = current_entries_[p.entries + m];
      const ValueLookup& lookup = pending_values_[p.lookups + m];
      const std::uint32_t name = string_of(e.name);
      e.value_string = tables.strings.intern_string(e.value, lookup.hash, lookup.likely);
      pending_pairs_.push_back(name);
      pending_pairs_.push_back(e.value_string);
    }
    p.key[2] = string_of(p.operation);
    p.key[3] = string_of(p.kernel);
    std::uint64_t h = mix(0x5e7, p.pair_count);
    for (std::uint32_t v : pairs_of(p)) h = mix(h, v);
    p.hash = h;
    sets_.prefetch(h);
    p.stage = Stage::kSet;
  }

  void number_set(Pending& p) {
    const auto pairs = pairs_of(p);
    p.key[4] = sets_.find_or_add(
        p.hash,
        [&](std::uint32_t e) {
          const auto& [first, entries] = tables.metadata_sets[e];
          return entries * 2 == pairs.size() && same_numbers(pairs.data(), tables.metadata.data() + first, pairs.size());
        },
        [&] {
          tables.metadata_sets.push_back({static_cast<std::uint32_t>(tables.metadata.size()), p.pair_count});
          tables.metadata.insert(tables.metadata.end(), pairs.begin(), pairs.end());
          return static_cast<std::uint32_t>(tables.metadata_sets.size() - 1);
        });
    std::uint64_t k = 0x57e9;
    for (std::uint32_t v : p.key) k = mix(k, v);
    p.hash = k;
    steps_.prefetch(k);
    p.stage = Stage::kStep;
  }

  const ProfileTexts* texts_ = nullptr;
  std::vector<std::uint32_t> string_of_text_;
  std::vector<Hint> previous_, current_;
  std::vector<Entry> previous_entries_, current_entries_;
  std::array<Pending, kStages> pending_{};
  std::size_t pending_head_ = 0, pending_count_ = 0;
  std::vector<std::uint32_t> pending_pairs_;
  std::vector<ValueLookup> pending_values_;
  EntryIndex sets_, steps_;
  std::uint32_t first_ = 0;
};

}  // namespace

ReportTables build_report_tables(const ProfileReport& report) {
  TablesBuilder builder;
  // The visit's texts stay until the last steps are numbered.
  const ScannedProfile visited = visit_report(report, builder);
  builder.finish();
  return std::move(builder.tables);
}

std::expected<ReportTables, PackageError> read_report_tables(int fd) {
  TablesBuilder builder;
  auto scanned = scan_cycle_profile(fd, builder);
  if (!scanned) return std::unexpected(scanned.error());
  builder.finish();
  builder.tables.texts_owner = scanned->texts;
  return std::move(builder.tables);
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

namespace {

// A reference into a table numbered in first-use order: the next new entry
// costs 0, an earlier one its number plus one, both doubled apart.
class FirstUseRef {
 public:
  std::uint64_t code(std::uint32_t value) {
    if (value >= next_) {
      const std::uint64_t c = std::uint64_t{value - next_} * 2;
      next_ = value + 1;
      return c;
    }
    return std::uint64_t{value} * 2 + 1;
  }

 private:
  std::uint32_t next_ = 0;
};

}  // namespace

std::string report_data_binary(const ReportTables& tables) {
  std::string out;
  out.reserve(tables.sample_count * 5 + tables.steps.size() * 8 + 4096);
  // Texts front-coded: the bytes shared with the previous text, then the
  // rest's length, then all the rests.
  const auto& strings = tables.strings.strings();
  append_varint(out, strings.size());
  std::string_view previous;
  std::vector<std::uint32_t> shared(strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const std::string_view text = strings[i];
    const std::size_t limit = std::min(text.size(), previous.size());
    std::size_t n = 0;
    while (n < limit && text[n] == previous[n]) ++n;
    shared[i] = static_cast<std::uint32_t>(n);
    append_varint(out, n);
    previous = text;
  }
  for (std::size_t i = 0; i < strings.size(); ++i) append_varint(out, strings[i].size() - shared[i]);
  for (std::size_t i = 0; i < strings.size(); ++i) out.append(strings[i].substr(shared[i]));
  append_varint(out, tables.metadata.size());
  FirstUseRef metadata_text;
  for (std::uint32_t v : tables.metadata) append_varint(out, metadata_text.code(v));
  // A set's entries mostly follow the previous set's.
  append_varint(out, tables.metadata_sets.size());
  std::int64_t expected_start = 0;
  for (const auto& set : tables.metadata_sets) {
    append_varint(out, zigzag(std::int64_t{set[0]} - expected_start));
    append_varint(out, set[1]);
    expected_start = std::int64_t{set[0]} + 2 * std::int64_t{set[1]};
  }
  append_varint(out, tables.steps.size());
  std::int64_t previous_phase = 0, previous_epoch = 0;
  FirstUseRef operation_text, kernel_text, step_set;
  for (const auto& step : tables.steps) {
    append_varint(out, zigzag(std::int64_t{step[0]} - previous_phase));
    append_varint(out, zigzag(std::int64_t{step[1]} - previous_epoch));
    append_varint(out, operation_text.code(step[2]));
    append_varint(out, kernel_text.code(step[3]));
    append_varint(out, step_set.code(step[4]));
    append_varint(out, step[5]);
    previous_phase = step[0];
    previous_epoch = step[1];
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
  // The browser itself, the page text, the packed and the inflated data,
  // the per-sample arrays (step, offset, duration, tile, and what the range
  // summary sorts), the steps' arrays, the metadata entries, and the texts.
  return kBrowserBytesBase + page_bytes + page_bytes * 3 / 4 + data_bytes +
         tables.sample_count * kBrowserBytesPerSample + tables.steps.size() * kBrowserBytesPerStep +
         tables.metadata.size() / 2 * kBrowserBytesPerMetadataEntry +
         tables.strings.strings().size() * kBrowserBytesPerText + text_bytes * kBrowserBytesPerTextByte;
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

std::expected<PackedProfile, RenderError> pack_profile(const ReportTables& tables, const RenderLimits& limits,
                                                       std::size_t page_size, std::string_view element_class) {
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
  return render_profile_html(build_report_tables(report), limits);
}

std::expected<std::string, RenderError> render_profile_html(const ReportTables& report,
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
  return render_comparison_html(build_report_tables(report), build_report_tables(baseline), comparison_json, limits);
}

std::expected<std::string, RenderError> render_comparison_html(const ReportTables& report,
                                                               const ReportTables& baseline,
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
