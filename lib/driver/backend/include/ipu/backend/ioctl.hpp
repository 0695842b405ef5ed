#pragma once
// The kernel driver's request interface: request numbers and the argument
// records each request receives. Both device backends (the kernel character
// device and the simulated chip) implement exactly these shapes.

#include <cstdint>

namespace ipu::backend::ioctl {

// Requests with a plain value (0) as argument unless noted.
inline constexpr unsigned long kAttachIpu = 0xC008ED0AUL;
inline constexpr unsigned long kSetIpuId = 0xC008ED0EUL;
inline constexpr unsigned long kStopMonitoring = 0xED22UL;
// Argument: address of an IcuMailboxTransaction.
inline constexpr unsigned long kIcuMailbox = 0xC008ED1FUL;
inline constexpr unsigned long kStartMonitoring = 0xED23UL;
inline constexpr unsigned long kAccumulateErrors = 0xED24UL;
inline constexpr unsigned long kNotifyReset = 0x4004ED2DUL;
// Argument: address of a 32-bit word holding 0.
inline constexpr unsigned long kSetSecondaryIpuId = 0x4008ED2FUL;
// Argument: address of a HostBufferAttachment.
inline constexpr unsigned long kAttachHostBuffer = 0xC008ED0BUL;
// Argument: the buffer id itself, passed by value.
inline constexpr unsigned long kDetachHostBuffer = 0xC008ED0CUL;
inline constexpr unsigned long kDetachAllHostBuffers = 0xED12UL;

// One ICU mailbox message: five 32-bit words.
struct IcuMessage {
  std::uint32_t words[5];
};
static_assert(sizeof(IcuMessage) == 20);

// Argument record of kIcuMailbox: the user addresses of the request and the
// response message.
struct IcuMailboxTransaction {
  std::uint64_t request;
  std::uint64_t response;
};
static_assert(sizeof(IcuMailboxTransaction) == 16);

// The ICU reset request sent during initialisation; a good response carries
// the request's upper half in the upper half of its first word.
inline constexpr std::uint32_t kIcuResetRequest = 0x4078020EU;

// Argument record of kAttachHostBuffer.
struct HostBufferAttachment {
  std::uint32_t id;
  std::uint32_t length;
  std::uint64_t address;
};
static_assert(sizeof(HostBufferAttachment) == 16);

}  // namespace ipu::backend::ioctl
