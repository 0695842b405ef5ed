/*
 * Runs a diagnostic application to completion and prints chosen words of one output binding. The
 * device is loaded with final mark 0 and the requested tiles are set to break on sync. GS2 is
 * given the entry point's external sync count, and mark 1 releases the run. The completion tile's
 * supervisor is then polled until it traps; a timeout logs a diagnostic snapshot before failing.
 */
#include "ipu/runtime/diagnostic.hpp"

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/runtime/completion.hpp"
#include "ipu/runtime/host_input.hpp"
#include "ipu/support/log.hpp"
#include "tile_reads.hpp"

namespace ipu::runtime {

namespace reg = backend::reg;

namespace {

constexpr std::uint32_t kHspControlValue = 0x800;
constexpr std::string_view kTimedOut = "diagnostic completion timed out";

}  // namespace

Result<void> run_diagnostic(const package::Application& application, const DiagnosticPlan& plan,
                            const DeviceFiles& files, const DiagnosticRequest& request) {
  auto device = open_and_load(application, files, 0);
  if (!device) return std::unexpected(device.error());
  // Break-on-sync is set before the run is released, so it is in place before any tile runs.
  for (std::uint16_t tile : request.break_on_sync_tiles) {
    if (auto r = device->set_break_on_sync(tile, true); !r) return std::unexpected(r.error());
  }
  if (auto r = device->write_config(reg::kHspControl, kHspControlValue); !r) return std::unexpected(r.error());
  // The external sync count goes into GS2 before the mark, so it is present when the run starts.
  if (auto r = device->write_config(reg::kGs2, plan.entry->external_syncs); !r) return std::unexpected(r.error());
  if (auto r = device->set_mark(1); !r) return std::unexpected(r.error());

  const package::Binding* completion = find_binding(application.outputs, kCompletionBinding);
  if (completion == nullptr || completion->slices.empty()) return fail("package has no completion binding");
  const package::RegionSlice& word = completion->slices.front();

  const auto deadline = device->now() + kDiagnosticCompletionTimeout;
  for (;;) {
    auto state = detail::context_state(*device, word.tile, 0);
    if (!state) return std::unexpected(state.error());
    // Supervisor state 3 on the completion tile ends the wait.
    if (*state == 3) break;
    if (device->now() >= deadline) {
      auto snapshot = take_diagnostic_snapshot(*device, application);
      if (!snapshot) return std::unexpected(snapshot.error());
      IPU_ERROR("ipu_runtime", "diagnostic application did not complete",
                {"states", log::display(snapshot->states_text())},
                {"context_diagnostics", log::display(snapshot->contexts_text())}, {"error", kTimedOut});
      return fail(std::string(kTimedOut));
    }
    device->sleep(driver::kPollInterval);
  }

  auto completed = detail::tile_word(*device, word.tile, word.address);
  if (!completed) return std::unexpected(completed.error());
  // A trap with the word not 1 means the coordinator stopped before storing completion.
  if (*completed != 1) return fail("coordinator trapped before storing completion");

  const package::Binding& binding = *plan.binding;
  for (std::uint64_t index : plan.slices) {
    // Plan indices are range-checked here, and each slice must hold exactly one 4-byte word.
    if (index >= binding.slices.size()) return fail(fmt::format("binding slice {} is out of range", index));
    const package::RegionSlice& slice = binding.slices[index];
    if (slice.size != 4) return fail("diagnostic binding slices must contain one u32");
    auto value = detail::tile_word(*device, slice.tile, slice.address);
    if (!value) return std::unexpected(value.error());
    request.print(format_diagnostic_word(DiagnosticWord{binding.name, index, slice.tile, *value}));
  }
  return {};
}

}  // namespace ipu::runtime
