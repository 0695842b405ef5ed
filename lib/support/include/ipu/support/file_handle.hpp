#pragma once
// An owned file descriptor: opened for reading or created for writing, closed
// when dropped. Operations that hand a file over take it by value.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "ipu/support/error.hpp"

namespace ipu::support {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  // Opens an existing file for reading.
  static std::expected<FileHandle, OsError> open_read(const std::filesystem::path& path) {
    return open(path, O_RDONLY | O_CLOEXEC);
  }
  // Creates the file, or truncates an existing one, for writing.
  static std::expected<FileHandle, OsError> create(const std::filesystem::path& path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes the file and reports a failure of the close itself.
  std::expected<void, OsError> close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(OsError{errno});
    return {};
  }

 private:
  static std::expected<FileHandle, OsError> open(const std::filesystem::path& path, int flags) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(OsError{errno});
    return FileHandle(fd);
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

}  // namespace ipu::support
