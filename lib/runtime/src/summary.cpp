/*
 * Renders device state as text for failure messages and logs. Each summary reads context states,
 * status registers, program counters, M registers and tile words through the tile reads. A failed
 * read becomes an "error(...)" or "Err(...)" part of the text instead of a failure.
 * supervisor_state_summary reads each tile's supervisor state once and reuses the cached states to
 * choose which tiles get exception, active-context and milestone details. The kListed constants
 * cap how many entries each list shows.
 */
#include "ipu/runtime/summary.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "ipu/driver/tile_exception.hpp"
#include "ipu/support/text.hpp"
#include "tile_reads.hpp"

namespace ipu::runtime {

using driver::TileException;

namespace detail {


std::string bracketed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, ", ")); }

// Each item is debug-quoted, and then the list is bracketed.
std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& item : items) q.push_back(support::debug_quote(item));
  return bracketed(q);
}

}  // namespace detail

namespace {

using detail::bracketed;
using detail::quoted_list;

constexpr std::size_t kListedTiles = 8;
constexpr std::size_t kListedExceptions = 8;
constexpr std::size_t kListedActiveTiles = 16;
constexpr std::size_t kListedMilestones = 8;
constexpr std::size_t kListedSources = 16;

// The M registers shown for a trapped supervisor and for worker context 1
// when they stopped on a bad address or a memory conflict.
constexpr std::array<std::uint32_t, 7> kSupervisorAddressRegisters = {2, 3, 4, 5, 10, 11, 15};
constexpr std::array<std::uint32_t, 6> kWorkerAddressRegisters = {0, 1, 2, 3, 9, 12};

// Only these two exceptions add the M register dump.
bool address_fault(TileException e) {
  return e.code() == TileException::InvalidMemoryAddress || e.code() == TileException::MemoryConflict;
}

// Ok(decimal) or Err(debug form).
std::string debug_result(const driver::Result<std::uint32_t>& r) {
  return r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", r.error().debug());
}

// "0x..." or "error(display)".
std::string hex_or_error(const driver::Result<std::uint32_t>& r) {
  return r ? fmt::format("0x{:x}", *r) : fmt::format("error({})", r.error().message());
}

// Each register is read on its own, so one failure shows inline, as in "m2=0x10,m3=error(...)",
// and the rest are still read.
template <std::size_t N>
std::string address_registers(driver::Device& device, std::uint32_t tile, std::uint32_t context,
                              const std::array<std::uint32_t, N>& registers) {
  std::vector<std::string> parts;
  for (std::uint32_t r : registers) {
    auto m = detail::m_register(device, tile, context, r);
    parts.push_back(m ? fmt::format("m{}=0x{:x}", r, *m) : fmt::format("m{}=error({})", r, m.error().message()));
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

// The program counter is read even when the status read fails, so both appear in the text.
std::string supervisor_exception(driver::Device& device, std::uint32_t tile) {
  auto status = detail::context_status(device, tile, 0);
  const std::string pc = hex_or_error(detail::program_counter(device, tile, 0));
  if (!status) return fmt::format("{}:status=error({}),pc={}", tile, status.error().message(), pc);
  const TileException exception = TileException::from_status(*status);
  if (address_fault(exception)) {
    return fmt::format("{}:{}@{}[{}]", tile, exception.display(), pc,
                       address_registers(device, tile, 0, kSupervisorAddressRegisters));
  }
  return fmt::format("{}:{}@{}", tile, exception.display(), pc);
}

std::string worker_text(driver::Device& device, std::uint32_t tile, std::uint32_t context) {
  auto status = detail::context_status(device, tile, context);
  auto pc = detail::program_counter(device, tile, context);
  // If either read fails, both are shown in Ok/Err form.
  if (!status || !pc) return fmt::format("c{}:status={},pc={}", context, debug_result(status), debug_result(pc));
  const TileException exception = TileException::from_status(*status);
  // Registers are dumped only for worker context 1.
  if (context == 1 && address_fault(exception)) {
    return fmt::format("c{}:{}@0x{:x}[{}]", context, exception.display(), *pc,
                       address_registers(device, tile, context, kWorkerAddressRegisters));
  }
  return fmt::format("c{}:{}@0x{:x}", context, exception.display(), *pc);
}

// All contexts are read first, and a failure on any of them returns only that tile's error. Worker
// contexts from 1 up that are in state 3 are described after the raw state list.
std::string active_context_text(driver::Device& device, std::uint32_t tile) {
  std::array<std::uint32_t, backend::reg::kContextsPerTile> states{};
  for (std::uint32_t c = 0; c < states.size(); ++c) {
    auto s = detail::context_state(device, tile, c);
    if (!s) return fmt::format("{}:error({})", tile, s.error().message());
    states[c] = *s;
  }
  std::vector<std::string> workers;
  for (std::uint32_t c = 1; c < states.size(); ++c) {
    if (states[c] == 3) workers.push_back(worker_text(device, tile, c));
  }
  return fmt::format("{}:[{}]/{}", tile, fmt::join(states, ", "), quoted_list(workers));
}

}  // namespace

std::string device_state_summary(driver::Device& device, const package::Application& application) {
  std::array<std::uint64_t, 4> counts{};
  std::uint64_t read_errors = 0;
  std::vector<std::string> exceptions;
  // Tiles whose state cannot be read count as read errors and add to no state count.
  for (const package::TileImage& tile : application.tiles) {
    auto state = detail::context_state(device, tile.physical_tile, 0);
    if (!state) {
      ++read_errors;
      continue;
    }
    ++counts[*state & 3];
    // The count uses the low two bits, but the exception list needs the full state to equal 3. It
    // lists at most kListedExceptions tiles, in application order.
    if (*state == 3 && exceptions.size() < kListedExceptions) {
      auto status = detail::context_status(device, tile.physical_tile, 0);
      auto pc = detail::program_counter(device, tile.physical_tile, 0);
      const std::string exception =
          status ? fmt::format("Ok({})", TileException::from_status(*status).variant_name())
                 : fmt::format("Err({})", status.error().debug());
      exceptions.push_back(fmt::format("{}:{}@{}", tile.physical_tile, exception, debug_result(pc)));
    }
  }
  return fmt::format("context0=[{}], read_errors={}, supervisor_exceptions={}", fmt::join(counts, ", "), read_errors,
                     quoted_list(exceptions));
}

std::string supervisor_state_summary(driver::Device& device, const package::Application& application) {
  std::array<std::uint64_t, 4> counts{};
  std::array<std::vector<std::string>, 4> firsts;
  std::uint64_t errors = 0;
  // Holds one entry per tile, empty when the read failed; the later passes read from it instead of
  // reading states again.
  std::vector<std::optional<std::uint32_t>> states;
  states.reserve(application.tiles.size());
  for (const package::TileImage& tile : application.tiles) {
    auto state = detail::context_state(device, tile.physical_tile, 0);
    if (!state) {
      ++errors;
      states.emplace_back();
      continue;
    }
    const std::uint32_t s = *state & 3;
    states.emplace_back(s);
    ++counts[s];
    // Keeps the first kListedTiles tile numbers for each state, in application order.
    if (firsts[s].size() < kListedTiles) firsts[s].push_back(std::to_string(tile.physical_tile));
  }

  std::vector<std::string> exceptions;
  std::vector<std::string> active;
  for (std::size_t i = 0; i < application.tiles.size(); ++i) {
    // An empty optional never equals 3, so unreadable tiles are skipped.
    if (states[i] == 3u && exceptions.size() < kListedExceptions) {
      exceptions.push_back(supervisor_exception(device, application.tiles[i].physical_tile));
    }
  }
  for (std::size_t i = 0; i < application.tiles.size(); ++i) {
    if (states[i] == 1u && active.size() < kListedActiveTiles) {
      active.push_back(active_context_text(device, application.tiles[i].physical_tile));
    }
  }

  std::vector<std::string> milestones;
  // Milestones cover the first kListedMilestones tiles, whatever their state.
  for (std::size_t i = 0; i < application.tiles.size() && i < kListedMilestones; ++i) {
    const package::TileImage& tile = application.tiles[i];
    const std::uint32_t address = tile.diagnostic + 4;  // wraps like the device's 32-bit address
    // A tile whose state could not be read is read through its supervisor.
    auto word = detail::quiet_tile_word(device, tile.physical_tile, address, states[i].value_or(1));
    milestones.push_back(fmt::format("{}:{}", tile.physical_tile, hex_or_error(word)));
  }

  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions={}, active_contexts={}, milestones={}",
      counts[0], bracketed(firsts[0]), counts[1], bracketed(firsts[1]), counts[2], bracketed(firsts[2]), counts[3],
      bracketed(firsts[3]), errors, quoted_list(exceptions), quoted_list(active), quoted_list(milestones));
}

// Each slice's supervisor state is read first and passed to the quiet word read; inputs are listed
// before outputs.
std::string host_source_summary(driver::Device& device, const package::Application& application) {
  std::vector<std::string> parts;
  for (const auto* set : {&application.inputs, &application.outputs}) {
    for (const package::Binding& binding : *set) {
      for (const package::RegionSlice& slice : binding.slices) {
        // The break leaves only the slice loop, but the check runs before every push, so at most
        // kListedSources parts are ever added.
        if (parts.size() == kListedSources) break;
        auto state = detail::context_state(device, slice.tile, 0);
        // When the state read fails, that error is shown in place of the word.
        driver::Result<std::uint32_t> word =
            state ? detail::quiet_tile_word(device, slice.tile, slice.address, *state) : state;
        parts.push_back(fmt::format("{}@{}:0x{:x}={}", binding.name, slice.tile, slice.address,
                                    word ? fmt::format("0x{:08x}", *word)
                                         : fmt::format("error({})", word.error().message())));
      }
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace ipu::runtime
