#pragma once
// Process-wide structured logger: levels, targets, named fields and spans,
// written to standard output as text lines or JSON lines.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ipu::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A field value shown without quotes in text lines (a JSON string in JSON
// lines), for values rendered by the caller such as "0x4c000".
struct Display {
  std::string text;
};

using Value = std::variant<std::string, Display, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}
};

// Shorthand for an unquoted rendered value.
inline Display display(std::string text) { return Display{std::move(text)}; }

enum class Format { Text, Json };

struct Config {
  Format format = Format::Text;
  bool color = true;
  // Filter directives, e.g. "info" or "info,ipu_driver=debug".
  std::string filter = "info";
};

// Name of the environment variable holding the level filter.
inline constexpr const char* kFilterVariable = "STROVAN_LOG";

// Reads IPU_LOG_FORMAT, NO_COLOR and the filter variable.
Config config_from_environment();

// Installs the process-wide logger; returns false if one is already installed.
bool install(const Config& config);

// Removes the installed logger so that tests can install another one.
void uninstall();

// Replaces the output of the installed logger (tests capture lines here).
// An empty function restores standard output.
void set_sink(std::function<void(std::string_view)> sink);

// Parses filter directives; std::nullopt when invalid.
struct Filter {
  struct Directive {
    std::string target;  // empty for a bare level
    int level;           // minimum Level as int, or 5 for "off"
  };
  std::vector<Directive> directives;
  bool enabled(Level level, std::string_view target) const;
};
std::optional<Filter> parse_filter(std::string_view directives);

bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// A span entered for its lifetime. It is recorded only when its level and
// target pass the filter.
class Span {
 public:
  Span(Level level, std::string_view target, std::string name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  bool recorded() const { return recorded_; }

 private:
  bool recorded_ = false;
};

}  // namespace ipu::log

// Logs an event; the fields are only evaluated when the event is enabled.
#define IPU_LOG(level, target, message, ...)                                        \
  do {                                                                              \
    if (::ipu::log::enabled(level, target)) {                                       \
      ::ipu::log::event(level, target, message __VA_OPT__(, {__VA_ARGS__}));        \
    }                                                                               \
  } while (0)
#define IPU_TRACE(target, message, ...) IPU_LOG(::ipu::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_DEBUG(target, message, ...) IPU_LOG(::ipu::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_INFO(target, message, ...) IPU_LOG(::ipu::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_WARN(target, message, ...) IPU_LOG(::ipu::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define IPU_ERROR(target, message, ...) IPU_LOG(::ipu::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
