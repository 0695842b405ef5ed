#pragma once
// The road from files to a running application shared by the run commands.

#include <cstdint>
#include <span>
#include <string>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"
#include "ipu/runtime/error.hpp"

namespace ipu::runtime {

// What every device run needs besides the package.
struct DeviceFiles {
  std::string device;                        // "--device": a device node or "sim:DIR"
  std::span<const std::uint8_t> bootloader;  // the bootloader ELF file
  std::span<const std::uint8_t> configuration;  // the captured configuration image
};

// Blocks every signal of the thread, opens and initialises the device and
// replays the configuration image.
Result<driver::Device> open_device(const DeviceFiles& files);

// The load path of the diagnostic and output runs: open_device, the
// application's configuration writes (logged), then the load with
// `final_mark`.
Result<driver::Device> open_and_load(const package::Application& application, const DeviceFiles& files,
                                     std::uint32_t final_mark);

}  // namespace ipu::runtime
