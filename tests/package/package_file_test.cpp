// The package file: layout, round trips, integrity checks and damaged files.

#include <gtest/gtest.h>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <zstd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "ipu/package/application.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/text.hpp"
#include "package.capnp.h"
#include "package_fixtures.hpp"
#include "temp_dir.hpp"

namespace ipu::package {
namespace {

using test::pattern_bytes;

// A written package file opened as raw words, for checking where fields
// land and for damaging them in place. Only single-segment messages.
class RawPackage {
 public:
  explicit RawPackage(Bytes bytes) : bytes_(std::move(bytes)) {
    EXPECT_GE(bytes_.size(), 8u);
    EXPECT_EQ(u32(0), 0u) << "single segment expected";
    EXPECT_EQ(bytes_.size(), 8 + std::size_t{u32(4)} * 8) << "nothing may follow the message";
  }

  struct Struct {
    std::size_t data = 0;  // byte offset of the data section in the file
    std::uint16_t data_words = 0;
    std::uint16_t pointers = 0;
    std::size_t pointer(std::size_t i) const { return data + data_words * 8 + i * 8; }
  };
  struct List {
    std::size_t first = 0;  // byte offset of the first element
    std::uint32_t count = 0;
    std::uint8_t element_size = 0;  // 2 byte, 4 four bytes, 7 composite
    Struct element(std::size_t i) const {
      return Struct{first + i * (data_words + pointers) * 8, data_words, pointers};
    }
    std::uint16_t data_words = 0;
    std::uint16_t pointers = 0;
  };

  Struct root() const { return follow_struct(8); }

  Struct follow_struct(std::size_t at) const {
    std::uint64_t p = u64(at);
    EXPECT_EQ(p & 3, 0u) << "struct pointer expected at " << at;
    auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(p)) >> 2;
    return Struct{at + 8 + static_cast<std::size_t>(offset) * 8, static_cast<std::uint16_t>(p >> 32),
                  static_cast<std::uint16_t>(p >> 48)};
  }

  List follow_list(std::size_t at) const {
    std::uint64_t p = u64(at);
    EXPECT_EQ(p & 3, 1u) << "list pointer expected at " << at;
    auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(p)) >> 2;
    List list;
    list.first = at + 8 + static_cast<std::size_t>(offset) * 8;
    list.element_size = static_cast<std::uint8_t>((p >> 32) & 7);
    list.count = static_cast<std::uint32_t>(p >> 35);
    if (list.element_size == 7) {
      std::uint64_t tag = u64(list.first);
      list.count = static_cast<std::uint32_t>(tag) >> 2;
      list.data_words = static_cast<std::uint16_t>(tag >> 32);
      list.pointers = static_cast<std::uint16_t>(tag >> 48);
      list.first += 8;
    }
    return list;
  }

  std::string text(std::size_t at) const {
    List l = follow_list(at);
    EXPECT_EQ(l.element_size, 2);
    return std::string(reinterpret_cast<const char*>(bytes_.data() + l.first), l.count - 1);
  }

  std::uint16_t u16(std::size_t at) const { return get<std::uint16_t>(at); }
  std::uint32_t u32(std::size_t at) const { return get<std::uint32_t>(at); }
  std::uint64_t u64(std::size_t at) const { return get<std::uint64_t>(at); }
  void set_u16(std::size_t at, std::uint16_t v) { std::memcpy(bytes_.data() + at, &v, 2); }
  void set_u32(std::size_t at, std::uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
  Bytes& bytes() { return bytes_; }

  std::expected<Application, PackageError> read() const { return Application::read_bytes(bytes_); }

 private:
  template <typename T>
  T get(std::size_t at) const {
    T v;
    std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
  }
  Bytes bytes_;
};

class PackageFile : public ::testing::Test {
 protected:
  Bytes written(const Application& app) {
    auto path = dir_ / "app.ipupkg";
    auto result = test::write_package(app, path);
    EXPECT_TRUE(result) << result.error().message();
    return support::read_file(path).value();
  }
  RawPackage raw(const Application& app) { return RawPackage(written(app)); }

  test::TempDir dir_;
};

void expect_same_model(const Application& a, const Application& b) {
  EXPECT_EQ(a.compiler, b.compiler);
  ASSERT_EQ(a.blobs.size(), b.blobs.size());
  for (std::size_t i = 0; i < a.blobs.size(); ++i) {
    EXPECT_EQ(a.blobs[i].data, b.blobs[i].data);
    EXPECT_EQ(a.blobs[i].digest, b.blobs[i].digest);
    EXPECT_EQ(b.blob_index.at(b.blobs[i].digest), i);
  }
  EXPECT_EQ(a.tiles, b.tiles);
  EXPECT_EQ(a.inputs, b.inputs);
  EXPECT_EQ(a.outputs, b.outputs);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.host_exchange, b.host_exchange);
  EXPECT_EQ(a.entry_points, b.entry_points);
  EXPECT_EQ(a.config_writes, b.config_writes);
}

TEST_F(PackageFile, RoundTripKeepsEveryField) {
  Application app = test::rich_application();
  auto back = test::read_package([&] {
    auto path = dir_ / "rich.ipupkg";
    EXPECT_TRUE(test::write_package(app, path));
    return path;
  }());
  ASSERT_TRUE(back) << back.error().message();
  expect_same_model(app, *back);
  EXPECT_EQ(back->build_digest(), app.build_digest());
}

TEST_F(PackageFile, FieldsSitAtTheirFixedPlaces) {
  Application app = test::rich_application();
  RawPackage file = raw(app);

  auto root = file.root();
  EXPECT_EQ(root.data_words, 2);
  EXPECT_EQ(root.pointers, 11);
  EXPECT_EQ(file.u32(root.data + 0), 2u);
  EXPECT_EQ(file.u32(root.data + 4), 0x4c000u);
  EXPECT_EQ(file.u32(root.data + 8), 0x9c000u);
  EXPECT_EQ(file.u32(root.data + 12), 0u);
  EXPECT_EQ(file.text(root.pointer(0)), "fixture 1.0");
  EXPECT_EQ(file.text(root.pointer(1)), "ipu21");

  auto blobs = file.follow_list(root.pointer(2));
  ASSERT_EQ(blobs.count, app.blobs.size());
  EXPECT_EQ(blobs.data_words, 2);
  EXPECT_EQ(blobs.pointers, 2);
  auto blob0 = blobs.element(0);
  EXPECT_EQ(file.u64(blob0.data), 300u);  // raw length
  auto digest = file.follow_list(blob0.pointer(0));
  EXPECT_EQ(digest.count, 32u);
  EXPECT_EQ(0, std::memcmp(file.bytes().data() + digest.first, app.blobs[0].digest.data(), 32));

  auto tiles = file.follow_list(root.pointer(3));
  ASSERT_EQ(tiles.count, 4u);
  EXPECT_EQ(tiles.data_words, 2);
  EXPECT_EQ(tiles.pointers, 1);
  auto tile5 = tiles.element(1);
  EXPECT_EQ(file.u32(tile5.data + 0), 5u);
  EXPECT_EQ(file.u32(tile5.data + 4), 0x4c020u);
  EXPECT_EQ(file.u32(tile5.data + 8), 0x4c100u);
  EXPECT_EQ(file.u32(tile5.data + 12), 0x4c200u);
  auto segments = file.follow_list(tile5.pointer(0));
  ASSERT_EQ(segments.count, 2u);
  EXPECT_EQ(segments.data_words, 4);
  EXPECT_EQ(segments.pointers, 0);
  auto seg = segments.element(1);  // {0x60000, 0x100, blob 0, offset 150, file 150, flags 7}
  EXPECT_EQ(file.u32(seg.data + 0), 0x60000u);
  EXPECT_EQ(file.u32(seg.data + 4), 0x100u);
  EXPECT_EQ(file.u32(seg.data + 8), 0u);
  EXPECT_EQ(file.u32(seg.data + 12), 150u);
  EXPECT_EQ(file.u64(seg.data + 16), 150u);
  EXPECT_EQ(file.u32(seg.data + 24), 7u);

  auto inputs = file.follow_list(root.pointer(4));
  ASSERT_EQ(inputs.count, 1u);
  EXPECT_EQ(inputs.data_words, 0);
  EXPECT_EQ(inputs.pointers, 4);
  EXPECT_EQ(file.text(inputs.element(0).pointer(0)), "tokens");
  EXPECT_EQ(file.text(inputs.element(0).pointer(1)), "f32");
  auto slices = file.follow_list(inputs.element(0).pointer(3));
  EXPECT_EQ(slices.data_words, 3);
  auto slice1 = slices.element(1);  // {5, 0x70000, 128, 128}
  EXPECT_EQ(file.u32(slice1.data), 5u);
  EXPECT_EQ(file.u32(slice1.data + 4), 0x70000u);
  EXPECT_EQ(file.u64(slice1.data + 8), 128u);
  EXPECT_EQ(file.u64(slice1.data + 16), 128u);
  EXPECT_EQ(file.text(file.follow_list(root.pointer(5)).element(0).pointer(0)), "logits");
  EXPECT_EQ(file.text(file.follow_list(root.pointer(6)).element(0).pointer(0)), "w0");

  auto host = file.follow_struct(root.pointer(7));
  EXPECT_EQ(host.data_words, 2);
  EXPECT_EQ(host.pointers, 3);
  EXPECT_EQ(file.u32(host.data), 0x2au);
  EXPECT_EQ(file.u32(host.data + 4), 1u);
  EXPECT_EQ(file.u64(host.data + 8), 8u);
  auto pages = file.follow_list(host.pointer(0));
  EXPECT_EQ(pages.data_words, 2);
  EXPECT_EQ(file.u32(pages.element(1).data), 9u);
  EXPECT_EQ(file.u64(pages.element(1).data + 8), 0x10000u);
  auto table = file.follow_list(host.pointer(1));
  EXPECT_EQ(table.element_size, 4);
  EXPECT_EQ(file.u32(table.first), 9u);
  auto calls = file.follow_list(host.pointer(2));
  EXPECT_EQ(calls.data_words, 2);
  EXPECT_EQ(calls.pointers, 5);
  auto graph = calls.element(0);
  EXPECT_EQ(file.text(graph.pointer(0)), "graph");
  EXPECT_EQ(file.u32(graph.data), 7u);
  EXPECT_EQ(file.u32(graph.data + 4), 2u);
  EXPECT_EQ(file.u32(graph.data + 8), 3u ^ 1u);  // invocations are stored XOR 1
  EXPECT_EQ(file.u32(calls.element(1).data + 8), 0u);
  auto host_slices = file.follow_list(graph.pointer(1));
  EXPECT_EQ(host_slices.data_words, 4);
  auto hs = host_slices.element(1);  // {9, 256, 256, 256}
  EXPECT_EQ(file.u32(hs.data), 9u);
  EXPECT_EQ(file.u64(hs.data + 8), 256u);
  EXPECT_EQ(file.u64(hs.data + 16), 256u);
  EXPECT_EQ(file.u64(hs.data + 24), 256u);
  EXPECT_EQ(file.follow_list(graph.pointer(3)).count, 2u);
  EXPECT_EQ(file.follow_list(graph.pointer(2)).count, 1u);

  auto entries = file.follow_list(root.pointer(8));
  EXPECT_EQ(entries.data_words, 1);
  EXPECT_EQ(entries.pointers, 1);
  EXPECT_EQ(file.text(entries.element(0).pointer(0)), "graph");
  EXPECT_EQ(file.u32(entries.element(0).data), 7u);
  EXPECT_EQ(file.u32(entries.element(0).data + 4), 2u);

  auto build = file.follow_list(root.pointer(9));
  ASSERT_EQ(build.count, 32u);
  Digest expected = app.build_digest();
  EXPECT_EQ(0, std::memcmp(file.bytes().data() + build.first, expected.data(), 32));

  auto writes = file.follow_list(root.pointer(10));
  EXPECT_EQ(writes.data_words, 1);
  EXPECT_EQ(file.u32(writes.element(1).data), 0x44u);
  EXPECT_EQ(file.u32(writes.element(1).data + 4), 0xdeadbeefu);
}

TEST_F(PackageFile, CompressesOnlyWhenStrictlySmaller) {
  Application app = test::make_application({test::TileLayout{
      0, 0x4c010,
      {test::SegmentLayout{0x4c010, {1, 2, 3, 4, 5}, 0}, test::SegmentLayout{0x4d000, Bytes(4096, 0), 0},
       test::SegmentLayout{0x4f000, pattern_bytes(512, 4), 0}}}});
  RawPackage file = raw(app);
  auto blobs = file.follow_list(file.root().pointer(2));
  ASSERT_EQ(blobs.count, 3u);
  auto compression = [&](std::size_t i) { return file.u16(blobs.element(i).data + 8); };
  auto payload = [&](std::size_t i) { return file.follow_list(blobs.element(i).pointer(1)).count; };
  EXPECT_EQ(compression(0), 0);  // a zstd frame of 5 bytes is longer than the bytes
  EXPECT_EQ(payload(0), 5u);
  EXPECT_EQ(compression(1), 1);
  EXPECT_LT(payload(1), 100u);
  EXPECT_EQ(compression(2), 0);  // incompressible
  EXPECT_EQ(payload(2), 512u);
  auto back = file.read();
  ASSERT_TRUE(back) << back.error().message();
  expect_same_model(app, *back);
}

TEST_F(PackageFile, HeaderMustMatch) {
  Application app = test::single_tile_application();
  const RawPackage original = raw(app);
  auto root = original.root();
  std::size_t arch = original.follow_list(root.pointer(1)).first;

  struct Case {
    const char* name;
    std::function<void(RawPackage&)> damage;
  };
  const Case cases[] = {
      {"version 1", [&](RawPackage& f) { f.set_u32(root.data, 1); }},
      // The version is checked before the architecture text is decoded.
      {"version 1 and broken text", [&](RawPackage& f) {
         f.set_u32(root.data, 1);
         f.bytes()[arch] = 0xff;
       }},
      {"architecture ipu22", [&](RawPackage& f) { f.bytes()[arch + 4] = '2'; }},
      {"memory base", [&](RawPackage& f) { f.set_u32(root.data + 4, 0x4c010); }},
      {"memory size", [&](RawPackage& f) { f.set_u32(root.data + 8, 0x9c004); }},
      // A root with a one-word data section: the pointers shift and the
      // architecture reads as the compiler text.
      {"short data section", [&](RawPackage& f) { f.set_u16(8 + 4, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPackage damaged = original;
    c.damage(damaged);
    auto result = damaged.read();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::invalid("incompatible package header"));
  }
}

TEST_F(PackageFile, BrokenTextIsAUtf8Error) {
  Application app = test::single_tile_application();
  RawPackage file = raw(app);
  std::size_t compiler = file.follow_list(file.root().pointer(0)).first;
  file.bytes()[compiler + 2] = 0xc3;  // "0.\xc3.0": a lead byte followed by no continuation
  auto result = file.read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2");
}

// The reader's text names the fault whatever byte stands where the NUL
// belongs (the library prints that byte, and a NUL, in its own description).
TEST_F(PackageFile, TextWithoutItsNulIsTheReadersText) {
  Application app = test::single_tile_application();
  const RawPackage original = raw(app);
  auto compiler = original.follow_list(original.root().pointer(0));
  for (std::uint8_t byte : {std::uint8_t{'7'}, std::uint8_t{';'}, std::uint8_t{0xff}}) {
    SCOPED_TRACE(int(byte));
    RawPackage file = original;
    file.bytes()[compiler.first + compiler.count - 1] = byte;
    auto result = file.read();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::capnp("Message contains text that is not NUL-terminated."));
  }
}

TEST_F(PackageFile, UnknownCompressionIsASchemaEnumError) {
  Application app = test::single_tile_application();
  RawPackage file = raw(app);
  file.set_u16(file.follow_list(file.root().pointer(2)).element(0).data + 8, 2);
  auto result = file.read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PackageError::schema_enum(2));
  EXPECT_EQ(result.error().message(), "unknown schema enum value: 2");
}

TEST_F(PackageFile, DamagedBlobsAreRejected) {
  Application app = test::make_application(
      {test::TileLayout{0, 0x4c010, {test::SegmentLayout{0x4c010, Bytes(4096, 0), 0}, test::SegmentLayout{0x4e000, pattern_bytes(64), 0}}}});
  const RawPackage original = raw(app);
  auto blobs = original.follow_list(original.root().pointer(2));
  std::size_t compressed = original.follow_list(blobs.element(0).pointer(1)).first;
  std::size_t plain = original.follow_list(blobs.element(1).pointer(1)).first;
  ASSERT_EQ(original.u16(blobs.element(0).data + 8), 1);
  ASSERT_EQ(original.u16(blobs.element(1).data + 8), 0);

  RawPackage flipped_raw = original;
  flipped_raw.bytes()[plain + 10] ^= 0x01;
  EXPECT_EQ(flipped_raw.read().error(), PackageError::invalid("blob digest mismatch"));

  // A changed byte in a zstd frame either no longer decodes or decodes to
  // other bytes.
  std::size_t frame = original.follow_list(blobs.element(0).pointer(1)).count;
  for (std::size_t i = 0; i < frame; ++i) {
    RawPackage flipped = original;
    flipped.bytes()[compressed + i] ^= 0x40;
    auto result = flipped.read();
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_TRUE(result.error() == PackageError::invalid("blob digest mismatch") ||
                result.error().kind() == PackageError::Kind::Io)
        << result.error().message();
  }

  // A raw length smaller than the content leaves no room for it.
  RawPackage short_length = original;
  short_length.set_u32(blobs.element(0).data, 4095);
  EXPECT_EQ(short_length.read().error(), PackageError::io("Destination buffer is too small"));
}

// A zstd payload is decoded into at most the raw length, whatever its
// frames declare: several frames, or frames without a declared size, read
// back as their concatenated content.
TEST_F(PackageFile, PayloadFramesAreDecodedWhole) {
  Application app = test::make_application(
      {test::TileLayout{0, 0x4c010, {test::SegmentLayout{0x4c010, Bytes(8192, 0), 0}}}});
  const Bytes original = written(app);
  const Bytes& raw = app.blobs[0].data;

  auto frame = [](std::span<const std::uint8_t> bytes, bool declare_size) {
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
    Bytes out(ZSTD_compressBound(bytes.size()));
    // Streamed compression writes no content size unless told the length.
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{bytes.data(), bytes.size(), 0};
    if (declare_size) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), bytes.size());
    EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &o, &i, ZSTD_e_end), 0u);
    out.resize(o.pos);
    return out;
  };
  auto with_payload = [&](const Bytes& payload) {
    std::vector<capnp::word> words(original.size() / 8);
    std::memcpy(words.data(), original.data(), original.size());
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    capnp::MallocMessageBuilder builder;
    builder.setRoot(reader.getRoot<schema::Application>());
    auto blob = builder.getRoot<schema::Application>().getBlobs()[0];
    blob.setCompression(schema::BlobCompression::ZSTD);
    blob.setPayload(capnp::Data::Reader(payload.data(), payload.size()));
    auto array = capnp::messageToFlatArray(builder);
    auto bytes = array.asBytes();
    return Application::read_bytes({bytes.begin(), bytes.size()});
  };
  const std::span<const std::uint8_t> all(raw), first = all.first(3000), rest = all.subspan(3000);

  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared sizes" : "no declared sizes");
    Bytes two = frame(first, declared);
    Bytes second = frame(rest, declared);
    two.insert(two.end(), second.begin(), second.end());
    auto back = with_payload(two);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->blobs[0].data, raw);

    // Content beyond the raw length does not fit, and bytes after the last
    // frame are no frame.
    Bytes three = two;
    three.insert(three.end(), second.begin(), second.end());
    EXPECT_EQ(with_payload(three).error(), PackageError::io("Destination buffer is too small"));
    Bytes trailing = two;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(with_payload(trailing).error().kind(), PackageError::Kind::Io);
  }
}

// Frames that declare more content than their bytes could ever encode are
// refused before any buffer of that size exists; the same frame declaring
// nothing decodes in steps and fails on its own bytes.
TEST_F(PackageFile, FramesClaimingMoreThanTheyHoldAreRefused) {
  const Bytes original = written(test::single_tile_application(0, 16));
  auto with_payload = [&](const Bytes& payload, std::uint64_t raw_length) {
    std::vector<capnp::word> words(original.size() / 8);
    std::memcpy(words.data(), original.data(), original.size());
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    capnp::MallocMessageBuilder builder;
    builder.setRoot(reader.getRoot<schema::Application>());
    auto blob = builder.getRoot<schema::Application>().getBlobs()[0];
    blob.setCompression(schema::BlobCompression::ZSTD);
    blob.setPayload(capnp::Data::Reader(payload.data(), payload.size()));
    blob.setRawLength(raw_length);
    auto array = capnp::messageToFlatArray(builder);
    auto bytes = array.asBytes();
    return Application::read_bytes({bytes.begin(), bytes.size()});
  };
  // Magic, a single-segment header with a 4-byte content size, then one
  // last run-length block of 1 byte.
  auto frame = [](std::uint32_t declared) {
    Bytes f{0x28, 0xb5, 0x2f, 0xfd, 0xa0};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    f.insert(f.end(), {0x0b, 0x00, 0x00, 0x2a});
    return f;
  };
  for (std::uint64_t raw : {std::uint64_t{3'000'000'000u}, std::uint64_t{1} << 62}) {
    auto result = with_payload(frame(3'000'000'000u), raw);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PackageError::io("Data corruption detected"));
  }
  // The largest content 13 bytes can declare honestly still decodes to the
  // one byte it holds and fails on its digest or the codec, not on memory.
  auto within = with_payload(frame(13 * 32768), 3'000'000'000u);
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error().kind(), PackageError::Kind::Io);
}

TEST_F(PackageFile, BuildDigestGuardsEveryField) {
  Application app = test::rich_application();
  const RawPackage original = raw(app);
  auto root = original.root();
  std::size_t entry = original.follow_list(root.pointer(3)).element(0).data + 4;
  std::size_t stored = original.follow_list(root.pointer(9)).first;

  RawPackage changed = original;
  changed.set_u32(entry, 0x4c040);
  EXPECT_EQ(changed.read().error(), PackageError::invalid("build digest mismatch"));

  Application expected = test::rich_application();
  expected.tiles[0].entry = 0x4c040;
  Digest digest = expected.build_digest();
  std::memcpy(changed.bytes().data() + stored, digest.data(), 32);
  auto back = changed.read();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->tiles[0].entry, 0x4c040u);

  // An absent digest does not match either.
  RawPackage absent = original;
  std::memset(absent.bytes().data() + root.pointer(9), 0, 8);
  EXPECT_EQ(absent.read().error(), PackageError::invalid("build digest mismatch"));
}

TEST_F(PackageFile, ReadValidatesTheModel) {
  Application app = test::single_tile_application(4);
  RawPackage file = raw(app);
  auto segment = file.follow_list(file.follow_list(file.root().pointer(3)).element(0).pointer(0)).element(0);
  file.set_u32(segment.data, 0x4b000);
  EXPECT_EQ(file.read().error(), PackageError::invalid("invalid segment on tile 4"));
}

TEST_F(PackageFile, DuplicateBlobDigestsAreRejected) {
  Application app = test::make_application(
      {test::TileLayout{0, 0x4c010, {test::SegmentLayout{0x4c010, {1, 2, 3}, 0}, test::SegmentLayout{0x4c020, {4, 5, 6}, 0}}}});
  RawPackage file = raw(app);
  auto blobs = file.follow_list(file.root().pointer(2));
  // Make the second blob's payload and digest equal to the first's.
  std::size_t payload0 = file.follow_list(blobs.element(0).pointer(1)).first;
  std::size_t payload1 = file.follow_list(blobs.element(1).pointer(1)).first;
  std::size_t digest0 = file.follow_list(blobs.element(0).pointer(0)).first;
  std::size_t digest1 = file.follow_list(blobs.element(1).pointer(0)).first;
  std::memcpy(file.bytes().data() + payload1, file.bytes().data() + payload0, 3);
  std::memcpy(file.bytes().data() + digest1, file.bytes().data() + digest0, 32);
  EXPECT_EQ(file.read().error(), PackageError::invalid("duplicate package blob digest"));

  // The writer refuses such a model rather than write what cannot be read.
  app.blobs[1] = Blob{app.blobs[0].data, app.blobs[0].digest};
  auto path = dir_ / "dup.ipupkg";
  EXPECT_EQ(test::write_package(app, path).error(), PackageError::invalid("duplicate package blob digest"));
  EXPECT_EQ(support::read_file(path).value().size(), 0u);
}

TEST_F(PackageFile, InvocationsDefaultToOne) {
  Application app = test::single_tile_application();
  app.host_exchange = test::example_host_exchange();
  RawPackage file = raw(app);
  auto call = file.follow_list(file.follow_struct(file.root().pointer(7)).pointer(2)).element(0);
  EXPECT_EQ(file.u32(call.data + 8), 0u);
  auto back = file.read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host_exchange.calls[0].invocations, 1u);

  // Stored bits of 1 mean no invocations, which validation refuses.
  file.set_u32(call.data + 8, 1);
  EXPECT_EQ(file.read().error(), PackageError::invalid("host call graph has no invocations"));
}

TEST_F(PackageFile, WriteValidatesFirstAndWritesNothing) {
  Application app;
  auto path = dir_ / "empty.ipupkg";
  auto result = test::write_package(app, path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PackageError::invalid("application has no tiles"));
  EXPECT_EQ(support::read_file(path).value().size(), 0u);

  Application bad_text = test::single_tile_application();
  bad_text.entry_points = {EntryPoint{"e\xff", 0, 0}};
  result = test::write_package(bad_text, path);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PackageError::utf8("invalid utf-8 sequence of 1 bytes from index 1"));
}

TEST_F(PackageFile, FileErrorsAreIoErrors) {
  // A directory opens for reading but cannot be read.
  auto dir = support::FileHandle::open_read(dir_.path());
  ASSERT_TRUE(dir);
  auto result = Application::read(std::move(*dir));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PackageError::io("Is a directory (os error 21)"));

  auto readonly = support::FileHandle::open_read("/proc/self/stat");
  ASSERT_TRUE(readonly);
  auto written = test::single_tile_application().write(std::move(*readonly));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), PackageError::io("Bad file descriptor (os error 9)"));
}

// The segment count is stored minus one; its largest value means 2^32
// segments, not one.
TEST_F(PackageFile, SegmentCountMustNotWrap) {
  RawPackage file = raw(test::single_tile_application());
  ASSERT_TRUE(file.read());
  file.set_u32(0, 0xFFFFFFFF);
  auto result = file.read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), PackageError::capnp("Message ends prematurely in segment table."));
  file.set_u32(0, 0xFFFFFFFE);
  result = file.read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
}

TEST_F(PackageFile, AcceptsAnySegmentation) {
  Application app = test::rich_application();
  Bytes bytes = written(app);
  // Copy the message into a builder whose segments hold 16 words each, so
  // that every list sits in a segment of its own behind far pointers.
  std::vector<capnp::word> words(bytes.size() / 8);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
  capnp::MallocMessageBuilder builder(16, capnp::AllocationStrategy::FIXED_SIZE);
  builder.setRoot(reader.getRoot<schema::Application>());
  auto array = capnp::messageToFlatArray(builder);
  auto segmented = array.asBytes();
  ASSERT_GT(builder.getSegmentsForOutput().size(), 10u);

  auto back = Application::read_bytes({segmented.begin(), segmented.size()});
  ASSERT_TRUE(back) << back.error().message();
  expect_same_model(app, *back);
}

// Lists of empty structs take no space in the message whatever their
// length; such a list, or pointers that reach the same list again and again,
// must not make the reader build a model far larger than the file.
TEST_F(PackageFile, AmplifiedListsAreRefused) {
  RawPackage file = raw(test::single_tile_application());
  Bytes& bytes = file.bytes();
  // Append a tag word declaring 2^28 elements of no data and no pointers,
  // and point the tile list at it.
  const std::size_t tag = bytes.size();
  bytes.resize(tag + 8);
  std::uint64_t tag_word = std::uint64_t{1} << 28 << 2;
  std::memcpy(bytes.data() + tag, &tag_word, 8);
  file.set_u32(4, file.u32(4) + 1);
  const std::size_t pointer = file.root().pointer(3);
  const auto offset = static_cast<std::uint32_t>((tag - (pointer + 8)) / 8);
  std::uint64_t list = 1 | (std::uint64_t{offset} << 2) | (std::uint64_t{7} << 32);
  std::memcpy(bytes.data() + pointer, &list, 8);

  auto result = file.read();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp) << result.error().message();
}

// Feeds the digest stream by hand for a small model to pin its exact form.
class DigestStream {
 public:
  DigestStream& u32(std::uint32_t v) { return put(&v, 4); }
  DigestStream& u64(std::uint64_t v) { return put(&v, 8); }
  DigestStream& text(std::string_view s) {
    u64(s.size());
    return put(s.data(), s.size());
  }
  DigestStream& raw(std::string_view s) { return put(s.data(), s.size()); }
  DigestStream& digest(const Digest& d) { return put(d.data(), d.size()); }
  Digest sha256() const { return support::sha256(bytes_); }

 private:
  DigestStream& put(const void* p, std::size_t n) {
    bytes_.insert(bytes_.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
    return *this;
  }
  Bytes bytes_;
};

TEST(BuildDigest, StreamHasMarkersOnlyForFieldsInUse) {
  Application app = test::single_tile_application(6, 16);
  app.entry_points = {EntryPoint{"run", 5, 0}};
  auto prefix = [&](DigestStream& d) {
    d.u32(2).text("ipu21").u32(0x4c000).u32(0x9c000).text("0.1.0");
    d.u64(1).digest(app.blobs[0].digest);
    d.u64(1).u32(6).u32(0x4c010).u32(0).u32(0).u64(1);
    d.u32(0x4c010).u32(16).u64(0).u64(0).u32(16).u32(7);
    d.u64(0).u64(0).u64(0);
  };

  DigestStream plain;
  prefix(plain);
  plain.u32(0).u32(0).u64(0).u64(0).u64(0).u64(0);
  plain.u64(1).text("run").u32(5);
  plain.u64(0);
  EXPECT_EQ(app.build_digest(), plain.sha256());

  app.entry_points[0].external_syncs = 1;
  DigestStream syncs;
  prefix(syncs);
  syncs.u32(0).u32(0).u64(0).u64(0).u64(0).u64(0);
  syncs.u64(1).text("run").u32(5).raw("external-syncs").u32(1);
  syncs.u64(0);
  EXPECT_EQ(app.build_digest(), syncs.sha256());

  app.entry_points[0].external_syncs = 0;
  app.host_exchange = test::example_host_exchange();
  app.host_exchange.calls[0].output_batch_ends = {};
  app.host_exchange.calls[0].input_batch_ends = {1};
  app.host_exchange.calls[0].invocations = 4;
  app.config_writes = {ConfigWrite{8, 9}};
  DigestStream batches;
  prefix(batches);
  batches.u32(0).u32(1).u64(0);
  batches.u64(1).u32(1).u64(4096);
  batches.u64(1).u32(1);
  batches.u64(1).text("graph").u32(7).u32(2).u32(4);
  batches.u64(1).u32(1).u64(16).u64(0).u64(64);
  batches.u64(0);
  batches.raw("host-batches").u64(1).u32(1).u64(0);
  batches.u64(1).text("run").u32(5);
  batches.u64(1).u32(8).u32(9);
  EXPECT_EQ(app.build_digest(), batches.sha256());
}

TEST(BuildDigest, HexAndHashString) {
  Digest d{};
  d[0] = 0xab;
  d[31] = 0x01;
  EXPECT_EQ(hex_digest(d), "ab" + std::string(60, '0') + "01");

  support::Sha256Hasher hasher;
  hash_string(hasher, "ab");
  EXPECT_EQ(hasher.finish(), support::sha256(std::string_view("\x02\0\0\0\0\0\0\0ab", 10)));
}

// A package read with its blobs kept stored holds the same model: the same
// blob lengths and bytes, tile images and digest, and it writes the same
// file back.
TEST_F(PackageFile, BlobsKeptStoredGiveTheSameModel) {
  Application app = test::rich_application();
  app.add_blob(Bytes(100000, 0));     // stored compressed
  app.add_blob(pattern_bytes(3, 9));  // stored raw
  const Bytes original = written(app);
  auto stored = Application::read_bytes_on_demand(original);
  ASSERT_TRUE(stored) << stored.error().message();
  ASSERT_EQ(stored->blobs.size(), app.blobs.size());
  for (std::size_t i = 0; i < app.blobs.size(); ++i) {
    EXPECT_TRUE(stored->blobs[i].data.empty());
    EXPECT_EQ(stored->blobs[i].digest, app.blobs[i].digest);
    EXPECT_EQ(stored->blob_size(i), app.blobs[i].data.size());
    auto bytes = stored->blob_bytes(i);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::ranges::equal(*bytes, app.blobs[i].data)) << i;
  }
  for (const TileImage& tile : app.tiles) {
    EXPECT_EQ(stored->tile_image(tile.physical_tile), app.tile_image(tile.physical_tile));
  }
  EXPECT_EQ(stored->build_digest(), app.build_digest());
  auto path = dir_ / "again.ipupkg";
  ASSERT_TRUE(test::write_package(*stored, path));
  EXPECT_EQ(support::read_file(path).value(), original);
  // The held form is read as before.
  EXPECT_EQ(Application::read_bytes(original)->blobs[3].data, Bytes(100000, 0));
}

// Blobs decoded on demand come and go through a cache of bounded size; any
// order of requests gives the right bytes.
TEST_F(PackageFile, BlobsDecodedOnDemandInAnyOrder) {
  std::vector<test::TileLayout> layouts;
  for (std::uint32_t t = 0; t < 60; ++t) {
    Bytes bytes(0x90000, static_cast<std::uint8_t>(t));
    bytes[0] = 0xee;
    layouts.push_back({t, 0x4c010, {{0x4c010, std::move(bytes)}}});
  }
  Application app = test::make_application(layouts);
  auto stored = Application::read_bytes_on_demand(written(app));
  ASSERT_TRUE(stored) << stored.error().message();
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < 60; ++i) order.push_back(i);
  for (std::size_t i = 60; i-- > 0;) order.push_back(i);
  for (std::size_t i = 0; i < 60; i += 7) order.push_back(i);
  for (std::size_t i : order) {
    auto bytes = stored->blob_bytes(i);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(std::ranges::equal(*bytes, app.blobs[i].data)) << i;
  }
}

// A writer that releases the blobs as it stores them writes the same file,
// whether blobs are compressed or raw and whether the message needs more
// than its first segment, and leaves no blobs behind.
TEST_F(PackageFile, WritingWhileReleasingBlobsWritesTheSameFile) {
  Application app = test::rich_application();
  app.add_blob(Bytes(100000, 0));         // stored compressed
  app.add_blob(pattern_bytes(3, 9));      // stored raw
  Bytes noise(0x30000);                   // incompressible, beyond the first segment
  std::uint32_t x = 1;
  for (auto& b : noise) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  app.add_blob(std::move(noise));
  const Bytes expected = written(app);
  const auto path = dir_ / "released.ipupkg";
  auto file = support::FileHandle::create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(std::move(app).write_releasing(std::move(*file)));
  EXPECT_EQ(support::read_file(path).value(), expected);
  EXPECT_TRUE(app.blobs.empty());
}

// Blobs stored in the writer's form as they are added read back as their
// raw bytes and write the file that the same blobs held raw give.
TEST_F(PackageFile, BlobsStoredAheadWriteTheSameFile) {
  Bytes noise(0x30000);
  std::uint32_t x = 7;
  for (auto& b : noise) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  const std::vector<Bytes> raws{Bytes(100000, 0), pattern_bytes(3, 9), noise, pattern_bytes(5000, 3)};
  Application held = test::rich_application();
  Application ahead = test::rich_application();
  const std::size_t first = held.blobs.size();
  for (const Bytes& raw : raws) {
    const std::uint64_t blob = held.add_blob(raw);
    EXPECT_EQ(ahead.add_encoded_blob(raw, support::sha256(raw)), blob);
  }
  EXPECT_EQ(ahead.add_encoded_blob(raws[0], support::sha256(raws[0])), first);  // an equal blob is found
  ASSERT_EQ(ahead.blobs.size(), held.blobs.size());
  for (std::size_t i : {0, 3, 0, 2, 1, 3}) {
    EXPECT_EQ(ahead.blob_size(first + i), raws[i].size());
    auto bytes = ahead.blob_bytes(first + i);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::ranges::equal(*bytes, raws[i])) << i;
  }
  const Bytes expected = written(held);
  EXPECT_EQ(written(ahead), expected);
  const auto path = dir_ / "ahead.ipupkg";
  ASSERT_TRUE(std::move(ahead).write_releasing(std::move(*support::FileHandle::create(path))));
  EXPECT_EQ(support::read_file(path).value(), expected);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// The cache bounds the memory its entries hold, not only their lengths:
// tiles alternating a large and a small blob must not leave each small blob
// in the buffer of a dropped large one.
TEST_F(PackageFile, DecodedBlobCacheBoundsItsMemory) {
  std::vector<test::TileLayout> layouts;
  for (std::uint32_t t = 0; t < 240; ++t) {
    Bytes code(0x40000, static_cast<std::uint8_t>(t));
    Bytes data(0x400, static_cast<std::uint8_t>(~t));
    code[0] = data[0] = static_cast<std::uint8_t>(t >> 8);
    layouts.push_back({t, 0x4c010, {{0x4c010, std::move(code)}, {0x8c010, std::move(data)}}});
  }
  const Bytes file = written(test::make_application(layouts));
  auto stored = Application::read_bytes_on_demand(file);
  ASSERT_TRUE(stored) << stored.error().message();
  auto allocated = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = allocated();
  std::size_t most = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& layout : layouts) {
      ASSERT_TRUE(stored->tile_image(layout.physical_tile));
      most = std::max(most, allocated() - std::min(before, allocated()));
    }
  }
  // 32 MiB of cache, the memory of one dropped blob kept for reuse and the
  // blob in use.
  EXPECT_LE(most, (std::size_t{32} << 20) + 2 * 0x40000 + (std::size_t{1} << 20));
}
#endif

// Every truncation and many single-byte changes of a valid package either
// fail with an error or read back the very same model: never a crash, never
// a partial or different model.
TEST_F(PackageFile, DamagedFilesFailCleanly) {
  Application app = test::rich_application();
  const Bytes original = written(app);
  const Digest digest = app.build_digest();
  // Both ways of reading check the same things in the same order.
  auto same_outcome = [](std::span<const std::uint8_t> bytes) {
    auto held = Application::read_bytes(bytes);
    auto stored = Application::read_bytes_on_demand(bytes);
    EXPECT_EQ(held.has_value(), stored.has_value());
    if (!held && !stored) {
      EXPECT_EQ(held.error(), stored.error());
    }
    return held;
  };
  for (std::size_t n = 0; n < original.size(); ++n) {
    auto result = same_outcome({original.data(), n});
    ASSERT_FALSE(result) << "truncated to " << n;
  }
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    for (std::uint8_t mask : {0x01, 0x10, 0x80, 0xff}) {
      Bytes damaged = original;
      damaged[i] ^= mask;
      auto result = same_outcome(damaged);
      if (result) {
        ++accepted;
        ASSERT_EQ(result->build_digest(), digest) << "byte " << i << " mask " << int(mask);
      }
    }
  }
  // Unused bytes and raw lengths are not guarded; nearly everything else is.
  EXPECT_LT(accepted, original.size());
}

}  // namespace
}  // namespace ipu::package
