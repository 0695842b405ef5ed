#pragma once
// The backend of the Graphcore IPU kernel driver's character device.

#include <expected>
#include <memory>

#include "ipu/backend/backend.hpp"

namespace ipu::driver {

class KernelBackend final : public backend::Backend {
 public:
  // Opens `path` read-write with close-on-exec and maps its configuration
  // space (shared, read/write, 0x80000 bytes at offset 0).
  static std::expected<std::unique_ptr<KernelBackend>, backend::OpenError> open(const char* path);
  ~KernelBackend() override;  // unmap, then close; errors ignored

  std::uint32_t load32(std::uint32_t offset) override;
  void store32(std::uint32_t offset, std::uint32_t value) override;
  backend::SysResult<int> ioctl(unsigned long request, std::uintptr_t argument) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;

 private:
  KernelBackend(int fd, volatile std::uint32_t* base) : fd_(fd), base_(base) {}
  int fd_;
  volatile std::uint32_t* base_;
};

}  // namespace ipu::driver
