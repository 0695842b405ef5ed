/*
 * Tests the filter parser that decides, per level and target, whether an event is logged, and the
 * text and JSON lines an installed logger hands to its sink. capture installs a logger for one
 * body and collects its lines, and command_with_events emits three events inside an info-level
 * span. The format tests then compare the same events under different filters and formats.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "ipu/support/log.hpp"

namespace ilog = ipu::log;
using ipu::log::Level;

// Filter text is a comma list of a bare default level and target=level directives. Level names
// ignore case, "off" disables everything, and a target with no matching directive falls back to
// the bare level, or is disabled when there is none.
TEST(LogFilter, MostSpecificDirectiveWins) {
  struct Case {
    std::string filter_text;
    Level level;
    std::string target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", Level::Info, "strovan", true},
      {"info", Level::Debug, "ipu_driver", false},
      {"ipu_driver=debug", Level::Debug, "ipu_driver", true},
      {"ipu_driver=debug", Level::Info, "strovan", false},
      {"ipu_driver=debug", Level::Trace, "ipu_driver", false},
      {"info,ipu_driver=debug", Level::Info, "strovan", true},
      {"info,ipu_driver=debug", Level::Debug, "ipu_driver", true},
      {"info,ipu_driver=debug", Level::Debug, "ipu_package", false},
      {"debug,ipu_driver=warn", Level::Info, "ipu_driver", false},
      {"warn", Level::Info, "strovan", false},
      {"warn", Level::Error, "ipu_runtime", true},
      {"off", Level::Error, "strovan", false},
      {"TRACE", Level::Trace, "ipu_elf", true},
      // A directive covers the targets that begin with its text; the longest wins.
      {"ipu=debug", Level::Debug, "ipu_elf", true},
      {"ipu=debug", Level::Info, "strovan", false},
      {"info,ipu=warn,ipu_driver=debug", Level::Debug, "ipu_driver", true},
      {"info,ipu=warn,ipu_driver=debug", Level::Info, "ipu_elf", false},
      {"info,ipu=warn,ipu_driver=debug", Level::Info, "strovan", true},
  };
  for (const auto& c : cases) {
    auto filter = ilog::parse_filter(c.filter_text);
    ASSERT_TRUE(filter) << c.filter_text;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.filter_text << " " << c.target;
  }
  // An unknown level name, an empty target and a space in the text each make parsing fail.
  for (const char* bad : {"ipu_driver=loud", "=debug", "a b"}) EXPECT_FALSE(ilog::parse_filter(bad)) << bad;
}

namespace {

// Installs a logger with `config` and returns the lines it writes while
// `body` runs.
std::vector<std::string> capture(const ilog::Config& config, const std::function<void()>& body) {
  std::vector<std::string> lines;
  // Uninstalling first means each capture starts with no logger left from an earlier call.
  ilog::uninstall();
  EXPECT_TRUE(ilog::install(config));
  ilog::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  body();
  // The sink holds lines by reference, so it is cleared before returning; otherwise a later event
  // would write into a destroyed vector.
  ilog::set_sink({});
  ilog::uninstall();
  return lines;
}

// The span is at info level, so a filter above info drops the span prefix while the events inside
// can still log.
void command_with_events() {
  ilog::Span span(Level::Info, "strovan", "command", {{"command", "profile-query"}});
  IPU_INFO("strovan", "starting command");
  IPU_DEBUG("ipu_driver", "waiting for HSP mark", {"register", ilog::display("0x1c")}, {"expected", 3});
  IPU_WARN("ipu_runtime", "odd state", {"name", "a \"b\""}, {"ratio", 1.0}, {"ok", true});
}

// The timestamp is 27 characters: date, time with microseconds and Z. substr(28) skips it and the
// following space, leaving the level right-aligned to five characters.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");

}  // namespace

TEST(LogFormat, TextLines) {
  // The info default plus ipu_driver=debug lets all three events through, each prefixed with the
  // span name and its fields.
  auto lines = capture({ilog::Format::Text, false, "info,ipu_driver=debug"}, command_with_events);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
  EXPECT_EQ(lines[0].substr(28), " INFO command{command=\"profile-query\"}: starting command");
  EXPECT_EQ(lines[1].substr(28), "DEBUG command{command=\"profile-query\"}: waiting for HSP mark register=0x1c expected=3");
  EXPECT_EQ(lines[2].substr(28),
            " WARN command{command=\"profile-query\"}: odd state name=\"a \\\"b\\\"\" ratio=1.0 ok=true");
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // Text values are escaped as a debug rendering does.
  auto escaped = capture({ilog::Format::Text, false, "info"},
                         [] { IPU_INFO("strovan", "x", {"v", std::string("a\0b\x1b\n", 5)}); });
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].substr(28), " INFO x v=\"a\\0b\\u{1b}\\n\"");
  // With colour on and an info filter, the debug event is dropped, leaving two lines, and escape
  // sequences appear.
  auto coloured = capture({ilog::Format::Text, true, "info"}, command_with_events);
  ASSERT_EQ(coloured.size(), 2u);
  EXPECT_NE(coloured[0].find('\x1b'), std::string::npos);
}

TEST(LogFormat, WarnFilterDropsTheSpan) {
  auto text = capture({ilog::Format::Text, false, "warn"}, command_with_events);
  ASSERT_EQ(text.size(), 1u);
  // Under warn the span itself is filtered out, so the line has no command{...} prefix and the
  // JSON form has neither span key.
  EXPECT_EQ(text[0].substr(28), " WARN odd state name=\"a \\\"b\\\"\" ratio=1.0 ok=true");
  auto json = capture({ilog::Format::Json, true, "warn"}, command_with_events);
  ASSERT_EQ(json.size(), 1u);
  auto parsed = nlohmann::json::parse(json[0]);
  EXPECT_FALSE(parsed.contains("span"));
  EXPECT_FALSE(parsed.contains("spans"));
}

TEST(LogFormat, JsonLines) {
  // JSON lines carry no escape codes even with colour requested. ordered_json keeps the key order
  // so it can be checked, and the span object lists its fields before its name.
  auto lines = capture({ilog::Format::Json, true, "debug"}, command_with_events);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos);
  auto first = nlohmann::ordered_json::parse(lines[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "span", "spans"}));
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["fields"], (nlohmann::ordered_json{{"message", "starting command"}}));
  EXPECT_EQ(first["span"], (nlohmann::ordered_json{{"command", "profile-query"}, {"name", "command"}}));
  EXPECT_EQ(first["spans"].size(), 1u);
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["fields"]["register"], "0x1c");
  EXPECT_EQ(second["fields"]["expected"], 3);
  EXPECT_TRUE(std::regex_search(second["timestamp"].get<std::string>(), kStamp));
}
