#pragma once
// The persistent state of a simulated chip: one file, DIR/chip.bin, mapped
// shared into the process. Its layout is fixed by the tile count, so opening
// and saving cost nothing: the model works on the mapping and the kernel's
// page cache carries the state to the next process. Tile SRAM is the sparse
// tail of the file: a page of it takes space only once something is written.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "ipu/backend/backend.hpp"
#include "ipu/sim/config.hpp"
#include "ipu/sim/program.hpp"
#include "monitor.hpp"

namespace ipu::sim::detail {

inline constexpr char kMagic[8] = {'I', 'P', 'U', 'S', 'I', 'M', 'C', '\0'};
inline constexpr std::uint32_t kVersion = 4;
inline constexpr std::size_t kHeaderBytes = 64 * 1024;
inline constexpr std::uint32_t kMaxRules = 256;
inline constexpr std::uint32_t kMaxPending = 512;
inline constexpr std::uint32_t kStagingWords = 1024;
inline constexpr std::uint32_t kSramBase = 0x4C000;
inline constexpr std::uint32_t kSramBytes = 0xE8000 - 0x4C000;
inline constexpr std::uint32_t kMaxTiles = 5120;
inline constexpr std::uint32_t kConfigSpaceBytes = 0x80000;

struct PendingWrite {
  std::uint64_t time_ns;
  std::uint32_t offset;
  std::uint32_t value;
};

struct RuleCounter {
  std::uint32_t seen;
  std::uint32_t fired;
};

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t tiles;
  std::uint64_t file_size;
  std::uint64_t clock_ns;
  std::uint64_t power_on_hash;
  std::uint64_t rules_hash;
  std::uint32_t host_errors;
  std::uint32_t pending_count;
  std::uint64_t autoloader_busy_until;
  std::uint32_t autoloader_staged;
  std::uint32_t autoloader_accepted;  // a staging command accepted the staged words
  std::uint32_t autoloader_copy_tiles;  // a running copy's tiles (0: none); it lands when the autoloader is done
  std::uint32_t autoloader_copy_words;  // and its words per tile
  RuleCounter rules[kMaxRules];
  PendingWrite pending[kMaxPending];
  std::uint32_t autoloader_staging[kStagingWords];
  ProgramState program;
  MonitorState monitor;
  // The autoloader's last copy to the tiles, kept here until it is in each
  // tile's memory: a tile's bit is set while its copy is only here. It lands
  // with the first write that covers it (a bootloader writing the tile's
  // image) or before anything else reads or writes that tile's memory, so
  // every access sees the memory as if it had been written when the copy
  // finished.
  std::uint32_t boot_copy_words;
  std::uint32_t boot_copy[kStagingWords];
  std::uint8_t boot_copy_due[kMaxTiles / 8];
};
static_assert(sizeof(Header) <= kHeaderBytes);

// Context flags.
inline constexpr std::uint32_t kActive = 1;
inline constexpr std::uint32_t kTrapped = 2;
inline constexpr std::uint32_t kDebugStopped = 4;

struct ContextRecord {
  std::uint32_t flags;
  std::uint32_t status;
  std::uint32_t pc;
  std::uint32_t m[16];
  // Debug scratch of the TDI sequences: the value an instruction fetched for
  // the next register read, and the address latched for an SRAM load.
  std::uint32_t scratch;
  std::uint32_t scratch_valid;
  std::uint32_t latch;
  std::uint32_t latch_valid;
  std::uint32_t reserved;
};
static_assert(sizeof(ContextRecord) == 96);

// TDI flags.
inline constexpr std::uint32_t kTdiArmed = 1;
inline constexpr std::uint32_t kTdiStuck = 2;

struct TileRecord {
  std::uint32_t tdi_flags;
  std::uint32_t tdi_error;
  std::uint64_t tdi_busy_until;
  ContextRecord contexts[7];
};
static_assert(sizeof(TileRecord) == 688);

// What is wrong with a state file's header (empty when nothing): counts,
// scheduled writes, rule counters and device-program state.
std::string check_header(const Header& h, std::uint64_t file_size);
// What is wrong with the per-tile records (empty when nothing).
std::string check_tiles(const TileRecord* tiles, std::uint32_t count);

struct Layout {
  std::size_t registers = 0;  // 0x80000 bytes of register storage
  std::size_t tiles = 0;      // TileRecord per tile
  std::size_t sram = 0;       // kSramBytes per tile
  std::size_t size = 0;
  static Layout of(std::uint32_t tiles);
};

class StateFile {
 public:
  // Opens (creating) and locks `path`. `fresh` tells that the state was
  // (re)created and must be powered on: a new file, or one whose power-on
  // configuration differs from `config`.
  static std::expected<std::unique_ptr<StateFile>, backend::OpenError> open(const std::filesystem::path& path,
                                                                            const Config& config, bool& fresh);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  Header& header() { return *static_cast<Header*>(base_); }
  std::uint32_t* registers() { return reinterpret_cast<std::uint32_t*>(bytes() + layout_.registers); }
  TileRecord* tiles() { return reinterpret_cast<TileRecord*>(bytes() + layout_.tiles); }
  std::uint8_t* sram() { return bytes() + layout_.sram; }
  // Writes SRAM bytes through the file rather than the mapping: the page
  // cache takes them without a page fault per page, and the mapping sees
  // them at once. False when the write failed (the caller then copies).
  bool write_sram(std::size_t offset, const std::uint8_t* data, std::size_t length);
  // The same for the concatenation of `pieces`.
  bool write_sram(std::size_t offset, std::span<const std::span<const std::uint8_t>> pieces);

 private:
  StateFile(int fd, void* base, Layout layout) : fd_(fd), base_(base), layout_(layout) {}
  std::uint8_t* bytes() { return static_cast<std::uint8_t*>(base_); }
  int fd_;
  void* base_;
  Layout layout_;
};

}  // namespace ipu::sim::detail
