/*
 * Plans an output run: it checks the output window against its host page, picks the entry point
 * and splits the external syncs into output sync steps.
 */
#include "ipu/runtime/output_run.hpp"

#include <fmt/format.h>

namespace ipu::runtime {

Result<void> check_output_window(const OutputWindow& window) {
  // Ordered so nothing overflows: offset is checked against page_size before page_size - offset is
  // taken. With a 4096-byte page, offset 4000 and size 200 fail, since 200 > 96.
  if (window.offset > window.page_size || window.size == 0 || window.size > window.page_size - window.offset) {
    return fail("output slice is outside the attached host page");
  }
  if (window.page_size > kLargestHostPage) return std::unexpected(driver::DriverError::invalid("host buffer too large"));
  return {};
}

Result<const package::EntryPoint*> choose_entry_point(const package::Application& application,
                                                      const std::optional<std::string>& name) {
  // Without a name, the first entry point is used.
  if (name) {
    for (const package::EntryPoint& entry : application.entry_points) {
      if (entry.name == *name) return &entry;
    }
    return fail(fmt::format("unknown entry point {}", *name));
  }
  if (application.entry_points.empty()) return fail("package has no entry point");
  return &application.entry_points.front();
}

Result<std::vector<OutputSync>> output_syncs(std::uint32_t external_syncs) {
  if (external_syncs < kFirstOutputSync + kOutputPhases) return fail("entry point has too few output phases");
  std::vector<OutputSync> syncs;
  // The first step carries all syncs before the output phases and has no phase number. Then each
  // phase gets one credit, numbered from 0. If external_syncs equals kFirstOutputSync +
  // kOutputPhases, the first step has zero credits.
  syncs.push_back(OutputSync{external_syncs - kFirstOutputSync - kOutputPhases, std::nullopt});
  for (std::uint32_t k = 0; k < kOutputPhases; ++k) syncs.push_back(OutputSync{1, k});
  return syncs;
}

}  // namespace ipu::runtime
