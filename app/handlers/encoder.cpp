/*
 * Handles the encoder subcommands. The plan path builds the standard encoder graph, schedules it
 * over the requested tile count, and lowers its exchanges against the C600 topology. It then
 * writes the plan JSON and prints totals. The reference path evaluates the encoder on
 * deterministic weights and input and prints a summary of the output values.
 */
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/compiler/schedule.hpp"
#include "ipu/exchange/topology.hpp"

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/support/io.hpp"

namespace ipu::app {

Outcome handle(const EncoderPlanArgs& args) {
  namespace compiler = ipu::compiler;
  auto graph = compiler::encoder_graph(compiler::EncoderDimensions::standard());
  if (!graph) return std::unexpected(support::Error::from(graph.error()));
  compiler::CompilerOptions options;
  options.tiles = args.tiles;
  auto schedule = compiler::compile(*graph, options);
  if (!schedule) return std::unexpected(support::Error::from(schedule.error()));
  const auto topology = exchange::Topology::c600();
  auto lowered = schedule->lower_exchanges(topology);
  if (!lowered) return std::unexpected(support::Error::from(lowered.error()));

  // The document is written before the summary line, so a failed write prints no totals.
  const std::string document = compiler::plan_document(*schedule, *lowered).dump(2);
  if (auto written = support::write_file(args.output, std::string_view(document)); !written) {
    return std::unexpected(support::Error::from(written.error()));
  }

  // Launches and estimated cycles are summed over every lowered exchange phase. The cycle total is
  // kept in 64 bits while launches stay 32-bit.
  std::uint32_t launches = 0;
  std::uint64_t cycles = 0;
  for (const auto& phase : *lowered) {
    launches += phase.cost.launches;
    cycles += phase.cost.estimated_cycles;
  }
  support::print_line(fmt::format("ops={} tensors={} phases={} allocations={} tiles={} exchangeLaunches={} "
                                  "exchangeCycles={} output={}",
                                  graph->ops.size(), graph->tensors.size(), schedule->phases.size(),
                                  schedule->allocations.size(), schedule->tile_count, launches, cycles,
                                  args.output.string()));
  return {};
}

Outcome handle(const EncoderReferenceArgs&) {
  namespace compiler = ipu::compiler;
  const auto dimensions = compiler::EncoderDimensions::standard();
  const auto weights = compiler::EncoderWeights::deterministic(dimensions);
  // The input holds sequence × hidden values, one for each element of the encoder's input.
  const auto input = compiler::encoder_reference_input(dimensions.sequence * dimensions.hidden);
  auto output = compiler::encoder_reference(dimensions, input, weights);
  if (!output) return std::unexpected(support::Error::from(output.error()));
  const auto summary = compiler::summarize(*output);
  support::print_line(fmt::format("elements={} checksum={:.9f} min={:.9f} max={:.9f}", summary.elements,
                                  summary.checksum, summary.min, summary.max));
  return {};
}

}  // namespace ipu::app
