// Readers of outside input allocate what the input justifies: a small file
// that declares huge counts or sizes is refused cleanly under an address
// space limit of a few hundred MiB, instead of being trusted.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "ipu/elf/object.hpp"
#include "ipu/package/application.hpp"
#include "ipu/profile/profile.hpp"
#include "ipu/sim/config.hpp"
#include "ipu/support/file_handle.hpp"
#include "ipu/support/io.hpp"
#include "ipu/test/elf_writer.hpp"
#include "ipuimg_writer.hpp"
#include "profile_writer.hpp"
#include "run_cli.hpp"
#include "temp_dir.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr bool kSanitized = ipu::test::kAddressSanitizer;

// Address space the reader may add to what the test program already maps.
constexpr rlim_t kHeadroom = rlim_t{384} << 20;

std::size_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// In a child process: limits the address space to the current mappings plus
// the headroom, runs `read` and exits 0 when it reported an error as a value.
[[noreturn]] void run_limited(const std::function<bool()>& read) {
  const rlim_t cap = mapped_bytes() + kHeadroom;
  const rlimit limit{cap, cap};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  std::_Exit(read() ? 0 : 1);
}

void expect_refused_within_limit(const std::function<bool()>& read) {
  EXPECT_EXIT(run_limited(read), ::testing::ExitedWithCode(0), "");
}

struct MemoryLimit : ::testing::Test {
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "an address space limit does not combine with AddressSanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  ipu::test::TempDir dir;
};

TEST_F(MemoryLimit, LegacyImageDeclaringHugeDimensions) {
  ipu::test::IpuimgLayout layout;
  layout.template_bytes.assign(16, 1);
  layout.tiles = {{}};
  const Bytes valid = ipu::test::write_ipuimg(layout);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  };
  for (const Case& c : {Case{"tile count", 12, 0xffffffff}, Case{"template size", 20, 0xfffffff0}}) {
    SCOPED_TRACE(c.what);
    Bytes image = valid;
    ipu::test::store_u32(image, c.at, c.value);
    expect_refused_within_limit([&] { return !ipu::package::Application::import_ipuimg(image).has_value(); });
  }
}

// Cap'n Proto stream framing: a segment table that claims far more words
// than the file holds.
TEST_F(MemoryLimit, ProfilesDeclaringHugeSegments) {
  const Bytes valid = ipu::test::profile::encode(ipu::test::profile::CycleProfile{});
  std::vector<std::pair<const char*, Bytes>> cases;
  Bytes many = valid;
  many[0] = many[1] = many[2] = 0xff;  // segment count - 1
  many[3] = 0x0f;
  cases.emplace_back("segment count", many);
  Bytes long_segment = valid;
  long_segment[4] = long_segment[5] = long_segment[6] = 0xff;  // first segment size in words
  long_segment[7] = 0x1f;
  cases.emplace_back("segment size", long_segment);
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const auto path = dir / "profile.bin";
    ASSERT_TRUE(ipu::support::write_file(path, bytes));
    expect_refused_within_limit([&] {
      auto cycles = ipu::support::FileHandle::open_read(path);
      auto memory = ipu::support::FileHandle::open_read(path);
      if (!cycles || !memory) return false;
      const bool cycles_refused = !ipu::profile::ProfileReport::read(::dup(cycles->fd())).has_value();
      const bool memory_refused = !ipu::profile::MemoryProfile::read(::dup(memory->fd())).has_value();
      return cycles_refused && memory_refused;
    });
  }
}

TEST_F(MemoryLimit, ObjectDeclaringHugeTables) {
  using namespace ipu::test::elf;
  ObjectWriter w;
  w.text(".text", words({0, 0}));
  w.symbol("main", 1);
  const Bytes valid = w.build();
  // e_shoff, e_shnum: a section table far beyond the file.
  Bytes far_table = valid;
  write32(far_table, 32, 0xfffffff0);
  Bytes many_sections = valid;
  write16(many_sections, 48, 0xffff);
  for (const auto& [what, bytes] : {std::pair{"section table offset", far_table}, {"section count", many_sections}}) {
    SCOPED_TRACE(what);
    expect_refused_within_limit([&] { return !ipu::elf::inspect_object(bytes).has_value(); });
  }
}

TEST_F(MemoryLimit, SimulatorConfigurationDeclaringHugeSizes) {
  for (const char* text : {R"({"power_on": {"tiles": 4294967295}})",
                           R"({"power_on": {"sram": [{"tile": 1, "address": "0x4c000", "words": [)"
                           R"(1, 2]}], "tiles": 99999999999}})"}) {
    SCOPED_TRACE(text);
    expect_refused_within_limit([&] { return !ipu::sim::parse_config(text, dir.path()).has_value(); });
  }
}

}  // namespace
