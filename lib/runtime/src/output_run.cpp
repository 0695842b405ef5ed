/*
 * Runs an entry point and writes to a file a window of a host page that the device fills. After
 * loading with final mark 0, mark 1 releases the application. Once GS2 drains, a second page and
 * the output page are attached and kFirstOutputSync credits are granted. Each OutputSync step then
 * grants its credits and waits for GS2 to drain, and finally the window is copied from the output
 * page to the file.
 */
#include "ipu/runtime/output_run.hpp"

#include <atomic>
#include <optional>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/support/io.hpp"

namespace ipu::runtime {

namespace reg = backend::reg;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kHspControlValue = 0x800;
// Each GS2 wait may take up to this long.
constexpr std::chrono::nanoseconds kSyncTimeout = 10s;

}  // namespace

Result<void> run_output(const package::Application& application, const package::EntryPoint& entry,
                        const OutputWindow& window, const DeviceFiles& files, const std::filesystem::path& output) {
  // Declared before the device so that the device is closed (dropping its
  // attachments) before the pages are unmapped.
  std::optional<driver::HostBuffer> page;
  std::optional<driver::HostBuffer> second;
  auto device = open_and_load(application, files, 0);
  if (!device) return std::unexpected(device.error());

  // Precondition: the window lies inside this page, as check_output_window requires; bytes() is
  // later cut by offset and size without checks.
  auto p = driver::HostBuffer::create(static_cast<std::size_t>(window.page_size));
  if (!p) return std::unexpected(p.error());
  page.emplace(std::move(*p));
  auto s = driver::HostBuffer::create(kSecondPageBytes);
  if (!s) return std::unexpected(s.error());
  second.emplace(std::move(*s));

  if (auto r = device->set_mark(1); !r) return std::unexpected(r.error());
  // Waits until the GS2 mark reads 0 before any page is attached.
  if (auto r = device->wait_mark(reg::kGs2, 0, kSyncTimeout); !r) return std::unexpected(r.error());
  // The control register is written before each attach, and the second page is attached before the
  // output page.
  if (auto r = device->write_config(reg::kHspControl, kHspControlValue); !r) return std::unexpected(r.error());
  if (auto r = second->attach(*device, kSecondPageId); !r) return std::unexpected(r.error());
  if (auto r = device->write_config(reg::kHspControl, kHspControlValue); !r) return std::unexpected(r.error());
  if (auto r = page->attach(*device, kOutputPageId); !r) return std::unexpected(r.error());
  if (auto r = device->write_config(reg::kGs2, kFirstOutputSync); !r) return std::unexpected(r.error());
  if (auto r = device->wait_mark(reg::kGs2, 0, kSyncTimeout); !r) return std::unexpected(r.error());

  auto syncs = output_syncs(entry.external_syncs);
  if (!syncs) return std::unexpected(syncs.error());
  for (const OutputSync& sync : *syncs) {
    if (auto r = device->write_config(reg::kGs2, sync.credits); !r) return std::unexpected(r.error());
    if (auto r = device->wait_mark(reg::kGs2, 0, kSyncTimeout); !r) {
      // Phase steps wrap the timeout with the phase number; the leading step returns the driver
      // error as it is.
      if (sync.phase) return std::unexpected(RuntimeError::with_cause(fmt::format("host output phase {}", *sync.phase), r.error()));
      return std::unexpected(r.error());
    }
  }

  // The device's writes to the page are ordered before the last observed mark.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const auto bytes = page->bytes().subspan(static_cast<std::size_t>(window.offset),
                                           static_cast<std::size_t>(window.size));
  // Only the message of a write failure is kept.
  if (auto r = support::write_file(output, bytes); !r) return std::unexpected(RuntimeError(r.error().message()));
  (void)device->detach_buffer(kOutputPageId);
  (void)device->detach_buffer(kSecondPageId);
  return {};
}

}  // namespace ipu::runtime
