// profile-render: the interactive HTML report of a cycle profile, or the
// profile as Trace Event Format JSON.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/profile/compare.hpp"
#include "ipu/profile/profile.hpp"
#include "ipu/profile/query.hpp"
#include "ipu/profile/render.hpp"
#include "ipu/profile/trace_event.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/log.hpp"

namespace ipu::app {

namespace {

// Writes to a descriptor, keeping the first failure.
class FdSink final : public profile::TraceSink {
 public:
  // Wraps the descriptor without owning it; export_trace closes it.
  explicit FdSink(int fd) : fd_(fd) {}
  bool write(std::string_view text) override {
    // After the first failure every later write is refused without touching the descriptor. This
    // keeps the first error code and returns false to the exporter on each later call.
    if (error_ != 0) return false;
    auto written = support::write_all(
        fd_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) error_ = written.error().code;
    return error_ == 0;
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

// The trace is streamed into a file beside the output and renamed over it
// once complete, so a failed export leaves no partial file behind. An output
// that is not a regular file (a pipe, a terminal) is written directly.
Outcome export_trace(const ProfileRenderArgs& args, int profile_fd) {
  struct stat st{};
  // If stat fails, for example because the output does not exist yet, `direct` is false and the
  // new file goes through the partial path. Only an existing non-regular file is written in place.
  const bool direct = ::stat(args.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  const fs::path partial =
      direct ? args.output : fs::path(args.output.string() + fmt::format(".partial-{}", ::getpid()));
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // errno is saved before close can change it.
    const int code = errno;
    ::close(profile_fd);
    return std::unexpected(support::Error::from(support::OsError{code}));
  }
  FdSink sink(out);
  auto exported = profile::export_trace_events(profile_fd, sink);
  int error = sink.error();
  // A failed close is also an export failure. It is recorded only when no write had failed, so the
  // first error wins.
  if (::close(out) != 0 && error == 0) error = errno;
  if (!exported || error != 0) {
    // Only the temporary file is removed. A direct output keeps whatever was written to it.
    if (!direct) ::unlink(partial.c_str());
    // An exporter error takes precedence over a write error.
    if (!exported) return std::unexpected(support::Error::from(exported.error()));
    return std::unexpected(support::Error::from(support::OsError{error}));
  }
  // rename replaces the output in one step, so readers see either the old file or the complete new
  // one.
  if (!direct && ::rename(partial.c_str(), args.output.c_str()) != 0) {
    const int code = errno;
    ::unlink(partial.c_str());
    return std::unexpected(support::Error::from(support::OsError{code}));
  }
  support::print_line(fmt::format("profile={} tiles={} samples={} output={} format=trace-event",
                                  args.profile.string(), exported->tile_count, exported->sample_count,
                                  args.output.string()));
  return {};
}

// The operations' figures of `path` as a query groups them.
std::expected<profile::QueryReport, support::Error> operations_of(const fs::path& path) {
  // Opens the file again on its own descriptor, separate from the one the tables were read from,
  // and groups the query by operation.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::Error::from(support::OsError{errno}));
  profile::Query q;
  q.group_by = profile::GroupBy::Operation;
  auto report = profile::query_file(fd, q);
  if (!report) return std::unexpected(support::Error::from(report.error()));
  return std::move(*report);
}

// The page of `tables` (read from `path`) compared with the profile at
// `base_path`; the table holds the operations' figures of the query
// comparison.
std::expected<std::string, support::Error> render_with_baseline(const profile::ReportTables& tables,
                                                                const fs::path& path, const fs::path& base_path) {
  // The baseline is read twice: once here as report tables, and once by path in operations_of.
  const int base_fd = ::open(base_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (base_fd < 0) {
    return std::unexpected(
        support::Error::context("cannot open the baseline profile", support::Error::from(support::OsError{errno})));
  }
  auto base = profile::read_report_tables(base_fd);
  if (!base) {
    return std::unexpected(
        support::Error::context("cannot read the baseline profile", support::Error::from(base.error())));
  }
  auto base_operations = operations_of(base_path);
  if (!base_operations) return std::unexpected(support::Error::context("cannot read the baseline profile", base_operations.error()));
  auto operations = operations_of(path);
  if (!operations) return std::unexpected(operations.error());
  // No limit is passed, so every operation of both profiles is compared. No verdict is passed to
  // the JSON.
  const auto comparison = profile::compare_queries(*base_operations, *operations, std::nullopt);
  auto page = profile::render_comparison_html(tables, *base, profile::comparison_json(comparison, nullptr));
  if (!page) return std::unexpected(support::Error::from(page.error()));
  return std::move(*page);
}

}  // namespace

Outcome handle(const ProfileRenderArgs& args) {
  // The descriptor goes either to export_trace or to read_report_tables.
  int fd = ::open(args.profile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::Error::from(support::OsError{errno}));
  if (args.format == RenderFormat::TraceEvent) {
    // The descriptor is closed here because neither reader will receive it.
    if (args.baseline) {
      ::close(fd);
      return std::unexpected(support::Error("--baseline applies to the html format only"));
    }
    return export_trace(args, fd);
  }
  auto tables = profile::read_report_tables(fd);
  if (!tables) return std::unexpected(support::Error::from(tables.error()));
  std::expected<std::string, support::Error> page;
  // Exactly one of the three branches fills `page`. Errors from the plain renderer are converted
  // to the common error type.
  if (args.baseline) {
    page = render_with_baseline(*tables, args.profile, *args.baseline);
  } else if (auto plain = profile::render_profile_html(*tables)) {
    page = std::move(*plain);
  } else {
    page = std::unexpected(support::Error::from(plain.error()));
  }
  if (!page) return std::unexpected(page.error());
  IPU_DEBUG("ipu_profile", "rendered profile report", {"bytes", page->size()});
  if (auto written = support::write_file(args.output, *page); !written) {
    return std::unexpected(support::Error::from(written.error()));
  }
  // Printed only after the page was written, so the summary line means the output exists.
  support::print_line(fmt::format("profile={} tiles={} output={}", args.profile.string(), tables->tiles.size(),
                                  args.output.string()));
  return {};
}

}  // namespace ipu::app
