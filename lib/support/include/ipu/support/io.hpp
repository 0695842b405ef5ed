#pragma once
// Whole-file reads and writes with operating-system errors as values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/support/error.hpp"

namespace ipu::support {

using Bytes = std::vector<std::uint8_t>;

std::expected<Bytes, OsError> read_file(const std::filesystem::path& path);
std::expected<std::string, OsError> read_text_file(const std::filesystem::path& path);

// Create or truncate `path` and write `data` whole. Parent directories are
// not created.
std::expected<void, OsError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> data);
std::expected<void, OsError> write_file(const std::filesystem::path& path, std::string_view data);

// Create or truncate `path` to an empty file.
std::expected<void, OsError> truncate_file(const std::filesystem::path& path);

// Writes everything to a file descriptor, retrying on EINTR and short writes.
std::expected<void, OsError> write_all(int fd, std::span<const std::uint8_t> data);

// Standard output shared by result lines and log lines. Result lines go
// through here so that they interleave with log lines in time order.
void print_line(std::string_view line);
void print_raw(std::string_view text);

}  // namespace ipu::support
