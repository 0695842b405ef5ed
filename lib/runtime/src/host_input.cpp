/*
 * Sizes host data from package bindings and cuts caller input into per-call pieces. A binding's
 * size is its furthest slice end, and a binding set's size is the sum of these, with overflow
 * checks. graph_input_layout combines those sums into a layout of one window per invocation
 * followed by one resident block, and check, window and resident split the input along that
 * layout.
 */
#include "ipu/runtime/host_input.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ipu::runtime {

// The extent is the furthest slice end, not the sum of sizes: slices at offset 0 size 16 and at
// offset 32 size 8 give 40. A binding with no slices gives 0.
Result<std::uint64_t> binding_extent(const package::Binding& binding) {
  std::uint64_t extent = 0;
  for (const package::RegionSlice& slice : binding.slices) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(slice.offset, slice.size, &end)) return fail("host binding size overflow");
    extent = std::max(extent, end);
  }
  return extent;
}

Result<std::uint64_t> bindings_size(std::span<const package::Binding> bindings) {
  std::uint64_t total = 0;
  for (const package::Binding& binding : bindings) {
    auto extent = binding_extent(binding);
    if (!extent) return std::unexpected(extent.error());
    if (__builtin_add_overflow(total, *extent, &total)) return fail("binding set size overflow");
  }
  return total;
}

// Overflowing slice ends saturate to UINT64_MAX instead of failing.
std::uint64_t host_data_length(std::span<const package::HostSlice> slices) {
  std::uint64_t length = 0;
  for (const package::HostSlice& slice : slices) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(slice.host_offset, slice.size, &end)) end = UINT64_MAX;
    length = std::max(length, end);
  }
  return length;
}

// Longer input is cut to the call's length; shorter input fails.
Result<std::span<const std::uint8_t>> call_input(const package::HostCall& call, std::span<const std::uint8_t> bytes) {
  const std::uint64_t length = call_input_length(call);
  if (bytes.size() < length) return fail("host input is shorter than generated call range");
  return bytes.first(static_cast<std::size_t>(length));
}

// The size must match exactly; a larger or smaller input is rejected.
Result<void> GraphInputLayout::check(std::uint64_t actual) const {
  if (actual != total_bytes) {
    return fail(fmt::format("application expects {} input bytes ({} invocations of {} bytes, {} resident), got {}",
                            total_bytes, invocations, window_bytes, resident_bytes, actual));
  }
  return {};
}

// Precondition: i is below invocations and input already passed check, so the window lies inside
// input.
std::span<const std::uint8_t> GraphInputLayout::window(std::span<const std::uint8_t> input, std::uint64_t i) const {
  return input.subspan(static_cast<std::size_t>(i * window_bytes), static_cast<std::size_t>(window_bytes));
}

std::span<const std::uint8_t> GraphInputLayout::resident(std::span<const std::uint8_t> input) const {
  return input.subspan(static_cast<std::size_t>(invocations * window_bytes));
}

// Windows are sized from the inputs bindings and the resident block from the weights. For example,
// 4 invocations of 64-byte windows and 128 resident bytes give 4*64+128 = 384 total bytes, laid
// out as windows 0..3 and then the resident block.
Result<GraphInputLayout> graph_input_layout(const package::Application& application, const package::HostCall& graph) {
  GraphInputLayout layout;
  layout.invocations = graph.invocations;
  auto window = bindings_size(application.inputs);
  if (!window) return std::unexpected(window.error());
  auto resident = bindings_size(application.weights);
  if (!resident) return std::unexpected(resident.error());
  layout.window_bytes = *window;
  layout.resident_bytes = *resident;
  std::uint64_t batched = 0;
  if (__builtin_mul_overflow(layout.invocations, layout.window_bytes, &batched)) {
    return fail("batched host input size overflow");
  }
  if (__builtin_add_overflow(batched, layout.resident_bytes, &layout.total_bytes)) {
    return fail("host input size overflow");
  }
  return layout;
}

const package::HostCall* find_call(const package::HostExchange& exchange, std::string_view name) {
  for (const package::HostCall& call : exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

// Returns the first binding with the name, or null; later bindings with the same name are never
// found.
const package::Binding* find_binding(std::span<const package::Binding> bindings, std::string_view name) {
  for (const package::Binding& binding : bindings) {
    if (binding.name == name) return &binding;
  }
  return nullptr;
}

}  // namespace ipu::runtime
