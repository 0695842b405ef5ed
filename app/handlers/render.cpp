// profile-render: the interactive HTML report of a cycle profile.

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/profile/profile.hpp"
#include "ipu/profile/render.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/log.hpp"

namespace ipu::app {

Outcome handle(const ProfileRenderArgs& args) {
  int fd = ::open(args.profile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::Error::from(support::OsError{errno}));
  auto report = profile::ProfileReport::read(fd);
  if (!report) return std::unexpected(support::Error::from(report.error()));
  auto page = profile::render_profile_html(*report);
  if (!page) return std::unexpected(support::Error::from(page.error()));
  IPU_DEBUG("ipu_profile", "rendered profile report", {"bytes", page->size()});
  if (auto written = support::write_file(args.output, *page); !written) {
    return std::unexpected(support::Error::from(written.error()));
  }
  support::print_line(fmt::format("profile={} tiles={} output={}", args.profile.string(), report->tiles.size(),
                                  args.output.string()));
  return {};
}

}  // namespace ipu::app
