#pragma once
// The host side of a running application's host calls: one pinned arena
// holding every host page of the package, each page attached to the driver
// under its id, and a GS2 mark handshake per call phase while input bytes
// move into the pages and output bytes out of them. The device reads and
// writes the pages itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/package/application.hpp"

namespace ipu::driver {

using Bytes = std::vector<std::uint8_t>;

namespace session {
inline constexpr std::chrono::nanoseconds kMarkTimeout = std::chrono::seconds(10);
inline constexpr std::uint8_t kOutputFill = 0xA5;
inline constexpr std::uint32_t kHspControlValue = 0x800;
}  // namespace session

// A call about to run (or running): a copy of its description.
struct PreparedCall {
  package::HostCall call;
};

class HostSession {
 public:
  struct PageLocation {
    std::size_t offset = 0;  // in the arena
    std::uint64_t size = 0;
  };

  // Lays the pages out in one arena, each at a system-page boundary.
  static Result<HostSession> create(Device& device, package::HostExchange exchange);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();  // detaches the attached pages, newest first

  // The startup rendezvous with the application, attaching the pages.
  Result<void> start();
  // Detaches everything the driver holds, then attaches every page of the
  // page table; on a failure nothing stays attached.
  Result<void> attach();

  // Runs a call to completion and returns its output bytes; a call whose
  // slices share page bytes runs as a streaming call.
  Result<Bytes> invoke(std::string_view name, std::span<const std::uint8_t> input);

  // The steps of a call: inputs into the pages, output areas filled, the
  // command word written; the phase handshakes; the outputs collected.
  Result<PreparedCall> prepare(std::string_view name, std::span<const std::uint8_t> input);
  Result<Bytes> drive(const PreparedCall& call);
  Result<void> drive_handshake(const PreparedCall& call);
  Result<Bytes> collect(const PreparedCall& call);
  Result<void> write_command(std::uint32_t value);

  // A streaming call: inputs move batch by batch in the even phases and
  // outputs are captured as their batches complete; collect() finishes it.
  Result<PreparedCall> invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input);
  // Copies one output slice from its page into the deferred output.
  Result<void> capture_output_slice(const package::HostSlice& slice);

  // Delays each host synchronisation write by a random 0..max_delay
  // (whole microseconds) from a generator seeded with `seed`.
  void set_jitter(std::uint64_t seed, std::chrono::microseconds max_delay);
  void delay_host_write();

  const package::HostExchange& exchange() const { return exchange_; }
  const HostBuffer& arena() const { return arena_; }
  std::optional<PageLocation> page(std::uint32_t id) const;
  const std::vector<std::uint32_t>& attached() const { return attached_; }

 private:
  HostSession(Device& device, package::HostExchange exchange, HostBuffer arena,
              std::unordered_map<std::uint32_t, PageLocation> pages)
      : device_(&device), exchange_(std::move(exchange)), arena_(std::move(arena)), pages_(std::move(pages)) {}

  struct Deferred {
    Bytes output;
    std::size_t captured = 0;
  };
  struct Jitter {
    std::chrono::microseconds max_delay;
    std::mt19937_64 generator;
  };

  Result<const package::HostCall*> find_call(std::string_view name) const;
  Result<void> check_input(const package::HostCall& call, std::span<const std::uint8_t> input) const;
  Result<void> write_input(const package::HostSlice& slice, std::span<const std::uint8_t> input);
  Result<std::uint8_t*> slice_area(const package::HostSlice& slice, const char* missing);
  // One phase: wait for the device, hand it GS2 = 1, wait for it to count back.
  Result<void> handshake(std::string_view name, std::uint32_t phase, std::uint32_t phases, bool ready_wait);
  Result<void> wait_ready();
  Result<void> hand_over(std::string_view name, std::uint32_t phase, std::uint32_t phases);
  void detach_all_attached();

  Device* device_;
  package::HostExchange exchange_;
  HostBuffer arena_;
  std::unordered_map<std::uint32_t, PageLocation> pages_;
  std::vector<std::uint32_t> attached_;
  std::optional<Deferred> deferred_;
  std::optional<Jitter> jitter_;
};

// Whether two slices of a call (inputs and outputs together) share bytes
// of one page, which makes it a streaming call.
bool slices_overlap(const package::HostCall& call);

// The host data lengths of a call: the largest host_offset + size over its
// input (output) slices, 0 without slices; saturates instead of wrapping.
std::uint64_t input_length(const package::HostCall& call);
std::uint64_t output_length(const package::HostCall& call);

}  // namespace ipu::driver
