#pragma once
// The declarative configuration of a simulated chip, read from DIR/sim.json
// on every open: the power-on state, timing, tracing and fault rules.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ipu::sim {

inline constexpr std::uint32_t kDefaultTiles = 1472;
// sim.json nests at most this deep (arrays and objects).
inline constexpr std::size_t kMaxConfigDepth = 32;
// Default size cap of DIR/trace.log in bytes.
inline constexpr std::uint64_t kDefaultTraceLimit = 64ULL << 20;

// One context set up at power-on.
struct ContextSeed {
  std::uint16_t tile = 0;
  std::uint32_t context = 0;
  std::uint32_t state = 0;  // bit 0 active, bit 1 stopped (trapped)
  std::uint32_t status = 0;
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 16> m{};
};

// Words stored in tile SRAM at power-on.
struct SramSeed {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
};

struct RegisterRange {
  std::uint32_t begin = 0;  // first byte offset
  std::uint32_t end = 0;    // one past the last byte offset
};

// Virtual time charged for each host action.
struct Timing {
  std::uint64_t load_ns = 1000;   // a configuration-space load (a PCIe read)
  std::uint64_t store_ns = 100;   // a posted store
  std::uint64_t ioctl_ns = 5000;  // a kernel-driver request
  std::uint64_t tdi_ns = 500;     // from the TDI instruction store to completion
};

// A fault or behaviour rule: when `event` happens and every given match
// field is equal, the action is taken; the first `skip` matches are let
// through and the rule fires at most `times` times (unlimited when absent).
// Counts persist with the chip state until the rule list changes.
struct Rule {
  enum class Event { Ioctl, Load, Store, Tdi, Stop };
  enum class Action {
    Fail,         // ioctl: fail with errno `value`
    IcuResponse,  // ioctl: answer the ICU mailbox with first word `value`
    Read,         // load: the load returns `value`
    Drop,         // store: the store has no effect
    Write,        // any: store `value` to `write_offset` after `delay_ns` (device side)
    Stuck,        // tdi: the instruction never completes (busy stays set)
    Status,       // tdi: the instruction completes with error code `value`
    Ignore,       // stop: the context does not stop
  };
  Event event = Event::Load;
  // Match fields; absent means any.
  std::optional<std::uint32_t> request, offset, value, tile, context, instruction;
  Action action = Action::Drop;
  std::uint32_t action_value = 0;
  std::uint32_t write_offset = 0;
  std::uint64_t delay_ns = 0;
  std::uint32_t skip = 0;
  std::optional<std::uint32_t> times;
};

// A fault of the transport as the secondary bootloader reads it: the byte at
// `offset` is XORed with `mask` before batch `batch` (0-based) is read.
struct TransportFault {
  std::uint32_t batch = 0;
  std::uint32_t offset = 0;
  std::uint8_t mask = 0xFF;
};

struct BootloaderConfig {
  // Virtual time the secondary bootloader takes per frame before it counts
  // a batch mark back to 0.
  std::uint64_t frame_ns = 100;
  std::vector<TransportFault> corrupt;
};

// One application behaviour: its kind and its JSON object (parsed by the
// behaviour's own parser, see lib/sim/src/behaviours.cpp).
struct BehaviourEntry {
  std::string kind;
  std::string where;  // key path in sim.json, for messages
  std::string json;
};

// The device programs: the secondary bootloader and the application.
struct DeviceProgramConfig {
  // Virtual time the application takes to pass a synchronisation (count a
  // GS1 mark or consumed GS2 credits back to 0).
  std::uint64_t sync_ns = 20000;
  BootloaderConfig bootloader;
  std::vector<BehaviourEntry> application;
  // Fingerprint of `application`: the behaviours' persisted words belong to
  // this list and restart when it changes.
  std::uint64_t application_hash = 0;
};

struct Config {
  // Power-on state: applied when the chip state is created and again
  // whenever this part of the configuration changes (a power cycle).
  std::uint32_t tiles = kDefaultTiles;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
  std::vector<ContextSeed> contexts;
  std::vector<SramSeed> sram;
  std::uint64_t power_on_hash = 0;

  // Registers outside the modelled ones that behave as plain storage. Absent:
  // every system register below the tile blocks does.
  std::optional<std::vector<RegisterRange>> plain_registers;
  Timing timing;
  bool trace = false;
  std::uint64_t trace_limit = kDefaultTraceLimit;
  // The first host error fails the host action that made it (EIO) and
  // every later one of the process.
  bool strict = false;
  std::vector<Rule> rules;
  std::uint64_t rules_hash = 0;
  DeviceProgramConfig program;
};

// Reads DIR/sim.json; a missing file gives the defaults. Errors name the file
// and the offending key.
std::expected<Config, std::string> read_config(const std::filesystem::path& dir);
// Parses configuration text; `dir` resolves relative SRAM seed files.
std::expected<Config, std::string> parse_config(std::string_view text, const std::filesystem::path& dir);

}  // namespace ipu::sim
