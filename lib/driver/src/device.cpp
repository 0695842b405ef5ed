/*
 * Opens an IPU device through either a simulated chip (paths with the simulator prefix) or the
 * kernel backend, then attaches it with two driver requests. Every driver request goes through
 * request(), which turns a failed ioctl into an Io error named by its operation text.
 * Configuration loads and stores return no error themselves; each access is followed by
 * access_fault(), which reports whatever fault the backend recorded. Mark waits poll GS1 or GS2
 * until the masked value matches or a deadline passes. Configuration replay stores a recorded
 * register image, skips captured mark writes and then clears both marks.
 */
#include "ipu/driver/device.hpp"

#include <csignal>
#include <cstring>
#include <pthread.h>

#include <fmt/format.h>

#include "ipu/backend/ioctl.hpp"
#include "ipu/backend/registers.hpp"
#include "ipu/sim/chip.hpp"
#include "ipu/support/log.hpp"
#include "ipu/support/text.hpp"
#include "kernel_backend.hpp"

namespace ipu::driver {

namespace reg = backend::reg;
namespace abi = backend::ioctl;

namespace {
// Log target for every message this file emits.
constexpr const char* kTarget = "ipu_driver";

// A non-empty invalid text wins and becomes Invalid; otherwise the failing stage picks the Io
// operation text, and the OS code and call name are kept.
DriverError open_error(const backend::OpenError& e) {
  if (!e.invalid.empty()) return DriverError::invalid(e.invalid);
  const char* operation = e.stage == backend::OpenError::Stage::Open ? "open IPU device" : "map configuration BAR";
  return DriverError::io(operation, e.error.code, e.error.call);
}

// Reads a little-endian 32-bit value whatever the host byte order; bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
}  // namespace

// Only word-aligned offsets up to the last word of the configuration space pass; 0x6 fails the
// alignment test.
Result<void> check_config_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > reg::kLastWordOffset) {
    return std::unexpected(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
  }
  return {};
}

// A path that starts with the simulator prefix names a folder holding a simulated chip ("sim:DIR"
// opens DIR). Any other path goes to the kernel backend as a file path.
Result<std::unique_ptr<backend::Backend>> open_backend(std::string_view path) {
  if (path.starts_with(kSimulatorPrefix)) {
    const std::string_view dir = path.substr(kSimulatorPrefix.size());
    // "sim:" on its own leaves an empty folder name, which is refused before anything is opened.
    if (dir.empty()) return std::unexpected(DriverError::invalid("simulated chip path needs a folder: sim:DIR"));
    auto chip = sim::open_backend(std::filesystem::path(dir));
    if (!chip) return std::unexpected(open_error(chip.error()));
    return std::move(*chip);
  }
  // The kernel backend takes a NUL-terminated path, so the view is copied into a string first.
  const std::string c_path(path);
  auto kernel = KernelBackend::open(c_path.c_str());
  if (!kernel) return std::unexpected(open_error(kernel.error()));
  return std::unique_ptr<backend::Backend>(std::move(*kernel));
}

Result<Device> Device::open(std::string_view path) {
  // An embedded NUL would cut the C path short, so such a path is refused up front.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(DriverError::invalid("NUL in path"));
  IPU_INFO(kTarget, "opening IPU device", {"path", path});
  auto backend = open_backend(path);
  if (!backend) return std::unexpected(backend.error());
  return attach(std::move(*backend), path);
}

Result<Device> Device::attach(std::unique_ptr<backend::Backend> backend, std::string_view path) {
  Device device(std::move(backend));
  // On failure the device goes out of scope: unmapped, then closed.
  if (auto r = device.request(abi::kAttachIpu, 0, "attach IPU"); !r) return std::unexpected(r.error());
  if (auto r = device.request(abi::kSetIpuId, 0, "set IPU ID"); !r) return std::unexpected(r.error());
  IPU_INFO(kTarget, "IPU device attached", {"path", path});
  return device;
}

// Success returns the ioctl's integer result; failure becomes Io carrying the operation text, the
// OS code and the call name.
Result<int> Device::request(unsigned long request, std::uintptr_t argument, const char* operation) {
  auto r = backend_->ioctl(request, argument);
  if (!r) return std::unexpected(DriverError::io(operation, r.error().code, r.error().call));
  return *r;
}

// Monitoring is stopped before the ICU reset message and started again after it. Error
// accumulation, the reset notification and the secondary ID follow, and the first failure ends the
// sequence.
Result<void> Device::initialize() {
  IPU_INFO(kTarget, "initializing IPU device");
  if (auto r = request(abi::kStopMonitoring, 0, "stop monitoring"); !r) return std::unexpected(r.error());
  // Request and response live in this stack frame, and the transaction passes their addresses as
  // 64-bit integers, so both stay alive across the ioctl.
  abi::IcuMessage icu_request{{abi::kIcuResetRequest, 0, 0, 0, 0}};
  abi::IcuMessage icu_response{};
  abi::IcuMailboxTransaction transaction{reinterpret_cast<std::uint64_t>(&icu_request),
                                         reinterpret_cast<std::uint64_t>(&icu_response)};
  if (auto r = request(abi::kIcuMailbox, reinterpret_cast<std::uintptr_t>(&transaction), "ICU mailbox transaction");
      !r) {
    return std::unexpected(r.error());
  }
  // Only the top 16 bits of the first response word are compared with the request code; the lower
  // bits may hold anything.
  if ((icu_response.words[0] >> 16) != (abi::kIcuResetRequest >> 16)) {
    return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }
  if (auto r = request(abi::kStartMonitoring, 0, "start monitoring"); !r) return std::unexpected(r.error());
  if (auto r = request(abi::kAccumulateErrors, 0, "accumulate errors"); !r) return std::unexpected(r.error());
  if (auto r = request(abi::kNotifyReset, 0, "notify reset"); !r) return std::unexpected(r.error());
  // Passed by address with the value 0.
  std::uint32_t secondary_id = 0;
  if (auto r = request(abi::kSetSecondaryIpuId, reinterpret_cast<std::uintptr_t>(&secondary_id),
                       "set secondary IPU ID");
      !r) {
    return std::unexpected(r.error());
  }
  IPU_INFO(kTarget, "IPU device initialized");
  return {};
}

// Turns a fault recorded by the backend during a load or store into Io "configuration access".
Result<void> Device::access_fault() const {
  if (auto f = backend_->fault()) return std::unexpected(DriverError::io("configuration access", f->code, f->call));
  return {};
}

// Validates the offset, loads, then checks for a fault; a faulted read returns the error, not the
// loaded value.
Result<std::uint32_t> Device::read_config(std::uint32_t offset) {
  if (auto r = check_config_offset(offset); !r) return std::unexpected(r.error());
  const std::uint32_t value = load(offset);
  if (auto r = access_fault(); !r) return std::unexpected(r.error());
  return value;
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) {
  if (auto r = check_config_offset(offset); !r) return std::unexpected(r.error());
  store(offset, value);
  return access_fault();
}

Result<void> Device::attach_buffer(std::uint32_t id, std::uintptr_t address, std::uint64_t length) {
  // The attachment record carries the length in 32 bits, so a larger length is refused rather than
  // truncated; a zero length is refused as well.
  if (length > 0xFFFFFFFFULL) return std::unexpected(DriverError::invalid("host buffer too large"));
  if (length == 0) return std::unexpected(DriverError::invalid("empty host buffer"));
  abi::HostBufferAttachment record{id, static_cast<std::uint32_t>(length), static_cast<std::uint64_t>(address)};
  if (auto r = request(abi::kAttachHostBuffer, reinterpret_cast<std::uintptr_t>(&record), "attach host buffer"); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

// Returns the raw ioctl result on success and the negated OS code on failure, with no Result, so
// teardown paths can simply discard it.
int Device::detach_buffer(std::uint32_t id) {
  auto r = backend_->ioctl(abi::kDetachHostBuffer, id);
  return r ? *r : -r.error().code;
}

Result<void> Device::detach_all_buffers() {
  if (auto r = request(abi::kDetachAllHostBuffers, 0, "detach all host buffers"); !r) return std::unexpected(r.error());
  return {};
}

// Checks for a fault on every poll. A busy bit still set after the deadline gives Timeout
// "hardware autoloader".
Result<void> Device::wait_autoloader() {
  const auto deadline = now() + kAutoloaderTimeout;
  for (;;) {
    const std::uint32_t control = load(reg::kAutoloaderControl);
    if (auto r = access_fault(); !r) return r;
    if ((control & reg::kAutoloaderBusy) == 0) return {};
    if (now() > deadline) return std::unexpected(DriverError::timeout("hardware autoloader"));
    sleep(kPollInterval);
  }
}

Result<void> Device::set_mark(std::uint32_t value) {
  // A value wider than the mark mask is refused, not masked.
  if (value > reg::kMarkMask) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  store(reg::kGs1, value);
  return access_fault();
}

Result<void> Device::write_sync_mark(std::uint32_t offset, std::uint32_t value) {
  if (value > reg::kMarkMask) return std::unexpected(DriverError::invalid("HSP mark out of range"));
  // Only the two HSP mark registers can be written through this method.
  if (offset != reg::kGs1 && offset != reg::kGs2) {
    return std::unexpected(
        DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", offset)));
  }
  store(offset, value);
  return access_fault();
}

Result<void> Device::wait_mark(std::uint32_t offset, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  IPU_TRACE(kTarget, "waiting for HSP mark", {"register", log::display(support::hex0x(offset))},
            {"expected", expected},
            {"timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()});
  // The deadline is set before validation, and the check uses >=, so a zero timeout still reads
  // once before it times out.
  const auto deadline = now() + timeout;
  if (auto r = check_config_offset(offset); !r) return std::unexpected(r.error());
  for (;;) {
    // Bits above the mark field are masked off before the comparison.
    const std::uint32_t observed = load(offset) & reg::kMarkMask;
    if (auto r = access_fault(); !r) return r;
    if (observed == expected) {
      IPU_TRACE(kTarget, "observed HSP mark", {"register", log::display(support::hex0x(offset))},
                {"observed", observed});
      return {};
    }
    if (now() >= deadline) {
      return std::unexpected(DriverError::timeout(
          fmt::format("HSP register 0x{:x}: expected {}, observed {}", offset, expected, observed)));
    }
    sleep(kPollInterval);
  }
}

// Layout: an 8-byte magic, a little-endian 32-bit record count at offset 8, then the records, each
// a 32-bit offset followed by a 32-bit value. A count of 3 needs exactly 12 + 24 = 36 bytes.
Result<void> Device::replay_configuration(std::span<const std::uint8_t> image) {
  static constexpr std::uint8_t kMagic[8] = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  if (image.size() < 12 || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  const std::uint32_t count = le32(image.data() + 8);
  IPU_INFO(kTarget, "replaying device configuration", {"register_writes", count});
  // The product is formed in 64 bits, so a huge count cannot wrap around to a matching size.
  if (image.size() != 12 + 8 * std::uint64_t{count}) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  std::uint64_t skipped = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* record = image.data() + 12 + 8 * std::size_t{i};
    const std::uint32_t offset = le32(record);
    const std::uint32_t value = le32(record + 4);
    // Captured host-synchronisation traffic is never replayed.
    if (offset == reg::kGs1 || offset == reg::kGs2) {
      ++skipped;
      continue;
    }
    // A bad offset ends the replay, and the records before it stay stored.
    if (auto r = check_config_offset(offset); !r) return std::unexpected(r.error());
    store(offset, value);
  }
  // Both marks are zeroed and read back; a nonzero masked value is Invalid.
  for (std::uint32_t offset : {reg::kGs1, reg::kGs2}) {
    store(offset, 0);
    const std::uint32_t observed = load(offset) & reg::kMarkMask;
    if (observed != 0) {
      return std::unexpected(
          DriverError::invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}", offset, observed)));
    }
  }
  IPU_DEBUG(kTarget, "discarded captured HSP protocol writes", {"skipped_host_sync_writes", skipped});
  return {};
}

// Blocks every signal for the calling thread only; threads it creates afterwards inherit the mask.
Result<void> block_device_interrupt_signals() {
  sigset_t all;
  sigfillset(&all);
  auto r = backend::system_call_status("pthread_sigmask", [&] { return ::pthread_sigmask(SIG_BLOCK, &all, nullptr); });
  if (!r) return std::unexpected(DriverError::io("block device interrupt signals", r.error().code, r.error().call));
  return {};
}

}  // namespace ipu::driver
