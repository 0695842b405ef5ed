/*
 * Opens the trace log for appending and records its current size. Trace::line folds repeated
 * identical texts into a count, which emit_repeats writes before the next differing line and on
 * destruction. write enforces the size cap, and after the cap is reached only the truncation line
 * is written.
 */
#include "trace.hpp"

#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ipu/support/io.hpp"

namespace ipu::sim::detail {

namespace {
constexpr std::string_view kTruncated = "trace truncated";
}

std::expected<std::unique_ptr<Trace>, backend::SysError> Trace::open(const std::filesystem::path& path,
                                                                     std::uint64_t limit) {
  auto fd = backend::system_call(
      "open", [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (auto r = backend::system_call("fstat", [&] { return ::fstat(*fd, &st); }); !r) {
    ::close(*fd);
    return std::unexpected(r.error());
  }
  auto trace = std::unique_ptr<Trace>(new Trace(*fd, static_cast<std::uint64_t>(st.st_size), limit));
  // A trace that ends in the truncation line was capped by an earlier
  // process.
  char tail[kTruncated.size() + 1] = {};
  // Compares the last 16 bytes with "trace truncated\n", so a file capped by an earlier process
  // stays capped. A shorter file or a failed pread leaves truncated_ false.
  if (trace->size_ >= sizeof tail &&
      ::pread(*fd, tail, sizeof tail, static_cast<off_t>(trace->size_ - sizeof tail)) ==
          static_cast<ssize_t>(sizeof tail)) {
    trace->truncated_ = std::string_view(tail, sizeof tail) == std::string(kTruncated) + "\n";
  }
  return trace;
}

Trace::~Trace() {
  emit_repeats();
  ::close(fd_);
}

void Trace::write(const std::string& text) {
  if (truncated_) return;
  // The 15 + 16 bytes reserved equal the final line: 14 padding columns, a space, the 15-character
  // text and a newline. Example: limit 1000, size 960, 10-byte line gives 960+10+31 = 1001 > 1000,
  // so the cap triggers.
  if (size_ + text.size() + kTruncated.size() + 16 > limit_) {
    truncated_ = true;
    const std::string last = fmt::format("{:>14} {}\n", "", kTruncated);
    (void)support::write_all(fd_, std::span(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()));
    return;
  }
  // The trace is best effort: a failed write loses lines, not the run.
  if (support::write_all(fd_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
    size_ += text.size();
  }
}

void Trace::emit_repeats() {
  if (repeats_ == 0) return;
  write(fmt::format("{:>14} (previous line repeated {} more times)\n", last_time_, repeats_));
  repeats_ = 0;
}

void Trace::line(std::uint64_t time_ns, std::string text) {
  // Only the text is compared, so the repeat count absorbs lines at changing times. last_time_
  // keeps the latest time for the repeat line.
  if (text == last_) {
    ++repeats_;
    last_time_ = time_ns;
    return;
  }
  emit_repeats();
  write(fmt::format("{:>14} {}\n", time_ns, text));
  last_ = std::move(text);
  last_time_ = time_ns;
}

}  // namespace ipu::sim::detail
