#include "ipu/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <utility>

#include "ipu/backend/syscall.hpp"

namespace ipu::driver {

Result<HostBuffer> HostBuffer::create(std::size_t length) {
  // An anonymous mapping reads as zeros; MAP_POPULATE faults every page in
  // now, so the device never waits for the host to fault one in.
  auto base = backend::system_call(
      "mmap",
      [&] { return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0); },
      [](void* p) { return p == MAP_FAILED; });
  if (!base) return std::unexpected(DriverError::io("allocate pinned host buffer", base.error().code, base.error().call));
  return HostBuffer(static_cast<std::uint8_t*>(*base), length);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), length_(std::exchange(other.length_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() {
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = nullptr;
  length_ = 0;
}

Result<void> HostBuffer::attach(Device& device, std::uint32_t id) const {
  return device.attach_buffer(id, address(), length_);
}

}  // namespace ipu::driver
