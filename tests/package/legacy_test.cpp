// Import of legacy IPUIMG images and its helpers.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ipu/package/application.hpp"
#include "ipu/package/legacy.hpp"
#include "ipuimg_writer.hpp"
#include "package_fixtures.hpp"

namespace ipu::package {
namespace {

// A blob's bytes, wherever the application keeps them.
Bytes raw(const Application& app, std::uint64_t blob) {
  // blob_bytes gives a view of the blob's bytes; copying that view into Bytes lets tests compare
  // it with expected vectors wherever the bytes are held.
  const auto bytes = app.blob_bytes(blob).value();
  return Bytes(bytes.begin(), bytes.end());
}

using test::IpuimgPatch;
using test::IpuimgLayout;
using test::IpuimgTile;
using test::pattern_bytes;
using test::store_u32;
using test::store_u64;

// The input "123456789" giving 0xcbf43926 is the standard CRC-32 check value, and empty input
// gives 0.
TEST(Crc32, StandardCheckValues) {
  EXPECT_EQ(crc32({}), 0u);
  std::string_view check = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xcbf43926u);
  EXPECT_EQ(crc32(Bytes(32, 0)), 0x190a55adu);
}

// Reads are little-endian and must lie wholly inside the buffer: a u32 at 5 ends on byte 8, the
// last one, while a u32 at 6 would need a tenth byte. The offset UINT64_MAX - 1 checks that offset
// plus width cannot wrap around into range.
TEST(LegacyRead, BoundsCheckedLittleEndian) {
  Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(legacy_u32(bytes, 0).value(), 0x04030201u);
  EXPECT_EQ(legacy_u32(bytes, 5).value(), 0x09080706u);
  EXPECT_EQ(legacy_u64(bytes, 1).value(), 0x0908070605040302ull);
  const PackageError truncated = PackageError::invalid("truncated legacy IPUIMG");
  EXPECT_EQ(legacy_u32(bytes, 6).error(), truncated);
  EXPECT_EQ(legacy_u32(bytes, 100).error(), truncated);
  EXPECT_EQ(legacy_u32(bytes, UINT64_MAX - 1).error(), truncated);
  EXPECT_EQ(legacy_u64(bytes, 2).error(), truncated);
}

// Three tiles over a 64-byte template: tile 0 unpatched, tile 1 with two
// overlapping patches, tile 2 with one patch on the last template byte.
IpuimgLayout three_tiles() {
  // tile_index 2 is below the tile count of 3, as the dimension check requires.
  IpuimgLayout layout;
  layout.template_bytes = pattern_bytes(64, 5);
  // Tile 1's second patch rewrites bytes 6 and 7, which the first patch already set, and its third
  // patch has no data.
  layout.tiles = {IpuimgTile{},
                IpuimgTile{{IpuimgPatch{4, {1, 2, 3, 4}}, IpuimgPatch{6, {9, 9}}, IpuimgPatch{10, {}}}},
                IpuimgTile{{IpuimgPatch{63, {0xee}}}}};
  layout.tile_index = 2;
  layout.entry = 0x4c100;
  return layout;
}

// Every tile gets one 64-byte segment at 0x4c010 from its own blob, numbered like the tile because
// all three images differ, and each blob equals the template with that tile's patches applied in
// order.
TEST(ImportIpuimg, BuildsOneSegmentPerTile) {
  IpuimgLayout layout = three_tiles();
  auto app = Application::import_ipuimg(test::write_ipuimg(layout));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->compiler, "0.1.0");
  ASSERT_EQ(app->tiles.size(), 3u);
  ASSERT_EQ(app->blobs.size(), 3u);
  for (std::uint32_t e = 0; e < 3; ++e) {
    SCOPED_TRACE(e);
    const TileImage& tile = app->tiles[e];
    EXPECT_EQ(tile.physical_tile, e);
    EXPECT_EQ(tile.entry, 0x4c100u);
    EXPECT_EQ(tile.command, 0u);
    EXPECT_EQ(tile.diagnostic, 0u);
    ASSERT_EQ(tile.segments.size(), 1u);
    EXPECT_EQ(tile.segments[0], (Segment{0x4c010, 64, e, 0, 64, 7}));
    EXPECT_EQ(raw(*app, e), test::ipuimg_tile_image(layout, e));
  }
  // Tile 0 has no patches, so its blob is the template unchanged.
  EXPECT_EQ(raw(*app, 0), layout.template_bytes);
  // Byte 6 is 3 after the first patch and 9 after the second; byte 4 lies outside the second patch
  // and keeps the 1.
  EXPECT_EQ(raw(*app, 1)[6], 9);  // the later patch wins
  EXPECT_EQ(raw(*app, 1)[4], 1);
  // Import fills only the tiles and blobs; bindings, entry points and host exchange pages stay
  // empty.
  EXPECT_TRUE(app->inputs.empty() && app->entry_points.empty() && app->host_exchange.pages.empty());
}

// Tiles 0 and 2 carry the same patch and share a blob, tile 1 is the bare template, and tile 3
// patches another byte, so 4 tiles need 3 blobs.
TEST(ImportIpuimg, EqualImagesShareABlob) {
  IpuimgLayout layout;
  layout.template_bytes = pattern_bytes(128, 2);
  layout.tiles = {IpuimgTile{{IpuimgPatch{0, {1}}}}, IpuimgTile{}, IpuimgTile{{IpuimgPatch{0, {1}}}},
                IpuimgTile{{IpuimgPatch{1, {1}}}}};
  auto app = Application::import_ipuimg(test::write_ipuimg(layout));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->blobs.size(), 3u);
  EXPECT_EQ(app->tiles[0].segments[0].blob, app->tiles[2].segments[0].blob);
}

// Table entries that repeat a patch area and checksum share the image built
// for the first of them; the result equals importing each on its own.
TEST(ImportIpuimg, RepeatedEntriesGiveTheSameApplication) {
  // Each table entry is 16 bytes; copying entry 1 over entries 0 and 2 gives all three tiles its
  // patch area and its checksum.
  IpuimgLayout layout = three_tiles();
  Bytes image = test::write_ipuimg(layout);
  for (std::uint32_t e : {0u, 2u}) {
    std::copy_n(image.begin() + test::ipuimg_entry_offset(1), 16, image.begin() + test::ipuimg_entry_offset(e));
  }
  auto app = Application::import_ipuimg(image);
  ASSERT_TRUE(app) << app.error().message();
  // One image serves all three tiles, so only one blob is built, equal to tile 1's patched image.
  ASSERT_EQ(app->blobs.size(), 1u);
  EXPECT_EQ(raw(*app, 0), test::ipuimg_tile_image(layout, 1));
  for (std::uint32_t e = 0; e < 3; ++e) {
    EXPECT_EQ(app->tiles[e], (TileImage{e, 0x4c100, 0, 0, {Segment{0x4c010, 64, 0, 0, 64, 7}}}));
  }
}

// image builds the file on demand, so each case starts from fresh bytes; error holds the expected
// message.
struct ImportCase {
  const char* name;
  std::function<Bytes()> image;
  const char* error;  // nullptr: imports
};

// The layout is changed before writing, so the writer lays out the image from the altered fields.
Bytes image_of(const std::function<void(IpuimgLayout&)>& change) {
  IpuimgLayout layout = three_tiles();
  change(layout);
  return test::write_ipuimg(layout);
}

// The bytes are changed after writing, so offsets and checksums stay as written and only the
// damaged field differs.
Bytes damaged(const std::function<void(Bytes&)>& change) {
  Bytes bytes = test::write_ipuimg(three_tiles());
  change(bytes);
  return bytes;
}

// Offsets in the image of three_tiles(): the table at 40, the template at
// 88 (64 bytes), the patch areas from 152 on: tile 1's three records (30
// bytes), then tile 2's one record (9 bytes) up to the end at 191.
constexpr std::size_t kTemplate = 88, kTile2Patches = 182;

const std::vector<ImportCase>& import_cases() {
  // The cases run in order, and several change two fields at once, so their expected messages pin
  // down which check runs first.
  static const std::vector<ImportCase> cases = {
      {"39 bytes", [] { return damaged([](Bytes& b) { b.resize(39); }); }, "invalid legacy IPUIMG header"},
      {"wrong magic", [] { return damaged([](Bytes& b) { b[6] = '2'; }); }, "invalid legacy IPUIMG header"},
      {"magic without its zero byte", [] { return damaged([](Bytes& b) { b[7] = ' '; }); },
       "invalid legacy IPUIMG header"},
      {"version 2", [] { return image_of([](IpuimgLayout& s) { s.version = 2; }); }, "invalid legacy IPUIMG header"},
      // The header is checked before the dimensions.
      {"version 2 and no template", [] {
         // Version 2 and an empty template together still give the header error.
         return image_of([](IpuimgLayout& s) {
           s.version = 2;
           s.template_bytes.clear();
         });
       },
       "invalid legacy IPUIMG header"},
      {"template length 0", [] { return image_of([](IpuimgLayout& s) { s.template_bytes.clear(); }); },
       "invalid legacy IPUIMG dimensions"},
      {"tile index equals count", [] { return image_of([](IpuimgLayout& s) { s.tile_index = 3; }); },
       "invalid legacy IPUIMG dimensions"},
      {"no tiles", [] { return image_of([](IpuimgLayout& s) { s.tiles.clear(); }); },
       "invalid legacy IPUIMG dimensions"},
      {"reserved word", [] { return image_of([](IpuimgLayout& s) { s.reserved = 1; }); },
       "invalid legacy IPUIMG dimensions"},
      {"template cut short", [] { return damaged([](Bytes& b) { b.resize(kTemplate + 63); }); },
       "truncated legacy IPUIMG template"},
      {"tile count beyond the image", [] { return damaged([](Bytes& b) { store_u32(b, 12, 0x10000000); }); },
       "truncated legacy IPUIMG template"},
      {"template checksum", [] { return image_of([](IpuimgLayout& s) { s.template_checksum = 1; }); },
       "legacy IPUIMG template checksum"},
      // The template checksum comes before any tile.
      {"template checksum before patch extent", [] {
         // With the header word at 28 zeroed, the template checksum fails; tile 0's patch area is
         // also moved 1 MiB in, far past the 191-byte image, yet only the checksum is reported.
         return damaged([](Bytes& b) {
           store_u32(b, 28, 0);
           store_u64(b, test::ipuimg_entry_offset(0), 1u << 20);
         });
       },
       "legacy IPUIMG template checksum"},
      {"patch area past the end", [] { return damaged([](Bytes& b) { store_u32(b, test::ipuimg_entry_offset(2) + 8, 14); }); },
       "legacy IPUIMG patch extent"},
      {"patch offset overflows", [] {
         // Entry 1's patch offset plus its length overflows 64 bits, and it must be refused as an
         // extent error instead of wrapping into range.
         return damaged([](Bytes& b) { store_u64(b, test::ipuimg_entry_offset(1), UINT64_MAX - 2); });
       },
       "legacy IPUIMG patch extent"},
      {"patch area ends exactly at the image end", [] { return test::write_ipuimg(three_tiles()); }, nullptr},
      {"record head past the image end", [] {
         // Tile 2's area: the last 4 bytes of the image, too short for a
         // record head of 8 bytes.
         return damaged([](Bytes& b) {
           // The area starts at 4 bytes before the end and ends exactly at the image end, so only
           // the 8-byte record head overruns.
           store_u64(b, test::ipuimg_entry_offset(2), b.size() - 4);
           store_u32(b, test::ipuimg_entry_offset(2) + 8, 4);
         });
       },
       "truncated legacy IPUIMG"},
      {"record data past its area", [] {
         // Entry 1's area shrinks to 29 bytes; after records of 12 and 10 bytes, the third
         // record's 8-byte head would end at 30, one byte past the area yet still inside the
         // image.
         return damaged([](Bytes& b) { store_u32(b, test::ipuimg_entry_offset(1) + 8, 12 + 10 + 8 - 1); });
       },
       "legacy IPUIMG patch data"},
      {"last record one byte longer than its area", [] {
         // The field at 182 + 4 is tile 2's record data length; a length of 2 makes the record end
         // at 182 + 8 + 2 = 192, one past the area, which ends together with the image at 191.
         return damaged([](Bytes& b) { store_u32(b, kTile2Patches + 4, 2); });
       },
       "legacy IPUIMG patch data"},
      {"patch one past the template end", [] {
         // Writing 2 bytes at 63 would end at 65, one past the 64-byte template.
         return image_of([](IpuimgLayout& s) { s.tiles[2].patches[0] = IpuimgPatch{63, {1, 2}}; });
       },
       "legacy IPUIMG patch range"},
      {"patch target far out", [] {
         return image_of([](IpuimgLayout& s) { s.tiles[2].patches[0] = IpuimgPatch{0xffffffff, {1}}; });
       },
       "legacy IPUIMG patch range"},
      {"tile checksum", [] { return image_of([](IpuimgLayout& s) { s.tiles[1].checksum = 0; }); },
       "legacy IPUIMG tile 1 checksum"},
      {"unpatched tile needs the template checksum", [] {
         // Tile 0 has no patches, yet its stored checksum must still match the template's CRC;
         // flipping the lowest bit breaks that match.
         return image_of([](IpuimgLayout& s) { s.tiles[0].checksum = crc32(s.template_bytes) ^ 1; });
       },
       "legacy IPUIMG tile 0 checksum"},
      {"load address below memory", [] { return image_of([](IpuimgLayout& s) { s.load_address = 0x4bff0; }); },
       "invalid segment on tile 0"},
      {"load address 0x4c000", [] { return image_of([](IpuimgLayout& s) { s.load_address = 0x4c000; }); }, nullptr},
      // A template that tile memory cannot hold is refused before any tile
      // is built, so before the tiles' own faults.
      {"template beyond tile memory before tile checksums", [] {
         // 0xe8000 - 63 + 64 = 0xe8001, one byte past the end accepted in
         // TemplateFillsTileMemoryExactly; tile 1's bad checksum is never reached.
         return image_of([](IpuimgLayout& s) {
           s.load_address = 0xe8000 - 63;
           s.tiles[1].checksum = 0;
         });
       },
       "invalid segment on tile 0"},
      {"load address plus template wraps", [] { return image_of([](IpuimgLayout& s) { s.load_address = 0xffffffe0; }); },
       "segment address overflow"},
      // An entry repeating another's patch area with its own checksum is
      // still checked.
      {"repeated patch area with another checksum", [] {
         // Only the first 12 bytes, the patch offset and length, are copied, so entry 2 keeps its
         // own checksum; sharing an area does not skip that tile's check.
         return damaged([](Bytes& b) {
           std::copy_n(b.begin() + test::ipuimg_entry_offset(1), 12, b.begin() + test::ipuimg_entry_offset(2));
         });
       },
       "legacy IPUIMG tile 2 checksum"},
  };
  return cases;
}

// A nullptr error means the image must import; ASSERT_FALSE stops the loop at the first case that
// imports when it should fail.
TEST(ImportIpuimg, ChecksInOrder) {
  for (const ImportCase& c : import_cases()) {
    SCOPED_TRACE(c.name);
    auto app = Application::import_ipuimg(c.image());
    if (c.error == nullptr) {
      EXPECT_TRUE(app) << app.error().message();
    } else {
      ASSERT_FALSE(app);
      EXPECT_EQ(app.error(), PackageError::invalid(c.error));
    }
  }
}

// 0x4c000 + 0x9c000 = 0xe8000, and the patch at 0x9bfff writes the template's last byte.
TEST(ImportIpuimg, TemplateFillsTileMemoryExactly) {
  IpuimgLayout layout;
  layout.load_address = 0x4c000;
  layout.template_bytes = Bytes(0x9c000, 0);
  layout.tiles = {IpuimgTile{{IpuimgPatch{0x9bfff, {7}}}}};
  auto app = Application::import_ipuimg(test::write_ipuimg(layout));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(raw(*app, 0).back(), 7);

  // One more template byte makes the template end at 0xe8001, and the segment is refused.
  layout.template_bytes.push_back(0);
  auto too_long = Application::import_ipuimg(test::write_ipuimg(layout));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), PackageError::invalid("invalid segment on tile 0"));
}

}  // namespace
}  // namespace ipu::package
