/*
 * Backs the driver's device interface with a kernel character device. open() opens the device,
 * then maps its configuration space; only a fully mapped object is returned. Register loads and
 * stores index that mapping, ioctls go to the descriptor, and time comes from the monotonic clock.
 * The destructor releases the mapping before the descriptor.
 */
#include "kernel_backend.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "ipu/backend/registers.hpp"
#include "ipu/backend/syscall.hpp"

namespace ipu::driver {

using backend::OpenError;
using backend::system_call;

std::expected<std::unique_ptr<KernelBackend>, OpenError> KernelBackend::open(const char* path) {
  auto fd = system_call("open", [&] { return ::open(path, O_RDWR | O_CLOEXEC); });
  if (!fd) return std::unexpected(OpenError{OpenError::Stage::Open, fd.error(), {}});
  auto base = system_call(
      "mmap", [&] { return ::mmap(nullptr, backend::reg::kConfigSpaceSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0); },
      [](void* p) { return p == MAP_FAILED; });
  // No object owns the descriptor yet, so a failed map must close it here or it would leak.
  if (!base) {
    ::close(*fd);
    return std::unexpected(OpenError{OpenError::Stage::Map, base.error(), {}});
  }
  return std::unique_ptr<KernelBackend>(new KernelBackend(*fd, static_cast<volatile std::uint32_t*>(*base)));
}

KernelBackend::~KernelBackend() {
  ::munmap(const_cast<std::uint32_t*>(base_), backend::reg::kConfigSpaceSize);
  ::close(fd_);
}

// The card's registers are little-endian, as is the host this program runs on.
std::uint32_t KernelBackend::load32(std::uint32_t offset) { return base_[offset / 4]; }

// The offset is in bytes and indexes 32-bit words, so offset 0x10 is word 4; an offset that is not
// a multiple of 4 is rounded down.
void KernelBackend::store32(std::uint32_t offset, std::uint32_t value) { base_[offset / 4] = value; }

backend::SysResult<int> KernelBackend::ioctl(unsigned long request, std::uintptr_t argument) {
  return system_call("ioctl", [&] { return ::ioctl(fd_, request, argument); });
}

std::chrono::nanoseconds KernelBackend::now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void KernelBackend::sleep(std::chrono::nanoseconds duration) {
  // A zero or negative duration returns at once, without a system call.
  if (duration <= std::chrono::nanoseconds::zero()) return;
  // An absolute deadline, so that a sleep interrupted by a signal and
  // resumed by the wrapper does not sleep longer than asked.
  const auto deadline = now() + duration;
  timespec ts{};
  // This splits absolute nanoseconds back into a timespec; for example, 3000000250 becomes 3 s and
  // 250 ns.
  ts.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
  (void)backend::system_call_status("clock_nanosleep",
                                    [&] { return ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr); });
}

}  // namespace ipu::driver
