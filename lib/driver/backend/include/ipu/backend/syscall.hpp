#pragma once
// The one wrapper every system call of the device layer goes through: it
// retries calls interrupted by a signal (EINTR) and keeps the call's name
// and errno for the error.

#include <cerrno>
#include <expected>
#include <type_traits>

namespace ipu::backend {

struct SysError {
  const char* call = "";  // name of the system call, e.g. "ioctl"
  int code = 0;           // errno
};

template <typename T>
using SysResult = std::expected<T, SysError>;

// Calls `fn` until it does not fail with EINTR. `failed(result)` tells a
// failure, whose errno becomes the error.
template <typename Fn, typename Failed>
auto system_call(const char* call, Fn&& fn, Failed&& failed) -> SysResult<std::invoke_result_t<Fn&>> {
  for (;;) {
    auto result = fn();
    if (!failed(result)) return result;
    const int code = errno;
    if (code != EINTR) return std::unexpected(SysError{call, code});
  }
}

// The common convention: -1 reports a failure.
template <typename Fn>
auto system_call(const char* call, Fn&& fn) {
  return system_call(call, fn, [](const auto& result) { return result == -1; });
}

// Calls that return the error number itself (0 for success), such as
// pthread_sigmask.
template <typename Fn>
SysResult<void> system_call_status(const char* call, Fn&& fn) {
  for (;;) {
    const int code = fn();
    if (code == 0) return {};
    if (code != EINTR) return std::unexpected(SysError{call, code});
  }
}

}  // namespace ipu::backend
