#pragma once
// The append-only trace of a simulated chip (DIR/trace.log): one line per
// host action or device decision, stamped with the virtual time in
// nanoseconds and written as it happens, so a process that dies leaves a
// trace ending where it died. Consecutive identical lines (a polling loop)
// are written once and followed by a repeat count. The file stops growing
// at a size cap with a last "trace truncated" line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "ipu/backend/syscall.hpp"

namespace ipu::sim::detail {

class Trace {
 public:
  static std::expected<std::unique_ptr<Trace>, backend::SysError> open(const std::filesystem::path& path,
                                                                       std::uint64_t limit);
  ~Trace();
  void line(std::uint64_t time_ns, std::string text);

 private:
  Trace(int fd, std::uint64_t size, std::uint64_t limit) : fd_(fd), size_(size), limit_(limit) {}
  void emit_repeats();
  void write(const std::string& text);
  int fd_;
  std::uint64_t size_;   // bytes in the file
  std::uint64_t limit_;  // size cap
  bool truncated_ = false;
  std::string last_;
  std::uint64_t last_time_ = 0;
  std::uint64_t repeats_ = 0;
};

}  // namespace ipu::sim::detail
