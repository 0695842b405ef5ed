#pragma once
// Pinned host memory: an anonymous private mapping, populated when it is made
// and zero-filled, that the kernel driver can attach as a host buffer. Used
// for the loader's transport, the host exchange arena and output pages.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"

namespace ipu::driver {

class HostBuffer {
 public:
  // Maps `length` bytes (at least 1), populated and zero-filled; failure is
  // Io "allocate pinned host buffer".
  static Result<HostBuffer> create(std::size_t length);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();  // unmaps

  // Registers the whole buffer with the driver under `id`.
  Result<void> attach(Device& device, std::uint32_t id) const;

  std::uint8_t* data() const { return base_; }
  std::size_t size() const { return length_; }
  std::span<std::uint8_t> bytes() const { return {base_, length_}; }
  std::uintptr_t address() const { return reinterpret_cast<std::uintptr_t>(base_); }

 private:
  HostBuffer(std::uint8_t* base, std::size_t length) : base_(base), length_(length) {}
  void release();

  std::uint8_t* base_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace ipu::driver
