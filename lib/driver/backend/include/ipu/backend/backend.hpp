#pragma once
// The contract between the Device and the chip behind it. Two backends
// implement it: the kernel driver's character device and the simulated chip.
// The Device checks every configuration offset before it reaches a backend.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ipu/backend/syscall.hpp"

namespace ipu::backend {

class Backend {
 public:
  virtual ~Backend() = default;
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // 32-bit configuration-space load and store at a byte offset (a multiple
  // of 4 below 0x80000).
  virtual std::uint32_t load32(std::uint32_t offset) = 0;
  virtual void store32(std::uint32_t offset, std::uint32_t value) = 0;

  // One kernel-driver request; success is the (zero) return value.
  virtual SysResult<int> ioctl(unsigned long request, std::uintptr_t argument) = 0;

  // Monotonic clock and sleep. The simulated chip answers with its own
  // virtual clock, which every access and sleep advances.
  virtual std::chrono::nanoseconds now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;

  // A failure of the configuration-space accesses since the backend was
  // opened (loads and stores cannot fail one by one): the simulated chip in
  // strict mode fails every access after a protocol error.
  virtual std::optional<SysError> fault() const { return std::nullopt; }
};

// Why a backend could not be opened.
struct OpenError {
  enum class Stage {
    Open,  // the device (or the simulated chip's folder) could not be opened
    Map,   // the configuration space could not be mapped
  };
  Stage stage = Stage::Open;
  SysError error;
  // Non-empty when the device exists but its data is unusable (a malformed
  // simulated chip state or configuration); `error` is then unused.
  std::string invalid;
};

}  // namespace ipu::backend
