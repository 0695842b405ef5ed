#pragma once
// Running a packaged application that talks to the host: its host calls fed
// from and written to host data, in one of two modes.
//
// - Direct mode: the named host calls, one after the other.
// - Generated-graph mode: for a package whose host calls are "graph" (and
//   optionally "initialize"), the whole generated host graph: one input
//   split into per-invocation windows and a resident part, "initialize"
//   once, "graph" once per invocation, then the completion checks.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/error.hpp"
#include "ipu/runtime/load.hpp"
#include "ipu/support/memory_read.hpp"

namespace ipu::runtime {

using Bytes = std::vector<std::uint8_t>;

// Random delays before the host's synchronisation writes, for testing a
// device program's tolerance to a slow host.
struct AcknowledgementJitter {
  std::uint64_t seed = 0;
  std::uint64_t max_delay_us = 0;
};

struct HostRunOptions {
  std::optional<AcknowledgementJitter> jitter;
};

// Runs on the open device after the generated graph finished and its host
// pages were detached.
using CompletionHook = std::function<Result<void>(driver::Device&)>;

// Whether `calls` select generated-graph mode for `application`: exactly
// "graph", with a host call "graph" and no calls besides "graph" and
// "initialize".
bool generated_graph_mode(const package::Application& application, std::span<const std::string> calls);

// Generated-graph mode: returns the concatenated outputs of the "graph"
// invocations.
Result<Bytes> run_host_with_options(const package::Application& application, const DeviceFiles& files,
                                    std::span<const std::uint8_t> input, const HostRunOptions& options);
// The same with a completion hook (none when empty).
Result<Bytes> run_host_impl(const package::Application& application, const DeviceFiles& files,
                            std::span<const std::uint8_t> input, const HostRunOptions& options,
                            const CompletionHook& completion);

// Where direct mode gets each call's input and puts its output. `input`
// returns the call's input bytes (read when the call runs); `output`
// receives the output as soon as the call returned.
struct DirectRunIo {
  std::function<Result<Bytes>(const std::string& call)> input;
  std::function<Result<void>(const std::string& call, std::span<const std::uint8_t> output)> output;
};

// Direct mode: loads the application, starts the host session, runs
// `calls` in order and performs `reads` while the session exists. A failed
// call reports "{error}; device state: {device_state_summary}".
Result<void> run_host_direct(const package::Application& application, const DeviceFiles& files,
                             std::span<const std::string> calls, std::span<const support::MemoryRead> reads,
                             const DirectRunIo& io);

}  // namespace ipu::runtime
