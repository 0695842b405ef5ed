/*
 * Implements the package model's error text, blob storage, validation and tile image rebuilding.
 * Blobs are deduplicated by SHA-256 digest through `blob_index`, which maps each digest to its
 * position in `blobs`, and segments refer to blobs by that position. `validate` checks tiles,
 * segments, bindings and the host exchange against the tile memory window and the blob sizes,
 * returning the first failure. `tile_extent` finds a tile's address span, and `tile_image` fills a
 * buffer of that span from the segments' blob bytes.
 */
#include "ipu/package/application.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "ipu/support/log.hpp"

namespace ipu::package {

namespace {

constexpr const char* kTarget = "ipu_package";

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// a + b when it fits in 64 bits.
bool add_u64(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// An empty list means no batching and passes. Otherwise the ends must rise strictly, each in 1..n,
// and the last must equal n. Because `previous` starts at 0, an end of 0 also fails. For n = 5:
// {2, 5} passes, {2, 2} fails on the second end, and {3} fails coverage with 3 of 5.
std::expected<void, PackageError> validate_host_batch_ends(const std::string& call, std::string_view direction,
                                                           const std::vector<std::uint32_t>& ends, std::size_t n) {
  if (ends.empty()) return {};
  std::uint64_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > n) {
      return invalid(fmt::format("host call {} has invalid {} batch boundary {}", call, direction, end));
    }
    previous = end;
  }
  if (ends.back() != n) {
    return invalid(fmt::format("host call {} {} batches cover {} of {} slices", call, direction, ends.back(), n));
  }
  return {};
}

}  // namespace

std::string PackageError::message() const {
  switch (kind_) {
    case Kind::Capnp:
      return "Cap'n Proto error: " + detail_;
    case Kind::Invalid:
      return "invalid package: " + detail_;
    case Kind::Utf8:
      return "invalid UTF-8 text: " + detail_;
    case Kind::SchemaEnum:
      return "unknown schema enum value: " + detail_;
    case Kind::Io:
      return "I/O error: " + detail_;
  }
  // Reached only for a `Kind` value outside the enumerators; the detail is then returned without a
  // prefix.
  return detail_;
}

std::vector<std::string> PackageError::causes() const {
  if (kind_ == Kind::Invalid) return {};
  return {detail_};
}

// Hashes the bytes and defers to the digest overload, so both paths deduplicate the same way.
std::uint64_t Application::add_blob(Bytes data) {
  Digest digest = support::sha256(data);
  return add_blob(std::move(data), digest);
}

std::uint64_t Application::add_blob(Bytes data, const Digest& digest) {
  // Proposes the next index, `blobs.size()`. When the digest is already known, the existing index
  // is returned and `data` is dropped, so equal contents share one blob. This holds only while
  // `blob_index` and `blobs` grow in step.
  auto [it, inserted] = blob_index.try_emplace(digest, blobs.size());
  if (inserted) blobs.push_back(Blob{std::move(data), digest});
  return it->second;
}

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");

  {
    std::unordered_set<std::uint32_t> offsets;
    offsets.reserve(config_writes.size());
    for (const ConfigWrite& write : config_writes) {
      // Offsets must be multiples of 4 and distinct; offsets 8 and 8, or 6, fail.
      if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
        return invalid("unaligned or duplicate device configuration write");
      }
    }
  }

  std::unordered_set<std::uint32_t> tile_numbers;
  tile_numbers.reserve(tiles.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const TileImage& tile : tiles) {
    if (!tile_numbers.insert(tile.physical_tile).second) {
      return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    }
    ranges.clear();
    for (const Segment& segment : tile.segments) {
      // The end is summed in 64 bits so it cannot wrap. For example, 0xFFFFFFF0 + 0x20 =
      // 0x100000010 exceeds the 32-bit range and is refused.
      std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
      if (end > std::numeric_limits<std::uint32_t>::max()) return invalid("segment address overflow");
      std::uint64_t blob_end = 0;
      // A segment must lie within tile memory and may hold fewer file bytes than memory bytes. Its
      // blob must exist, and blob_offset + file_size must neither overflow nor pass the end of
      // that blob.
      bool bad = segment.address < TILE_MEMORY_BASE || end > TILE_MEMORY_END ||
                 segment.file_size > segment.memory_size || segment.blob >= blobs.size() ||
                 !add_u64(segment.blob_offset, segment.file_size, blob_end) ||
                 blob_end > blob_size(segment.blob);
      if (bad) return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
      // A segment of zero memory size occupies nothing, so it cannot overlap and is left out.
      if (segment.memory_size != 0) ranges.emplace_back(segment.address, static_cast<std::uint32_t>(end));
    }
    // After sorting by start, only neighbours need comparing. Ends are exclusive, so 0x100..0x200
    // and 0x200..0x300 touch but pass.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      const auto& a = ranges[i - 1];
      const auto& b = ranges[i];
      if (a.second > b.first) {
        return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                   tile.physical_tile, a.first, a.second, b.first, b.second));
      }
    }
  }

  {
    std::unordered_set<std::string_view> names;
    // One set spans inputs, outputs and weights, so a name may appear only once across all three
    // lists.
    for (const auto* list : {&inputs, &outputs, &weights}) {
      for (const Binding& binding : *list) {
        if (binding.name.empty() || !names.insert(binding.name).second) {
          return invalid(fmt::format("empty or duplicate binding {}", binding.name));
        }
        for (const RegionSlice& slice : binding.slices) {
          if (slice.size > std::numeric_limits<std::uint32_t>::max()) {
            return invalid(fmt::format("binding {} slice is too large", binding.name));
          }
          std::uint64_t end = std::uint64_t{slice.address} + slice.size;
          if (end > std::numeric_limits<std::uint32_t>::max()) return invalid("binding address overflow");
          // `tile_numbers` was filled by the tile loop above, so each slice must name a tile of
          // this application.
          if (!tile_numbers.contains(slice.tile) || end > TILE_MEMORY_END || slice.address < TILE_MEMORY_BASE) {
            return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
          }
        }
      }
    }
  }

  const HostExchange& host = host_exchange;
  std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
  page_sizes.reserve(host.pages.size());
  // Page ids must be unique. Every page-table entry must name a defined page, though one page may
  // appear several times in the table.
  for (const HostPage& page : host.pages) {
    if (!page_sizes.try_emplace(page.id, page.size).second) return invalid("invalid host page table");
  }
  for (std::uint32_t id : host.page_table) {
    if (!page_sizes.contains(id)) return invalid("invalid host page table");
  }
  // The command page and call checks below apply only when there are host calls.
  if (host.calls.empty()) return {};

  {
    auto page = page_sizes.find(host.command_page);
    std::uint64_t end = 0;
    // The 4-byte command word at `command_offset` must fit inside the command page.
    if (page == page_sizes.end() || !add_u64(host.command_offset, 4, end) || end > page->second) {
      return invalid("invalid host startup protocol");
    }
  }

  for (const HostCall& call : host.calls) {
    if (call.invocations == 0) return invalid(fmt::format("host call {} has no invocations", call.name));
    if (auto r = validate_host_batch_ends(call.name, "input", call.input_batch_ends, call.inputs.size()); !r) return r;
    if (auto r = validate_host_batch_ends(call.name, "output", call.output_batch_ends, call.outputs.size()); !r) {
      return r;
    }
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const HostSlice& slice : *slices) {
        auto page = page_sizes.find(slice.page);
        if (page == page_sizes.end()) return invalid(fmt::format("host call {} references missing page", call.name));
        std::uint64_t end = 0;
        // Each input and output slice must end within its page, with the sum checked for overflow.
        if (!add_u64(slice.page_offset, slice.size, end) || end > page->second) {
          return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
      }
    }
  }
  return {};
}

std::expected<Application::TileExtent, PackageError> Application::tile_extent(std::uint32_t physical_tile) const {
  // Linear search; the first tile with that physical number is used.
  auto tile = std::find_if(tiles.begin(), tiles.end(),
                           [&](const TileImage& t) { return t.physical_tile == physical_tile; });
  if (tile == tiles.end()) return invalid(fmt::format("unknown tile {}", physical_tile));
  return tile_extent(*tile);
}

std::expected<Application::TileExtent, PackageError> Application::tile_extent(const TileImage& tile) const {
  // The base is the lowest segment address and the size is the furthest segment end from it.
  // Segments at 0x100 with size 0x20 and at 0x80 with size 0x10 give base 0x80 and size 0xA0.
  if (tile.segments.empty()) return invalid("tile has no loadable segments");
  std::uint32_t base = std::numeric_limits<std::uint32_t>::max();
  for (const Segment& s : tile.segments) base = std::min(base, s.address);
  std::uint64_t size = 0;
  for (const Segment& s : tile.segments) size = std::max(size, std::uint64_t{s.address} - base + s.memory_size);
  IPU_TRACE(kTarget, "reconstructing tile image", {"physical_tile", tile.physical_tile},
            {"load_base", support::hex0x(base)}, {"image_bytes", size});
  return TileExtent{&tile, base, size};
}

std::expected<Bytes, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  auto extent = tile_extent(physical_tile);
  if (!extent) return std::unexpected(extent.error());
  Bytes image(extent->size);
  for (const Segment& s : extent->tile->segments) {
    // Segments without file bytes contribute nothing to copy, so their blob is not fetched.
    if (s.file_size == 0) continue;
    auto data = blob_bytes(s.blob);
    if (!data) return std::unexpected(data.error());
    // Each segment lands at its address minus the base, taking `file_size` bytes from its blob at
    // `blob_offset`.
    std::memcpy(image.data() + (s.address - extent->base), data->data() + s.blob_offset, s.file_size);
  }
  return image;
}

std::string hex_digest(const Digest& digest) { return support::hex_lower(digest); }

}  // namespace ipu::package
