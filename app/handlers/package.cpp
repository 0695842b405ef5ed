// Package commands: assembly from an ELF directory, legacy import,
// inspection and tile extraction.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "handlers.hpp"
#include "host_manifest.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/elf_directory.hpp"
#include "ipu/support/file_handle.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/text.hpp"

namespace ipu::app {

namespace {

using package::Application;

// Opens the file and hands the handle to read_on_demand, turning library errors into handler
// errors.
support::Result<Application> read_package(const fs::path& path) {
  auto file = support::FileHandle::open_read(path);
  if (!file) return std::unexpected(support::Error::from(file.error()));
  return lift(Application::read_on_demand(std::move(*file)));
}

// Creates or truncates `path`, then writes the package, which validates
// first: a model that fails validation leaves the file empty.
// The assembling commands are done with the model once it is written, so the
// writer releases each blob's bytes as it stores them.
Outcome write_package(Application&& app, const fs::path& path) {
  // An application that cannot be written must not cost an existing output
  // its contents: validate before the file is created or truncated.
  if (auto valid = app.validate(); !valid) return fail(valid.error());
  // Validation has already passed, so from here only creating, truncating or writing the file can
  // fail. write_releasing consumes the model.
  auto file = support::FileHandle::create(path);
  if (!file) return std::unexpected(support::Error::from(file.error()));
  return lift(std::move(app).write_releasing(std::move(*file)));
}

// For example, {2, 3} becomes '[2, 3]' and an empty shape becomes '[]'.
std::string shape_text(const std::vector<std::uint32_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace

Outcome handle(const PackageInspectArgs& args) {
  auto app = read_package(args.package);
  if (!app) return std::unexpected(app.error());

  std::uint64_t uncompressed = 0;
  // The uncompressed total is the 64-bit sum of blob_size over every blob.
  for (std::size_t i = 0; i < app->blobs.size(); ++i) uncompressed += app->blob_size(i);
  support::print_line(fmt::format(
      "compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} entries={} configWrites={}",
      app->compiler, app->tiles.size(), app->blobs.size(), uncompressed, app->inputs.size(), app->outputs.size(),
      app->weights.size(), app->entry_points.size(), app->config_writes.size()));

  if (args.bindings) {
    // Bindings print by kind in the fixed order inputs, outputs, weights. Each binding is followed
    // by its slices with their index.
    for (auto [kind, list] : {std::pair{"input", &app->inputs}, std::pair{"output", &app->outputs},
                              std::pair{"weight", &app->weights}}) {
      for (const package::Binding& b : *list) {
        support::print_line(fmt::format("binding kind={} name={} dtype={} shape={} slices={}", kind, b.name, b.dtype,
                                        shape_text(b.shape), b.slices.size()));
        for (std::size_t i = 0; i < b.slices.size(); ++i) {
          const package::RegionSlice& s = b.slices[i];
          support::print_line(fmt::format("slice binding={} index={} tile={} address={:#x} offset={} size={}", b.name,
                                          i, s.tile, s.address, s.offset, s.size));
        }
      }
    }
  }

  // Each optional argument extends the output. Without a tile, the command stops after the
  // summary, and without an address it stops after that tile's segments.
  if (!args.tile) return {};
  const std::uint32_t t = *args.tile;
  // Tiles are matched by physical tile number, not by their position in the list.
  auto tile = std::find_if(app->tiles.begin(), app->tiles.end(),
                           [&](const package::TileImage& image) { return image.physical_tile == t; });
  if (tile == app->tiles.end()) return std::unexpected(support::Error(fmt::format("package has no physical tile {}", t)));
  support::print_line(fmt::format("tile={} entry={:#x} command={:#x} diagnostic={:#x} segments={}", t, tile->entry,
                                  tile->command, tile->diagnostic, tile->segments.size()));
  for (const package::Segment& s : tile->segments) {
    support::print_line(fmt::format("segment address={:#x} memorySize={} fileSize={} flags={:#x} blob={} blobOffset={}",
                                    s.address, s.memory_size, s.file_size, s.flags, s.blob, s.blob_offset));
  }

  if (!args.address) return {};
  const std::uint32_t a = *args.address;
  // An address matches only if it lies within the segment's file-backed bytes, so memory past
  // file_size is not found. The end is computed in 64 bits so address + file_size cannot wrap.
  auto segment = std::find_if(tile->segments.begin(), tile->segments.end(), [&](const package::Segment& s) {
    return s.address <= a && std::uint64_t{a} < std::uint64_t{s.address} + s.file_size;
  });
  if (segment == tile->segments.end()) {
    return std::unexpected(support::Error(fmt::format("address 0x{:x} is not stored for tile {}", a, t)));
  }
  auto bytes = lift(app->blob_bytes(segment->blob));
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> blob = *bytes;
  // The address's offset inside the segment is added to the segment's start in its blob. For
  // example, address 0x1010 in a segment at 0x1000 with blob offset 64 gives byte 80.
  const std::uint64_t start = segment->blob_offset + (a - segment->address);
  for (std::uint64_t k = 0; k < args.words; ++k) {
    const std::uint64_t p = start + 4 * k;
    // Printing stops at the first word that does not fit wholly in the blob. The check avoids
    // computing p + 4, so it cannot overflow.
    if (p > blob.size() || blob.size() - p < 4) break;
    std::uint32_t word;
    // memcpy reads the word in host byte order with no alignment requirement.
    std::memcpy(&word, blob.data() + p, 4);
    support::print_line(fmt::format("word address={:#x} value={:#010x}", std::uint64_t{a} + 4 * k, word));
  }
  return {};
}

Outcome handle(const PackageExtractTileArgs& args) {
  auto app = read_package(args.package);
  if (!app) return std::unexpected(app.error());
  // The tile's image bytes from the package are written to the output unchanged, and their size is
  // reported.
  auto image = lift(app->tile_image(args.physical_tile));
  if (!image) return std::unexpected(image.error());
  if (auto written = support::write_file(args.output, *image); !written) {
    return std::unexpected(support::Error::from(written.error()));
  }
  support::print_line(
      fmt::format("physicalTile={} bytes={} output={}", args.physical_tile, image->size(), args.output.string()));
  return {};
}

Outcome handle(const PackageImportIpuimgArgs& args) {
  auto image = support::read_file(args.image);
  if (!image) return std::unexpected(support::Error::from(image.error()));
  auto app = lift(Application::import_ipuimg(*image));
  if (!app) return std::unexpected(app.error());
  // The legacy image's bytes are freed once the import is done, before the manifest is read.
  image->clear();
  image->shrink_to_fit();

  auto text = support::read_text_file(args.manifest);
  if (!text) return std::unexpected(support::Error::from(text.error()));
  // UTF-8 is checked before parsing because the manifest's white-space scanner assumes valid
  // UTF-8.
  if (!support::is_valid_utf8(*text)) return std::unexpected(support::Error("stream did not contain valid UTF-8"));
  auto host = parse_host_manifest(*text);
  if (!host) return std::unexpected(support::Error(host.error()));

  app->host_exchange = std::move(*host);
  // Any entry points from the image are replaced by one per host call, in manifest order, each
  // carrying that call's command and phases.
  app->entry_points.clear();
  for (const package::HostCall& call : app->host_exchange.calls) {
    app->entry_points.push_back(package::EntryPoint{call.name, call.command, call.phases});
  }
  // The counts are taken before the model is moved into write_package.
  const std::size_t tiles = app->tiles.size(), blobs = app->blobs.size(), calls = app->host_exchange.calls.size();
  // A failed write returns its error as it is and prints nothing.
  if (auto written = write_package(std::move(*app), args.output); !written) return written;
  support::print_line(fmt::format("tiles={} blobs={} calls={} output={}", tiles, blobs, calls, args.output.string()));
  return {};
}

Outcome handle(const PackageElfDirectoryArgs& args) {
  // Only the tile count of the C600 topology matters here.
  const std::uint32_t tiles = static_cast<std::uint32_t>(exchange::Topology::c600().tile_count());
  // The directory's ELF files are assembled for that many tiles with the given external sync
  // count. The result is then validated and written by write_package.
  auto app = lift(package::assemble_elf_directory(args.directory, tiles, args.external_syncs));
  if (!app) return std::unexpected(app.error());
  const std::size_t blobs = app->blobs.size();
  if (auto written = write_package(std::move(*app), args.output); !written) return written;
  support::print_line(fmt::format("tiles={} uniqueBlobs={} externalSyncs={} output={}", tiles, blobs,
                                  args.external_syncs, args.output.string()));
  return {};
}

}  // namespace ipu::app
