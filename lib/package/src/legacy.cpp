// Import of legacy IPUIMG images: one template for all tiles, byte patches
// per tile, CRC-32 checksums.

#include "ipu/package/legacy.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>
#include <zlib.h>

#include "ipu/package/application.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"

namespace ipu::package {

namespace {

constexpr std::size_t kHeaderBytes = 40;
constexpr std::size_t kEntryBytes = 16;
constexpr char kMagic[8] = {'I', 'P', 'U', 'I', 'M', 'G', '1', '\0'};

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

}  // namespace

std::expected<std::uint32_t, PackageError> legacy_u32(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return invalid("truncated legacy IPUIMG");
  std::uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

std::expected<std::uint64_t, PackageError> legacy_u64(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  auto low = legacy_u32(bytes, offset);
  if (!low) return std::unexpected(low.error());
  if (offset > UINT64_MAX - 4) return invalid("truncated legacy IPUIMG");
  auto high = legacy_u32(bytes, offset + 4);
  if (!high) return std::unexpected(high.error());
  return (std::uint64_t{*high} << 32) | *low;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

std::expected<Application, PackageError> Application::import_ipuimg(std::span<const std::uint8_t> image) {
  const std::uint64_t length = image.size();
  // Every read below lies inside the checked header, table or template, so
  // the results of these reads are known to succeed.
  auto u32 = [&](std::uint64_t at) { return *legacy_u32(image, at); };

  if (length < kHeaderBytes || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0 || u32(8) != 1) {
    return invalid("invalid legacy IPUIMG header");
  }
  const std::uint32_t tile_count = u32(12);
  const std::uint32_t load_address = u32(16);
  const std::uint32_t template_length = u32(20);
  const std::uint32_t entry = u32(24);
  const std::uint32_t template_crc = u32(28);
  if (template_length == 0 || u32(32) >= tile_count) return invalid("invalid legacy IPUIMG dimensions");
  if (u32(36) != 0) return invalid("invalid legacy IPUIMG dimensions");

  const std::uint64_t template_offset = kHeaderBytes + kEntryBytes * std::uint64_t{tile_count};
  if (template_offset + template_length > length) return invalid("truncated legacy IPUIMG template");
  const auto templ = image.subspan(template_offset, template_length);
  if (crc32(templ) != template_crc) return invalid("legacy IPUIMG template checksum");

  // Every tile's one segment is the template at the load address, so a
  // template that tile memory cannot hold makes the model invalid whatever
  // the patches hold: refuse it, as validation would for tile 0, before
  // building any tile.
  std::uint32_t template_end = 0;
  if (__builtin_add_overflow(load_address, template_length, &template_end)) return invalid("segment address overflow");
  if (load_address < TILE_MEMORY_BASE || template_end > TILE_MEMORY_END) return invalid("invalid segment on tile 0");

  Application app;
  app.tiles.reserve(tile_count);
  // Table entries with the same patch area and checksum give the same
  // finished image: build, check and hash it once.
  struct EntryKey {
    std::uint64_t patch_offset;
    std::uint32_t patch_length;
    std::uint32_t checksum;
    bool operator==(const EntryKey&) const = default;
  };
  struct EntryKeyHash {
    std::size_t operator()(const EntryKey& k) const noexcept {
      std::uint64_t h = k.patch_offset * 0x9e3779b97f4a7c15ull;
      h ^= (std::uint64_t{k.patch_length} << 32 | k.checksum) * 0xc2b2ae3d27d4eb4full;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  std::unordered_map<EntryKey, std::uint64_t, EntryKeyHash> built;
  // Each distinct image is built in this one buffer and stored compressed
  // at once, so it needs no memory of its own while the rest are built.
  Bytes tile;
  for (std::uint32_t e = 0; e < tile_count; ++e) {
    const std::uint64_t at = kHeaderBytes + kEntryBytes * std::uint64_t{e};
    const std::uint64_t patch_offset = *legacy_u64(image, at);
    const std::uint32_t patch_length = u32(at + 8);
    const std::uint32_t checksum = u32(at + 12);
    const EntryKey key{patch_offset, patch_length, checksum};
    if (auto same = built.find(key); same != built.end()) {
      app.tiles.push_back(TileImage{
          e, entry, 0, 0, {Segment{load_address, template_length, same->second, 0, template_length, SEGMENT_FLAGS_RWX}}});
      continue;
    }
    std::uint64_t patch_end = 0;
    if (__builtin_add_overflow(patch_offset, patch_length, &patch_end) || patch_end > length) {
      return invalid("legacy IPUIMG patch extent");
    }

    tile.assign(templ.begin(), templ.end());
    std::uint64_t cursor = patch_offset;
    while (cursor < patch_end) {
      auto target = legacy_u32(image, cursor);
      if (!target) return std::unexpected(target.error());
      auto data_length = legacy_u32(image, cursor + 4);
      if (!data_length) return std::unexpected(data_length.error());
      if (cursor + 8 + *data_length > patch_end) return invalid("legacy IPUIMG patch data");
      if (std::uint64_t{*target} + *data_length > template_length) return invalid("legacy IPUIMG patch range");
      std::memcpy(tile.data() + *target, image.data() + cursor + 8, *data_length);
      cursor += 8 + std::uint64_t{*data_length};
    }
    if (crc32(tile) != checksum) return invalid(fmt::format("legacy IPUIMG tile {} checksum", e));

    std::uint64_t blob = app.add_encoded_blob(tile, support::sha256(tile));
    built.emplace(key, blob);
    app.tiles.push_back(TileImage{
        e, entry, 0, 0, {Segment{load_address, template_length, blob, 0, template_length, SEGMENT_FLAGS_RWX}}});
  }

  if (auto valid = app.validate(); !valid) return std::unexpected(valid.error());
  IPU_INFO("ipu_package", "imported legacy IPUIMG", {"tile_count", tile_count}, {"blobs", app.blobs.size()});
  return app;
}

}  // namespace ipu::package
