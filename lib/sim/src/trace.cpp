#include "trace.hpp"

#include <fcntl.h>
#include <span>
#include <unistd.h>

#include <fmt/format.h>

#include "ipu/support/io.hpp"

namespace ipu::sim::detail {

std::expected<std::unique_ptr<Trace>, backend::SysError> Trace::open(const std::filesystem::path& path) {
  auto fd = backend::system_call(
      "open", [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<Trace>(new Trace(*fd));
}

Trace::~Trace() {
  emit_repeats();
  flush();
  ::close(fd_);
}

void Trace::emit_repeats() {
  if (repeats_ == 0) return;
  buffer_ += fmt::format("{:>14} (previous line repeated {} more times)\n", last_time_, repeats_);
  repeats_ = 0;
}

void Trace::line(std::uint64_t time_ns, std::string text) {
  if (text == last_) {
    ++repeats_;
    last_time_ = time_ns;
    return;
  }
  emit_repeats();
  buffer_ += fmt::format("{:>14} {}\n", time_ns, text);
  last_ = std::move(text);
  last_time_ = time_ns;
  if (buffer_.size() >= (1U << 20)) flush();
}

void Trace::flush() {
  if (buffer_.empty()) return;
  // The trace is best effort: a failed write loses lines, not the run.
  (void)support::write_all(fd_, std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()));
  buffer_.clear();
}

}  // namespace ipu::sim::detail
