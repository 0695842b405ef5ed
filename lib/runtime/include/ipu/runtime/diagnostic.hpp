#pragma once
// The diagnostic run: load an application, release it, wait until its
// coordinator tile stops at its completion point, then read words of one
// output binding straight from tile memory. When the application does not
// complete, a picture of the chip's context states is logged first.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/error.hpp"
#include "ipu/runtime/load.hpp"

namespace ipu::runtime {

// What the run reads, decided before any device is touched.
struct DiagnosticPlan {
  const package::EntryPoint* entry = nullptr;  // the first entry point
  const package::Binding* binding = nullptr;   // the diagnostic binding
  std::vector<std::uint64_t> slices;           // slice indices, in reading order
};

// Checks the package and builds the slice selection: `slices` as given
// (repeats allowed) or, when empty, every slice of the binding in order.
// Fails with "package has no entry point" or "unknown output binding {}".
Result<DiagnosticPlan> plan_diagnostic(const package::Application& application, std::string_view binding,
                                       std::span<const std::uint64_t> slices);

// One word read: "binding={} slice={} physicalTile={} value={}".
struct DiagnosticWord {
  std::string_view binding;
  std::uint64_t slice = 0;
  std::uint32_t tile = 0;
  std::uint32_t value = 0;
};
std::string format_diagnostic_word(const DiagnosticWord& word);

// Physical tiles whose contexts the time-out snapshot examines, in order.
inline constexpr std::array<std::uint16_t, 5> kDiagnosticTiles = {0, 2, 32, 53, 63};

// A stopped context of one of the diagnostic tiles. Supervisor records
// carry 0 in the exception code, M1 and M15.
struct ContextDiagnostic {
  std::uint16_t tile = 0;
  std::uint32_t context = 0;
  std::uint32_t exception = 0;  // TileException code
  std::uint32_t pc = 0;
  std::uint32_t m1 = 0;
  std::uint32_t m15 = 0;
  bool operator==(const ContextDiagnostic&) const = default;
};

// What the chip looked like when the completion wait timed out.
struct DiagnosticSnapshot {
  // Per context 0..6, the number of package tiles in context state 0..3.
  std::array<std::array<std::uint64_t, 4>, 7> states{};
  std::vector<ContextDiagnostic> contexts;

  // "[[1470, 0, 0, 2], [1472, 0, 0, 0], ...]"
  std::string states_text() const;
  // "[(0, 0, 0, 1536, 0, 0), (2, 1, 8, 4672, 4, 0)]"
  std::string contexts_text() const;
};

// Reads the snapshot; the first failing read is the result.
driver::Result<DiagnosticSnapshot> take_diagnostic_snapshot(driver::Device& device,
                                                            const package::Application& application);

struct DiagnosticRequest {
  std::span<const std::uint16_t> break_on_sync_tiles;
  // Called with each result line as soon as its word is read.
  std::function<void(const std::string&)> print;
};

// Runs the diagnostic application of `plan` on the device of `files`.
Result<void> run_diagnostic(const package::Application& application, const DiagnosticPlan& plan,
                            const DeviceFiles& files, const DiagnosticRequest& request);

}  // namespace ipu::runtime
