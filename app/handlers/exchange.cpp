/*
 * Plans a point-to-point exchange of count words from sender to receiver on the C600 topology and
 * renders each side's words as hex. Without an output path the text goes to stdout. With one, the
 * text is written to the file and only a summary line is printed.
 */
#include <fmt/format.h>

#include <string>

#include "handlers.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/support/io.hpp"

namespace ipu::app {

namespace {

void append_words(std::string& text, std::span<const exchange::Word> words) {
  // Each word is formatted as ' 0x' plus eight hex digits, so 42 becomes ' 0x0000002a'.
  for (exchange::Word w : words) fmt::format_to(std::back_inserter(text), " 0x{:08x}", w);
}

}  // namespace

Outcome handle(const ExchangePlanArgs& args) {
  const auto topology = exchange::Topology::c600();
  auto plan = topology.point_to_point(args.sender, args.receiver, args.count);
  if (!plan) return std::unexpected(support::Error::from(plan.error()));

  std::string text = fmt::format("sender {}:", args.sender);
  append_words(text, plan->sender);
  fmt::format_to(std::back_inserter(text), "\nreceiver {}:", args.receiver);
  append_words(text, plan->receiver);
  text += '\n';

  if (!args.output) {
    support::print_raw(text);
    return {};
  }
  if (auto written = support::write_file(*args.output, std::string_view(text)); !written) {
    return std::unexpected(support::Error::from(written.error()));
  }
  support::print_line(fmt::format("sender={} receiver={} count={} output={}", args.sender, args.receiver, args.count,
                                  args.output->string()));
  return {};
}

}  // namespace ipu::app
