/*
 * Keeps a simulated chip's whole state in one file mapped shared into memory, so the state carries
 * over from one process to the next. StateFile::open creates or reopens the file under an
 * exclusive non-blocking flock and validates an existing header and tile records. It replaces the
 * file when the power-on hash differs, sizes a fresh file with ftruncate, then maps it. Layout::of
 * fixes where the header, registers, tile records and SRAM lie for a tile count. write_sram writes
 * SRAM through the descriptor rather than the mapping. Failures come back as OpenError values.
 */
#include "state.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ipu/backend/syscall.hpp"

namespace ipu::sim::detail {

using backend::OpenError;
using backend::system_call;

namespace {
// SRAM starts on a 64 KiB boundary: round_up(1) is 65536, and round_up(65536) stays 65536.
constexpr std::size_t kPage = 64 * 1024;
constexpr std::size_t round_up(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

// Corrupt-state errors carry no system error, only a message telling the user to remove the file.
std::unexpected<OpenError> invalid(const std::filesystem::path& path, const std::string& what) {
  return std::unexpected(OpenError{OpenError::Stage::Open, {},
                                   fmt::format("simulated chip state {}: {}; remove it to power the chip on afresh",
                                               path.string(), what)});
}
// Replaces the state file at `path` (open and locked as `fd`) by a new empty
// one, locked, and closes `fd`. Gives the new descriptor.
std::expected<int, OpenError> replace(const std::filesystem::path& path, int fd) {
  // The new file is locked before the rename puts it at `path`, so a process that opens the path
  // afterwards finds it locked. The old descriptor, still locked, is closed only after the swap
  // succeeded.
  std::filesystem::path fresh_path = path;
  fresh_path += ".new";
  auto nfd = system_call("open", [&] {
    return ::open(fresh_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  });
  if (!nfd) {
    ::close(fd);
    return std::unexpected(OpenError{OpenError::Stage::Open, nfd.error(), {}});
  }
  // On any failure both descriptors are closed and the new file is removed, so the caller is left
  // nothing to close.
  auto fail = [&](backend::SysError e) {
    ::close(*nfd);
    (void)::unlink(fresh_path.c_str());
    ::close(fd);
    return std::unexpected(OpenError{OpenError::Stage::Open, e, {}});
  };
  if (auto r = system_call("flock", [&] { return ::flock(*nfd, LOCK_EX | LOCK_NB); }); !r) return fail(r.error());
  if (auto r = system_call("rename", [&] { return ::rename(fresh_path.c_str(), path.c_str()); }); !r) {
    return fail(r.error());
  }
  ::close(fd);
  return *nfd;
}

}  // namespace

std::string check_header(const Header& h, std::uint64_t file_size) {
  // Each check returns the first problem found; an empty string means the header is usable.
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) return "not a simulated chip state (bad magic)";
  if (h.version != kVersion) return fmt::format("unsupported state version {}", h.version);
  if (h.tiles == 0 || h.tiles > kMaxTiles) return fmt::format("tile count {} is out of range", h.tiles);
  const std::size_t expected = Layout::of(h.tiles).size;
  // The size on disk and the size the header records must both equal the layout for the header's
  // tile count.
  if (expected != file_size || h.file_size != expected) {
    return fmt::format("size {} does not match a chip of {} tiles ({} bytes)", file_size, h.tiles, expected);
  }
  if (h.pending_count > kMaxPending) {
    return fmt::format("{} scheduled writes (at most {})", h.pending_count, kMaxPending);
  }
  for (std::uint32_t i = 0; i < h.pending_count; ++i) {
    const PendingWrite& w = h.pending[i];
    // Each scheduled write must target a word-aligned configuration register; for example, offset
    // 0x1002 fails.
    if (w.offset % 4 != 0 || w.offset >= kConfigSpaceBytes) {
      return fmt::format("scheduled write {} has offset 0x{:x}, not a configuration register", i, w.offset);
    }
  }
  if (h.autoloader_staged > kStagingWords) {
    return fmt::format("{} autoloader words staged (at most {})", h.autoloader_staged, kStagingWords);
  }
  if (h.autoloader_accepted > 4) return fmt::format("autoloader accepted {} KiB (at most 4)", h.autoloader_accepted);
  if (h.autoloader_copy_tiles > h.tiles || h.autoloader_copy_words > kStagingWords) {
    return fmt::format("autoloader copy of {} words to {} tiles is out of range", h.autoloader_copy_words,
                       h.autoloader_copy_tiles);
  }
  for (std::uint32_t i = 0; i < kMaxRules; ++i) {
    if (h.rules[i].fired > h.rules[i].seen) {
      return fmt::format("rule {} fired {} times but was matched {} times", i, h.rules[i].fired, h.rules[i].seen);
    }
  }
  if (h.boot_copy_words > kStagingWords) {
    return fmt::format("autoloader copy of {} words kept (at most {})", h.boot_copy_words, kStagingWords);
  }
  // Tile t's bit lives in byte t / 8, bit t % 8, so tile 10 is byte 1, bit 2. Bits for tiles past
  // the chip's count must be clear.
  for (std::uint32_t t = h.tiles; t < kMaxTiles; ++t) {
    if ((h.boot_copy_due[t / 8] >> (t % 8)) & 1) return fmt::format("autoloader copy due on tile {} of {}", t, h.tiles);
  }
  const ProgramState& p = h.program;
  if (static_cast<std::uint32_t>(p.phase) > static_cast<std::uint32_t>(Phase::Released)) {
    return fmt::format("device program phase {} is unknown", static_cast<std::uint32_t>(p.phase));
  }
  if (p.boot_tiles > h.tiles) return fmt::format("bootloader on {} tiles of {}", p.boot_tiles, h.tiles);
  // init_step above 5 cannot arise, since the monitor wraps it to 0 after the last of its six
  // steps.
  if (h.monitor.init_step > 5 || h.monitor.ccsr_saved > 1) return "protocol monitor state is corrupt";
  if (p.loaded_tiles > p.boot_tiles) {
    return fmt::format("{} tiles loaded of {} with the bootloader", p.loaded_tiles, p.boot_tiles);
  }
  return {};
}

std::string check_tiles(const TileRecord* tiles, std::uint32_t count) {
  for (std::uint32_t t = 0; t < count; ++t) {
    const TileRecord& r = tiles[t];
    // Flags may hold only the known bits, and each of the 7 context records per tile is checked
    // the same way.
    if ((r.tdi_flags & ~(kTdiArmed | kTdiStuck)) != 0 || r.tdi_error > 7) {
      return fmt::format("tile {} debug interface record is corrupt", t);
    }
    for (std::uint32_t c = 0; c < 7; ++c) {
      const ContextRecord& x = r.contexts[c];
      if ((x.flags & ~(kActive | kTrapped | kDebugStopped)) != 0 || x.scratch_valid > 1 || x.latch_valid > 1) {
        return fmt::format("tile {} context {} record is corrupt", t, c);
      }
    }
  }
  return {};
}

Layout Layout::of(std::uint32_t tiles) {
  Layout l;
  l.registers = kHeaderBytes;
  l.tiles = l.registers + 0x80000;
  // The header comes first, then a fixed register area, then one TileRecord per tile. SRAM begins
  // on the next 64 KiB boundary and holds kSramBytes per tile.
  l.sram = round_up(l.tiles + std::size_t{tiles} * sizeof(TileRecord));
  l.size = l.sram + std::size_t{tiles} * kSramBytes;
  return l;
}

std::expected<std::unique_ptr<StateFile>, OpenError> StateFile::open(const std::filesystem::path& path,
                                                                     const Config& config, bool& fresh) {
  auto fd = system_call("open", [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); });
  if (!fd) return std::unexpected(OpenError{OpenError::Stage::Open, fd.error(), {}});
  auto fail = [&](OpenError e) {
    ::close(*fd);
    return std::unexpected(std::move(e));
  };
  // One process at a time drives a chip.
  if (auto r = system_call("flock", [&] { return ::flock(*fd, LOCK_EX | LOCK_NB); }); !r) {
    // EWOULDBLOCK means another process holds the lock, so it is reported as EBUSY.
    const int code = r.error().code == EWOULDBLOCK ? EBUSY : r.error().code;
    return fail(OpenError{OpenError::Stage::Open, {"flock", code}, {}});
  }
  struct stat st {};
  if (auto r = system_call("fstat", [&] { return ::fstat(*fd, &st); }); !r) {
    return fail(OpenError{OpenError::Stage::Open, r.error(), {}});
  }
  Layout layout = Layout::of(config.tiles);
  // A zero-length file, whether just created or left empty, is powered on afresh.
  fresh = st.st_size == 0;
  if (!fresh) {
    Header h{};
    auto n = system_call("pread", [&] { return ::pread(*fd, &h, sizeof h, 0); });
    if (!n) return fail(OpenError{OpenError::Stage::Open, n.error(), {}});
    // A file shorter than the header is reported as corrupt state, not as a read error.
    if (static_cast<std::size_t>(*n) < sizeof h) {
      ::close(*fd);
      return invalid(path, fmt::format("truncated header ({} bytes)", st.st_size));
    }
    if (std::string what = check_header(h, static_cast<std::uint64_t>(st.st_size)); !what.empty()) {
      ::close(*fd);
      return invalid(path, what);
    }
    // A changed power-on configuration power-cycles the chip: the old state
    // is replaced by a new file (truncating the mapped file in place would
    // make its last close write the whole old state back).
    if (h.power_on_hash != config.power_on_hash) {
      fresh = true;
      auto replaced = replace(path, *fd);
      // replace closes the old descriptor itself on success and on failure, so it is not closed
      // here.
      if (!replaced) return std::unexpected(replaced.error());
      *fd = *replaced;
    } else {
      // With the same power-on configuration, the layout follows the tile count the file records
      // rather than the configuration's.
      layout = Layout::of(h.tiles);
    }
  }
  if (fresh) {
    // A new file is all zeros and takes no space until written.
    if (auto r = system_call("ftruncate", [&] { return ::ftruncate(*fd, static_cast<off_t>(layout.size)); }); !r) {
      return fail(OpenError{OpenError::Stage::Open, r.error(), {}});
    }
  }
  auto base = system_call(
      "mmap", [&] { return ::mmap(nullptr, layout.size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0); },
      [](void* p) { return p == MAP_FAILED; });
  if (!base) return fail(OpenError{OpenError::Stage::Map, base.error(), {}});
  // Tile SRAM is touched a page here and there (a bootloader copy per tile,
  // single words through the debug interface): without readahead, a fault
  // brings in one page instead of a window of the sparse file.
  (void)::madvise(*base, layout.size, MADV_RANDOM);
  // From here the StateFile owns the descriptor and the mapping, so the error return below
  // releases both through its destructor.
  auto state = std::unique_ptr<StateFile>(new StateFile(*fd, *base, layout));
  if (!fresh) {
    // Tile records are checked only for an existing file; a fresh one is all zeros.
    if (std::string what = check_tiles(state->tiles(), state->header().tiles); !what.empty()) {
      return invalid(path, what);
    }
  }
  if (fresh) {
    // Only the identifying header fields are set, through the mapping; every other field starts at
    // zero.
    Header& h = state->header();
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.tiles = config.tiles;
    h.file_size = layout.size;
    h.power_on_hash = config.power_on_hash;
  }
  return state;
}

bool StateFile::write_sram(std::size_t offset, const std::uint8_t* data, std::size_t length) {
  // Writes at the SRAM region start plus `offset` through the descriptor, looping over short
  // writes. A failed or zero-byte write returns false.
  std::size_t done = 0;
  while (done < length) {
    auto n = system_call("pwrite", [&] {
      return ::pwrite(fd_, data + done, length - done, static_cast<off_t>(layout_.sram + offset + done));
    });
    if (!n || *n == 0) return false;
    done += static_cast<std::size_t>(*n);
  }
  return true;
}

bool StateFile::write_sram(std::size_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
  // Empty pieces are dropped, and each pwritev call takes at most IOV_MAX of the remaining pieces.
  std::vector<iovec> vec;
  vec.reserve(pieces.size());
  for (const auto& p : pieces) {
    if (!p.empty()) vec.push_back(iovec{const_cast<std::uint8_t*>(p.data()), p.size()});
  }
  std::size_t first = 0;
  auto position = static_cast<off_t>(layout_.sram + offset);
  while (first < vec.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vec.size() - first, IOV_MAX));
    auto n = system_call("pwritev", [&] { return ::pwritev(fd_, vec.data() + first, count, position); });
    if (!n || *n == 0) return false;
    position += *n;
    // Skip what was written, splitting a piece written in part.
    auto done = static_cast<std::size_t>(*n);
    while (done > 0 && done >= vec[first].iov_len) done -= vec[first++].iov_len;
    // Example: pieces of 100 and 200 bytes with a 150-byte write drop the first piece and leave
    // the second starting 50 bytes in, 150 bytes long.
    if (done > 0) {
      vec[first].iov_base = static_cast<std::uint8_t*>(vec[first].iov_base) + done;
      vec[first].iov_len -= done;
    }
  }
  return true;
}

// Releases the mapping and the descriptor that open handed to this object.
StateFile::~StateFile() {
  ::munmap(base_, layout_.size);
  ::close(fd_);
}

}  // namespace ipu::sim::detail
