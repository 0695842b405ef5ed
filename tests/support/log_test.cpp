#include <gtest/gtest.h>

#include <regex>

#include "ipu/support/log.hpp"

namespace log = ipu::log;
using log::Level;

TEST(LogFilter, MostSpecificDirectiveWins) {
  struct Case {
    std::string spec;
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
  };
  for (const auto& c : cases) {
    auto filter = log::parse_filter(c.spec);
    ASSERT_TRUE(filter) << c.spec;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
  for (const char* bad : {"ipu_driver=loud", "=debug", "a b"}) EXPECT_FALSE(log::parse_filter(bad)) << bad;
}
