/*
 * One process-wide Logger holds the installed flag, configuration, parsed filter, a stack of
 * active spans and an optional sink. Events pass enabled, which stays false until install. Each
 * event is then rendered as a text or JSON line that includes the recorded spans and is handed to
 * emit, which writes to the sink or stdout. A Span pushes its record only when enabled and pops it
 * on destruction, so spans must end in reverse order of creation.
 */
#include "ipu/support/log.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu/support/text.hpp"

namespace ipu::log {

namespace {

struct SpanRecord {
  std::string name;
  std::vector<std::pair<std::string, Value>> fields;
};

struct Logger {
  bool installed = false;
  Config config;
  Filter filter;
  std::vector<SpanRecord> spans;
  std::function<void(std::string_view)> sink;
};

// A function-local static, so the logger exists on first use whatever the static initialisation
// order.
Logger& logger() {
  static Logger instance;
  return instance;
}

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";

const char* level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Names are padded to five characters so that text lines align; json_line strips the leading
    // space.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  // UTC wall-clock time; the microseconds come from truncating tv_nsec / 1000.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000);
}


std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // Keeps a double visibly a float: 3 becomes "3.0", while "2.5", "1e+20", "nan" and "inf" are
  // left as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string text_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Strings are quoted and escaped while Display values appear raw; that is the only
          // difference between them in text lines.
          return ipu::support::debug_quote(x);
        } else if constexpr (std::is_same_v<T, Display>) {
          return x.text;
        } else if constexpr (std::is_same_v<T, double>) {
          return float_text(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

nlohmann::ordered_json json_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Display>) {
          return x.text;
        } else {
          return x;
        }
      },
      v);
}

void emit(const std::string& line) {
  auto& log = logger();
  if (log.sink) {
    log.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string text_line(Level level, std::string_view message, std::initializer_list<Field> fields) {
  const auto& log = logger();
  const bool c = log.config.color;
  std::string out;
  out.reserve(128);
  if (c) out += kDim;
  out += timestamp();
  if (c) out += kReset;
  out += ' ';
  if (c) out += level_colour(level);
  out += level_text(level);
  if (c) out += kReset;
  out += ' ';
  // Each active span appears, outermost first, as name{k=v ...}: and the message follows after one
  // space. Colour codes are inserted only when color is on.
  for (const auto& span : log.spans) {
    if (c) out += kBold;
    out += span.name;
    if (!span.fields.empty()) {
      out += '{';
      if (c) out += kReset;
      bool first = true;
      for (const auto& [name, value] : span.fields) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += '=';
        out += text_value(value);
      }
      if (c) out += kBold;
      out += '}';
    }
    if (c) out += kReset;
    if (c) out += kDim;
    out += ':';
    if (c) out += kReset;
  }
  if (!log.spans.empty()) out += ' ';
  out += message;
  for (const auto& field : fields) {
    out += ' ';
    if (c) out += kItalic;
    out += field.name;
    if (c) out += kReset;
    if (c) out += kDim;
    out += '=';
    if (c) out += kReset;
    out += text_value(field.value);
  }
  return out;
}

nlohmann::ordered_json span_json(const SpanRecord& span) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  // Fields are written before "name", so a span field called name is overwritten by the span name.
  for (const auto& [name, value] : span.fields) obj[name] = json_value(value);
  obj["name"] = span.name;
  return obj;
}

std::string json_line(Level level, std::string_view message, std::initializer_list<Field> fields) {
  const auto& log = logger();
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  obj["timestamp"] = timestamp();
  std::string_view lt = level_text(level);
  while (!lt.empty() && lt.front() == ' ') lt.remove_prefix(1);
  obj["level"] = lt;
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["message"] = message;
  for (const auto& field : fields) f[std::string(field.name)] = json_value(field.value);
  obj["fields"] = std::move(f);
  // The innermost span goes under "span" and the whole stack under "spans", outermost first.
  if (!log.spans.empty()) {
    obj["span"] = span_json(log.spans.back());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& span : log.spans) list.push_back(span_json(span));
    obj["spans"] = std::move(list);
  }
  // Invalid UTF-8 in any string is replaced instead of making dump throw.
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<int> parse_level(std::string_view word) {
  std::string lower;
  for (char ch : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char ch : target) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == ':' || ch == '-')) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Filter> parse_filter(std::string_view directives) {
  Filter filter;
  while (true) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          // A bare level has an empty target, which matches every target; a bare target is enabled
          // from trace (0) up.
          filter.directives.push_back({"", *level});
        } else if (valid_target(item)) {
          filter.directives.push_back({std::string(item), 0});
        } else {
          // One bad item rejects the whole string. Empty items, such as those left by a trailing
          // comma, are skipped.
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives) {
    // A directive covers every target that begins with its target text.
    bool matches = target.starts_with(d.target);
    if (!matches) continue;
    // Any named target ranks above the bare level, longer targets win, and ">=" gives ties to the
    // later directive. Example: with "info,ipu_driver=debug", target "ipu_driver::x" matches both
    // and length 11 wins, so Debug passes. Matching is by plain prefix, so "ipu" also covers
    // "ipu_driver".
    std::size_t len = d.target.empty() ? 0 : d.target.size() + 1;
    if (best == nullptr || len >= best_len) {
      best = &d;
      best_len = len;
    }
  }
  // With no matching directive nothing is logged; level 5 ("off") blocks every level.
  if (best == nullptr) return false;
  return static_cast<int>(level) >= best->level && best->level < 5;
}

Config config_from_environment() {
  Config config;
  const char* format = std::getenv("IPU_LOG_FORMAT");
  config.format = (format != nullptr && std::string_view(format) == "json") ? Format::Json : Format::Text;
  const char* no_color = std::getenv("NO_COLOR");
  config.color = !(no_color != nullptr && no_color[0] != '\0');
  const char* filter = std::getenv(kFilterVariable);
  // A variable set to the empty text counts as unset.
  if (filter != nullptr && filter[0] != '\0' && ipu::support::is_valid_utf8(filter) && parse_filter(filter)) {
    config.filter = filter;
  } else {
    config.filter = "info";
  }
  return config;
}

bool install(const Config& config) {
  auto& log = logger();
  if (log.installed) return false;
  log.installed = true;
  log.config = config;
  auto parsed = parse_filter(config.filter);
  log.filter = parsed ? *parsed : *parse_filter("info");
  if (config.format == Format::Json) log.config.color = false;
  return true;
}

void uninstall() {
  auto& log = logger();
  // Only the installed flag and the spans are reset; the sink stays, and the next install replaces
  // config and filter.
  log.installed = false;
  log.spans.clear();
}

void set_sink(std::function<void(std::string_view)> sink) { logger().sink = std::move(sink); }

bool enabled(Level level, std::string_view target) {
  const auto& log = logger();
  return log.installed && log.filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  // Checked again because event can be called directly, not only through IPU_LOG.
  if (!enabled(level, target)) return;
  const auto& log = logger();
  emit(log.config.format == Format::Json ? json_line(level, message, fields) : text_line(level, message, fields));
}

Span::Span(Level level, std::string_view target, std::string name, std::initializer_list<Field> fields) {
  // A span disabled at construction pushes nothing and its destructor pops nothing, so recorded_
  // keeps pushes and pops paired even if the filter changes meanwhile.
  if (!enabled(level, target)) return;
  recorded_ = true;
  SpanRecord record{std::move(name), {}};
  // Names are copied into strings because Field holds only a string_view, which may not outlive
  // the span.
  for (const auto& f : fields) record.fields.emplace_back(std::string(f.name), f.value);
  logger().spans.push_back(std::move(record));
}

Span::~Span() {
  if (recorded_) logger().spans.pop_back();
}

}  // namespace ipu::log
