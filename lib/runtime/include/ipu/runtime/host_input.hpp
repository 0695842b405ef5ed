#pragma once
// Host data of the generated host graph: the sizes of binding sets, the
// layout of the one input file (per-invocation windows, then the resident
// part) and the byte ranges of each call.

#include <cstdint>
#include <span>

#include "ipu/package/application.hpp"
#include "ipu/runtime/error.hpp"

namespace ipu::runtime {

// Special names of the generated host graph and the diagnostic run.
inline constexpr std::string_view kGraphCall = "graph";
inline constexpr std::string_view kInitializeCall = "initialize";
inline constexpr std::string_view kRuntimeCompletionBinding = "runtime-completion";
inline constexpr std::string_view kCompletionBinding = "completion";

// Extent of one binding: the largest offset + size over its slices (0
// without slices). Fails with "host binding size overflow".
Result<std::uint64_t> binding_extent(const package::Binding& binding);

// Sum of the extents of `bindings`. Fails with "host binding size overflow"
// or "binding set size overflow".
Result<std::uint64_t> bindings_size(std::span<const package::Binding> bindings);

// The largest host_offset + size over the slices (0 without slices); a sum
// past 64 bits counts as the largest length, which no input can reach.
std::uint64_t host_data_length(std::span<const package::HostSlice> slices);
inline std::uint64_t call_input_length(const package::HostCall& call) { return host_data_length(call.inputs); }
inline std::uint64_t call_output_length(const package::HostCall& call) { return host_data_length(call.outputs); }

// The first call_input_length(call) bytes of `bytes`; fails with "host input
// is shorter than generated call range".
Result<std::span<const std::uint8_t>> call_input(const package::HostCall& call, std::span<const std::uint8_t> bytes);

// How the input of the generated host graph is laid out: `invocations`
// windows of `window_bytes`, then `resident_bytes`.
struct GraphInputLayout {
  std::uint64_t invocations = 0;
  std::uint64_t window_bytes = 0;    // bindings_size of the inputs
  std::uint64_t resident_bytes = 0;  // bindings_size of the weights
  std::uint64_t total_bytes = 0;

  // Checks the length of the input file against the layout: "application
  // expects {} input bytes ({} invocations of {} bytes, {} resident), got {}".
  Result<void> check(std::uint64_t actual) const;
  // Window `i` and the resident part of an input that passed check().
  std::span<const std::uint8_t> window(std::span<const std::uint8_t> input, std::uint64_t i) const;
  std::span<const std::uint8_t> resident(std::span<const std::uint8_t> input) const;
};

// The layout for `graph` of `application`; fails with the binding size
// messages, "batched host input size overflow" or "host input size overflow".
Result<GraphInputLayout> graph_input_layout(const package::Application& application, const package::HostCall& graph);

// The host call of that name, or null.
const package::HostCall* find_call(const package::HostExchange& exchange, std::string_view name);
// The binding of that name in `bindings`, or null.
const package::Binding* find_binding(std::span<const package::Binding> bindings, std::string_view name);

}  // namespace ipu::runtime
