/*
 * Opens and prepares a device, and loads an application onto it. open_device blocks device
 * interrupt signals, opens the device file, initializes it and replays the configuration file, in
 * that order. open_and_load then applies the application's config writes and runs the bootloader
 * up to final_mark.
 */
#include "ipu/runtime/load.hpp"

#include "ipu/driver/loader.hpp"

namespace ipu::runtime {

Result<driver::Device> open_device(const DeviceFiles& files) {
  if (auto r = driver::block_device_interrupt_signals(); !r) return std::unexpected(r.error());
  auto device = driver::Device::open(files.device);
  if (!device) return std::unexpected(device.error());
  if (auto r = device->initialize(); !r) return std::unexpected(r.error());
  if (auto r = device->replay_configuration(files.configuration); !r) return std::unexpected(r.error());
  return std::move(*device);
}

Result<driver::Device> open_and_load(const package::Application& application, const DeviceFiles& files,
                                     std::uint32_t final_mark) {
  auto device = open_device(files);
  if (!device) return device;
  if (auto r = driver::apply_config_writes(*device, application); !r) return std::unexpected(r.error());
  auto loader = driver::Loader::create(*device, files.bootloader);
  if (!loader) return std::unexpected(loader.error());
  if (auto r = loader->load(application, final_mark); !r) return std::unexpected(r.error());
  return device;
}

}  // namespace ipu::runtime
