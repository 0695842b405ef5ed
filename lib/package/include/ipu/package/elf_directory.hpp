#pragma once
// Assembly of an application from a directory of per-tile ELF executables
// named "t_{tile}.elf".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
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
// by their bytes before any digest is computed, so each distinct content is
// hashed and copied once.
class ElfDirectoryAssembler {
 public:
  ElfDirectoryAssembler() = default;
  ElfDirectoryAssembler(const ElfDirectoryAssembler&) = delete;
  ElfDirectoryAssembler& operator=(const ElfDirectoryAssembler&) = delete;

  // Appends tile `tile` with the kept loadable segments of `file`.
  std::expected<void, ElfDirectoryError> add_tile(std::uint32_t tile, std::span<const std::uint8_t> file);

  // Adds the entry point "elf-directory" and hands the application over.
  Application finish(std::uint32_t external_syncs) &&;

 private:
  struct ContentHash {
    std::size_t operator()(std::string_view bytes) const noexcept;
  };
  Application app_;
  // Views into the blobs' own bytes, which stay in place as blobs move.
  std::unordered_map<std::string_view, std::uint64_t, ContentHash> blob_by_content_;
  // The blobs of the previous tile's kept segments, in order: tiles of one
  // chip mostly repeat them, and one comparison then finds the blob without
  // a pass for the hash.
  std::vector<std::uint64_t> previous_blobs_;
};

// Reads DIRECTORY/t_{t}.elf for every t below `tiles` and assembles them.
std::expected<Application, ElfDirectoryError> assemble_elf_directory(const std::filesystem::path& directory,
                                                                     std::uint32_t tiles,
                                                                     std::uint32_t external_syncs);

}  // namespace ipu::package
