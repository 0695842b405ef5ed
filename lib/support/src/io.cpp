/*
 * Whole-file reads and writes on raw descriptors, retrying interrupted calls and returning errno
 * as OsError values. The scoped Fd closes the descriptor on every early return.
 */
#include "ipu/support/io.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ipu::support {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, OsError> read_into(const std::filesystem::path& path, auto& out) {
  Fd file;
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return std::unexpected(OsError{errno});
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(OsError{errno});
  if (S_ISDIR(st.st_mode)) return std::unexpected(OsError{EISDIR});
  std::size_t used = 0;
  // A regular nonempty file gets its size plus one byte, so the zero-byte read that ends the loop
  // needs no growth; other files start at 64 KiB and the buffer doubles when full. Example: a
  // 100-byte file gets capacity 101, reads 100, then reads 0 and stops.
  std::size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  out.resize(capacity);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(file.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{errno});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return {};
}
}  // namespace

std::expected<Bytes, OsError> read_file(const std::filesystem::path& path) {
  Bytes out;
  if (auto r = read_into(path, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path) {
  std::string out;
  if (auto r = read_into(path, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, OsError> write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A short write advances done and the loop writes the rest. EINTR retries without progress.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError{errno});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> data) {
  Fd file;
  do {
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return std::unexpected(OsError{errno});
  if (auto r = write_all(file.fd, data); !r) return r;
  // The descriptor is taken out of Fd before closing so the destructor does not close it again. A
  // close failing with EINTR counts as success.
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(OsError{errno});
  return {};
}

std::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view data) {
  return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::expected<void, OsError> truncate_file(const std::filesystem::path& path) {
  return write_file(path, std::string_view{});
}

// Neither function flushes. Both write through the stdout buffer, the same stream the logger's
// emit uses, which keeps result and log lines in time order.
void print_raw(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace ipu::support
