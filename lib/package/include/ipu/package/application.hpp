#pragma once
// The application model: everything needed to run one program on a chip,
// built by a producer, validated, stored in a package file and read back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipu/package/error.hpp"
#include "ipu/support/file_handle.hpp"
#include "ipu/support/text.hpp"

namespace ipu::package {

// Fixed values of the package format.
inline constexpr std::uint32_t PACKAGE_FORMAT_VERSION = 2;
inline constexpr std::string_view PACKAGE_ARCHITECTURE = "ipu21";
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4c000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = 0x9c000;
// Exclusive end of tile memory, 0xe8000.
inline constexpr std::uint32_t TILE_MEMORY_END = TILE_MEMORY_BASE + TILE_MEMORY_SIZE;

// Permission bits every producer of this program writes (read, write, execute).
inline constexpr std::uint32_t SEGMENT_FLAGS_RWX = 7;

using Bytes = std::vector<std::uint8_t>;
using Digest = support::Sha256;

struct DigestHash {
  std::size_t operator()(const Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

struct Blob {
  Bytes data;     // uncompressed bytes (empty for a blob kept as stored, see
                  // `Application::read_on_demand`)
  Digest digest;  // SHA-256 of the uncompressed bytes
};

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::uint64_t blob = 0;
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = SEGMENT_FLAGS_RWX;

  bool operator==(const Segment&) const = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry = 0;
  std::uint32_t command = 0;
  std::uint32_t diagnostic = 0;
  std::vector<Segment> segments;

  bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  bool operator==(const RegionSlice&) const = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  bool operator==(const Binding&) const = default;
};

struct HostPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;

  bool operator==(const HostPage&) const = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t host_offset = 0;
  std::uint64_t size = 0;

  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::uint32_t invocations = 1;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  // Cumulative slice counts that end each batch; empty means one batch per slice.
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> page_table;
  std::vector<HostCall> calls;
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;

  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t entry_value = 0;
  std::uint32_t external_syncs = 0;

  bool operator==(const EntryPoint&) const = default;
};

struct ConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  bool operator==(const ConfigWrite&) const = default;
};

// One application package in memory. It owns its blob bytes, which may
// amount to hundreds of MiB, so it moves but does not copy.
class Application {
 public:
  Application() = default;
  Application(Application&&) noexcept = default;
  Application& operator=(Application&&) noexcept = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  std::string compiler = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<ConfigWrite> config_writes;
  // Digest to blob number; rebuilt on read, never stored in the file.
  std::unordered_map<Digest, std::uint64_t, DigestHash> blob_index;

  // The file bytes behind blobs kept stored, with their decoded cache.
  struct StoredBlobs;

  // Takes the bytes and returns the number of the blob that holds them:
  // an existing blob with the same SHA-256 digest, or a new one.
  std::uint64_t add_blob(Bytes data);
  // The same with a digest the caller has already computed for `data`.
  std::uint64_t add_blob(Bytes data, const Digest& digest);

  // The first rule the model breaks, in a fixed order, as an `Invalid` error.
  std::expected<void, PackageError> validate() const;

  // The contiguous memory image of one tile, starting at its lowest segment
  // address. Requires a valid model.
  std::expected<Bytes, PackageError> tile_image(std::uint32_t physical_tile) const;

  // Where `tile_image` of this tile starts and how many bytes it has, with
  // the same failures; for callers that lay the segments out themselves.
  struct TileExtent {
    const TileImage* tile = nullptr;
    std::uint32_t base = 0;
    std::uint64_t size = 0;
  };
  std::expected<TileExtent, PackageError> tile_extent(std::uint32_t physical_tile) const;
  // The same for a tile of this application already at hand (no search).
  std::expected<TileExtent, PackageError> tile_extent(const TileImage& tile) const;

  // SHA-256 over a fixed serialisation of the whole model.
  Digest build_digest() const;

  // Validates, then writes the package file to `file` and closes it.
  std::expected<void, PackageError> write(support::FileHandle file) const;
  // The same for a caller that is done with the model: each blob's bytes are
  // released as soon as the package holds their stored form, so that the
  // raw and the stored bytes of all blobs are never in memory together.
  // Afterwards the application holds no blobs.
  std::expected<void, PackageError> write_releasing(support::FileHandle file) &&;

  // Reads a whole package file from `file`, closes it and returns the
  // validated model; never a partial one.
  static std::expected<Application, PackageError> read(support::FileHandle file);
  // The same, with every blob verified as `read` does but then kept as the
  // file stores it (compressed) instead of in `Blob::data`: a blob's bytes
  // are decoded when `blob_bytes` asks for them. Memory stays near the file
  // size plus the largest blob, however large the blobs are together.
  static std::expected<Application, PackageError> read_on_demand(support::FileHandle file);
  static std::expected<Application, PackageError> read_bytes_on_demand(std::span<const std::uint8_t> bytes);

  // The length of a blob's uncompressed bytes, whether held or kept stored.
  std::uint64_t blob_size(std::uint64_t blob) const;
  // A blob's uncompressed bytes. A blob kept stored is decoded into a cache
  // of bounded size; the view stays valid until the next call of
  // `blob_bytes` on this application (or until it changes).
  std::expected<std::span<const std::uint8_t>, PackageError> blob_bytes(std::uint64_t blob) const;
  // The same from bytes already in memory.
  static std::expected<Application, PackageError> read_bytes(std::span<const std::uint8_t> bytes);

  // Imports a legacy IPUIMG image: one template for all tiles plus byte
  // patches per tile, guarded by CRC-32 checksums.
  static std::expected<Application, PackageError> import_ipuimg(std::span<const std::uint8_t> image);

  // Bytes the application reads but does not own: blob `i` reads as
  // `views[i]` while its `data` is empty and the view is not null; `keeper`
  // keeps every view valid (mapped files, say) and lives as long as the
  // application.
  void lend_blob_bytes(std::vector<std::span<const std::uint8_t>> views, std::shared_ptr<const void> keeper);

  // Takes `raw`, whose SHA-256 is `digest`, as a new blob, or gives the blob
  // that already has that digest. A new blob is stored at once as the writer
  // stores it (compressed unless that does not shrink it) and kept only in
  // that form, decoded when asked for: for callers that build blobs one
  // after another in one scratch buffer.
  std::uint64_t add_encoded_blob(std::span<const std::uint8_t> raw, const Digest& digest);

 private:
  struct EncodedBlobs;
  std::expected<void, PackageError> write_blobs_from(support::FileHandle file, std::vector<Blob>* release) const;

  std::shared_ptr<StoredBlobs> stored_;
  std::vector<std::span<const std::uint8_t>> lent_;
  std::shared_ptr<const void> lent_keeper_;
  std::shared_ptr<EncodedBlobs> encoded_;
};

// 32 bytes as 64 lowercase hexadecimal characters.
std::string hex_digest(const Digest& digest);

// Feeds a text into a running SHA-256 as its byte length (64-bit
// little-endian) followed by its bytes.
void hash_string(support::Sha256Hasher& hasher, std::string_view text);

}  // namespace ipu::package
