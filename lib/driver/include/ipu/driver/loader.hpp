#pragma once
// The application loader: puts a validated application onto an initialised
// device without the vendor runtime. The hardware autoloader copies a small
// secondary bootloader into every tile; the tile images then travel to the
// tiles in batches of 64 through one pinned host buffer (the transport),
// each batch handed over and acknowledged through the GS1 mark register; a
// sentinel batch starts the application and an initial synchronisation
// confirms that every tile runs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/package/application.hpp"

namespace ipu::driver {

namespace loader {
inline constexpr std::uint32_t kBootloaderAddress = 0x4C000;
inline constexpr std::size_t kMaxBootloaderBytes = 4096;
inline constexpr std::size_t kTilesPerBatch = 64;
inline constexpr std::size_t kMaxTiles = 2048;
inline constexpr std::size_t kTransportBytes = 0x2842000;
inline constexpr std::uint32_t kTransportBufferId = 0;
inline constexpr std::size_t kDescriptorArea = 0x1000;
inline constexpr std::size_t kDescriptorBytes = 8;
inline constexpr std::uint32_t kImageAddress = 0x4C010;
inline constexpr std::size_t kMinImageBytes = 0x4134;
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::size_t kFrameHeader = 16;
inline constexpr std::size_t kMaxFrames = 643;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::chrono::nanoseconds kMarkTimeout = std::chrono::seconds(10);
// Exchange-buffer register values: what the transport needs, and the
// operating values put back afterwards.
inline constexpr std::uint32_t kExchangeTransportValue = 0x07FFFFFA;
inline constexpr std::uint32_t kExchangeGroupAOperating = 2;
inline constexpr std::uint32_t kExchangeGroupBOperating = 0x0020820A;
inline constexpr std::uint32_t kCcsrTransportMask = 0xFFFFFBFD;  // bits 1 and 10 cleared
inline constexpr std::uint32_t kHspControlValue = 0x800;
}  // namespace loader

// Puts the exchange-buffer registers into the state the transport needs
// and the operating values back when dropped.
class ExchangeBufferGuard {
 public:
  // Saves ccsr, stores the transport value to both groups and clears bits 1
  // and 10 of ccsr.
  static Result<ExchangeBufferGuard> create(Device& device);
  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();  // restore_all, errors ignored

  // Group A, then group B, then the saved ccsr (read back).
  Result<void> restore_all();
  // Stores the group A operating values, in ascending register order.
  Result<void> restore_group_a();

 private:
  ExchangeBufferGuard(Device& device, std::uint32_t ccsr) : device_(&device), ccsr_(ccsr) {}
  Device* device_;
  std::uint32_t ccsr_;
};

class Loader {
 public:
  // Takes the bootloader's load segment at 0x4C000 from an ELF file,
  // zero-padded to whole KiB (1 to 4).
  static Result<Loader> create(Device& device, std::span<const std::uint8_t> bootloader_elf);

  // Loads every tile of `application` and waits for the initial
  // synchronisation on `final_mark` (tile count / 64 when 0).
  Result<void> load(const package::Application& application, std::uint32_t final_mark);

  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

 private:
  Loader(Device& device, std::vector<std::uint8_t> bootloader) : device_(&device), bootloader_(std::move(bootloader)) {}
  Result<void> install_bootloader(std::size_t tile_count);

  Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

// The frames of one tile image: ceil(n / 992) frames of 1024 bytes.
Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

// Frames `image`, zero-extended to `padded_length` bytes, into `out`, which
// holds exactly the frames' bytes. Returns the number of frames.
std::size_t frame_tile_into(std::span<std::uint8_t> out, std::uint32_t physical_tile,
                            std::span<const std::uint8_t> image, std::size_t padded_length);

// Stores the application's device configuration writes in order, logging
// each at DEBUG; the first failure ends it.
Result<void> apply_config_writes(Device& device, const package::Application& application);

}  // namespace ipu::driver
