#pragma once
// The program's only door to an IPU: an open device (kernel character device
// or simulated chip) with its mapped configuration space.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/backend/backend.hpp"
#include "ipu/driver/error.hpp"

namespace ipu::driver {

using namespace std::chrono_literals;

// Prefix of a --device value that selects the simulated chip: "sim:DIR".
inline constexpr std::string_view kSimulatorPrefix = "sim:";

// Deadlines of the waits.
inline constexpr std::chrono::nanoseconds kAutoloaderTimeout = 2s;
inline constexpr std::chrono::nanoseconds kPollInterval = 100us;
inline constexpr std::chrono::nanoseconds kTileDebugTimeout = 100ms;

class Device {
 public:
  // Opens the device at `path` ("sim:DIR" for the simulated chip), maps its
  // configuration space and attaches to the IPU.
  static Result<Device> open(std::string_view path);
  // The attach part of open on an already opened backend.
  static Result<Device> attach(std::unique_ptr<backend::Backend> backend, std::string_view path);

  Device(Device&&) noexcept = default;
  Device& operator=(Device&&) noexcept = default;
  ~Device() = default;  // the backend unmaps, then closes

  // The initialisation sequence used before an application load.
  Result<void> initialize();

  Result<std::uint32_t> read_config(std::uint32_t offset);
  Result<void> write_config(std::uint32_t offset, std::uint32_t value);

  // Registers pinned host memory with the driver under `id`.
  Result<void> attach_buffer(std::uint32_t id, std::uintptr_t address, std::uint64_t length);
  // Drops an attachment; returns the raw request status (0 or -errno).
  int detach_buffer(std::uint32_t id);
  // Drops every attachment of this device handle.
  Result<void> detach_all_buffers();

  Result<void> wait_autoloader();
  Result<void> set_mark(std::uint32_t value);
  Result<void> write_sync_mark(std::uint32_t offset, std::uint32_t value);
  Result<void> wait_mark(std::uint32_t offset, std::uint32_t expected, std::chrono::nanoseconds timeout);
  Result<void> replay_configuration(std::span<const std::uint8_t> image);

  // Tile debug access.
  Result<void> set_break_on_sync(std::uint16_t tile, bool enabled);
  Result<std::uint32_t> tile_context_state(std::uint16_t tile, std::uint32_t context);
  Result<std::uint32_t> read_tile_context_status(std::uint16_t tile, std::uint32_t context);
  Result<std::uint32_t> read_tile_worker_status(std::uint16_t tile, std::uint32_t context);
  Result<std::uint32_t> read_tile_program_counter(std::uint16_t tile, std::uint32_t context);
  Result<std::uint32_t> read_tile_m_register(std::uint16_t tile, std::uint32_t context, std::uint32_t index);
  Result<std::uint32_t> read_tile_word(std::uint16_t tile, std::uint32_t address);
  Result<std::uint32_t> read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t context,
                                                             std::uint32_t address);
  Result<std::vector<std::uint32_t>> read_tile_words_from_inactive_context(std::uint16_t tile,
                                                                           std::uint32_t context,
                                                                           std::uint32_t address,
                                                                           std::uint32_t words);

  // Internal steps of the tile reads, public for the loader and tests.
  Result<std::uint32_t> execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                 std::uint32_t instruction);
  Result<std::uint32_t> read_tile_word_in_context(std::uint16_t tile, std::uint32_t context, std::uint32_t address);
  Result<std::uint32_t> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                                    bool inactive_only);

  // The device's monotonic clock (virtual on the simulated chip) and sleep;
  // every wait of the driver and the runtime uses these.
  std::chrono::nanoseconds now() { return backend_->now(); }
  void sleep(std::chrono::nanoseconds duration) { backend_->sleep(duration); }

  backend::Backend& backend() { return *backend_; }

 private:
  explicit Device(std::unique_ptr<backend::Backend> backend) : backend_(std::move(backend)) {}

  Result<int> request(unsigned long request, std::uintptr_t argument, const char* operation);
  // Fails when the backend reports that its configuration accesses failed.
  Result<void> access_fault() const;
  std::uint32_t load(std::uint32_t offset) { return backend_->load32(offset); }
  void store(std::uint32_t offset, std::uint32_t value) { backend_->store32(offset, value); }

  // Stops `context` unless it is stopped already, runs `access` and restores
  // the stop request (releasing the context when this call stopped it).
  template <typename Access>
  auto with_context_stopped(std::uint16_t tile, std::uint32_t context, Access&& access)
      -> decltype(access());
  // Step 2 of the stop protocol: request the stop and wait for it. Returns
  // the saved stop request register.
  Result<std::uint32_t> request_stop(std::uint32_t block, std::uint32_t context);
  void restore_stop(std::uint32_t block, std::uint32_t context, std::uint32_t saved);

  std::unique_ptr<backend::Backend> backend_;
};

// The configuration offset check: a multiple of 4, at most 0x7FFFC.
Result<void> check_config_offset(std::uint32_t offset);

// Blocks every signal in the calling thread.
Result<void> block_device_interrupt_signals();

// Opens the backend for `path` without attaching: the simulated chip for
// "sim:DIR", the kernel character device otherwise.
Result<std::unique_ptr<backend::Backend>> open_backend(std::string_view path);

}  // namespace ipu::driver
