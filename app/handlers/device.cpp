// Device commands: probe, tile context and tile memory reads.

#include <string>

#include <fmt/format.h>

#include "handlers.hpp"
#include "ipu/backend/registers.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/memory_read.hpp"
#include "ipu/driver/tile_exception.hpp"
#include "ipu/support/io.hpp"

namespace ipu::app {

namespace reg = backend::reg;
using driver::Device;

// Reads four configuration registers in order and prints them on one line, with the two sync
// registers masked by kMarkMask. Any failed read returns before printing, so attach=PASS appears
// only when all four reads succeeded.
Outcome handle(const DeviceProbeArgs& args) {
  auto device = Device::open(args.device);
  if (!device) return fail(device.error());
  std::uint32_t values[4];
  const std::uint32_t offsets[4] = {reg::kCcsr, reg::kAutoloaderControl, reg::kGs1, reg::kGs2};
  for (int i = 0; i < 4; ++i) {
    auto v = device->read_config(offsets[i]);
    if (!v) return fail(v.error());
    values[i] = *v;
  }
  support::print_line(fmt::format("ccsr=0x{:08x} autoloader=0x{:08x} gs1={} gs2={} attach=PASS", values[0], values[1],
                                  values[2] & reg::kMarkMask, values[3] & reg::kMarkMask));
  return {};
}

Outcome handle(const DeviceContextArgs& args) {
  // Contexts run from 0 to 6, and the check comes before the device is opened, so a bad context
  // never touches the hardware.
  if (args.context > 6) return std::unexpected(support::Error("tile context must be in 0..=6"));
  auto device = Device::open(args.device);
  if (!device) return fail(device.error());
  auto state = device->tile_context_state(args.tile, args.context);
  if (!state) return fail(state.error());
  // Context 0 is read through the context-status call, while contexts 1 to 6 are read as worker
  // status.
  auto status = args.context == 0 ? device->read_tile_context_status(args.tile, 0)
                                  : device->read_tile_worker_status(args.tile, args.context);
  if (!status) return fail(status.error());
  const auto exception = driver::TileException::from_status(*status);
  auto pc = device->read_tile_program_counter(args.tile, args.context);
  if (!pc) return fail(pc.error());
  std::string registers;
  // A failed m-register read does not fail the command. It prints as mN=error(message) in place of
  // the value, so all 16 registers always appear.
  for (std::uint32_t r = 0; r < 16; ++r) {
    if (r != 0) registers += ' ';
    auto m = device->read_tile_m_register(args.tile, args.context, r);
    registers += m ? fmt::format("m{}=0x{:x}", r, *m) : fmt::format("m{}=error({})", r, m.error().message());
  }
  support::print_line(fmt::format("tile={} context={} state={} status=0x{:x} exception={} pc=0x{:x} {}", args.tile,
                                  args.context, *state, *status, exception.display(), *pc, registers));
  return {};
}

// Every requested read is done before anything is printed, and the printed count is the number of
// reads requested.
Outcome handle(const DeviceReadMemoryArgs& args) {
  auto device = Device::open(args.device);
  if (!device) return fail(device.error());
  if (auto r = driver::perform_memory_reads(*device, args.reads); !r) return std::unexpected(r.error());
  support::print_line(fmt::format("memoryReads={} deviceRead=PASS", args.reads.size()));
  return {};
}

}  // namespace ipu::app
