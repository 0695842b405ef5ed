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
constexpr std::size_t kPage = 64 * 1024;
constexpr std::size_t round_up(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

std::unexpected<OpenError> invalid(const std::filesystem::path& path, const std::string& what) {
  return std::unexpected(OpenError{OpenError::Stage::Open, {},
                                   fmt::format("simulated chip state {}: {}; remove it to power the chip on afresh",
                                               path.string(), what)});
}
}  // namespace

Layout Layout::of(std::uint32_t tiles) {
  Layout l;
  l.registers = kHeaderBytes;
  l.tiles = l.registers + 0x80000;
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
    const int code = r.error().code == EWOULDBLOCK ? EBUSY : r.error().code;
    return fail(OpenError{OpenError::Stage::Open, {"flock", code}, {}});
  }
  struct stat st {};
  if (auto r = system_call("fstat", [&] { return ::fstat(*fd, &st); }); !r) {
    return fail(OpenError{OpenError::Stage::Open, r.error(), {}});
  }
  Layout layout = Layout::of(config.tiles);
  fresh = st.st_size == 0;
  if (!fresh) {
    Header h{};
    auto n = system_call("pread", [&] { return ::pread(*fd, &h, sizeof h, 0); });
    if (!n) return fail(OpenError{OpenError::Stage::Open, n.error(), {}});
    if (static_cast<std::size_t>(*n) < sizeof h) {
      ::close(*fd);
      return invalid(path, fmt::format("truncated header ({} bytes)", st.st_size));
    }
    std::string what;
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) {
      what = "not a simulated chip state (bad magic)";
    } else if (h.version != kVersion) {
      what = fmt::format("unsupported state version {}", h.version);
    } else if (h.tiles == 0 || h.tiles > kMaxTiles) {
      what = fmt::format("tile count {} is out of range", h.tiles);
    } else if (Layout::of(h.tiles).size != static_cast<std::size_t>(st.st_size) || h.file_size != Layout::of(h.tiles).size) {
      what = fmt::format("size {} does not match a chip of {} tiles ({} bytes)", st.st_size, h.tiles,
                         Layout::of(h.tiles).size);
    } else if (h.pending_count > kMaxPending || h.autoloader_staged > kStagingWords) {
      what = "corrupt header";
    }
    if (!what.empty()) {
      ::close(*fd);
      return invalid(path, what);
    }
    // A changed power-on configuration power-cycles the chip.
    if (h.power_on_hash != config.power_on_hash) {
      fresh = true;
    } else {
      layout = Layout::of(h.tiles);
    }
  }
  if (fresh) {
    // Truncating to zero first drops every old page, so the new state is
    // all zeros and takes no space until written.
    if (auto r = system_call("ftruncate", [&] { return ::ftruncate(*fd, 0); }); !r) {
      return fail(OpenError{OpenError::Stage::Open, r.error(), {}});
    }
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
  auto state = std::unique_ptr<StateFile>(new StateFile(*fd, *base, layout));
  if (fresh) {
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
    if (done > 0) {
      vec[first].iov_base = static_cast<std::uint8_t*>(vec[first].iov_base) + done;
      vec[first].iov_len -= done;
    }
  }
  return true;
}

StateFile::~StateFile() {
  ::munmap(base_, layout_.size);
  ::close(fd_);
}

}  // namespace ipu::sim::detail
