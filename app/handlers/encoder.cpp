#include "ipu/compiler/encoder.hpp"

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/support/io.hpp"

namespace ipu::app {

Outcome handle(const EncoderPlanArgs&) { return not_implemented("encoder-plan"); }

Outcome handle(const EncoderReferenceArgs&) {
  namespace compiler = ipu::compiler;
  const auto dimensions = compiler::EncoderDimensions::standard();
  const auto weights = compiler::EncoderWeights::deterministic(dimensions);
  const auto input = compiler::encoder_reference_input(dimensions.sequence * dimensions.hidden);
  auto output = compiler::encoder_reference(dimensions, input, weights);
  if (!output) return std::unexpected(support::Error::from(output.error()));
  const auto summary = compiler::summarize(*output);
  support::print_line(fmt::format("elements={} checksum={:.9f} min={:.9f} max={:.9f}", summary.elements,
                                  summary.checksum, summary.min, summary.max));
  return {};
}

}  // namespace ipu::app
