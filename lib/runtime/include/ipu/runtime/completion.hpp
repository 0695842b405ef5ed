#pragma once
// How the host sees that an application reached its completion point: the
// completion tile's supervisor stops (context state 3) after the program
// stored 1 in its completion word.

#include <chrono>
#include <cstdint>
#include <span>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/error.hpp"

namespace ipu::runtime {

using namespace std::chrono_literals;

// Deadline of each wait of the generated host graph's completion.
inline constexpr std::chrono::nanoseconds kGraphCompletionTimeout = 1s;
// Deadline of the diagnostic run's completion wait.
inline constexpr std::chrono::nanoseconds kDiagnosticCompletionTimeout = 10s;

// Whether the supervisor of `tile` is in context state 3. A Timeout of the
// read counts as not yet; any other error is returned.
driver::Result<bool> completion_reached(driver::Device& device, std::uint32_t tile);

// Hands the device up to two final acknowledgements (1 on GS2) until the
// completion tile of the "runtime-completion" binding reaches completion or
// consumes them. Fails with "application has no runtime completion binding"
// or "host graph did not consume its final acknowledgement".
Result<void> finish_host_graph(driver::Device& device, std::span<const package::Binding> outputs);

// Waits (1 s) for the completion tile to reach completion and checks that
// its completion word holds 1. The time-out message carries the HSP
// registers and both device summaries of `application`.
Result<void> verify_runtime_completion(driver::Device& device, const package::Application& application);

}  // namespace ipu::runtime
