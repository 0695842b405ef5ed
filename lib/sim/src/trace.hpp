#pragma once
// The append-only trace of a simulated chip (DIR/trace.log): one line per
// host action, stamped with the virtual time in nanoseconds. Consecutive
// identical lines (a polling loop) are written once with a repeat count.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "ipu/backend/syscall.hpp"

namespace ipu::sim::detail {

class Trace {
 public:
  static std::expected<std::unique_ptr<Trace>, backend::SysError> open(const std::filesystem::path& path);
  ~Trace();
  void line(std::uint64_t time_ns, std::string text);
  void flush();

 private:
  explicit Trace(int fd) : fd_(fd) {}
  void emit_repeats();
  int fd_;
  std::string buffer_;
  std::string last_;
  std::uint64_t last_time_ = 0;
  std::uint64_t repeats_ = 0;
};

}  // namespace ipu::sim::detail
