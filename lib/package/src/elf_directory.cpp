#include "ipu/package/elf_directory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include "ipu/support/file_handle.hpp"
#include "ipu/support/text.hpp"

namespace ipu::package {

namespace {

std::unexpected<ElfDirectoryError> elf_failure(std::string text) {
  return std::unexpected(ElfDirectoryError{std::move(text)});
}
std::unexpected<ElfDirectoryError> libelf_failure() { return elf_failure(elf_errmsg(-1)); }

}  // namespace

std::expected<ElfExecutable, ElfDirectoryError> read_elf_executable(std::span<const std::uint8_t> file) {
  static const bool initialised = elf_version(EV_CURRENT) != EV_NONE;
  if (!initialised) return libelf_failure();
  // libelf only reads the image (a file of the other byte order is
  // converted into memory of its own).
  std::unique_ptr<Elf, decltype(&elf_end)> elf(
      elf_memory(const_cast<char*>(reinterpret_cast<const char*>(file.data())), file.size()), elf_end);
  if (!elf) return libelf_failure();
  if (elf_kind(elf.get()) != ELF_K_ELF) return elf_failure("not an ELF file");
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) return libelf_failure();
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) return libelf_failure();
  // libelf reports no program headers at all when their table does not fit
  // in the file; that must not pass as a program without segments.
  // libelf steps through the table by the size of its own records; a file
  // whose entries have another size would be read wrongly, not refused.
  const int elf_class = gelf_getclass(elf.get());
  const std::size_t entry_size = elf_class == ELFCLASS32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
  if (count > 0 && header.e_phentsize != entry_size) {
    return elf_failure(fmt::format("program header entry size {} is not the {} bytes of ELF{}", header.e_phentsize,
                                   entry_size, elf_class == ELFCLASS32 ? 32 : 64));
  }
  const std::uint64_t declared = header.e_phnum == PN_XNUM ? count : header.e_phnum;
  const std::uint64_t table_end = header.e_phoff + declared * header.e_phentsize;
  if (count != declared || header.e_phoff > file.size() || table_end > file.size()) {
    return elf_failure(fmt::format("program header table of {} entries at 0x{:x} exceeds the file size 0x{:x}",
                                   declared, header.e_phoff, file.size()));
  }

  ElfExecutable exe;
  exe.entry = header.e_entry;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &phdr) == nullptr) return libelf_failure();
    if (phdr.p_type != PT_LOAD) continue;
    if (phdr.p_offset > file.size() || file.size() - phdr.p_offset < phdr.p_filesz) {
      return elf_failure(fmt::format("program header {} file range 0x{:x}+0x{:x} exceeds the file size 0x{:x}", i,
                                     phdr.p_offset, phdr.p_filesz, file.size()));
    }
    exe.load_segments.push_back(ElfLoadSegment{phdr.p_vaddr, phdr.p_memsz, file.subspan(phdr.p_offset, phdr.p_filesz)});
  }
  return exe;
}

std::expected<void, ElfDirectoryError> ElfDirectoryAssembler::add_tile(std::uint32_t tile,
                                                                       std::span<const std::uint8_t> file) {
  if (auto added = add(tile, file, false); !added) return std::unexpected(added.error());
  return {};
}

std::expected<bool, ElfDirectoryError> ElfDirectoryAssembler::add_lasting_tile(std::uint32_t tile,
                                                                               std::span<const std::uint8_t> file) {
  return add(tile, file, true);
}

std::span<const std::uint8_t> ElfDirectoryAssembler::blob_view(std::uint64_t blob) const {
  if (lent_[blob].data() != nullptr) return lent_[blob];
  return app_.blobs[blob].data;
}

std::expected<bool, ElfDirectoryError> ElfDirectoryAssembler::add(std::uint32_t tile,
                                                                  std::span<const std::uint8_t> file, bool lasting) {
  auto exe = read_elf_executable(file);
  if (!exe) return std::unexpected(exe.error());
  TileImage image{tile, static_cast<std::uint32_t>(exe->entry), 0, 0, {}};
  std::size_t kept = 0;
  bool lent = false;
  last_large_new_bytes_ = 0;
  for (const ElfLoadSegment& s : exe->load_segments) {
    if (s.bytes.empty() || s.address < ELF_SEGMENT_MIN_ADDRESS) continue;
    std::optional<std::uint64_t> blob;
    if (kept < previous_blobs_.size()) {
      const auto candidate = blob_view(previous_blobs_[kept]);
      if (candidate.size() == s.bytes.size() && std::memcmp(candidate.data(), s.bytes.data(), s.bytes.size()) == 0) {
        blob = previous_blobs_[kept];
      }
    }
    if (!blob) {
      // The digest a new blob needs anyway also finds an existing one.
      const Digest digest = support::sha256(s.bytes);
      auto [found, inserted] = app_.blob_index.try_emplace(digest, app_.blobs.size());
      blob = found->second;
      if (inserted) {
        const bool lend = lasting && s.bytes.size() >= kLentBlobBytes;
        if (s.bytes.size() >= kLentBlobBytes) last_large_new_bytes_ += s.bytes.size();
        app_.blobs.push_back(Blob{lend ? Bytes() : Bytes(s.bytes.begin(), s.bytes.end()), digest});
        lent_.push_back(lend ? s.bytes : std::span<const std::uint8_t>());
        lent = lent || lend;
      }
    }
    if (kept < previous_blobs_.size()) {
      previous_blobs_[kept] = *blob;
    } else {
      previous_blobs_.push_back(*blob);
    }
    ++kept;
    image.segments.push_back(Segment{static_cast<std::uint32_t>(s.address), static_cast<std::uint32_t>(s.memory_size),
                                     *blob, 0, static_cast<std::uint32_t>(s.bytes.size()), SEGMENT_FLAGS_RWX});
  }
  app_.tiles.push_back(std::move(image));
  return lent;
}

Application ElfDirectoryAssembler::finish(std::uint32_t external_syncs, std::shared_ptr<const void> keeper) && {
  app_.entry_points.push_back(EntryPoint{"elf-directory", 0, external_syncs});
  if (keeper) app_.lend_blob_bytes(std::move(lent_), std::move(keeper));
  return std::move(app_);
}

namespace {

// The most bytes taken from a tile file that is not a regular file (a pipe
// or a device), whose size nothing announces: far more than any executable
// for one tile's 624 KiB of memory.
constexpr std::size_t kMostStreamedFileBytes = std::size_t{64} << 20;

// Regular files up to this size are read rather than mapped, unless their
// large segments are to be kept: copying a small file into a buffer that
// stays in the caches costs less than setting up and tearing down a mapping
// of it (page tables, TLB flushes).
constexpr std::size_t kMostCopiedFileBytes = std::size_t{4} << 20;

// Mapped tile files whose bytes an application reads.
class Mappings {
 public:
  Mappings() = default;
  Mappings(const Mappings&) = delete;
  Mappings& operator=(const Mappings&) = delete;
  ~Mappings() {
    for (const auto& [p, size] : kept_) ::munmap(p, size);
  }
  void keep(void* p, std::size_t size) { kept_.emplace_back(p, size); }

 private:
  std::vector<std::pair<void*, std::size_t>> kept_;
};

// The bytes of one tile file: a regular file is mapped read-only when it is
// large or when asked, anything else is read into `buffer`, which keeps its
// memory from file to file.
class TileFile {
 public:
  TileFile() = default;
  TileFile(const TileFile&) = delete;
  TileFile& operator=(const TileFile&) = delete;
  ~TileFile() { unmap(); }

  // Opens `name` in the directory open as `directory`.
  std::expected<std::span<const std::uint8_t>, support::OsError> open(int directory, const char* name,
                                                                      std::vector<std::uint8_t>& buffer, bool map) {
    unmap();
    int fd;
    do {
      fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(support::OsError{errno});
    support::FileHandle file(fd);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return std::unexpected(support::OsError{errno});
    if (S_ISDIR(st.st_mode)) return std::unexpected(support::OsError{EISDIR});
    if (S_ISREG(st.st_mode) && st.st_size > 0 && (map || st.st_size > static_cast<off_t>(kMostCopiedFileBytes))) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd(), 0);
      if (p != MAP_FAILED) {
        mapped_ = p;
        mapped_size_ = size;
        return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), size);
      }
      // A file system that cannot map files is read like a stream.
    }
    std::size_t used = 0;
    // A regular file's size is known: one read usually takes it whole, and
    // reading stops there.
    const bool sized =
        S_ISREG(st.st_mode) && st.st_size > 0 && static_cast<std::size_t>(st.st_size) < kMostStreamedFileBytes;
    const std::size_t expected = sized ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
    if (buffer.size() < expected) buffer.resize(expected);
    while (!sized || used < static_cast<std::size_t>(st.st_size)) {
      if (used == buffer.size()) {
        if (buffer.size() >= kMostStreamedFileBytes) return std::unexpected(support::OsError{EFBIG});
        buffer.resize(std::min(buffer.size() * 2, kMostStreamedFileBytes));
      }
      ssize_t n = ::read(file.fd(), buffer.data() + used, buffer.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(support::OsError{errno});
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    return std::span<const std::uint8_t>(buffer.data(), used);
  }

  bool mapped() const { return mapped_ != nullptr; }
  // Hands the current mapping over to `mappings`.
  void keep_in(Mappings& mappings) {
    mappings.keep(mapped_, mapped_size_);
    mapped_ = nullptr;
    mapped_size_ = 0;
  }

 private:
  void unmap() {
    if (mapped_ != nullptr) ::munmap(mapped_, mapped_size_);
    mapped_ = nullptr;
    mapped_size_ = 0;
  }
  void* mapped_ = nullptr;
  std::size_t mapped_size_ = 0;
};

}  // namespace

std::expected<Application, ElfDirectoryError> assemble_elf_directory(const std::filesystem::path& directory,
                                                                     std::uint32_t tiles,
                                                                     std::uint32_t external_syncs) {
  // The directory is looked up once (needing no more access than a path
  // through it); each tile file by its name in it.
  int dir_fd;
  do {
    dir_fd = ::open(directory.c_str(), O_PATH | O_CLOEXEC);
  } while (dir_fd < 0 && errno == EINTR);
  if (dir_fd < 0) return elf_failure(support::OsError{errno}.message());
  const support::FileHandle dir(dir_fd);
  ElfDirectoryAssembler assembler;
  std::vector<std::uint8_t> buffer;
  TileFile file;
  char name[32];
  auto mappings = std::make_shared<Mappings>();
  // A tile that brought large new contents is likely followed by more: the
  // next file is mapped, and kept when its contents are new, so that they
  // are read from the file instead of copied.
  bool map = false;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    *fmt::format_to_n(name, sizeof name - 1, "t_{}.elf", t).out = '\0';
    auto bytes = file.open(dir.fd(), name, buffer, map);
    if (!bytes) return elf_failure(bytes.error().message());
    if (file.mapped()) {
      auto lent = assembler.add_lasting_tile(t, *bytes);
      if (!lent) return std::unexpected(lent.error());
      if (*lent) file.keep_in(*mappings);
    } else if (auto added = assembler.add_tile(t, *bytes); !added) {
      return std::unexpected(added.error());
    }
    map = assembler.last_large_new_bytes() > 0;
  }
  return std::move(assembler).finish(external_syncs, std::move(mappings));
}

}  // namespace ipu::package
