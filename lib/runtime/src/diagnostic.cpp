/*
 * Prepares and reports a diagnostic run. plan_diagnostic picks the first entry point, an output
 * binding and the slice indices to read, and format_diagnostic_word renders each word read.
 * take_diagnostic_snapshot, used when a diagnostic run times out, counts the state of every
 * context on every application tile. It also records program counters and registers of stopped
 * contexts on the kDiagnosticTiles, and the two text methods render that snapshot for logging.
 */
#include "ipu/runtime/diagnostic.hpp"

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/tile_exception.hpp"
#include "ipu/runtime/host_input.hpp"
#include "tile_reads.hpp"

namespace ipu::runtime {

namespace reg = backend::reg;

namespace {

// Bit 1 is set, so states 2 and 3 both count as stopped.
bool stopped(std::uint32_t state) { return (state & 2) != 0; }

}  // namespace

Result<DiagnosticPlan> plan_diagnostic(const package::Application& application, std::string_view binding,
                                       std::span<const std::uint64_t> slices) {
  if (application.entry_points.empty()) return fail("package has no entry point");
  DiagnosticPlan plan;
  plan.entry = &application.entry_points.front();
  plan.binding = find_binding(application.outputs, binding);
  if (plan.binding == nullptr) return fail(fmt::format("unknown output binding {}", binding));
  // An empty list means every slice, so a binding with three slices gives indices 0, 1, 2. Given
  // indices are not checked here; run_diagnostic rejects those out of range.
  if (slices.empty()) {
    for (std::uint64_t i = 0; i < plan.binding->slices.size(); ++i) plan.slices.push_back(i);
  } else {
    plan.slices.assign(slices.begin(), slices.end());
  }
  return plan;
}

std::string format_diagnostic_word(const DiagnosticWord& word) {
  return fmt::format("binding={} slice={} physicalTile={} value={}", word.binding, word.slice, word.tile, word.value);
}

// One bracketed row of state counts per context, inside an outer bracket.
std::string DiagnosticSnapshot::states_text() const {
  std::vector<std::string> rows;
  for (const auto& row : states) rows.push_back(fmt::format("[{}]", fmt::join(row, ", ")));
  return fmt::format("[{}]", fmt::join(rows, ", "));
}

std::string DiagnosticSnapshot::contexts_text() const {
  std::vector<std::string> records;
  for (const ContextDiagnostic& r : contexts) {
    records.push_back(fmt::format("({}, {}, {}, {}, {}, {})", r.tile, r.context, r.exception, r.pc, r.m1, r.m15));
  }
  return fmt::format("[{}]", fmt::join(records, ", "));
}

// Unlike the summaries, any failed read aborts the whole snapshot with that error.
driver::Result<DiagnosticSnapshot> take_diagnostic_snapshot(driver::Device& device,
                                                            const package::Application& application) {
  DiagnosticSnapshot snapshot;
  for (const package::TileImage& tile : application.tiles) {
    for (std::uint32_t c = 0; c < reg::kContextsPerTile; ++c) {
      auto state = detail::context_state(device, tile.physical_tile, c);
      if (!state) return std::unexpected(state.error());
      // Only the low two bits pick the bucket, so each context adds to one of four counts in its
      // context's row.
      ++snapshot.states[c][*state & 3];
    }
  }
  for (std::uint16_t tile : kDiagnosticTiles) {
    auto supervisor = device.tile_context_state(tile, 0);
    if (!supervisor) return std::unexpected(supervisor.error());
    if (stopped(*supervisor)) {
      auto pc = device.read_tile_program_counter(tile, 0);
      if (!pc) return std::unexpected(pc.error());
      // The supervisor record keeps exception, m1 and m15 at zero; only its program counter is
      // read.
      snapshot.contexts.push_back(ContextDiagnostic{tile, 0, 0, *pc, 0, 0});
    }
    auto worker = device.tile_context_state(tile, 1);
    if (!worker) return std::unexpected(worker.error());
    if (stopped(*worker)) {
      auto status = device.read_tile_worker_status(tile, 1);
      if (!status) return std::unexpected(status.error());
      auto pc = device.read_tile_program_counter(tile, 1);
      if (!pc) return std::unexpected(pc.error());
      auto m1 = device.read_tile_m_register(tile, 1, 1);
      if (!m1) return std::unexpected(m1.error());
      auto m15 = device.read_tile_m_register(tile, 1, 15);
      if (!m15) return std::unexpected(m15.error());
      // A stopped worker context 1 records its decoded exception code, its program counter and M
      // registers 1 and 15.
      snapshot.contexts.push_back(
          ContextDiagnostic{tile, 1, driver::TileException::from_status(*status).code(), *pc, *m1, *m15});
    }
  }
  return snapshot;
}

}  // namespace ipu::runtime
