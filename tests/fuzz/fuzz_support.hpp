#pragma once
// Shared pieces of the libFuzzer targets: seed corpora written by the
// project's fixture writers, and in-memory files for readers that take a
// file descriptor or a path.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace ipu::fuzz {

using Bytes = std::vector<std::uint8_t>;
using Seeds = std::vector<std::pair<std::string, Bytes>>;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// When STROVAN_FUZZ_WRITE_SEEDS names a folder, writes every seed there as
// one file and ends the process; scripts/fuzz.sh seeds a corpus this way.
template <typename MakeSeeds>
void write_seeds_when_asked(MakeSeeds make_seeds) {
  const char* folder = std::getenv("STROVAN_FUZZ_WRITE_SEEDS");
  if (folder == nullptr || *folder == '\0') return;
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : make_seeds()) {
    std::ofstream out(std::filesystem::path(folder) / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::exit(0);
}

// An anonymous in-memory file holding `data`, positioned at its start; the
// caller owns the descriptor. -1 when the kernel refuses.
inline int memory_file(std::span<const std::uint8_t> data) {
  int fd = ::memfd_create("strovan-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// The bytes written to `fd` so far.
inline Bytes read_back(int fd) {
  Bytes out;
  ::lseek(fd, 0, SEEK_SET);
  std::uint8_t buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
  return out;
}

// A private scratch folder for targets whose reader takes a path, made once
// per process.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "strovan-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return folder;
}

// Splits fuzz input at the first occurrence of `separator` (the whole input
// and nothing when absent).
inline std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> split(std::span<const std::uint8_t> data,
                                                                                    std::string_view separator) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return {data, {}};
  return {data.subspan(0, at), data.subspan(at + separator.size())};
}

}  // namespace ipu::fuzz
