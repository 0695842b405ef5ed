#pragma once
// Subcommand handlers. Each prints its own result lines and returns success
// or the error the front end reports.

#include <string_view>
#include <type_traits>
#include <utility>

#include "../commands.hpp"
#include "ipu/support/error.hpp"

namespace ipu::app {

using Outcome = support::Result<void>;

// A library error as the handler's error.
template <support::ChainedError E>
std::unexpected<support::Error> fail(const E& e) {
  return std::unexpected(support::Error::from(e));
}

// A library result as the handler's result.
template <typename T, support::ChainedError E>
support::Result<T> lift(std::expected<T, E> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The error of a handler whose subcommand is not available in this build.
inline Outcome not_implemented(std::string_view command) {
  return std::unexpected(support::Error(std::string("not yet implemented: ") + std::string(command)));
}

Outcome handle(const KernelCompileArgs& args);
Outcome handle(const ObjectInspectArgs& args);
Outcome handle(const ObjectLinkArgs& args);
Outcome handle(const ExchangePlanArgs& args);
Outcome handle(const EncoderPlanArgs& args);
Outcome handle(const EncoderReferenceArgs& args);
Outcome handle(const PackageInspectArgs& args);
Outcome handle(const ProfileInspectArgs& args);
Outcome handle(const ProfileRenderArgs& args);
Outcome handle(const ProfileQueryArgs& args);
Outcome handle(const MemoryInspectArgs& args);
Outcome handle(const PackageExtractTileArgs& args);
Outcome handle(const PackageImportIpuimgArgs& args);
Outcome handle(const PackageElfDirectoryArgs& args);
Outcome handle(const DeviceProbeArgs& args);
Outcome handle(const DeviceContextArgs& args);
Outcome handle(const DeviceReadMemoryArgs& args);
Outcome handle(const LoadArgs& args);
Outcome handle(const RunDiagnosticArgs& args);
Outcome handle(const RunOutputArgs& args);
Outcome handle(const HostRunArgs& args);

}  // namespace ipu::app
