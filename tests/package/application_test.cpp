// The application model: blob de-duplication, validation rules and their
// order, tile images, and the error type.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ipu/package/application.hpp"
#include "ipu/support/error.hpp"
#include "package_fixtures.hpp"

namespace ipu::package {
namespace {

using test::pattern_bytes;

// Tile 3 with one 0x100-byte segment at the memory base (blob 0 holds 0x100
// bytes), tile 4 with none; page 1 of 4096 bytes and one call.
Application base_application() {
  Application app;
  // The first blob of an empty application gets index 0, so the cases below can name blob 0
  // directly.
  std::uint64_t blob = app.add_blob(pattern_bytes(0x100));
  // The fields are, as the cases edit them: address 0x4c000, memory size 0x100, blob, blob offset
  // 0 and 0x100 bytes taken from the blob. The segment uses the whole blob, so a blob offset of 1
  // already runs past its end.
  app.tiles.push_back(TileImage{3, 0x4c000, 0, 0, {Segment{0x4c000, 0x100, blob, 0, 0x100, 7}}});
  // Tile 4 has no segments and stays valid, so the binding cases use it as a known tile with
  // nothing loaded.
  app.tiles.push_back(TileImage{4, 0x4c000, 0, 0, {}});
  app.host_exchange = test::example_host_exchange();
  return app;
}

// Each case changes a fresh base application; `error` is the exact detail text that validate must
// report.
struct ValidationCase {
  const char* name;
  std::function<void(Application&)> change;
  const char* error;  // nullptr: still valid
};

// Expects tile 3 to still be first and to keep its segment.
Segment& first_segment(Application& app) { return app.tiles[0].segments[0]; }
void add_segment(Application& app, std::uint32_t address, std::uint32_t memory_size) {
  // An added segment takes no bytes from blob 0, so only its address and memory size matter to the
  // checks.
  app.tiles[0].segments.push_back(Segment{address, memory_size, 0, 0, 0, 7});
}
// One slice of `size` bytes on `tile` at `address`.
Binding binding(std::string name, std::uint32_t tile, std::uint32_t address, std::uint64_t size) {
  return Binding{std::move(name), "f32", {1}, {RegionSlice{tile, address, 0, size}}};
}
// The one call of the example host exchange.
HostCall& call(Application& app) { return app.host_exchange.calls[0]; }

const std::vector<ValidationCase>& validation_cases() {
  // The limits let cases push an address or an offset to the point where adding a size would wrap.
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  // Worked edges: 0xe8000 - 0x100 plus 0x100 ends exactly at 0xe8000 and is accepted, but 0xe8000
  // - 0xff ends one byte past it. A command offset of 4092 plus a 4-byte word fills a 4096-byte
  // page, while 4093 overruns it.
  static const std::vector<ValidationCase> cases = {
      {"base is valid", [](Application&) {}, nullptr},
      {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
      {"config write 2 mod 4", [](Application& a) { a.config_writes = {{0x102, 0}}; },
       "unaligned or duplicate device configuration write"},
      {"config write twice", [](Application& a) { a.config_writes = {{0x100, 0}, {0x104, 0}, {0x100, 1}}; },
       "unaligned or duplicate device configuration write"},
      {"duplicate tile", [](Application& a) { a.tiles[1].physical_tile = 3; }, "duplicate physical tile 3"},
      {"segment address overflow", [](Application& a) { first_segment(a) = Segment{0xffffff00, 0x100, 0, 0, 0, 7}; },
       "segment address overflow"},
      {"segment below memory", [](Application& a) { first_segment(a).address = 0x4bffc; },
       "invalid segment on tile 3"},
      {"segment ends at memory end", [](Application& a) { first_segment(a).address = 0xe8000 - 0x100; }, nullptr},
      {"segment ends past memory end", [](Application& a) { first_segment(a).address = 0xe8000 - 0xff; },
       "invalid segment on tile 3"},
      {"file size above memory size", [](Application& a) { first_segment(a).memory_size = 0xff; },
       "invalid segment on tile 3"},
      {"unknown blob", [](Application& a) { first_segment(a).blob = 1; }, "invalid segment on tile 3"},
      {"blob range past blob end", [](Application& a) { first_segment(a).blob_offset = 1; },
       "invalid segment on tile 3"},
      {"blob range wraps", [](Application& a) { first_segment(a).blob_offset = u64max - 0x10; },
       "invalid segment on tile 3"},
      {"empty segment at memory end", [](Application& a) { add_segment(a, 0xe8000, 0); }, nullptr},
      {"empty segment above memory end", [](Application& a) { add_segment(a, 0xe8004, 0); },
       "invalid segment on tile 3"},
      {"empty segment inside another", [](Application& a) { add_segment(a, 0x4c080, 0); }, nullptr},
      {"touching segments", [](Application& a) { add_segment(a, 0x4c100, 0x100); }, nullptr},
      {"overlapping segments", [](Application& a) { add_segment(a, 0x4c0ff, 0x101); },
       "overlapping segments on tile 3: 0x4c000..0x4c100 and 0x4c0ff..0x4c200"},
      {"overlap found after sorting", [](Application& a) {
         // The segment at 0x50000 is listed first, and the one at 0x4f000 runs one byte into it.
         // The message names the lower segment first, so the overlap is found by address order,
         // not by list order.
         add_segment(a, 0x50000, 0x20);
         add_segment(a, 0x4f000, 0x1001);
       },
       "overlapping segments on tile 3: 0x4f000..0x50001 and 0x50000..0x50020"},
      {"empty binding name", [](Application& a) { a.inputs = {binding("", 3, 0x4c000, 4)}; },
       "empty or duplicate binding "},
      {"input and weight share a name", [](Application& a) {
         // x appears as both an input and a weight, while y stays distinct; a name must not repeat
         // across the binding lists.
         a.inputs = {binding("x", 3, 0x4c000, 4)};
         a.outputs = {binding("y", 3, 0x4c000, 4)};
         a.weights = {binding("x", 3, 0x4c000, 4)};
       },
       "empty or duplicate binding x"},
      {"slice of 4 GiB", [](Application& a) { a.outputs = {binding("y", 3, 0x4c000, 1ull << 32)}; },
       "binding y slice is too large"},
      {"slice address overflow", [](Application& a) { a.outputs = {binding("y", 3, u32max - 3, 8)}; },
       "binding address overflow"},
      {"slice on unknown tile", [](Application& a) { a.weights = {binding("w", 5, 0x4c000, 4)}; },
       "binding w references invalid tile memory"},
      {"slice past memory end", [](Application& a) { a.weights = {binding("w", 4, 0xe7ffc, 5)}; },
       "binding w references invalid tile memory"},
      {"slice below memory", [](Application& a) { a.weights = {binding("w", 4, 0x4bffc, 4)}; },
       "binding w references invalid tile memory"},
      {"empty slice at memory end", [](Application& a) { a.weights = {binding("w", 4, 0xe8000, 0)}; }, nullptr},
      {"duplicate page", [](Application& a) { a.host_exchange.pages.push_back({1, 8}); }, "invalid host page table"},
      {"page table names no page", [](Application& a) { a.host_exchange.page_table.push_back(2); },
       "invalid host page table"},
      {"no calls: command page unchecked", [](Application& a) {
         // With no calls, a command page that names no page is still accepted: the command page is
         // checked only when there are calls.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 77;
       },
       nullptr},
      {"command page missing", [](Application& a) { a.host_exchange.command_page = 2; },
       "invalid host startup protocol"},
      {"command word at page end", [](Application& a) { a.host_exchange.command_offset = 4092; }, nullptr},
      {"command word past page end", [](Application& a) { a.host_exchange.command_offset = 4093; },
       "invalid host startup protocol"},
      {"command offset wraps", [](Application& a) { a.host_exchange.command_offset = u64max - 1; },
       "invalid host startup protocol"},
      {"no invocations", [](Application& a) { call(a).invocations = 0; }, "host call graph has no invocations"},
      {"input ends not increasing", [](Application& a) {
         // Three slices on page 1; the ends {2, 2} do not strictly increase, so the second 2 is
         // reported.
         call(a).inputs.resize(3, HostSlice{1, 0, 0, 8});
         call(a).input_batch_ends = {2, 2};
       },
       "host call graph has invalid input batch boundary 2"},
      {"input ends start at 0", [](Application& a) { call(a).input_batch_ends = {0, 1}; },
       "host call graph has invalid input batch boundary 0"},
      {"input end beyond slices", [](Application& a) { call(a).input_batch_ends = {2}; },
       "host call graph has invalid input batch boundary 2"},
      {"input ends short of slices", [](Application& a) {
         // The ends {1, 2} are well ordered but stop at 2, leaving the third slice outside any
         // batch.
         call(a).inputs.resize(3, HostSlice{1, 0, 0, 8});
         call(a).input_batch_ends = {1, 2};
       },
       "host call graph input batches cover 2 of 3 slices"},
      {"output ends checked after input ends", [](Application& a) {
         // Both lists are covered exactly: one output with the end 1, and the call's single input
         // with the end 1.
         call(a).outputs = {HostSlice{1, 0, 0, 8}};
         call(a).output_batch_ends = {1};
         call(a).input_batch_ends = {1};
       },
       nullptr},
      {"output ends short", [](Application& a) {
         // Two output slices, but the end 1 covers only the first.
         call(a).outputs = {HostSlice{1, 0, 0, 8}, HostSlice{1, 8, 8, 8}};
         call(a).output_batch_ends = {1};
       },
       "host call graph output batches cover 1 of 2 slices"},
      {"slice on missing page", [](Application& a) { call(a).outputs = {HostSlice{2, 0, 0, 8}}; },
       "host call graph references missing page"},
      {"slice past page end", [](Application& a) { call(a).inputs[0].page_offset = 4033; },
       "host call graph exceeds page bounds"},
      {"slice wraps", [](Application& a) { call(a).inputs[0].page_offset = u64max; },
       "host call graph exceeds page bounds"},
      // The first broken rule in the fixed order is the one reported.
      {"config writes before tiles", [](Application& a) {
         // Each of the last four cases breaks two rules at once. Here a duplicate tile and a
         // config write at address 1 are both present, and the config write is reported.
         a.tiles[1].physical_tile = 3;
         a.config_writes = {{1, 0}};
       },
       "unaligned or duplicate device configuration write"},
      {"tiles before bindings", [](Application& a) {
         // An empty binding name and an unknown blob: the tile check comes first.
         a.inputs = {binding("", 3, 0, 0)};
         first_segment(a).blob = 9;
       },
       "invalid segment on tile 3"},
      {"bindings before host pages", [](Application& a) {
         // The page table names a missing page 8 and the binding names tile 9, which has no image:
         // the binding is reported.
         a.host_exchange.page_table = {8};
         a.inputs = {binding("x", 9, 0x4c000, 4)};
       },
       "binding x references invalid tile memory"},
      {"batch ends before slices", [](Application& a) {
         // The input slice is on a missing page, and the end 3 lies beyond the single slice: the
         // boundary is reported.
         call(a).inputs[0].page = 8;
         call(a).input_batch_ends = {3};
       },
       "host call graph has invalid input batch boundary 3"},
  };
  return cases;
}

TEST(Validate, RulesInOrder) {
  for (const ValidationCase& c : validation_cases()) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so no change carries over into the next case.
    Application app = base_application();
    c.change(app);
    auto result = app.validate();
    if (c.error == nullptr) {
      // The streamed message is built only when the check fails, and that is exactly when there is
      // an error to read.
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      // An ASSERT inside the loop ends the whole test, so the cases after a failing one are not
      // run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
      EXPECT_EQ(result.error().detail(), c.error);
      // message() is detail() with the "invalid package: " prefix.
      EXPECT_EQ(result.error().message(), std::string("invalid package: ") + c.error);
    }
  }
}

// Validation must not alter the application. A failed validate followed by restoring the tile
// number must leave the build digest as it was.
TEST(Validate, ChangesNothing) {
  Application app = test::rich_application();
  Digest before = app.build_digest();
  ASSERT_TRUE(app.validate());
  app.tiles[0].physical_tile = 5;
  ASSERT_FALSE(app.validate());
  app.tiles[0].physical_tile = 0;
  EXPECT_EQ(app.build_digest(), before);
}

// Blobs are de-duplicated by SHA-256: equal bytes return the existing index, and the empty byte
// string gets its own index 2. blob_index maps each digest to its blob's position.
TEST(AddBlob, EqualBytesShareOneBlob) {
  Application app;
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({4, 5}), 1u);
  EXPECT_EQ(app.add_blob({1, 2, 3}), 0u);
  EXPECT_EQ(app.add_blob({}), 2u);
  ASSERT_EQ(app.blobs.size(), 3u);
  EXPECT_EQ(app.blobs[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ(app.blobs[0].digest, support::sha256(Bytes{1, 2, 3}));
  EXPECT_EQ(app.blob_index.size(), 3u);
  EXPECT_EQ(app.blob_index.at(support::sha256(Bytes{4, 5})), 1u);
}

TEST(DefaultApplication, IsEmptyWithCompilerVersion) {
  Application app;
  EXPECT_EQ(app.compiler, "0.1.0");
  EXPECT_TRUE(app.blobs.empty() && app.tiles.empty() && app.inputs.empty() && app.outputs.empty() &&
              app.weights.empty() && app.entry_points.empty() && app.config_writes.empty() &&
              app.blob_index.empty());
  // A default application carries a value-initialised host exchange, with the startup mark, the
  // command page and the command offset all zero.
  EXPECT_EQ(app.host_exchange, HostExchange{});
  EXPECT_EQ(app.host_exchange.startup_mark, 0u);
  EXPECT_EQ(app.host_exchange.command_page, 0u);
  EXPECT_EQ(app.host_exchange.command_offset, 0u);
}

// The image spans from the lowest segment address 0x4c000 to the highest end 0x4c210, so it is
// 0x210 bytes. The low blob fills 0x80 of its 0x100-byte segment, and 0x80..0x200 stays zero: the
// segment's tail plus the gap. The last 0x10 bytes come from the shared blob at offset 0x20.
TEST(TileImage, FillsGapsAndTailsWithZeros) {
  Application app;
  Bytes low = pattern_bytes(0x80, 1);
  Bytes shared = pattern_bytes(0x30, 2);
  std::uint64_t a = app.add_blob(low);
  std::uint64_t b = app.add_blob(shared);
  // Listed high segment first: the base is the lowest address, not the first.
  app.tiles.push_back(TileImage{
      9, 0x4c000, 0, 0, {Segment{0x4c200, 0x10, b, 0x20, 0x10, 7}, Segment{0x4c000, 0x100, a, 0, 0x80, 7}}});
  ASSERT_TRUE(app.validate());

  auto image = app.tile_image(9);
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_EQ(image->size(), 0x210u);
  EXPECT_TRUE(std::equal(low.begin(), low.end(), image->begin()));
  EXPECT_TRUE(std::all_of(image->begin() + 0x80, image->begin() + 0x200, [](auto v) { return v == 0; }));
  EXPECT_TRUE(std::equal(shared.begin() + 0x20, shared.end(), image->begin() + 0x200));
}

TEST(TileImage, EmptySegmentExtendsTheImage) {
  Application app = test::single_tile_application(2, 16);
  // An empty segment at 0x4c100 still moves the image end there. A size of 0xf0 means the image
  // starts at 0x4c010.
  app.tiles[0].segments.push_back(Segment{0x4c100, 0, 0, 0, 0, 7});
  auto image = app.tile_image(2);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size(), 0xf0u);
}

// Tile 3 is not in the application, so it is refused as unknown. Tile 7 exists but has no
// segments, so it is refused for having nothing to load.
TEST(TileImage, Failures) {
  Application app = test::single_tile_application(2, 16);
  app.tiles.push_back(TileImage{7, 0, 0, 0, {}});
  auto unknown = app.tile_image(3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), PackageError::invalid("unknown tile 3"));
  auto empty = app.tile_image(7);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid package: tile has no loadable segments");
}

// Each kind adds its own prefix to the message. Every kind except invalid lists its inner text as
// the only cause. Converting to support::Error keeps both the message and the causes.
TEST(PackageError, DisplayTextAndCauses) {
  struct Case {
    PackageError error;
    const char* message;
    std::vector<std::string> causes;
  };
  const Case cases[] = {
      {PackageError::capnp("Message ends prematurely."), "Cap'n Proto error: Message ends prematurely.",
       {"Message ends prematurely."}},
      {PackageError::invalid("application has no tiles"), "invalid package: application has no tiles", {}},
      {PackageError::utf8("invalid utf-8 sequence of 1 bytes from index 2"),
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2",
       {"invalid utf-8 sequence of 1 bytes from index 2"}},
      {PackageError::schema_enum(7), "unknown schema enum value: 7", {"7"}},
      {PackageError::io("No such file or directory (os error 2)"),
       "I/O error: No such file or directory (os error 2)", {"No such file or directory (os error 2)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.causes(), c.causes);
    support::Error top = support::Error::from(c.error);
    EXPECT_EQ(top.message(), c.message);
    EXPECT_EQ(top.causes(), c.causes);
  }
  // schema_enum keeps the number it was given.
  EXPECT_EQ(PackageError::schema_enum(7).enum_value(), 7u);
}

}  // namespace
}  // namespace ipu::package
