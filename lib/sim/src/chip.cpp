/*
 * Models a chip as a backend whose state lives in the directory's chip.bin: registers, tile
 * contexts, tile memory, the clock, scheduled writes, autoloader staging and rule counters. Every
 * configuration-space load or store, ioctl and sleep first advances virtual time through advance,
 * which runs scheduled writes, autoloader copy ends and bootloader batch ends in time order. The
 * access then goes to the system registers, a tile control block or the driver-request handler.
 * Configured rules may rewrite the outcome, and the device programs (application, then boot
 * program) are told of stores, time, resets, buffers and copies. Each protocol deviation is
 * recorded as a host error, and in strict mode it fails the chip, so later loads answer 0xFFFFFFFF
 * and ioctls EIO.
 */
#include "ipu/sim/chip.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ipu/backend/ioctl.hpp"
#include "ipu/backend/registers.hpp"
#include "ipu/support/io.hpp"
#include "behaviours.hpp"
#include "monitor.hpp"
#include "programs.hpp"
#include "state.hpp"
#include "trace.hpp"

namespace ipu::sim {

using backend::OpenError;
using backend::SysError;
using backend::SysResult;
namespace reg = backend::reg;
namespace abi = backend::ioctl;
using detail::ContextRecord;
using detail::TileRecord;

namespace {

// Offsets below this bound are system registers; offsets from it up to kConfigSpaceSize fall in
// the per-tile control blocks.
constexpr std::uint32_t kSystemEnd = reg::kTileBlockBase;

// What the ICU firmware answers to the reset request: the request's upper
// half and an acknowledgement code.
constexpr std::uint32_t kIcuResetAcknowledge = (abi::kIcuResetRequest & 0xFFFF0000U) | 0x0001U;

// TDI error codes of the model.
constexpr std::uint32_t kTdiContextRunning = 1;
constexpr std::uint32_t kTdiBadAddress = 2;
constexpr std::uint32_t kTdiBadInstruction = 3;
constexpr std::uint32_t kTdiNoContext = 4;

// Autoloader timing: per staged word, and per word copied to each tile.
constexpr std::uint64_t kAutoloaderStageNsPerWord = 10;
constexpr std::uint64_t kAutoloaderCopyNsPerWord = 2;

std::string system_name(std::uint32_t offset) {
  switch (offset) {
    case reg::kCcsr: return "ccsr";
    case reg::kAutoloaderControl: return "autoloader";
    case reg::kAutoloaderDescriptor: return "autoloader-descriptor";
    case reg::kAutoloaderData: return "autoloader-data";
    case reg::kGs1: return "gs1";
    case reg::kGs2: return "gs2";
    case reg::kHspControl: return "hsp-control";
    default: break;
  }
  for (std::uint32_t i = 0; i < reg::kExchangeGroupCount; ++i) {
    if (offset == reg::kExchangeGroupA + i * reg::kExchangeGroupStride) return fmt::format("xbuf-a[{}]", i);
    if (offset == reg::kExchangeGroupB + i * reg::kExchangeGroupStride) return fmt::format("xbuf-b[{}]", i);
  }
  return "register";
}

// An offset counts as modelled exactly when system_name gives it a name, because every offset it
// does not list falls back to "register".
bool modelled_system(std::uint32_t offset) { return system_name(offset) != "register"; }

const char* tile_register_name(std::uint32_t r) {
  switch (r) {
    case reg::kContextState: return "context-state";
    case reg::kStopRequest: return "stop-request";
    case reg::kTdiInstruction: return "tdi-instruction";
    case reg::kTdiContext: return "tdi-context";
    case reg::kBreakControl: return "break-control";
    case reg::kRelease: return "release";
    case reg::kTdiData: return "tdi-data";
    case reg::kTdiStatus: return "tdi-status";
    case reg::kTdiCommand: return "tdi-command";
    default: return "unknown";
  }
}

// Offsets past configuration space print as bare hex, system offsets get their name, and the rest
// are split into a tile number and the register within that tile's block.
std::string register_text(std::uint32_t offset) {
  if (offset >= reg::kConfigSpaceSize) return fmt::format("0x{:x}", offset);
  if (offset < kSystemEnd) return fmt::format("0x{:05x} {}", offset, system_name(offset));
  const std::uint32_t tile = (offset - reg::kTileBlockBase) / reg::kTileBlockSize;
  return fmt::format("0x{:05x} tile {} {}", offset, tile, tile_register_name(offset % reg::kTileBlockSize));
}

const char* request_name(unsigned long request) {
  switch (request) {
    case abi::kAttachIpu: return "attach-ipu";
    case abi::kSetIpuId: return "set-ipu-id";
    case abi::kStopMonitoring: return "stop-monitoring";
    case abi::kIcuMailbox: return "icu-mailbox";
    case abi::kStartMonitoring: return "start-monitoring";
    case abi::kAccumulateErrors: return "accumulate-errors";
    case abi::kNotifyReset: return "notify-reset";
    case abi::kSetSecondaryIpuId: return "set-secondary-ipu-id";
    case abi::kAttachHostBuffer: return "attach-host-buffer";
    case abi::kDetachHostBuffer: return "detach-host-buffer";
    case abi::kDetachAllHostBuffers: return "detach-all-host-buffers";
    default: return "unknown";
  }
}

// The whole range from address to address plus length must lie in tile memory. The sum is taken in
// 64 bits so a large length cannot wrap past the end. A zero length at the end address passes.
bool in_sram(std::uint32_t address, std::uint64_t length) {
  return address >= detail::kSramBase && std::uint64_t{address} + length <= detail::kSramBase + detail::kSramBytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and power-on

std::expected<std::unique_ptr<Chip>, OpenError> Chip::open(const std::filesystem::path& dir) {
  struct stat st {};
  // A missing or unreadable directory fails at the Open stage with the stat error, before any
  // configuration is read.
  if (auto r = backend::system_call("stat", [&] { return ::stat(dir.c_str(), &st); }); !r) {
    return std::unexpected(OpenError{OpenError::Stage::Open, r.error(), {}});
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(OpenError{OpenError::Stage::Open, {"stat", ENOTDIR}, {}});
  auto config = read_config(dir);
  if (!config) return std::unexpected(OpenError{OpenError::Stage::Open, {}, config.error()});
  bool fresh = false;
  // StateFile::open sets fresh; only when it is set is the power-on state below written, so an
  // existing chip.bin keeps its registers, contexts and memory across opens.
  auto state = detail::StateFile::open(dir / "chip.bin", *config, fresh);
  if (!state) return std::unexpected(state.error());
  std::unique_ptr<Chip> chip(new Chip(dir, std::move(*config), std::move(*state)));
  if (chip->config_.trace) {
    auto trace = detail::Trace::open(dir / "trace.log", chip->config_.trace_limit);
    if (!trace) return std::unexpected(OpenError{OpenError::Stage::Open, trace.error(), {}});
    chip->trace_ = std::move(*trace);
  }
  detail::Header& h = chip->header();
  if (fresh) {
    // Power-on: every register, context and SRAM word is zero; the
    // exchange-buffer groups hold their operating values; then the
    // configured state.
    for (std::uint32_t i = 0; i < reg::kExchangeGroupCount; ++i) {
      // These are the values the exchange-buffer groups hold at power-on. The boot program's
      // transport check wants a different group B value, so a host must store that before its
      // first batch.
      chip->reg(reg::kExchangeGroupA + i * reg::kExchangeGroupStride) = 2;
      chip->reg(reg::kExchangeGroupB + i * reg::kExchangeGroupStride) = 0x0020820A;
    }
    // Configured registers are applied after the exchange groups, so a configured value for a
    // group register replaces its power-on value.
    for (const auto& [offset, value] : chip->config_.registers) chip->reg(offset) = value;
    for (const ContextSeed& seed : chip->config_.contexts) {
      Context c;
      c.active = (seed.state & 1) != 0;
      c.trapped = (seed.state & 2) != 0;
      c.status = seed.status;
      c.pc = seed.pc;
      c.m = seed.m;
      chip->set_context(seed.tile, seed.context, c);
    }
    // A seed for a tile the chip lacks, or one outside tile memory, is dropped without a host
    // error because the write result is discarded.
    for (const SramSeed& seed : chip->config_.sram) (void)chip->write_sram(seed.tile, seed.address, seed.bytes);
    if (chip->trace_) chip->trace_->line(h.clock_ns, fmt::format("power-on tiles={}", h.tiles));
  }
  // The device programs: the application first, so that a GS1 store is
  // seen by the program of the phase the tiles were in before it.
  auto behaviours = detail::make_behaviours(chip->config_.program);
  // A bad behaviour list fails the whole open, and the message names sim.json in the directory.
  if (!behaviours) {
    return std::unexpected(OpenError{OpenError::Stage::Open, {},
                                     fmt::format("simulated chip configuration {}: {}",
                                                 (dir / "sim.json").string(), behaviours.error())});
  }
  // The per-behaviour words persist in chip.bin. When the application list's hash differs from the
  // stored one, the words are zeroed so no behaviour reads words left by a different list.
  if (h.program.behaviour_hash != chip->config_.program.application_hash) {
    std::memset(h.program.behaviour, 0, sizeof h.program.behaviour);
    h.program.behaviour_hash = chip->config_.program.application_hash;
  }
  // Behaviour i is bound to row i of the persisted words; only the first kMaxBehaviours behaviours
  // get a row.
  for (std::size_t i = 0; i < behaviours->size() && i < kMaxBehaviours; ++i) {
    (*behaviours)[i]->bind(std::span<std::uint64_t, kBehaviourWords>(h.program.behaviour[i]));
  }
  chip->add_program(detail::make_application_program(chip->config_.program, std::move(*behaviours)));
  chip->add_program(detail::make_boot_program(chip->config_.program));
  // Rule counters persist too, and they restart from zero whenever the configured rules change.
  if (h.rules_hash != chip->config_.rules_hash) {
    std::memset(h.rules, 0, sizeof h.rules);
    h.rules_hash = chip->config_.rules_hash;
  }
  if (chip->trace_) chip->trace_->line(h.clock_ns, "open");
  return chip;
}

Chip::Chip(std::filesystem::path dir, Config config, std::unique_ptr<detail::StateFile> state)
    : dir_(std::move(dir)),
      config_(std::move(config)),
      state_(std::move(state)),
      monitor_(std::make_unique<detail::Monitor>(*this)) {}

Chip::~Chip() {
  // The kernel driver drops a closed handle's attachments.
  for (const auto& [id, buffer] : buffers_) {
    // Each program sees a detach for every buffer still attached, as it would for an explicit
    // detach request.
    for (auto& p : programs_) p->on_buffer(*this, id, false);
  }
  if (trace_) trace_->line(header().clock_ns, "close");
  trace_.reset();
  if (host_error_fd_ >= 0) ::close(host_error_fd_);
}

std::expected<std::unique_ptr<backend::Backend>, OpenError> open_backend(const std::filesystem::path& dir) {
  auto chip = Chip::open(dir);
  if (!chip) return std::unexpected(chip.error());
  return std::unique_ptr<backend::Backend>(std::move(*chip));
}

// ---------------------------------------------------------------------------
// Storage helpers

detail::Header& Chip::header() { return state_->header(); }
const detail::Header& Chip::header() const { return state_->header(); }
// Registers are one word per 4 bytes of offset; callers must pass an offset that is word-aligned
// and below kConfigSpaceSize, as peek and poke check.
std::uint32_t& Chip::reg(std::uint32_t offset) { return state_->registers()[offset / 4]; }
std::uint32_t Chip::reg(std::uint32_t offset) const { return state_->registers()[offset / 4]; }
TileRecord& Chip::tile_record(std::uint32_t tile) { return state_->tiles()[tile]; }
const TileRecord& Chip::tile_record(std::uint32_t tile) const { return state_->tiles()[tile]; }
// Tile memories lie back to back in the state, kSramBytes each, so tile t starts at t times
// kSramBytes.
std::uint8_t* Chip::sram(std::uint32_t tile) { return state_->sram() + std::size_t{tile} * detail::kSramBytes; }
const std::uint8_t* Chip::sram(std::uint32_t tile) const {
  return state_->sram() + std::size_t{tile} * detail::kSramBytes;
}

std::uint32_t Chip::tile_count() const { return header().tiles; }

// Without a configured list, every system offset is plain. With one, an offset is plain only
// inside some half-open range from begin to end.
bool Chip::plain_register(std::uint32_t offset) const {
  if (offset >= kSystemEnd) return false;
  if (!config_.plain_registers) return true;
  return std::any_of(config_.plain_registers->begin(), config_.plain_registers->end(),
                     [&](const RegisterRange& r) { return offset >= r.begin && offset < r.end; });
}

// ---------------------------------------------------------------------------
// Model interface

Context Chip::context(std::uint16_t tile, std::uint32_t context) const {
  // A tile or context out of range yields a default Context rather than an error.
  Context c;
  if (tile >= tile_count() || context >= reg::kContextsPerTile) return c;
  const ContextRecord& r = tile_record(tile).contexts[context];
  c.active = (r.flags & detail::kActive) != 0;
  c.trapped = (r.flags & detail::kTrapped) != 0;
  c.debug_stopped = (r.flags & detail::kDebugStopped) != 0;
  c.status = r.status;
  c.pc = r.pc;
  std::copy(std::begin(r.m), std::end(r.m), c.m.begin());
  return c;
}

// Out-of-range writes are ignored. Only the flags, status, pc and M registers are set, so the
// record's TDI scratch and latch keep their values.
void Chip::set_context(std::uint16_t tile, std::uint32_t context, const Context& value) {
  if (tile >= tile_count() || context >= reg::kContextsPerTile) return;
  ContextRecord& r = tile_record(tile).contexts[context];
  r.flags = (value.active ? detail::kActive : 0) | (value.trapped ? detail::kTrapped : 0) |
            (value.debug_stopped ? detail::kDebugStopped : 0);
  r.status = value.status;
  r.pc = value.pc;
  std::copy(value.m.begin(), value.m.end(), std::begin(r.m));
}

void Chip::put_sram(std::size_t offset, const std::uint8_t* data, std::size_t length) const {
  // Large writes go through the file (no page fault per page); small ones
  // through the mapping.
  if (length >= 512 && state_->write_sram(offset, data, length)) return;
  // Reached for short writes, or when the file write reports failure, so the bytes still land
  // through the mapping.
  if (length > 0) std::memcpy(state_->sram() + offset, data, length);
}

// One bit per tile: tile t is bit t mod 8 of byte t / 8, e.g. tile 11 is bit 3 of byte 1.
bool Chip::boot_copy_due(std::uint32_t tile) const {
  return (header().boot_copy_due[tile / 8] >> (tile % 8)) & 1;
}

void Chip::clear_boot_copy_due(std::uint32_t tile) const {
  state_->header().boot_copy_due[tile / 8] &= static_cast<std::uint8_t>(~(1U << (tile % 8)));
}

// Lands the pending autoloader image at kTileMemoryBegin of this tile and clears its bit. Every
// access to the tile's memory calls this first, so later writes overwrite the image and reads see
// it.
void Chip::settle_boot_copy(std::uint32_t tile) const {
  if (!boot_copy_due(tile)) return;
  const detail::Header& h = header();
  put_sram(std::size_t{tile} * detail::kSramBytes + (reg::kTileMemoryBegin - detail::kSramBase),
           reinterpret_cast<const std::uint8_t*>(h.boot_copy), std::size_t{h.boot_copy_words} * 4);
  clear_boot_copy_due(tile);
}

// Zero bytes skip eight tiles at once. The inner bound stops at the tile count, e.g. with 13 tiles
// byte 1 covers tiles 8 to 12 only.
void Chip::settle_boot_copies() const {
  const detail::Header& h = header();
  for (std::uint32_t byte = 0; byte < (h.tiles + 7) / 8; ++byte) {
    if (h.boot_copy_due[byte] == 0) continue;
    for (std::uint32_t t = byte * 8; t < byte * 8 + 8 && t < h.tiles; ++t) settle_boot_copy(t);
  }
}

// Checks the tile and range, then settles any pending autoloader copy before writing, so the copy
// cannot later land over these bytes.
std::expected<void, std::string> Chip::write_sram(std::uint16_t tile, std::uint32_t address,
                                                  std::span<const std::uint8_t> bytes) {
  if (tile >= tile_count()) return std::unexpected(fmt::format("tile {} does not exist", tile));
  if (!in_sram(address, bytes.size())) {
    return std::unexpected(fmt::format("0x{:x}+{} bytes is outside tile memory", address, bytes.size()));
  }
  settle_boot_copy(tile);
  put_sram(std::size_t{tile} * detail::kSramBytes + (address - detail::kSramBase), bytes.data(), bytes.size());
  return {};
}

// Writes the pieces one after another as a single range starting at address; the length checked is
// the sum of all pieces.
std::expected<void, std::string> Chip::write_sram(std::uint16_t tile, std::uint32_t address,
                                                  std::span<const std::span<const std::uint8_t>> pieces) {
  std::size_t length = 0;
  for (const auto& p : pieces) length += p.size();
  if (tile >= tile_count()) return std::unexpected(fmt::format("tile {} does not exist", tile));
  if (!in_sram(address, length)) {
    return std::unexpected(fmt::format("0x{:x}+{} bytes is outside tile memory", address, length));
  }
  if (boot_copy_due(tile)) {
    // A write that covers the autoloader's copy but its first bytes (a
    // bootloader writing the tile's image) takes those bytes along.
    const detail::Header& h = header();
    const std::size_t copy_bytes = std::size_t{h.boot_copy_words} * 4;
    const std::size_t skipped = address - reg::kTileMemoryBegin;
    // Suppose the write starts `skipped` bytes into the pending copy, with `skipped` no larger
    // than the copy, and reaches at least its end. Then only the copy's first `skipped` bytes
    // survive, so they become the first piece of one write from kTileMemoryBegin. E.g. a 1024-byte
    // copy and a write 16 bytes in covering past 1024: 16 copy bytes, then the write.
    if (address >= reg::kTileMemoryBegin && skipped <= copy_bytes && skipped + length >= copy_bytes) {
      gathered_.clear();
      gathered_.emplace_back(reinterpret_cast<const std::uint8_t*>(h.boot_copy), skipped);
      gathered_.insert(gathered_.end(), pieces.begin(), pieces.end());
      clear_boot_copy_due(tile);
      // The due bit is already clear, so this call takes the plain path below and leaves gathered_
      // untouched while it is being read.
      return write_sram(tile, reg::kTileMemoryBegin, std::span<const std::span<const std::uint8_t>>(gathered_));
    }
    settle_boot_copy(tile);
  }
  const std::size_t offset = std::size_t{tile} * detail::kSramBytes + (address - detail::kSramBase);
  // Writes of 4096 bytes or more go through the file; if that reports failure, the pieces are
  // copied through the mapping instead.
  if (length >= 4096 && state_->write_sram(offset, pieces)) return {};
  std::size_t at = offset;
  for (const auto& p : pieces) {
    if (!p.empty()) std::memcpy(state_->sram() + at, p.data(), p.size());
    at += p.size();
  }
  return {};
}

// Settles a pending autoloader copy first so the bytes read include the image.
std::expected<void, std::string> Chip::read_sram(std::uint16_t tile, std::uint32_t address,
                                                 std::span<std::uint8_t> out) const {
  if (tile >= tile_count()) return std::unexpected(fmt::format("tile {} does not exist", tile));
  if (!in_sram(address, out.size())) {
    return std::unexpected(fmt::format("0x{:x}+{} bytes is outside tile memory", address, out.size()));
  }
  settle_boot_copy(tile);
  // An empty span may have no storage at all.
  if (!out.empty()) std::memcpy(out.data(), sram(tile) + (address - detail::kSramBase), out.size());
  return {};
}

// Returns 0 for a missing tile, an unaligned address or one outside tile memory, without recording
// a host error.
std::uint32_t Chip::sram_word(std::uint16_t tile, std::uint32_t address) const {
  std::uint32_t word = 0;
  if (tile < tile_count() && address % 4 == 0 && in_sram(address, 4)) {
    settle_boot_copy(tile);
    std::memcpy(&word, sram(tile) + (address - detail::kSramBase), 4);
  }
  return word;
}

// Raw register access for device programs: no time passes, no rule fires, no program is told.
// Unaligned or out-of-range offsets read 0, and writes to them are ignored.
std::uint32_t Chip::peek(std::uint32_t offset) const {
  return offset % 4 == 0 && offset < reg::kConfigSpaceSize ? reg(offset) : 0;
}

void Chip::poke(std::uint32_t offset, std::uint32_t value) {
  if (offset % 4 == 0 && offset < reg::kConfigSpaceSize) reg(offset) = value;
}

// The pending table is unordered, and advance picks the earliest entry each time. A negative delay
// counts as zero, and a full table drops the write with a host error.
void Chip::schedule_write(std::chrono::nanoseconds delay, std::uint32_t offset, std::uint32_t value) {
  detail::Header& h = header();
  if (h.pending_count == detail::kMaxPending) {
    record_host_error("more than 512 scheduled device writes; one was dropped");
    return;
  }
  const std::uint64_t d = delay.count() > 0 ? static_cast<std::uint64_t>(delay.count()) : 0;
  h.pending[h.pending_count++] = detail::PendingWrite{h.clock_ns + d, offset, value};
}

ProgramState& Chip::program_state() { return header().program; }
const ProgramState& Chip::program_state() const { return header().program; }

// Returns a span over the attached host memory. An unknown id records a host error that tells a
// detached buffer from one never attached, and yields an empty span that callers must test.
std::span<std::uint8_t> Chip::host_buffer(std::uint32_t id) {
  auto it = buffers_.find(id);
  if (it == buffers_.end()) {
    record_host_error(detached_.contains(id) ? fmt::format("device used host buffer {} after it was detached", id)
                                             : fmt::format("device used host buffer {}, which was never attached", id));
    return {};
  }
  return {reinterpret_cast<std::uint8_t*>(it->second.address), it->second.length};
}

// True as soon as any program reports host data due; later programs are not asked.
bool Chip::host_data_due() {
  for (auto& p : programs_) {
    if (p->host_data_due(*this)) return true;
  }
  return false;
}

void Chip::add_program(std::unique_ptr<DeviceProgram> program) { programs_.push_back(std::move(program)); }

void Chip::trace_event(std::string_view text) {
  if (trace_) trace_->line(header().clock_ns, fmt::format("device {}", text));
}

// Only a chip failed in strict mode reports a fault, always as EIO on configuration access.
std::optional<SysError> Chip::fault() const {
  if (!failed_) return std::nullopt;
  return SysError{"configuration access", EIO};
}

// Counts the error in the persisted header, traces it, appends "time text" to host-errors.log and
// keeps it in memory. In strict mode it also fails the chip.
void Chip::record_host_error(std::string text) {
  const std::uint64_t time = header().clock_ns;
  if (config_.strict) failed_ = true;
  ++header().host_errors;
  if (trace_) trace_->line(time, "host-error " + text);
  // The log is opened on the first error and then kept open. If opening fails, the descriptor
  // stays -1 and the next error tries again.
  if (host_error_fd_ < 0) {
    const auto path = dir_ / "host-errors.log";
    auto fd = backend::system_call(
        "open", [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); });
    host_error_fd_ = fd ? *fd : -1;
  }
  if (host_error_fd_ >= 0) {
    const std::string line = fmt::format("{} {}\n", time, text);
    (void)support::write_all(host_error_fd_,
                             std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
  }
  host_errors_.push_back(HostError{time, std::move(text)});
}

// Reads back the lines record_host_error appends; a missing log gives an empty list.
std::vector<HostError> read_host_errors(const std::filesystem::path& dir) {
  std::vector<HostError> out;
  auto text = support::read_text_file(dir / "host-errors.log");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    // A line splits at its first space, e.g. "1200 autoloader reset while a copy is running" gives
    // time 1200 and the rest as text. A line without a space is skipped.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    HostError e;
    e.time_ns = std::strtoull(std::string(line.substr(0, space)).c_str(), nullptr, 10);
    e.text = std::string(line.substr(space + 1));
    out.push_back(std::move(e));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Time and rules

std::chrono::nanoseconds Chip::now() { return std::chrono::nanoseconds(header().clock_ns); }

// Zero or negative durations leave the clock and every device event untouched.
void Chip::sleep(std::chrono::nanoseconds duration) {
  if (duration.count() > 0) advance(static_cast<std::uint64_t>(duration.count()));
}

// Runs one device event per loop turn until the earliest is later than the target. The clock then
// moves to the target and every program gets on_time there. E.g. at clock 1000, advance(500) with
// a write due at 1200 and a batch due at 1300 runs the write at 1200, the batch at 1300, then
// on_time at 1500.
void Chip::advance(std::uint64_t ns) {
  detail::Header& h = header();
  const std::uint64_t target = h.clock_ns + ns;
  // Device events due by the target time, each at its own time and in time
  // order: scheduled writes, the end of an autoloader copy, the end of a
  // bootloader batch.
  for (;;) {
    // Linear scan for the earliest scheduled write; on equal times the lower index wins, so writes
    // scheduled at one time run in the order they were scheduled.
    std::uint32_t first = 0;
    for (std::uint32_t i = 1; i < h.pending_count; ++i) {
      if (h.pending[i].time_ns < h.pending[first].time_ns) first = i;
    }
    const std::uint64_t write_at = h.pending_count > 0 ? h.pending[first].time_ns : UINT64_MAX;
    const std::uint64_t copy_at = h.autoloader_copy_tiles != 0 ? h.autoloader_busy_until : UINT64_MAX;
    const std::uint64_t batch_at = h.program.batch_due_ns != 0 ? h.program.batch_due_ns : UINT64_MAX;
    const std::uint64_t at = std::min({write_at, copy_at, batch_at});
    if (at > target) break;
    // An event already overdue runs at the current time; the clock never moves back.
    h.clock_ns = std::max(h.clock_ns, at);
    if (at == write_at) {
      const detail::PendingWrite w = h.pending[first];
      // Shifting the tail down keeps the remaining writes in scheduling order.
      std::copy(h.pending + first + 1, h.pending + h.pending_count, h.pending + first);
      --h.pending_count;
      // A scheduled write sets the register directly: no rule, monitor or program sees it.
      reg(w.offset) = w.value;
      if (trace_) trace_->line(h.clock_ns, fmt::format("device-store {} <- 0x{:08x}", register_text(w.offset), w.value));
    } else if (at == copy_at) {
      finish_autoloader_copy();
    } else {
      for (auto& p : programs_) p->on_time(*this, std::chrono::nanoseconds(h.clock_ns));
      // Cleared even if no program cleared it, or batch_at would stay due and the loop would never
      // end.
      h.program.batch_due_ns = 0;  // done, whatever the programs made of it
    }
  }
  h.clock_ns = target;
  for (auto& p : programs_) p->on_time(*this, std::chrono::nanoseconds(target));
}

// Tries rules in configured order. At most one rule fires per event: the first that matches and
// passes its skip and times limits. A Write action is scheduled here, and the caller applies any
// other action of the returned rule.
const Rule* Chip::fire(Rule::Event event, std::optional<std::uint32_t> a, std::optional<std::uint32_t> b,
                       std::optional<std::uint32_t> c) {
  if (config_.rules.empty()) return nullptr;
  // The match fields of each event, in order.
  std::optional<std::uint32_t> request, offset, value, tile, context, instruction;
  switch (event) {
    case Rule::Event::Ioctl: request = a; break;
    case Rule::Event::Load: offset = a; break;
    case Rule::Event::Store: offset = a, value = b; break;
    case Rule::Event::Tdi: tile = a, context = b, instruction = c; break;
    case Rule::Event::Stop: tile = a, context = b; break;
  }
  // An unset rule field matches anything. A set field needs the event to supply that field with an
  // equal value, so a rule naming a value never matches an ioctl.
  auto matches = [](const std::optional<std::uint32_t>& want, const std::optional<std::uint32_t>& have) {
    return !want || (have && *want == *have);
  };
  for (std::size_t i = 0; i < config_.rules.size(); ++i) {
    const Rule& r = config_.rules[i];
    if (r.event != event || !matches(r.request, request) || !matches(r.offset, offset) || !matches(r.value, value) ||
        !matches(r.tile, tile) || !matches(r.context, context) || !matches(r.instruction, instruction)) {
      continue;
    }
    detail::RuleCounter& counter = header().rules[i];
    // seen saturates instead of wrapping, so a long-running rule never restarts its skip count.
    if (counter.seen != UINT32_MAX) ++counter.seen;
    // E.g. skip 2 and times 1: the first two matches only count, the third fires, and later
    // matches move on to later rules.
    if (counter.seen <= r.skip) continue;
    if (r.times && counter.fired >= *r.times) continue;
    ++counter.fired;
    if (trace_) trace_->line(header().clock_ns, fmt::format("rule {} fires", i));
    if (r.action == Rule::Action::Write) apply_write_action(r);
    return &r;
  }
  return nullptr;
}

void Chip::apply_write_action(const Rule& rule) {
  schedule_write(std::chrono::nanoseconds(rule.delay_ns), rule.write_offset, rule.action_value);
}

// ---------------------------------------------------------------------------
// Configuration-space loads and stores

std::uint32_t Chip::load32(std::uint32_t offset) {
  // Time passes before the checks, so even loads that fail or go to a failed chip advance the
  // clock.
  advance(config_.timing.load_ns);
  std::uint32_t value = 0xFFFFFFFF;
  if (failed_) {
    // A chip failed by a protocol error (strict mode) answers nothing.
  } else if (offset % 4 != 0 || offset >= reg::kConfigSpaceSize) {
    record_host_error(fmt::format("load from invalid configuration offset 0x{:x}", offset));
  } else {
    // The rule is matched before the read, and the read still runs, recording any host errors. A
    // Read action then replaces the value it produced.
    const Rule* rule = fire(Rule::Event::Load, offset, std::nullopt, std::nullopt);
    value = offset < kSystemEnd ? load_system(offset)
                                : load_tile((offset - reg::kTileBlockBase) / reg::kTileBlockSize,
                                            offset % reg::kTileBlockSize);
    if (rule != nullptr && rule->action == Rule::Action::Read) value = rule->action_value;
    // A load that failed a strict chip answers all ones, like every later load.
    if (failed_) value = 0xFFFFFFFF;
  }
  if (trace_) trace_->line(header().clock_ns, fmt::format("load {} = 0x{:08x}", register_text(offset), value));
  return value;
}

void Chip::store32(std::uint32_t offset, std::uint32_t value) {
  // The store is traced before any check, so dropped, invalid and failed-chip stores all appear in
  // the trace.
  advance(config_.timing.store_ns);
  if (trace_) trace_->line(header().clock_ns, fmt::format("store {} <- 0x{:08x}", register_text(offset), value));
  if (failed_) return;
  if (offset % 4 != 0 || offset >= reg::kConfigSpaceSize) {
    record_host_error(fmt::format("store to invalid configuration offset 0x{:x}", offset));
    return;
  }
  // The monitor sees the store before any rule, and it may fail the chip in strict mode, which
  // stops the store here.
  monitor_->on_store(offset, value);
  if (failed_) return;
  const Rule* rule = fire(Rule::Event::Store, offset, value, std::nullopt);
  // A Drop rule discards the store before the register changes or any program hears of it.
  if (rule != nullptr && rule->action == Rule::Action::Drop) return;
  if (offset < kSystemEnd) {
    store_system(offset, value);
  } else {
    store_tile((offset - reg::kTileBlockBase) / reg::kTileBlockSize, offset % reg::kTileBlockSize, value);
  }
}

// The busy bit of the autoloader control register comes from the clock against
// autoloader_busy_until, never from the stored word.
std::uint32_t Chip::load_system(std::uint32_t offset) {
  switch (offset) {
    case reg::kAutoloaderControl: {
      const bool busy = header().clock_ns < header().autoloader_busy_until;
      return (reg(offset) & ~reg::kAutoloaderBusy) | (busy ? reg::kAutoloaderBusy : 0);
    }
    case reg::kAutoloaderData:
      record_host_error("load from the write-only autoloader data port");
      return 0;
    default: break;
  }
  // Named system registers and plain registers read back their stored word; anything else is a
  // host error.
  if (!modelled_system(offset) && !plain_register(offset)) {
    record_host_error(fmt::format("load from unknown register 0x{:x}", offset));
    return 0xFFFFFFFF;
  }
  return reg(offset);
}

// Control stores are kept and then decoded as a command. Data-port stores are appended to staging
// and never reach the register word.
void Chip::store_system(std::uint32_t offset, std::uint32_t value) {
  detail::Header& h = header();
  switch (offset) {
    case reg::kAutoloaderControl:
      reg(offset) = value;
      autoloader_command(value);
      break;
    case reg::kAutoloaderData:
      if (h.autoloader_staged == detail::kStagingWords) {
        record_host_error("autoloader data port overflow (more than 1024 words staged)");
      } else {
        h.autoloader_staging[h.autoloader_staged++] = value;
      }
      break;
    default:
      if (!modelled_system(offset) && !plain_register(offset)) {
        record_host_error(fmt::format("store to unknown register 0x{:x}", offset));
        return;
      }
      reg(offset) = value;
  }
  // Programs see every store that gets this far, including data-port stores and overflows. A store
  // to an unknown register returned above and is not passed on.
  for (auto& p : programs_) p->on_store(*this, offset, value);
}

// The autoloader: words written to the data port are staged; a command
// (bit 8 of the control register) with a staging descriptor
// (0x02000000 | blocks << 10) accepts the staged image, and one with a copy
// descriptor (0x0209C000 | blocks) copies it to tile memory 0x4c000 of tiles
// 0 .. n-1. The command's bits 5..0 carry the transfer remainder, (words - 1)
// mod 64 of the staged image; a staging command has bit 20 set and nothing
// in bits 19..9, a copy command carries n - 1 in bits 19..9. Writing 0
// resets the autoloader.
void Chip::autoloader_command(std::uint32_t value) {
  // A command is refused while the autoloader is busy, and a copy needs enough blocks accepted by
  // an earlier staging command. Each block is 256 words.
  detail::Header& h = header();
  if (value == 0) {
    if (h.autoloader_copy_tiles != 0) {
      record_host_error("autoloader reset while a copy is running");
      h.autoloader_copy_tiles = 0;
    }
    h.autoloader_staged = 0;
    h.autoloader_accepted = 0;
    h.autoloader_busy_until = h.clock_ns;
    return;
  }
  if ((value & reg::kAutoloaderBusy) == 0) {
    record_host_error(fmt::format("autoloader control 0x{:08x} is neither a reset (0) nor a command (bit 8)", value));
    return;
  }
  if (h.clock_ns < h.autoloader_busy_until) {
    record_host_error("autoloader command while the autoloader is busy");
    return;
  }
  const std::uint32_t descriptor = reg(reg::kAutoloaderDescriptor);
  // E.g. 1024 staged words give remainder 1023 mod 64 = 63; none staged gives 0.
  const std::uint32_t remainder = h.autoloader_staged == 0 ? 0 : (h.autoloader_staged - 1) % 64;
  if ((descriptor & ~0x7U) == 0x0209C000U) {
    const std::uint32_t blocks = descriptor & 0x7;
    const std::uint32_t words = blocks * 256;
    // E.g. a copy command of 0x1F3F with 1024 words staged carries 15 in bits 19..9, so 16 tiles,
    // and the copy takes 16 × 1024 × 2 = 32768 ns.
    const std::uint32_t tiles = ((value >> 9) & 0x7FF) + 1;
    if (blocks == 0 || blocks > 4 || h.autoloader_accepted < blocks) {
      record_host_error(fmt::format("autoloader copy of {} KiB with {} KiB accepted by a staging command", blocks,
                                    h.autoloader_accepted));
      return;
    }
    // Bits 31..20 must be clear, and bits 8..0 must be exactly the command bit plus the remainder.
    if ((value >> 20) != 0 || (value & 0x1FF) != (reg::kAutoloaderBusy | remainder)) {
      record_host_error(fmt::format("autoloader copy command 0x{:08x} does not carry transfer remainder {}", value,
                                    remainder));
      return;
    }
    if (tiles > tile_count()) {
      record_host_error(fmt::format("autoloader copy to {} tiles on a chip of {}", tiles, tile_count()));
      return;
    }
    // The image lands in tile memory when the autoloader is done.
    h.autoloader_copy_tiles = tiles;
    h.autoloader_copy_words = words;
    h.autoloader_busy_until = h.clock_ns + std::uint64_t{tiles} * words * kAutoloaderCopyNsPerWord;
  } else if ((descriptor & ~(0x7U << 10)) == 0x02000000U) {
    // The staging block count in bits 12..10 must describe exactly the staged words, e.g. 4 blocks
    // for 1024 words, which then take 10240 ns to accept.
    const std::uint32_t blocks = (descriptor >> 10) & 0x7;
    if (blocks == 0 || blocks > 4 || blocks * 256 != h.autoloader_staged) {
      record_host_error(
          fmt::format("autoloader staging descriptor of {} KiB with {} words staged", blocks, h.autoloader_staged));
      return;
    }
    // The command must be 0x00100100 plus the remainder; any bits in 19..9 or a wrong remainder
    // are refused.
    if ((value & ~0x3FU) != 0x00100100U || (value & 0x3F) != remainder) {
      record_host_error(fmt::format("autoloader staging command 0x{:08x} is not 0x{:08x}", value,
                                    0x00100100U | remainder));
      return;
    }
    h.autoloader_accepted = blocks;
    h.autoloader_busy_until = h.clock_ns + std::uint64_t{h.autoloader_staged} * kAutoloaderStageNsPerWord;
  } else {
    record_host_error(fmt::format("unknown autoloader descriptor 0x{:08x}", descriptor));
  }
}

// Runs from advance when the copy time is over. The header holds only one pending image, so any
// earlier copy still due is landed first. Then the staged words become the pending image for tiles
// 0 to n-1, and the programs are told.
void Chip::finish_autoloader_copy() {
  detail::Header& h = header();
  const std::uint32_t tiles = h.autoloader_copy_tiles;
  h.autoloader_copy_tiles = 0;
  // An earlier copy still due lands first; this one is kept until each
  // tile's memory is next accessed.
  settle_boot_copies();
  // The staged words stay in staging after this copy, so another copy command can use them again
  // without restaging.
  h.boot_copy_words = h.autoloader_copy_words;
  std::memcpy(h.boot_copy, h.autoloader_staging, std::size_t{h.boot_copy_words} * 4);
  // Whole bytes of the bitmap are set at once, then the remaining tiles bit by bit; e.g. 13 tiles
  // set byte 0 to 0xFF and bits 0 to 4 of byte 1.
  std::memset(h.boot_copy_due, 0xFF, tiles / 8);
  for (std::uint32_t t = tiles / 8 * 8; t < tiles; ++t) h.boot_copy_due[t / 8] |= static_cast<std::uint8_t>(1U << (t % 8));
  if (trace_) trace_->line(h.clock_ns, fmt::format("device autoloader copy to {} tiles done", tiles));
  for (auto& p : programs_) p->on_autoloader_copy(*this, tiles);
}

// ---------------------------------------------------------------------------
// Tile control blocks

bool Chip::tdi_busy(std::uint32_t tile) const {
  // Tiles past the chip's count are never busy.
  return tile < tile_count() && (tdi_status(tile) & reg::kTdiStatusBusy) != 0;
}

// While a tile is stuck or inside its busy window, the status shows only the busy bit, and the
// last error appears once the window ends.
std::uint32_t Chip::tdi_status(std::uint32_t tile) const {
  const TileRecord& t = tile_record(tile);
  const bool busy = (t.tdi_flags & detail::kTdiStuck) != 0 || header().clock_ns < t.tdi_busy_until;
  return busy ? reg::kTdiStatusBusy : (t.tdi_error & reg::kTdiStatusErrorMask);
}

// Reads go by register within the tile's block. Write-only and unknown registers record a host
// error, answering 0 and 0xFFFFFFFF respectively.
std::uint32_t Chip::load_tile(std::uint32_t tile, std::uint32_t r) {
  if (tile >= tile_count()) {
    record_host_error(fmt::format("load from the control block of tile {}, which this chip does not have", tile));
    return 0xFFFFFFFF;
  }
  const std::uint32_t offset = reg::tile_block(tile) + r;
  switch (r) {
    // Two bits per context, context c at bits 2c and 2c+1: bit 0 active, bit 1 trapped or
    // debug-stopped. E.g. context 0 active and context 2 trapped read 0x21.
    case reg::kContextState: {
      std::uint32_t state = 0;
      const TileRecord& t = tile_record(tile);
      for (std::uint32_t c = 0; c < reg::kContextsPerTile; ++c) {
        const std::uint32_t f = t.contexts[c].flags;
        const std::uint32_t bits = ((f & detail::kActive) ? 1U : 0U) |
                                   ((f & (detail::kTrapped | detail::kDebugStopped)) ? 2U : 0U);
        state |= bits << (2 * c);
      }
      return state;
    }
    case reg::kStopRequest:
    case reg::kTdiInstruction:
    case reg::kTdiContext:
    case reg::kBreakControl:
      return reg(offset);
    // Reading data mid-instruction is recorded, but the current register word is still returned.
    case reg::kTdiData:
      if (tdi_status(tile) & reg::kTdiStatusBusy) {
        record_host_error(fmt::format("tile {} TDI data read while an instruction is in flight", tile));
      }
      return reg(offset);
    case reg::kTdiStatus:
      return tdi_status(tile);
    case reg::kRelease:
    case reg::kTdiCommand:
      record_host_error(fmt::format("load from write-only register tile {} {}", tile, tile_register_name(r)));
      return 0;
    default:
      record_host_error(fmt::format("load from unknown register 0x{:x} (tile {} block +0x{:x})", offset, tile, r));
      return 0xFFFFFFFF;
  }
}

void Chip::store_tile(std::uint32_t tile, std::uint32_t r, std::uint32_t value) {
  if (tile >= tile_count()) {
    record_host_error(fmt::format("store to the control block of tile {}, which this chip does not have", tile));
    return;
  }
  const std::uint32_t offset = reg::tile_block(tile) + r;
  TileRecord& t = tile_record(tile);
  // Taken before the switch, so it reflects the instruction in flight before this store.
  const bool busy = (tdi_status(tile) & reg::kTdiStatusBusy) != 0;
  switch (r) {
    case reg::kContextState:
    case reg::kTdiStatus:
      record_host_error(fmt::format("store to read-only register tile {} {}", tile, tile_register_name(r)));
      return;
    // The register keeps the written value, which release checks later. Bits above the contexts
    // are recorded as an error, while the valid bits still take effect.
    case reg::kStopRequest:
      reg(offset) = value;
      // Each named context not already stopped becomes debug-stopped. An Ignore rule for that tile
      // and context leaves it running, and an already stopped context fires no Stop rule.
      if (value >> reg::kContextsPerTile) {
        record_host_error(fmt::format("tile {} stop request 0x{:x} names contexts that do not exist", tile, value));
      }
      for (std::uint32_t c = 0; c < reg::kContextsPerTile; ++c) {
        ContextRecord& ctx = t.contexts[c];
        if ((value & (1U << c)) == 0 || (ctx.flags & detail::kDebugStopped)) continue;
        const Rule* rule = fire(Rule::Event::Stop, tile, c, std::nullopt);
        if (rule != nullptr && rule->action == Rule::Action::Ignore) continue;
        ctx.flags |= detail::kDebugStopped;
      }
      return;
    case reg::kTdiInstruction:
      reg(offset) = value;
      // The instruction is kept in its register even when refused. Only a prior start command arms
      // the tile, and execute_tdi disarms it, so each command allows one instruction.
      if ((t.tdi_flags & detail::kTdiArmed) == 0) {
        record_host_error(fmt::format("tile {} TDI instruction 0x{:08x} stored without a TDI command", tile, value));
        return;
      }
      execute_tdi(tile, value);
      return;
    case reg::kTdiContext:
    case reg::kBreakControl:
      reg(offset) = value;
      return;
    case reg::kTdiData:
      if (busy) record_host_error(fmt::format("tile {} TDI data written while an instruction is in flight", tile));
      reg(offset) = value;
      return;
    // A context is released only when it is debug-stopped and its stop-request bit is clear. E.g.
    // with stop request 0x1 still set, releasing 0x1 records an error and the context stays
    // stopped.
    case reg::kRelease:
      if (value >> reg::kContextsPerTile) {
        record_host_error(fmt::format("tile {} release 0x{:x} names contexts that do not exist", tile, value));
      }
      for (std::uint32_t c = 0; c < reg::kContextsPerTile; ++c) {
        if ((value & (1U << c)) == 0) continue;
        ContextRecord& ctx = t.contexts[c];
        if ((ctx.flags & detail::kDebugStopped) == 0) {
          record_host_error(fmt::format("release of tile {} context {}, which no stop request stopped", tile, c));
        } else if (reg(reg::tile_block(tile) + reg::kStopRequest) & (1U << c)) {
          record_host_error(fmt::format("release of tile {} context {} while its stop request is set", tile, c));
        } else {
          ctx.flags &= ~detail::kDebugStopped;
        }
      }
      return;
    // The only command is start, which arms the tile and ends any busy window. A command during a
    // normal busy window is recorded but still takes effect.
    case reg::kTdiCommand:
      if (value != reg::kTdiStart) {
        record_host_error(fmt::format("tile {} unknown TDI command 0x{:x}", tile, value));
        return;
      }
      if (busy && (t.tdi_flags & detail::kTdiStuck) == 0) {
        record_host_error(fmt::format("tile {} TDI command while an instruction is in flight", tile));
      }
      // A new command abandons a stuck instruction.
      t.tdi_flags = detail::kTdiArmed;
      t.tdi_busy_until = 0;
      return;
    default:
      record_host_error(fmt::format("store to unknown register 0x{:x} (tile {} block +0x{:x})", offset, tile, r));
      return;
  }
}

// Executes one TDI instruction. The model knows exactly the instruction
// sequences of the debug protocol:
//   0x41000001            fetch the context status into the debug scratch
//   0x41000000            fetch the program counter into the debug scratch
//   0x41010070            latch TDI data as an SRAM address
//   0x01F01000            load the SRAM word at the latched address into the scratch
//   0x43008070 | r << 20  move M register r to TDI data; with r = 0 right after
//                         a fetch, the scratch instead
void Chip::execute_tdi(std::uint32_t tile, std::uint32_t instruction) {
  // Reads the target context from the TDI context register at the moment of the instruction,
  // disarms the tile and clears the previous error before anything else.
  TileRecord& t = tile_record(tile);
  const std::uint32_t block = reg::tile_block(tile);
  const std::uint32_t context = reg(block + reg::kTdiContext);
  t.tdi_flags &= ~detail::kTdiArmed;
  t.tdi_error = 0;
  // A Stuck rule leaves no busy window and sets the stuck flag. Status then stays busy until a new
  // TDI command.
  const Rule* rule = fire(Rule::Event::Tdi, tile, context, instruction);
  std::uint32_t error = 0;
  if (rule != nullptr && rule->action == Rule::Action::Stuck) {
    t.tdi_flags |= detail::kTdiStuck;
    if (trace_) {
      trace_->line(header().clock_ns,
                   fmt::format("tdi tile {} context {} instruction 0x{:08x} stuck", tile, context, instruction));
    }
    return;
  }
  // A Status rule skips the instruction itself but still opens the busy window and records its
  // value as the error.
  if (rule != nullptr && rule->action == Rule::Action::Status) {
    error = rule->action_value;
  } else if (context >= reg::kContextsPerTile) {
    record_host_error(fmt::format("tile {} TDI instruction for context {}, which does not exist", tile, context));
    error = kTdiNoContext;
  } else {
    ContextRecord& ctx = t.contexts[context];
    // Instructions run only on a context that is inactive, trapped or debug-stopped; a running
    // context answers the running error.
    const bool stopped = (ctx.flags & (detail::kTrapped | detail::kDebugStopped)) != 0;
    if ((ctx.flags & detail::kActive) && !stopped) {
      record_host_error(fmt::format("tile {} TDI instruction on running context {}", tile, context));
      error = kTdiContextRunning;
    } else if (instruction == reg::tdi::kLoadStatus) {
      ctx.scratch = ctx.status;
      ctx.scratch_valid = 1;
    } else if (instruction == reg::tdi::kLoadProgramCounter) {
      ctx.scratch = ctx.pc;
      ctx.scratch_valid = 1;
    } else if (instruction == reg::tdi::kLoadAddress) {
      ctx.latch = reg(block + reg::kTdiData);
      ctx.latch_valid = 1;
    } else if (instruction == reg::tdi::kLoadWord) {
      if (!ctx.latch_valid) {
        record_host_error(fmt::format("tile {} TDI SRAM load without a latched address", tile));
        error = kTdiBadInstruction;
      } else if (ctx.latch % 4 != 0 || !in_sram(ctx.latch, 4)) {
        record_host_error(fmt::format("tile {} TDI SRAM load from invalid address 0x{:x}", tile, ctx.latch));
        error = kTdiBadAddress;
      } else {
        ctx.scratch = sram_word(static_cast<std::uint16_t>(tile), ctx.latch);
        ctx.scratch_valid = 1;
      }
      // The latch is used up by every word load, whether the load succeeded or failed.
      ctx.latch_valid = 0;
    } else if ((instruction & ~(0xFU << reg::tdi::kMRegisterShift)) == reg::tdi::kReadMRegister) {
      const std::uint32_t r = (instruction >> reg::tdi::kMRegisterShift) & 0xF;
      // M register 0 returns the scratch only while it holds a fresh fetch. Every move clears the
      // scratch, so a second move of register 0 reads the register itself.
      reg(block + reg::kTdiData) = (r == 0 && ctx.scratch_valid) ? ctx.scratch : ctx.m[r];
      ctx.scratch_valid = 0;
    } else {
      record_host_error(fmt::format("tile {} unknown TDI instruction 0x{:08x}", tile, instruction));
      error = kTdiBadInstruction;
    }
  }
  t.tdi_error = error;
  // Every completed instruction keeps the tile busy for tdi_ns, so the host must poll status
  // before reading data or issuing another command.
  t.tdi_busy_until = header().clock_ns + config_.timing.tdi_ns;
  if (trace_) {
    trace_->line(header().clock_ns, fmt::format("tdi tile {} context {} instruction 0x{:08x} -> error {} data 0x{:08x}",
                                                tile, context, instruction, error, reg(block + reg::kTdiData)));
  }
}

// ---------------------------------------------------------------------------
// Kernel-driver requests

SysResult<int> Chip::ioctl(unsigned long request, std::uintptr_t argument) {
  // Time passes before any check, and a failed chip answers EIO without running the request.
  advance(config_.timing.ioctl_ns);
  SysResult<int> result = std::unexpected(SysError{"ioctl", EIO});
  if (!failed_) {
    // The monitor sees only requests made after a successful attach, so it never sees the attach
    // itself. It may fail the chip, and then the request is not carried out.
    if (attached_) monitor_->on_ioctl(request, argument);
    if (!failed_) result = ioctl_impl(request, argument);
    if (failed_) result = std::unexpected(SysError{"ioctl", EIO});
  }
  if (trace_) {
    std::string detail;
    if (request == abi::kAttachHostBuffer && argument != 0) {
      const auto* rec = reinterpret_cast<const abi::HostBufferAttachment*>(argument);
      detail = fmt::format(" id={} length={}", rec->id, rec->length);
    } else if (request == abi::kDetachHostBuffer) {
      detail = fmt::format(" id={}", argument);
    } else if (request != abi::kIcuMailbox && request != abi::kSetSecondaryIpuId) {
      detail = fmt::format(" arg={}", argument);
    }
    trace_->line(header().clock_ns, fmt::format("ioctl 0x{:x} {}{} -> {}", request, request_name(request), detail,
                                                result ? std::string("ok") : fmt::format("errno {}", result.error().code)));
  }
  return result;
}

// Decodes one driver request against the handle's attach state and host-buffer maps, recording a
// host error and returning the matching errno for each misuse.
SysResult<int> Chip::ioctl_impl(unsigned long request, std::uintptr_t argument) {
  auto error = [](int code) { return std::unexpected(SysError{"ioctl", code}); };
  // A matching Fail rule returns its value as the errno before any check, even before attach.
  const Rule* rule = fire(Rule::Event::Ioctl, static_cast<std::uint32_t>(request), std::nullopt, std::nullopt);
  if (rule != nullptr && rule->action == Rule::Action::Fail) return error(static_cast<int>(rule->action_value));
  auto name_text = [&] { return fmt::format("request 0x{:x} ({})", request, request_name(request)); };
  // Every request but attach needs an attached handle.
  if (!attached_ && request != abi::kAttachIpu) {
    record_host_error(name_text() + " before attach");
    return error(EINVAL);
  }
  // These requests carry no argument; anything other than 0 is recorded and refused with EINVAL.
  auto value_argument = [&]() -> bool {
    if (argument == 0) return true;
    record_host_error(fmt::format("{} with argument {}, not 0", name_text(), argument));
    return false;
  };
  switch (request) {
    case abi::kAttachIpu:
      if (!value_argument()) return error(EINVAL);
      if (attached_) {
        record_host_error("second attach of the same handle");
        return error(EBUSY);
      }
      attached_ = true;
      return 0;
    case abi::kSetIpuId:
    case abi::kStopMonitoring:
    case abi::kStartMonitoring:
    case abi::kAccumulateErrors:
    case abi::kNotifyReset:
      if (!value_argument()) return error(EINVAL);
      return 0;
    case abi::kSetSecondaryIpuId: {
      if (argument == 0) {
        record_host_error(name_text() + " without an argument record");
        return error(EFAULT);
      }
      const auto* id = reinterpret_cast<const std::uint32_t*>(argument);
      if (*id != 0) record_host_error(fmt::format("{} with id {}, not 0", name_text(), *id));
      return 0;
    }
    case abi::kIcuMailbox: {
      const auto* t = reinterpret_cast<const abi::IcuMailboxTransaction*>(argument);
      if (t == nullptr || t->request == 0 || t->response == 0) {
        record_host_error(name_text() + " without request or response buffer");
        return error(EFAULT);
      }
      const auto* req = reinterpret_cast<const abi::IcuMessage*>(t->request);
      abi::IcuMessage resp{};
      // Only the reset request is known, and it resets every program. A response is written for
      // any request, with a zero first word when the request is unknown.
      if (req->words[0] == abi::kIcuResetRequest) {
        resp.words[0] = kIcuResetAcknowledge;
        for (auto& p : programs_) p->on_reset(*this);
      } else {
        record_host_error(fmt::format("unknown ICU mailbox request 0x{:08x}", req->words[0]));
      }
      // An IcuResponse rule replaces the first response word after the request was handled, so a
      // reset still happens.
      if (rule != nullptr && rule->action == Rule::Action::IcuResponse) resp.words[0] = rule->action_value;
      std::memcpy(reinterpret_cast<void*>(t->response), &resp, sizeof resp);
      return 0;
    }
    case abi::kAttachHostBuffer: {
      if (argument == 0) {
        record_host_error(name_text() + " without an argument record");
        return error(EFAULT);
      }
      // Empty buffers are refused with EINVAL, address 0 with EFAULT and an id already attached
      // with EBUSY. A new attach clears the id from the detached set.
      const auto rec = *reinterpret_cast<const abi::HostBufferAttachment*>(argument);
      if (rec.length == 0) {
        record_host_error(fmt::format("attach of empty host buffer {}", rec.id));
        return error(EINVAL);
      }
      if (rec.address == 0) {
        record_host_error(fmt::format("attach of host buffer {} at address 0", rec.id));
        return error(EFAULT);
      }
      if (buffers_.contains(rec.id)) {
        record_host_error(fmt::format("attach of host buffer {}, which is already attached", rec.id));
        return error(EBUSY);
      }
      buffers_[rec.id] = Buffer{static_cast<std::uintptr_t>(rec.address), rec.length};
      detached_.erase(rec.id);
      for (auto& p : programs_) p->on_buffer(*this, rec.id, true);
      return 0;
    }
    case abi::kDetachHostBuffer: {
      // The argument is the id itself; values beyond 32 bits or ids not attached are refused with
      // EINVAL.
      if (argument > UINT32_MAX || !buffers_.contains(static_cast<std::uint32_t>(argument))) {
        record_host_error(fmt::format("detach of host buffer {}, which is not attached", argument));
        return error(EINVAL);
      }
      const auto id = static_cast<std::uint32_t>(argument);
      buffers_.erase(id);
      detached_.insert(id);
      for (auto& p : programs_) p->on_buffer(*this, id, false);
      return 0;
    }
    case abi::kDetachAllHostBuffers: {
      if (!value_argument()) return error(EINVAL);
      // The map is copied so buffers_ is already empty when each program hears of each detach.
      auto ids = buffers_;
      buffers_.clear();
      for (const auto& [id, buffer] : ids) {
        detached_.insert(id);
        for (auto& p : programs_) p->on_buffer(*this, id, false);
      }
      return 0;
    }
    default:
      record_host_error(fmt::format("unknown request 0x{:x}", request));
      return error(ENOTTY);
  }
}

}  // namespace ipu::sim
