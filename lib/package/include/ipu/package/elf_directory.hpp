#pragma once
// Assembly of an application from a directory of per-tile ELF executables
// named "t_{tile}.elf".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/package/application.hpp"

namespace ipu::package {

// Tiles of a C600 chip, each with one file in the directory.
inline constexpr std::uint32_t C600_TILE_COUNT = 1472;

// Lowest address of a kept loadable segment: the sixteen bytes above the
// start of tile memory belong to the secondary bootloader, and a segment that
// starts below this address is dropped whole.
inline constexpr std::uint32_t ELF_SEGMENT_MIN_ADDRESS = 0x4c010;

// A failure to read a tile file (the operating system's text alone) or to
// parse it (the ELF parser's text). No causes.
struct ElfDirectoryError {
  std::string text;
  std::string message() const { return text; }
  std::vector<std::string> causes() const { return {}; }
};

struct ElfLoadSegment {
  std::uint64_t address = 0;      // p_vaddr
  std::uint64_t memory_size = 0;  // p_memsz
  std::span<const std::uint8_t> bytes;  // the p_filesz file bytes at p_offset
};

struct ElfExecutable {
  std::uint64_t entry = 0;
  std::vector<ElfLoadSegment> load_segments;  // PT_LOAD, in program-header order
};

// The entry address and loadable segments of an ELF file of either class
// and byte order. The segment bytes point into `file`.
std::expected<ElfExecutable, ElfDirectoryError> read_elf_executable(std::span<const std::uint8_t> file);

// Builds an application tile by tile. Repeated segment contents are found
// by comparison with the previous tile's blobs or by their digest, so each
// distinct content is copied once (or not at all, see `add_lasting_tile`).
class ElfDirectoryAssembler {
 public:
  // New blobs of at least this many bytes from a lasting file are read from
  // the file rather than copied.
  static constexpr std::size_t kLentBlobBytes = 64 * 1024;

  ElfDirectoryAssembler() = default;
  ElfDirectoryAssembler(const ElfDirectoryAssembler&) = delete;
  ElfDirectoryAssembler& operator=(const ElfDirectoryAssembler&) = delete;

  // Appends tile `tile` with the kept loadable segments of `file`.
  std::expected<void, ElfDirectoryError> add_tile(std::uint32_t tile, std::span<const std::uint8_t> file);
  // The same for a file whose bytes stay valid while the application lives
  // (the keeper given to `finish` must hold them): its new blobs of at least
  // kLentBlobBytes refer to it. Says whether any does, that is whether the
  // file must be kept.
  std::expected<bool, ElfDirectoryError> add_lasting_tile(std::uint32_t tile, std::span<const std::uint8_t> file);
  // Bytes of new blobs of at least kLentBlobBytes that the last tile added.
  std::size_t last_large_new_bytes() const { return last_large_new_bytes_; }

  // Adds the entry point "elf-directory" and hands the application over,
  // with `keeper` holding the files of lasting tiles.
  Application finish(std::uint32_t external_syncs, std::shared_ptr<const void> keeper = nullptr) &&;

 private:
  std::expected<bool, ElfDirectoryError> add(std::uint32_t tile, std::span<const std::uint8_t> file, bool lasting);
  std::span<const std::uint8_t> blob_view(std::uint64_t blob) const;

  Application app_;
  // Per blob, the lasting file bytes it reads (null when it owns a copy).
  std::vector<std::span<const std::uint8_t>> lent_;
  // The blobs of the previous tile's kept segments, in order: tiles of one
  // chip mostly repeat them, and one comparison then finds the blob without
  // a pass for its digest.
  std::vector<std::uint64_t> previous_blobs_;
  std::size_t last_large_new_bytes_ = 0;
};

// Reads DIRECTORY/t_{t}.elf for every t below `tiles` and assembles them.
std::expected<Application, ElfDirectoryError> assemble_elf_directory(const std::filesystem::path& directory,
                                                                     std::uint32_t tiles,
                                                                     std::uint32_t external_syncs);

}  // namespace ipu::package
