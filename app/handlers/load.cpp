// The load command: loads a package through the secondary bootloader,
// releases it and leaves it running.

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/backend/registers.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/package/application.hpp"
#include "ipu/support/file_handle.hpp"
#include "ipu/support/io.hpp"
#include "ipu/support/log.hpp"

namespace ipu::app {

namespace reg = backend::reg;
using driver::Device;

Outcome handle(const LoadArgs& args) {
  // A file that cannot be opened or read is named by its argument.
  auto unreadable = [](const char* role, const fs::path& path, const auto& error) {
    return std::unexpected(support::Error::context(fmt::format("read {} {}", role, path.string()), error));
  };
  auto file = support::FileHandle::open_read(args.package);
  if (!file) return unreadable("PACKAGE", args.package, file.error());
  auto application = package::Application::read_on_demand(std::move(*file));
  if (!application) return std::unexpected(support::Error::from(application.error()));
  auto bootloader = support::read_file(args.bootloader);
  if (!bootloader) return unreadable("BOOTLOADER", args.bootloader, bootloader.error());
  auto configuration = support::read_file(args.configuration);
  if (!configuration) return unreadable("CONFIGURATION", args.configuration, configuration.error());

  // All three inputs are read before any device work, so a missing file leaves the device
  // untouched. Interrupt signals are blocked before the device is opened.
  if (auto r = driver::block_device_interrupt_signals(); !r) return fail(r.error());
  auto device = Device::open(args.device);
  if (!device) return fail(device.error());
  // The device is initialized first, then the configuration file is replayed, and then the
  // package's own config writes are applied. All of this happens before the loader is created.
  if (auto r = device->initialize(); !r) return fail(r.error());
  if (auto r = device->replay_configuration(*configuration); !r) return fail(r.error());
  if (auto r = driver::apply_config_writes(*device, *application); !r) return fail(r.error());

  auto loader = driver::Loader::create(*device, *bootloader);
  if (!loader) return fail(loader.error());
  if (auto r = loader->load(*application, args.final_mark); !r) return fail(r.error());

  // With an entry argument, the name must match an entry point exactly. Without one, the first
  // entry point is used, and a package with none fails. This choice is made after loading, so
  // these errors come only after the tiles were loaded.
  const package::EntryPoint* entry = nullptr;
  if (args.entry) {
    for (const auto& e : application->entry_points) {
      if (e.name == *args.entry) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) return std::unexpected(support::Error(fmt::format("unknown entry point {}", *args.entry)));
  } else {
    if (application->entry_points.empty()) return std::unexpected(support::Error("package has no entry point"));
    entry = &application->entry_points.front();
  }

  if (auto r = device->write_config(reg::kHspControl, driver::loader::kHspControlValue); !r) return fail(r.error());
  for (std::uint16_t tile : args.break_on_sync_tile) {
    if (auto r = device->set_break_on_sync(tile, true); !r) return fail(r.error());
  }
  // Setting the mark to 1 is logged as the startup release. When the entry has external syncs, GS2
  // is then preloaded with that many credits.
  if (auto r = device->set_mark(1); !r) return fail(r.error());
  IPU_INFO("ipu_driver", "application startup released", {"entry", entry->name});
  if (entry->external_syncs != 0) {
    if (auto r = device->write_config(reg::kGs2, entry->external_syncs); !r) return fail(r.error());
    IPU_INFO("ipu_driver", "application device sync credits preloaded", {"syncs", entry->external_syncs},
             {"entry", entry->name});
  }
  // The releases count is the startup release plus one per external sync, widened to 64 bits so
  // the sum cannot wrap. For example, 3 syncs give releases=4.
  support::print_line(fmt::format("tiles={} entry={} releases={} directLoad=PASS", application->tiles.size(),
                                  entry->name, std::uint64_t{entry->external_syncs} + 1));
  return {};
}

}  // namespace ipu::app
