/*
 * Runs an application through a host exchange session. run_host_impl loads the application up to
 * its startup mark, applies its config writes and starts a session. It feeds the initialize call
 * the resident input, then calls the generated graph once per invocation with its window and
 * appends each output. On the last invocation it drives and verifies graph completion before
 * collecting. run_host_direct instead invokes named calls through caller-supplied input and output
 * handlers and ends with memory reads; call failures carry device state summaries.
 */
#include "ipu/runtime/host_run.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "ipu/driver/host_session.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/driver/memory_read.hpp"
#include "ipu/runtime/completion.hpp"
#include "ipu/runtime/host_input.hpp"
#include "ipu/runtime/summary.hpp"
#include "ipu/support/log.hpp"

namespace ipu::runtime {

namespace {

constexpr const char* kTarget = "ipu_runtime";

// Milliseconds, with fractions, from start to the device clock's present time.
double elapsed_ms(driver::Device& device, std::chrono::nanoseconds start) {
  return std::chrono::duration<double, std::milli>(device.now() - start).count();
}

// "{prefix}{error}; supervisor states: {}; device outputs: {}".
RuntimeError explained(driver::Device& device, const package::Application& application, const std::string& prefix,
                       const driver::DriverError& error) {
  // The summaries are read after the failure, so they show the state the error left. Their reads
  // never fail, so explaining an error cannot itself fail.
  return RuntimeError(fmt::format("{}{}; supervisor states: {}; device outputs: {}", prefix, error.message(),
                                  supervisor_state_summary(device, application),
                                  host_source_summary(device, application)));
}

// Loads the application and releases it up to its startup mark.
Result<driver::Device> load_for_session(const package::Application& application, const DeviceFiles& files,
                                        bool config_writes_first) {
  auto device = open_device(files);
  if (!device) return device;
  // Direct runs apply the config writes before loading. run_host_impl passes false and writes them
  // itself after the load.
  if (config_writes_first) {
    if (auto r = driver::apply_config_writes(*device, application); !r) return std::unexpected(r.error());
  }
  auto loader = driver::Loader::create(*device, files.bootloader);
  if (!loader) return std::unexpected(loader.error());
  // The loader takes the application up to the exchange's startup mark; the session's start
  // follows from there.
  if (auto r = loader->load(application, application.host_exchange.startup_mark); !r) {
    return std::unexpected(r.error());
  }
  return device;
}

}  // namespace

// True only when exactly the graph call is requested, the exchange has that call, and every
// exchange call is the graph or the initialize call.
bool generated_graph_mode(const package::Application& application, std::span<const std::string> calls) {
  if (calls.size() != 1 || calls.front() != kGraphCall) return false;
  const auto& all = application.host_exchange.calls;
  if (find_call(application.host_exchange, kGraphCall) == nullptr) return false;
  return std::all_of(all.begin(), all.end(),
                     [](const package::HostCall& c) { return c.name == kGraphCall || c.name == kInitializeCall; });
}

Result<Bytes> run_host_with_options(const package::Application& application, const DeviceFiles& files,
                                    std::span<const std::uint8_t> input, const HostRunOptions& options) {
  // The empty hook means no completion step runs after the session ends.
  return run_host_impl(application, files, input, options, {});
}

Result<Bytes> run_host_impl(const package::Application& application, const DeviceFiles& files,
                            std::span<const std::uint8_t> input, const HostRunOptions& options,
                            const CompletionHook& completion) {
  auto device = load_for_session(application, files, false);
  if (!device) return std::unexpected(device.error());
  // Written one by one after the load, not before it as in direct runs.
  for (const package::ConfigWrite& w : application.config_writes) {
    if (auto r = device->write_config(w.offset, w.value); !r) return std::unexpected(r.error());
  }

  Bytes output;
  {
    auto session = driver::HostSession::create(*device, application.host_exchange);
    if (!session) return std::unexpected(session.error());
    // Jitter takes a seed and a maximum delay in microseconds and is set before the session
    // starts.
    if (options.jitter) {
      IPU_INFO(kTarget, "enabling host acknowledgement jitter", {"seed", options.jitter->seed},
               {"max_delay_us", options.jitter->max_delay_us});
      session->set_jitter(options.jitter->seed, std::chrono::microseconds(options.jitter->max_delay_us));
    }
    if (auto r = session->start(); !r) {
      return std::unexpected(explained(*device, application, "generated host startup rendezvous: ", r.error()));
    }

    const package::HostCall* graph = find_call(application.host_exchange, kGraphCall);
    if (graph == nullptr) return fail("application has no generated graph call");
    auto layout = graph_input_layout(application, *graph);
    if (!layout) return std::unexpected(layout.error());
    // The input must be exactly the invocation windows plus the resident block.
    if (auto r = layout->check(input.size()); !r) return std::unexpected(r.error());

    auto call_failed = [&](const std::string& call, const driver::DriverError& e) {
      return std::unexpected(explained(*device, application, fmt::format("generated host call {}: ", call), e));
    };

    // The initialize call, if present, reads from the resident block, and its output is discarded
    // after collection.
    if (const package::HostCall* init = find_call(application.host_exchange, kInitializeCall)) {
      auto init_input = call_input(*init, layout->resident(input));
      if (!init_input) return std::unexpected(init_input.error());
      const auto start = device->now();
      auto prepared = session->invoke_streaming_deferred(init->name, *init_input);
      if (!prepared) return call_failed(init->name, prepared.error());
      auto discarded = session->collect(*prepared);
      if (!discarded) return call_failed(init->name, discarded.error());
      IPU_INFO(kTarget, "completed generated host call", {"call", init->name}, {"input_bytes", init_input->size()},
               {"elapsed_ms", elapsed_ms(*device, start)});
    }

    const std::uint64_t output_length = call_output_length(*graph);
    for (std::uint64_t i = 0; i < layout->invocations; ++i) {
      auto graph_input = call_input(*graph, layout->window(input, i));
      if (!graph_input) return std::unexpected(graph_input.error());
      const auto start = device->now();
      auto prepared = session->invoke_streaming_deferred(graph->name, *graph_input);
      if (!prepared) return call_failed(graph->name, prepared.error());
      // Only on the last invocation is completion driven and verified, between issuing the call
      // and collecting its output. A failure here returns before the collect.
      if (i + 1 == layout->invocations) {
        if (auto r = finish_host_graph(*device, application.outputs); !r) return std::unexpected(r.error());
        if (auto r = verify_runtime_completion(*device, application); !r) return std::unexpected(r.error());
      }
      auto bytes = session->collect(*prepared);
      if (!bytes) return call_failed(graph->name, bytes.error());
      IPU_INFO(kTarget, "completed generated host call", {"call", graph->name}, {"invocation", i},
               {"input_bytes", graph_input->size()}, {"output_bytes", bytes->size()},
               {"elapsed_ms", elapsed_ms(*device, start)});
      // Each invocation keeps at most the graph call's output length, so 3 invocations with a
      // 32-byte output length yield at most 96 bytes.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(output_length, bytes->size()));
      output.insert(output.end(), bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(take));
    }

    // The summaries are logged at debug level only after every invocation succeeded.
    IPU_DEBUG(kTarget, "host exchange supervisor states",
              {"states", supervisor_state_summary(*device, application)});
    IPU_DEBUG(kTarget, "host exchange device sources", {"sources", host_source_summary(*device, application)});
  }  // the session detaches its pages
  // Runs only after the session's scope has ended, and its failure fails the whole run.
  if (completion) {
    if (auto r = completion(*device); !r) return std::unexpected(r.error());
  }
  return output;
}

Result<void> run_host_direct(const package::Application& application, const DeviceFiles& files,
                             std::span<const std::string> calls, std::span<const support::MemoryRead> reads,
                             const DirectRunIo& io) {
  // Here the config writes come before the load.
  auto device = load_for_session(application, files, true);
  if (!device) return std::unexpected(device.error());
  auto session = driver::HostSession::create(*device, application.host_exchange);
  if (!session) return std::unexpected(session.error());
  if (auto r = session->start(); !r) return std::unexpected(r.error());
  for (const std::string& call : calls) {
    auto input = io.input(call);
    if (!input) return std::unexpected(input.error());
    auto output = session->invoke(call, *input);
    // A failed call is reported with its message and the device state summary.
    if (!output) {
      return fail(fmt::format("{}; device state: {}", output.error().message(),
                              device_state_summary(*device, application)));
    }
    // An output handler error is returned unchanged and stops the remaining calls.
    if (auto r = io.output(call, *output); !r) return r;
  }
  // Memory reads run only after every call succeeded.
  if (auto r = driver::perform_memory_reads(*device, reads); !r) return std::unexpected(RuntimeError::from(r.error()));
  return {};
}

}  // namespace ipu::runtime
