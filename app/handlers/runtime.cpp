// The run commands: host-run (direct and generated-graph modes),
// run-diagnostic and run-output.

#include <map>
#include <string>

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/driver/memory_read.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/diagnostic.hpp"
#include "ipu/runtime/host_input.hpp"
#include "ipu/runtime/host_run.hpp"
#include "ipu/runtime/output_run.hpp"
#include "ipu/support/file_handle.hpp"
#include "ipu/support/io.hpp"

namespace ipu::app {

namespace {

// A file that cannot be opened or read is named in the error by `role` (its
// argument) when one is given; with none the error is the system's alone.
support::Error file_error(const support::Error& error, std::string_view role, const fs::path& path) {
  // The role prefixes the path. "PACKAGE" gives "read PACKAGE path". A role ending in '=', such as
  // "--input graph=", joins the path with no space.
  if (role.empty()) return error;
  return support::Error::context(fmt::format("read {}{}{}", role, role.ends_with('=') ? "" : " ", path.string()),
                                 error);
}

// Only a failure to open is named by the role. A failure while reading the package is passed on as
// it is.
support::Result<package::Application> read_package(const fs::path& path, std::string_view role = {}) {
  auto file = support::FileHandle::open_read(path);
  if (!file) return std::unexpected(file_error(support::Error::from(file.error()), role, path));
  auto application = package::Application::read_on_demand(std::move(*file));
  if (!application) return std::unexpected(support::Error::from(application.error()));
  return std::move(*application);
}

support::Result<support::Bytes> read_whole(const fs::path& path, std::string_view role = {}) {
  auto bytes = support::read_file(path);
  if (!bytes) return std::unexpected(file_error(support::Error::from(bytes.error()), role, path));
  return std::move(*bytes);
}

// The bootloader and configuration files of a device run.
struct LoadFiles {
  // The bootloader is read before the configuration, so a missing bootloader is the error reported
  // when both are missing.
  support::Bytes bootloader;
  support::Bytes configuration;
  runtime::DeviceFiles view(const std::string& device) const { return {device, bootloader, configuration}; }
};

// `named`: name the file in a read error.
support::Result<LoadFiles> read_load_files(const fs::path& bootloader, const fs::path& configuration,
                                           bool named = false) {
  LoadFiles files;
  auto b = read_whole(bootloader, named ? "BOOTLOADER" : "");
  if (!b) return std::unexpected(b.error());
  files.bootloader = std::move(*b);
  auto c = read_whole(configuration, named ? "CONFIGURATION" : "");
  if (!c) return std::unexpected(c.error());
  files.configuration = std::move(*c);
  return files;
}

// NAME=PATH values by name; of several values of one name the last counts.
std::map<std::string, fs::path> by_name(const std::vector<NamedPath>& values) {
  std::map<std::string, fs::path> out;
  // Later entries overwrite earlier ones: "--input a=x --input a=y" maps a to y.
  for (const NamedPath& v : values) out[v.name] = v.path;
  return out;
}

runtime::RuntimeError without_output(const std::string& call, std::size_t bytes) {
  return runtime::RuntimeError(fmt::format("call {} produced {} bytes without --output", call, bytes));
}

// A call with no --output may produce 0 bytes without error. Any other size fails, for example
// "call X produced 16 bytes without --output".
runtime::Result<void> write_call_output(const std::map<std::string, fs::path>& outputs, const std::string& call,
                                        std::span<const std::uint8_t> bytes) {
  auto it = outputs.find(call);
  if (it == outputs.end()) {
    if (bytes.empty()) return {};
    return std::unexpected(without_output(call, bytes.size()));
  }
  // A write failure keeps only its message text in the runtime error.
  if (auto r = support::write_file(it->second, bytes); !r) return std::unexpected(runtime::RuntimeError(r.error().message()));
  return {};
}

}  // namespace

Outcome handle(const HostRunArgs& args) {
  // Host-run passes roles, so each unreadable file is named in its error.
  auto application = read_package(args.package, "PACKAGE");
  if (!application) return std::unexpected(application.error());
  auto files = read_load_files(args.bootloader, args.configuration, true);
  if (!files) return std::unexpected(files.error());
  const runtime::DeviceFiles device_files = files->view(args.device);
  const auto inputs = by_name(args.input);
  const auto outputs = by_name(args.output);
  // Copied to a std::string so that it can be looked up in the maps keyed by name.
  const std::string graph(runtime::kGraphCall);

  // Generated-graph mode runs a single graph call with one input and one output, both keyed by the
  // graph call's name. Otherwise direct mode asks for inputs and hands over outputs call by call
  // through the callbacks.
  if (runtime::generated_graph_mode(*application, args.calls)) {
    support::Bytes input;
    // Without an --input for the graph call, the run gets empty input.
    if (auto it = inputs.find(graph); it != inputs.end()) {
      auto bytes = read_whole(it->second, "--input " + graph + "=");
      if (!bytes) return std::unexpected(bytes.error());
      input = std::move(*bytes);
    }
    runtime::CompletionHook hook;
    if (!args.read_memory.empty()) {
      // The hook holds a reference to `args`. It is set only when memory reads were requested;
      // otherwise it stays empty. It receives the device once the run completes.
      hook = [&](driver::Device& device) -> runtime::Result<void> {
        if (auto r = driver::perform_memory_reads(device, args.read_memory); !r) {
          return std::unexpected(runtime::RuntimeError::from(r.error()));
        }
        return {};
      };
    }
    auto output = runtime::run_host_impl(*application, device_files, input, runtime::HostRunOptions{}, hook);
    if (!output) return fail(output.error());
    if (auto r = write_call_output(outputs, graph, *output); !r) return fail(r.error());
  } else {
    runtime::DirectRunIo io;
    // Inputs are read only when the runtime asks for a call. A call with no --input gets empty
    // bytes rather than an error.
    io.input = [&](const std::string& call) -> runtime::Result<runtime::Bytes> {
      auto it = inputs.find(call);
      if (it == inputs.end()) return runtime::Bytes{};
      auto bytes = read_whole(it->second, "--input " + call + "=");
      if (!bytes) return std::unexpected(runtime::RuntimeError::from(bytes.error()));
      return std::move(*bytes);
    };
    // The same rule as in graph mode: empty output needs no --output.
    io.output = [&](const std::string& call, std::span<const std::uint8_t> bytes) {
      return write_call_output(outputs, call, bytes);
    };
    // In direct mode the memory reads go straight to the runtime instead of through a completion
    // hook.
    if (auto r = runtime::run_host_direct(*application, device_files, args.calls, args.read_memory, io); !r) {
      return fail(r.error());
    }
  }
  // The package's host calls: for a package imported with a host manifest
  // this is also its number of entry points.
  support::print_line(fmt::format("hostCalls={} directHostRun=PASS", application->host_exchange.calls.size()));
  return {};
}

// The plan is made before the load files are read, so a bad binding or slice is reported without
// reading them. Errors here carry no role names.
Outcome handle(const RunDiagnosticArgs& args) {
  auto application = read_package(args.package);
  if (!application) return std::unexpected(application.error());
  auto plan = runtime::plan_diagnostic(*application, args.binding, args.slice);
  if (!plan) return fail(plan.error());
  auto files = read_load_files(args.bootloader, args.configuration);
  if (!files) return std::unexpected(files.error());
  // Each diagnostic line is printed as the runtime produces it.
  runtime::DiagnosticRequest request{args.break_on_sync_tile, [](const std::string& line) { support::print_line(line); }};
  if (auto r = runtime::run_diagnostic(*application, *plan, files->view(args.device), request); !r) {
    return fail(r.error());
  }
  return {};
}

Outcome handle(const RunOutputArgs& args) {
  auto application = read_package(args.package);
  if (!application) return std::unexpected(application.error());
  // `entry` holds a pointer to the chosen entry point, hence the double dereference below.
  auto entry = runtime::choose_entry_point(*application, args.entry);
  if (!entry) return fail(entry.error());
  const runtime::OutputWindow window{args.page_size, args.page_offset, args.size};
  // The window is checked before any file is read, so bad sizes fail early.
  if (auto r = runtime::check_output_window(window); !r) return fail(r.error());
  auto files = read_load_files(args.bootloader, args.configuration);
  if (!files) return std::unexpected(files.error());
  if (auto r = runtime::run_output(*application, **entry, window, files->view(args.device), args.output); !r) {
    return fail(r.error());
  }
  // outputBytes echoes the requested --size, not a count taken from the run.
  support::print_line(fmt::format("entry={} outputBytes={} output={} directOutput=EXPERIMENTAL", (*entry)->name,
                                  args.size, args.output.string()));
  return {};
}

}  // namespace ipu::app
