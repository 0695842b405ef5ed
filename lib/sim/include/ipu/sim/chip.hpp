#pragma once
// The simulated chip: a behavioural model of the card's host interface that
// implements the device backend contract in process. Its state lives in a
// folder (DIR) so that successive processes see the same chip.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ipu/backend/backend.hpp"
#include "ipu/sim/config.hpp"
#include "ipu/sim/program.hpp"

namespace ipu::sim {

namespace detail {
struct Header;
struct TileRecord;
class StateFile;
class Trace;
class Monitor;
}  // namespace detail

class Chip;

// A problem on the host's side of the protocol that the model noticed.
struct HostError {
  std::uint64_t time_ns = 0;
  std::string text;
};

// What a context looks like to the model.
struct Context {
  bool active = false;
  bool trapped = false;        // stopped on its own (break, exception, completion point)
  bool debug_stopped = false;  // stopped by the host's stop request
  std::uint32_t status = 0;
  std::uint32_t pc = 0;
  std::array<std::uint32_t, 16> m{};

  // The two bits of the context state register: bit 0 active, bit 1 stopped.
  std::uint32_t state() const { return (active ? 1U : 0U) | ((trapped || debug_stopped) ? 2U : 0U); }
};

// Behaviour of the program running on the chip (secondary bootloader,
// application). The model calls it after it has applied each host action;
// a program acts through the Chip's model interface.
class DeviceProgram {
 public:
  virtual ~DeviceProgram() = default;
  // A host store to a system register (below the tile control blocks).
  virtual void on_store(Chip& chip, std::uint32_t offset, std::uint32_t value) {
    (void)chip, (void)offset, (void)value;
  }
  // The host attached (true) or detached (false) host buffer `id`.
  virtual void on_buffer(Chip& chip, std::uint32_t id, bool attached) { (void)chip, (void)id, (void)attached; }
  // Virtual time advanced to `now`.
  virtual void on_time(Chip& chip, std::chrono::nanoseconds now) { (void)chip, (void)now; }
  // The autoloader copied its staged image to tile memory 0x4c000 of tiles
  // 0 .. tiles-1.
  virtual void on_autoloader_copy(Chip& chip, std::uint32_t tiles) { (void)chip, (void)tiles; }
  // The ICU reset the chip (the reset request of the device initialisation).
  virtual void on_reset(Chip& chip) { (void)chip; }
  // Whether the program still owes the host data it will write into host
  // buffers at a coming count-back.
  virtual bool host_data_due(Chip& chip) { return (void)chip, false; }
};

class Chip final : public backend::Backend {
 public:
  // Opens (creating when needed) the chip whose state lives in `dir`, which
  // must exist. The chip is powered on afresh when its state file is new or
  // the power-on part of DIR/sim.json changed.
  static std::expected<std::unique_ptr<Chip>, backend::OpenError> open(const std::filesystem::path& dir);
  ~Chip() override;

  // --- The host side: the backend contract. ---
  std::uint32_t load32(std::uint32_t offset) override;
  void store32(std::uint32_t offset, std::uint32_t value) override;
  backend::SysResult<int> ioctl(unsigned long request, std::uintptr_t argument) override;
  std::chrono::nanoseconds now() override;
  void sleep(std::chrono::nanoseconds duration) override;
  // In strict mode, after the first host error: EIO.
  std::optional<backend::SysError> fault() const override;

  // --- The model side: for device programs, tests and tools. These take no
  // virtual time and are not traced. ---
  const std::filesystem::path& directory() const { return dir_; }
  const Config& config() const { return config_; }
  std::uint32_t tile_count() const;

  Context context(std::uint16_t tile, std::uint32_t context) const;
  void set_context(std::uint16_t tile, std::uint32_t context, const Context& value);

  // Tile SRAM in the window 0x4c000..0xe8000; out-of-range accesses fail
  // with a message and change nothing.
  std::expected<void, std::string> write_sram(std::uint16_t tile, std::uint32_t address,
                                              std::span<const std::uint8_t> bytes);
  // Writes the concatenation of `pieces` (a device gathering frames).
  std::expected<void, std::string> write_sram(std::uint16_t tile, std::uint32_t address,
                                              std::span<const std::span<const std::uint8_t>> pieces);
  std::expected<void, std::string> read_sram(std::uint16_t tile, std::uint32_t address,
                                             std::span<std::uint8_t> out) const;
  std::uint32_t sram_word(std::uint16_t tile, std::uint32_t address) const;

  // Raw register storage (no side effects). For the computed registers
  // (context state, TDI status) this is not what the host reads.
  std::uint32_t peek(std::uint32_t offset) const;
  void poke(std::uint32_t offset, std::uint32_t value);

  // A device-side register write after `delay` of virtual time.
  void schedule_write(std::chrono::nanoseconds delay, std::uint32_t offset, std::uint32_t value);

  // The state of the device programs (bootloader, application), persisted
  // with the chip.
  ProgramState& program_state();
  const ProgramState& program_state() const;

  // The memory of an attached host buffer. Using a buffer that is not
  // attached (never attached, or detached) is a host error and gives an
  // empty span.
  std::span<std::uint8_t> host_buffer(std::uint32_t id);
  bool host_buffer_attached(std::uint32_t id) const { return buffers_.contains(id); }
  bool host_buffers_attached() const { return !buffers_.empty(); }
  // Whether a device program still owes the host data in its buffers.
  bool host_data_due();

  void add_program(std::unique_ptr<DeviceProgram> program);

  // Records a host protocol error (kept in this process and appended to
  // DIR/host-errors.log).
  void record_host_error(std::string text);
  // Whether a TDI instruction of `tile` is in flight (or stuck).
  bool tdi_busy(std::uint32_t tile) const;

  // Appends a line to the trace, when tracing, for a decision of a device
  // program ("batch 3 accepted", "checkpoint fired").
  bool tracing() const { return trace_ != nullptr; }
  void trace_event(std::string_view text);

  // The host errors this process recorded.
  const std::vector<HostError>& host_errors() const { return host_errors_; }

 private:
  friend class detail::Monitor;
  Chip(std::filesystem::path dir, Config config, std::unique_ptr<detail::StateFile> state);

  struct Buffer {
    std::uintptr_t address = 0;
    std::uint32_t length = 0;
  };

  void advance(std::uint64_t ns);
  const Rule* fire(Rule::Event event, std::optional<std::uint32_t> a, std::optional<std::uint32_t> b,
                   std::optional<std::uint32_t> c);
  void apply_write_action(const Rule& rule);
  bool plain_register(std::uint32_t offset) const;

  std::uint32_t load_system(std::uint32_t offset);
  void store_system(std::uint32_t offset, std::uint32_t value);
  std::uint32_t load_tile(std::uint32_t tile, std::uint32_t reg);
  void store_tile(std::uint32_t tile, std::uint32_t reg, std::uint32_t value);
  void execute_tdi(std::uint32_t tile, std::uint32_t instruction);
  std::uint32_t tdi_status(std::uint32_t tile) const;
  void autoloader_command(std::uint32_t value);
  void finish_autoloader_copy();

  backend::SysResult<int> ioctl_impl(unsigned long request, std::uintptr_t argument);

  std::uint32_t& reg(std::uint32_t offset);
  std::uint32_t reg(std::uint32_t offset) const;
  detail::TileRecord& tile_record(std::uint32_t tile);
  const detail::TileRecord& tile_record(std::uint32_t tile) const;
  std::uint8_t* sram(std::uint32_t tile);
  const std::uint8_t* sram(std::uint32_t tile) const;
  // Writes `length` bytes at `offset` into the tiles' memory (no checks).
  void put_sram(std::size_t offset, const std::uint8_t* data, std::size_t length) const;
  // The autoloader's copy is written into a tile's memory when the tile's
  // memory is next accessed (see the state file's header).
  bool boot_copy_due(std::uint32_t tile) const;
  void clear_boot_copy_due(std::uint32_t tile) const;
  void settle_boot_copy(std::uint32_t tile) const;
  void settle_boot_copies() const;
  detail::Header& header();
  const detail::Header& header() const;

  std::filesystem::path dir_;
  Config config_;
  std::unique_ptr<detail::StateFile> state_;
  std::unique_ptr<detail::Trace> trace_;
  std::vector<std::span<const std::uint8_t>> gathered_;  // a tile write with the pieces the chip adds
  std::unique_ptr<detail::Monitor> monitor_;
  bool failed_ = false;  // strict mode: a host error failed the chip for this process
  bool attached_ = false;
  std::map<std::uint32_t, Buffer> buffers_;
  std::set<std::uint32_t> detached_;
  std::vector<std::unique_ptr<DeviceProgram>> programs_;
  std::vector<HostError> host_errors_;
  int host_error_fd_ = -1;
};

// Opens the chip in `dir` as a device backend (what "--device sim:DIR" uses).
std::expected<std::unique_ptr<backend::Backend>, backend::OpenError> open_backend(const std::filesystem::path& dir);

// Every host error recorded in `dir` so far, by any process.
std::vector<HostError> read_host_errors(const std::filesystem::path& dir);

}  // namespace ipu::sim
