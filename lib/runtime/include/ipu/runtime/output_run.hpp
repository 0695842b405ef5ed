#pragma once
// The output run: load an application, attach one host page, hand the device
// a fixed series of GS2 synchronisations and copy the window of the page
// that the application filled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/package/application.hpp"
#include "ipu/runtime/error.hpp"
#include "ipu/runtime/load.hpp"

namespace ipu::runtime {

// Buffer ids and the size of the second page.
inline constexpr std::uint32_t kOutputPageId = 0;
inline constexpr std::uint32_t kSecondPageId = 1;
inline constexpr std::uint64_t kSecondPageBytes = 4096;
// GS2 credits: one after both pages are attached, then one per output phase.
inline constexpr std::uint32_t kFirstOutputSync = 1;
inline constexpr std::uint32_t kOutputPhases = 6;
// The driver attaches host buffers of at most this many bytes.
inline constexpr std::uint64_t kLargestHostPage = 0xFFFFFFFF;

// The output window: `size` bytes at `offset` of a page of `page_size`.
struct OutputWindow {
  std::uint64_t page_size = 4096;
  std::uint64_t offset = 0x40;
  std::uint64_t size = 4;
};

// Fails with "output slice is outside the attached host page" unless the
// window is non-empty and lies inside the page; a page larger than the
// driver can attach fails as its attachment would ("invalid device data:
// host buffer too large"), before gigabytes are mapped for it.
Result<void> check_output_window(const OutputWindow& window);

// The entry point named `name`, else the first one. Fails with "unknown
// entry point {}" or "package has no entry point".
Result<const package::EntryPoint*> choose_entry_point(const package::Application& application,
                                                      const std::optional<std::string>& name);

// One GS2 store after the first output sync: `credits` handed at once, in
// output phase `phase` (none for the store of the remaining credits).
struct OutputSync {
  std::uint32_t credits = 0;
  std::optional<std::uint32_t> phase;
  bool operator==(const OutputSync&) const = default;
};

// The stores that follow the first sync: external_syncs - 7, then one per
// output phase, so that the device receives exactly `external_syncs`
// credits. Fails with "entry point has too few output phases" below 7.
Result<std::vector<OutputSync>> output_syncs(std::uint32_t external_syncs);

// Runs the output application and writes the window to `output`.
Result<void> run_output(const package::Application& application,
                        const package::EntryPoint& entry, const OutputWindow& window, const DeviceFiles& files,
                        const std::filesystem::path& output);

}  // namespace ipu::runtime
