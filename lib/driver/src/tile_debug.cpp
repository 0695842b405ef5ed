// Tile debug access: per-tile control blocks, the stop/release protocol and
// single instructions executed through the tile debug interface (TDI).

#include <optional>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/device.hpp"

namespace ipu::driver {

namespace reg = backend::reg;
namespace tdi = backend::reg::tdi;

namespace {

// Bit `n` of a 32-bit register; 0 when `n` lies past bit 31 (contexts that
// do not exist then never report a stop).
constexpr std::uint32_t bit(std::uint64_t n) { return n < 32 ? std::uint32_t{1} << n : 0; }

// Each context owns two bits of the context state register, and the upper bit of the pair means
// stopped: context 3 maps to bit 7.
constexpr std::uint32_t stopped_bit(std::uint32_t context) { return bit(2 * std::uint64_t{context} + 1); }

// Returns the context's two-bit field. With register 0x20 and context 2, the shift is 4 and the
// result is 2. A field that would lie past bit 31 reads as 0.
constexpr std::uint32_t state_of(std::uint32_t state_register, std::uint32_t context) {
  const std::uint64_t shift = 2 * std::uint64_t{context};
  return shift < 32 ? (state_register >> shift) & 3 : 0;
}

// Accepts only word-aligned addresses in the half-open window [kTileMemoryBegin, kTileMemoryEnd).
bool valid_tile_address(std::uint32_t address) {
  return address % 4 == 0 && address >= reg::kTileMemoryBegin && address < reg::kTileMemoryEnd;
}

}  // namespace

// Writes the start command, the context and the instruction, in that order, then polls the status
// until busy clears. Only the command register's offset is validated; the context, instruction,
// status and data registers are addressed from the same block. The raw status word is the result
// unless an error bit is set.
Result<std::uint32_t> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                       std::uint32_t instruction) {
  const std::uint32_t block = reg::tile_block(tile);
  if (auto r = check_config_offset(block + reg::kTdiCommand); !r) return std::unexpected(r.error());
  store(block + reg::kTdiCommand, reg::kTdiStart);
  store(block + reg::kTdiContext, context);
  store(block + reg::kTdiInstruction, instruction);
  const auto deadline = now() + kTileDebugTimeout;
  std::uint32_t status = load(block + reg::kTdiStatus);
  while (status & reg::kTdiStatusBusy) {
    // A bus fault while polling ends the wait at once instead of running to the deadline.
    if (auto r = access_fault(); !r) return std::unexpected(r.error());
    if (now() > deadline) return std::unexpected(DriverError::timeout("TDI instruction"));
    status = load(block + reg::kTdiStatus);
  }
  // Checked again after the loop, because the last status load may itself have faulted.
  if (auto r = access_fault(); !r) return std::unexpected(r.error());
  if (status & reg::kTdiStatusErrorMask) {
    return std::unexpected(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
  }
  return status;
}

// Sets this context's request bit and keeps every other bit. It then spins until the stopped bit
// appears, and returns the previous request register so that restore_stop can undo exactly this
// change.
Result<std::uint32_t> Device::request_stop(std::uint32_t block, std::uint32_t context) {
  const std::uint32_t saved = load(block + reg::kStopRequest);
  store(block + reg::kStopRequest, saved | bit(context));
  const auto deadline = now() + kTileDebugTimeout;
  while ((load(block + reg::kContextState) & stopped_bit(context)) == 0) {
    if (auto r = access_fault(); !r) return std::unexpected(r.error());
    // The stop request stays set on a time-out.
    if (now() > deadline) return std::unexpected(DriverError::timeout("stopping tile context"));
  }
  return saved;
}

// Writes the saved request register back. It pulses the release bit only when this context had not
// been requested before, so a stop that someone else asked for stays in force.
void Device::restore_stop(std::uint32_t block, std::uint32_t context, std::uint32_t saved) {
  store(block + reg::kStopRequest, saved);
  if ((saved & bit(context)) == 0) store(block + reg::kRelease, bit(context));
}

// If the context already reports stopped, it runs `access` without touching the stop register.
// Otherwise it stops the context, runs `access` and restores the stop register whether `access`
// succeeded or not. `access` must return a std::expected-like type that can hold the stop error.
template <typename Access>
auto Device::with_context_stopped(std::uint16_t tile, std::uint32_t context, Access&& access) -> decltype(access()) {
  const std::uint32_t block = reg::tile_block(tile);
  if (load(block + reg::kContextState) & stopped_bit(context)) return access();
  auto saved = request_stop(block, context);
  if (!saved) return std::unexpected(saved.error());
  auto result = access();
  restore_stop(block, context, *saved);
  return result;
}

Result<std::uint32_t> Device::read_tile_m_register(std::uint16_t tile, std::uint32_t context, std::uint32_t index) {
  // M registers are numbered 0 to 15.
  if (index > 15) return std::unexpected(DriverError::invalid("M register index out of range"));
  const std::uint32_t block = reg::tile_block(tile);
  // This offset acts as the bounds check for the tile's block before any stop is requested.
  if (auto r = check_config_offset(block + reg::kStopRequest); !r) return std::unexpected(r.error());
  return with_context_stopped(tile, context, [&]() -> Result<std::uint32_t> {
    // The register index travels inside the instruction word, shifted to kMRegisterShift.
    if (auto r = execute_tile_instruction(tile, context, tdi::kReadMRegister | (index << tdi::kMRegisterShift)); !r) {
      return std::unexpected(r.error());
    }
    return load(block + reg::kTdiData);
  });
}

Result<std::uint32_t> Device::read_tile_context_status(std::uint16_t tile, std::uint32_t context) {
  if (context >= reg::kContextsPerTile) return std::unexpected(DriverError::invalid("tile context out of range"));
  const std::uint32_t block = reg::tile_block(tile);
  if (auto r = check_config_offset(block + reg::kStopRequest); !r) return std::unexpected(r.error());
  return with_context_stopped(tile, context, [&]() -> Result<std::uint32_t> {
    // The status is loaded into the TDI path first, and reading the M register then moves it into
    // the data register.
    for (std::uint32_t instruction : {tdi::kLoadStatus, tdi::kReadMRegister}) {
      if (auto r = execute_tile_instruction(tile, context, instruction); !r) return std::unexpected(r.error());
    }
    return load(block + reg::kTdiData);
  });
}

Result<std::uint32_t> Device::read_tile_worker_status(std::uint16_t tile, std::uint32_t context) {
  // Context 0 is refused here; every other range check is left to read_tile_context_status.
  if (context == 0) return std::unexpected(DriverError::invalid("worker status requires a worker context"));
  return read_tile_context_status(tile, context);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t tile, std::uint32_t context) {
  const std::uint32_t block = reg::tile_block(tile);
  if (auto r = check_config_offset(block + reg::kStopRequest); !r) return std::unexpected(r.error());
  return with_context_stopped(tile, context, [&]() -> Result<std::uint32_t> {
    // Same two-step pattern as the status read, but this method has no context range check of its
    // own.
    for (std::uint32_t instruction : {tdi::kLoadProgramCounter, tdi::kReadMRegister}) {
      if (auto r = execute_tile_instruction(tile, context, instruction); !r) return std::unexpected(r.error());
    }
    return load(block + reg::kTdiData);
  });
}

// Performs no stop handling: the caller must already have the context stopped or inactive. The
// data register carries the address in and the loaded word out, so it must not be touched between
// the store and the final load.
Result<std::uint32_t> Device::read_tile_word_in_context(std::uint16_t tile, std::uint32_t context,
                                                        std::uint32_t address) {
  const std::uint32_t block = reg::tile_block(tile);
  if (auto r = check_config_offset(block + reg::kTdiData); !r) return std::unexpected(r.error());
  store(block + reg::kTdiData, address);
  for (std::uint32_t instruction : {tdi::kLoadAddress, tdi::kLoadWord, tdi::kReadMRegister}) {
    if (auto r = execute_tile_instruction(tile, context, instruction); !r) return std::unexpected(r.error());
  }
  return load(block + reg::kTdiData);
}

// Validates the address, then decides from the context's state whether a stop is needed before
// reading.
Result<std::uint32_t> Device::read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                          std::uint32_t address, bool inactive_only) {
  if (!valid_tile_address(address)) {
    return std::unexpected(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
  }
  if (auto r = check_config_offset(reg::tile_block(tile) + reg::kStopRequest); !r) return std::unexpected(r.error());
  auto state = tile_context_state(tile, context);
  if (!state) return std::unexpected(state.error());
  auto read = [&] { return read_tile_word_in_context(tile, context, address); };
  // Reads directly when the stopped bit (2) is set, or when `inactive_only` holds and the running
  // bit (1) is clear. State 0 with `inactive_only` reads directly. State 1 stops the context
  // around the read. State 0 without `inactive_only` goes through with_context_stopped, which
  // finds no stopped bit and stops it.
  if ((*state & 2) || (inactive_only && (*state & 1) == 0)) return read();
  return with_context_stopped(tile, context, read);
}

Result<std::uint32_t> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) {
  // Context 0 with `inactive_only` false, so this read always takes the stop path unless the
  // context is already stopped.
  return read_tile_word_from_context(tile, 0, address, false);
}

Result<std::uint32_t> Device::read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t context,
                                                                   std::uint32_t address) {
  if (context == 0) {
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(tile, context, address, true);
}

Result<std::vector<std::uint32_t>> Device::read_tile_words_from_inactive_context(std::uint16_t tile,
                                                                                 std::uint32_t context,
                                                                                 std::uint32_t address,
                                                                                 std::uint32_t words) {
  if (context == 0) {
    return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  // This cap keeps 4 * words within 32 bits.
  if (words > 0x3FFFFFFF) return std::unexpected(DriverError::invalid("tile diagnostic size overflow"));
  // The end is computed in 64 bits: address 0x4c000 with 4 words gives the end 0x4c010, which may
  // equal kTileMemoryEnd. Zero words pass these checks and yield an empty vector, although the
  // tile state is still read.
  const std::uint64_t end64 = std::uint64_t{address} + 4 * std::uint64_t{words};
  if (end64 > 0xFFFFFFFFULL) return std::unexpected(DriverError::invalid("tile diagnostic range overflow"));
  const auto end = static_cast<std::uint32_t>(end64);
  if (address % 4 != 0 || address < reg::kTileMemoryBegin || end > reg::kTileMemoryEnd) {
    return std::unexpected(
        DriverError::invalid(fmt::format("invalid tile memory range 0x{:x}..0x{:x}", address, end)));
  }
  const std::uint32_t block = reg::tile_block(tile);
  if (auto r = check_config_offset(block + reg::kStopRequest); !r) return std::unexpected(r.error());
  auto state = tile_context_state(tile, context);
  if (!state) return std::unexpected(state.error());
  // A running context is stopped once for the whole range.
  std::optional<std::uint32_t> saved;
  // Only state 1 (running, not stopped) triggers a stop; states 0, 2 and 3 are read as they are.
  if (*state == 1) {
    auto s = request_stop(block, context);
    if (!s) return std::unexpected(s.error());
    saved = *s;
  }
  Result<std::vector<std::uint32_t>> result{std::in_place};
  result->reserve(words);
  for (std::uint32_t i = 0; i < words; ++i) {
    auto word = read_tile_word_in_context(tile, context, address + 4 * i);
    // A failed word keeps the earlier words unreturned and breaks out, but the restore below still
    // runs.
    if (!word) {
      result = std::unexpected(word.error());
      break;
    }
    result->push_back(*word);
  }
  // Runs on success and on partial failure alike, so a stop this method made is always undone.
  if (saved) restore_stop(block, context, *saved);
  return result;
}

Result<void> Device::set_break_on_sync(std::uint16_t tile, bool enabled) {
  const std::uint32_t offset = reg::tile_block(tile) + reg::kBreakControl;
  if (auto r = check_config_offset(offset); !r) return std::unexpected(r.error());
  const std::uint32_t value = load(offset);
  // Read-modify-write that changes only the break-on-sync bit and preserves the rest of the
  // control register.
  store(offset, (value & ~reg::kBreakOnSyncBit) | (enabled ? reg::kBreakOnSyncBit : 0));
  return {};
}

Result<std::uint32_t> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) {
  const std::uint32_t offset = reg::tile_block(tile) + reg::kContextState;
  if (auto r = check_config_offset(offset); !r) return std::unexpected(r.error());
  return state_of(load(offset), context);
}

}  // namespace ipu::driver
