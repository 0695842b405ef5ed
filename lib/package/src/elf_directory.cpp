#include "ipu/package/elf_directory.hpp"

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

namespace ipu::package {

namespace {

std::unexpected<ElfDirectoryError> elf_failure(std::string text) {
  return std::unexpected(ElfDirectoryError{std::move(text)});
}
std::unexpected<ElfDirectoryError> libelf_failure() { return elf_failure(elf_errmsg(-1)); }

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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

// A full pass over the bytes, eight at a time in four lanes: cheap next to
// reading the file, and every byte counts so that contents differing
// anywhere spread over the table.
std::size_t ElfDirectoryAssembler::ContentHash::operator()(std::string_view bytes) const noexcept {
  constexpr std::uint64_t k1 = 0x9e3779b97f4a7c15ull, k2 = 0xc2b2ae3d27d4eb4full;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::uint64_t a = n * k1, b = k2, c = ~k1, d = ~k2;
  while (n >= 32) {
    a = (a ^ load64(p)) * k1;
    b = (b ^ load64(p + 8)) * k2;
    c = (c ^ load64(p + 16)) * k1;
    d = (d ^ load64(p + 24)) * k2;
    a = (a << 31) | (a >> 33);
    b = (b << 29) | (b >> 35);
    c = (c << 27) | (c >> 37);
    d = (d << 33) | (d >> 31);
    p += 32;
    n -= 32;
  }
  std::uint64_t tail = 0;
  while (n >= 8) {
    tail = (tail ^ load64(p)) * k1;
    tail = (tail << 29) | (tail >> 35);
    p += 8;
    n -= 8;
  }
  for (std::size_t i = 0; i < n; ++i) tail = (tail ^ p[i]) * k2;
  std::uint64_t h = a ^ (b * 3) ^ (c * 5) ^ (d * 7) ^ (tail * 11);
  h ^= h >> 32;
  h *= k1;
  h ^= h >> 29;
  return static_cast<std::size_t>(h);
}

std::expected<void, ElfDirectoryError> ElfDirectoryAssembler::add_tile(std::uint32_t tile,
                                                                       std::span<const std::uint8_t> file) {
  auto exe = read_elf_executable(file);
  if (!exe) return std::unexpected(exe.error());
  TileImage image{tile, static_cast<std::uint32_t>(exe->entry), 0, 0, {}};
  std::size_t kept = 0;
  for (const ElfLoadSegment& s : exe->load_segments) {
    if (s.bytes.empty() || s.address < ELF_SEGMENT_MIN_ADDRESS) continue;
    std::optional<std::uint64_t> blob;
    if (kept < previous_blobs_.size()) {
      const Bytes& candidate = app_.blobs[previous_blobs_[kept]].data;
      if (candidate.size() == s.bytes.size() && std::memcmp(candidate.data(), s.bytes.data(), s.bytes.size()) == 0) {
        blob = previous_blobs_[kept];
      }
    }
    if (!blob) {
      std::string_view content(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
      if (auto found = blob_by_content_.find(content); found != blob_by_content_.end()) {
        blob = found->second;
      } else {
        blob = app_.add_blob(Bytes(s.bytes.begin(), s.bytes.end()));
        const Bytes& stored = app_.blobs[*blob].data;
        blob_by_content_.emplace(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()), *blob);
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
  return {};
}

Application ElfDirectoryAssembler::finish(std::uint32_t external_syncs) && {
  app_.entry_points.push_back(EntryPoint{"elf-directory", 0, external_syncs});
  blob_by_content_.clear();
  return std::move(app_);
}

namespace {

// The most bytes taken from a tile file that is not a regular file (a pipe
// or a device), whose size nothing announces: far more than any executable
// for one tile's 624 KiB of memory.
constexpr std::size_t kMostStreamedFileBytes = std::size_t{64} << 20;

// The bytes of one tile file: a regular file is mapped read-only, anything
// else is read into `buffer`, which keeps its memory from file to file.
class TileFile {
 public:
  TileFile() = default;
  TileFile(const TileFile&) = delete;
  TileFile& operator=(const TileFile&) = delete;
  ~TileFile() { unmap(); }

  std::expected<std::span<const std::uint8_t>, support::OsError> open(const std::filesystem::path& path,
                                                                      std::vector<std::uint8_t>& buffer) {
    unmap();
    support::FileHandle file;
    if (auto opened = support::FileHandle::open_read(path); opened) {
      file = std::move(*opened);
    } else {
      return std::unexpected(opened.error());
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return std::unexpected(support::OsError{errno});
    if (S_ISDIR(st.st_mode)) return std::unexpected(support::OsError{EISDIR});
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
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
    if (buffer.size() < 65536) buffer.resize(65536);
    for (;;) {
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
  ElfDirectoryAssembler assembler;
  std::vector<std::uint8_t> buffer;
  TileFile file;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    auto bytes = file.open(directory / fmt::format("t_{}.elf", t), buffer);
    if (!bytes) return elf_failure(bytes.error().message());
    if (auto added = assembler.add_tile(t, *bytes); !added) return std::unexpected(added.error());
  }
  return std::move(assembler).finish(external_syncs);
}

}  // namespace ipu::package
