/*
 * Decides whether the host graph has finished by watching the supervisor (context 0) of the tile
 * that holds the runtime completion binding's first slice, where state 3 counts as finished.
 * finish_host_graph hands the graph acknowledgements through the GS2 sync mark until it completes
 * or consumes them. verify_runtime_completion then polls up to a deadline and checks that the
 * completion word was stored. On timeout the failure carries the GS1 and GS2 registers and the
 * supervisor and device output summaries.
 */
#include "ipu/runtime/completion.hpp"

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/runtime/host_input.hpp"
#include "ipu/runtime/summary.hpp"
#include "tile_reads.hpp"

namespace ipu::runtime {

namespace reg = backend::reg;

namespace {

// Null when the binding is absent or has no slices; both callers turn that into a failure.
const package::RegionSlice* runtime_completion_slice(std::span<const package::Binding> outputs) {
  const package::Binding* binding = find_binding(outputs, kRuntimeCompletionBinding);
  if (binding == nullptr || binding->slices.empty()) return nullptr;
  return &binding->slices.front();
}

std::string register_text(const driver::Result<std::uint32_t>& r) {
  return r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", r.error().debug());
}

}  // namespace

// A timed-out state read counts as not yet reached, so the polling loops keep waiting; any other
// driver error is returned.
driver::Result<bool> completion_reached(driver::Device& device, std::uint32_t tile) {
  auto state = detail::context_state(device, tile, 0);
  if (!state) {
    if (state.error().kind() == driver::DriverError::Kind::Timeout) return false;
    return std::unexpected(state.error());
  }
  return *state == 3;
}

Result<void> finish_host_graph(driver::Device& device, std::span<const package::Binding> outputs) {
  const package::RegionSlice* slice = runtime_completion_slice(outputs);
  if (slice == nullptr) return fail("application has no runtime completion binding");
  const std::uint32_t tile = slice->tile;

  auto reached = completion_reached(device, tile);
  if (!reached) return std::unexpected(reached.error());
  if (*reached) return {};
  // At most two acknowledgements are handed. Each one is a GS2 mark that is then polled until
  // completion, consumption or the deadline.
  for (int acknowledgement = 0; acknowledgement < 2; ++acknowledgement) {
    if (auto w = device.write_sync_mark(reg::kGs2, 1); !w) return std::unexpected(w.error());
    const auto deadline = device.now() + kGraphCompletionTimeout;
    for (;;) {
      reached = completion_reached(device, tile);
      if (!reached) return std::unexpected(reached.error());
      if (*reached) return {};
      auto gs2 = device.read_config(reg::kGs2);
      if (!gs2) return std::unexpected(gs2.error());
      // Zero mark bits mean the device took the acknowledgement.
      if ((*gs2 & reg::kMarkMask) == 0) break;  // acknowledgement consumed
      if (device.now() >= deadline) return fail("host graph did not consume its final acknowledgement");
      device.sleep(driver::kPollInterval);
    }
    // The first acknowledgement consumed without completion: check once
    // more, then hand the second; its consumption ends the wait.
    if (acknowledgement == 0) {
      reached = completion_reached(device, tile);
      if (!reached) return std::unexpected(reached.error());
      if (*reached) return {};
    }
  }
  // Reached once the second acknowledgement is consumed without completion; run_host_impl follows
  // this with verify_runtime_completion.
  return {};
}

Result<void> verify_runtime_completion(driver::Device& device, const package::Application& application) {
  const package::RegionSlice* slice = runtime_completion_slice(application.outputs);
  if (slice == nullptr) return fail("application has no runtime completion binding");
  const auto deadline = device.now() + kGraphCompletionTimeout;
  for (;;) {
    auto reached = completion_reached(device, slice->tile);
    if (!reached) return std::unexpected(reached.error());
    if (*reached) {
      auto word = detail::tile_word(device, slice->tile, slice->address);
      if (!word) return std::unexpected(word.error());
      // A trap while the word is still not 1 means the supervisor stopped before storing
      // completion.
      if (*word != 1) return fail("host graph reached its completion trap before storing completion");
      return {};
    }
    if (device.now() >= deadline) break;
    device.sleep(driver::kPollInterval);
  }
  // Both registers are read even if one read fails, and each shows as Ok or Err in the message.
  const auto gs1 = device.read_config(reg::kGs1);
  const auto gs2 = device.read_config(reg::kGs2);
  return fail(fmt::format("host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: {}",
                          register_text(gs1), register_text(gs2), supervisor_state_summary(device, application),
                          host_source_summary(device, application)));
}

}  // namespace ipu::runtime
