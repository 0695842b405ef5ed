// The secondary bootloader, as the tiles run it once the autoloader has
// copied it in. It waits for GS1 marks: each mark 1 hands it a batch of tile
// images in the transport (host buffer 0), which it checks strictly, writes
// to tile memory at 0x4c010 and acknowledges by counting GS1 back to 0. A
// transport whose descriptor area is all 0xFF (the sentinel) starts the
// application on every loaded tile; the next mark is the application's
// initial synchronisation, which it also counts back to 0.
//
// Transport during a batch: 64 descriptors of (u32 offset, u32 frames) in
// bytes 0..512, zeros up to 0x1000, then the tiles' frames back to back in
// descriptor order. A frame is 1024 bytes: index, physical tile, flags
// (bit 27 on the last frame), zero, 992 payload bytes, sixteen 0xFF bytes.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "programs.hpp"

namespace ipu::sim::detail {

namespace {

namespace reg = backend::reg;

constexpr std::uint32_t kTransportId = 0;
constexpr std::size_t kDescriptorArea = 0x1000;
constexpr std::size_t kDescriptors = 64;
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kPayload = 992;
constexpr std::uint32_t kMaxFrames = 643;
constexpr std::uint32_t kLastFrame = 0x08000000;
constexpr std::uint32_t kImageAddress = 0x4C010;
constexpr std::uint32_t kTransportExchangeValue = 0x07FFFFFA;
constexpr std::uint32_t kGroupAOperating = 2;
constexpr std::uint32_t kCcsrTransportBits = (1U << 1) | (1U << 10);
constexpr std::uint32_t kHspControlTransport = 0x800;
constexpr std::uint64_t kBatchBaseNs = 2000;

class BootProgram final : public DeviceProgram {
 public:
  explicit BootProgram(const DeviceProgramConfig& config) : config_(config) {}

  void on_autoloader_copy(Chip& chip, std::uint32_t tiles) override {
    ProgramState& s = chip.program_state();
    reset(s);
    s.phase = Phase::Bootloader;
    s.boot_tiles = tiles;
    // Every tile that received it runs the bootloader on its supervisor.
    for (std::uint32_t t = 0; t < tiles; ++t) {
      Context supervisor;
      supervisor.active = true;
      supervisor.pc = reg::kTileMemoryBegin;
      chip.set_context(static_cast<std::uint16_t>(t), 0, supervisor);
      for (std::uint32_t c = 1; c < reg::kContextsPerTile; ++c) chip.set_context(static_cast<std::uint16_t>(t), c, {});
    }
  }

  void on_reset(Chip& chip) override {
    ProgramState& s = chip.program_state();
    reset(s);
  }

  void on_store(Chip& chip, std::uint32_t offset, std::uint32_t value) override {
    if (offset != reg::kGs1) return;
    ProgramState& s = chip.program_state();
    const std::uint32_t mark = value & reg::kMarkMask;
    if (mark == 0 || (s.phase != Phase::Bootloader && s.phase != Phase::Started)) return;
    if (counting_back(chip, reg::kGs1)) {
      chip.record_host_error(
          fmt::format("GS1 mark {} while the secondary bootloader still counts the previous mark", mark));
      return;
    }
    if (s.phase == Phase::Started) {
      // The application's initial synchronisation.
      s.phase = Phase::Synchronised;
      if (chip.tracing()) chip.trace_event(fmt::format("initial sync mark {}", mark));
      count_back(chip, reg::kGs1, 0, config_.sync_ns);
      return;
    }
    if (mark != 1) {
      chip.record_host_error(fmt::format("secondary bootloader expects GS1 mark 1, observed {}", mark));
      return;
    }
    std::span<std::uint8_t> transport = chip.host_buffer(kTransportId);
    if (transport.empty()) return;  // recorded by host_buffer
    const std::uint32_t batch_number = s.batches;
    auto what = [batch_number] { return fmt::format("bootloader batch {}", batch_number); };
    if (!exchange_ready(chip, what)) return;
    if (transport.size() < kDescriptorArea) {
      chip.record_host_error(fmt::format("{}: the transport holds {} bytes, less than its descriptor area", what(),
                                         transport.size()));
      return;
    }
    if (sentinel(transport)) {
      start(chip);
      return;
    }
    // The bootloader reads the batch and acknowledges it when done, after
    // 2 us and its time per frame.
    std::uint64_t frames = 0;
    for (std::size_t i = 0; i < kDescriptors; ++i) frames += std::min(le32(transport.data() + 8 * i + 4), kMaxFrames);
    s.batch_due_ns = static_cast<std::uint64_t>(chip.now().count()) + kBatchBaseNs + frames * config_.bootloader.frame_ns;
    s.gs1_due_ns = s.batch_due_ns;
  }

  void on_time(Chip& chip, std::chrono::nanoseconds now) override {
    ProgramState& s = chip.program_state();
    if (s.batch_due_ns == 0 || static_cast<std::uint64_t>(now.count()) < s.batch_due_ns) return;
    s.batch_due_ns = 0;
    const std::uint32_t batch_number = s.batches;
    auto what = [batch_number] { return fmt::format("bootloader batch {}", batch_number); };
    std::span<std::uint8_t> transport = chip.host_buffer(kTransportId);
    if (transport.size() < kDescriptorArea) {
      if (!transport.empty()) {
        chip.record_host_error(fmt::format("{}: the transport holds {} bytes, less than its descriptor area", what(),
                                           transport.size()));
      }
      return;
    }
    for (const TransportFault& f : config_.bootloader.corrupt) {
      if (f.batch == s.batches && f.offset < transport.size()) transport[f.offset] ^= f.mask;
    }
    if (sentinel(transport)) {
      chip.record_host_error(fmt::format("{}: the host wrote the sentinel before the batch was acknowledged", what()));
      return;
    }
    batch(chip, transport, what);
  }

 private:
  // Back to a fresh program; the behaviours' words stay bound to the same
  // application list.
  static void reset(ProgramState& s) {
    const std::uint64_t hash = s.behaviour_hash;
    std::memset(&s, 0, sizeof s);
    s.behaviour_hash = hash;
  }

  static bool sentinel(std::span<const std::uint8_t> transport) {
    return std::all_of(transport.begin(), transport.begin() + kDescriptorArea, [](std::uint8_t b) { return b == 0xFF; });
  }

  // The transport is read through the exchange buffers, which the host must
  // have set up for it.
  template <typename What>
  bool exchange_ready(Chip& chip, const What& what) {
    for (std::uint32_t i = 0; i < reg::kExchangeGroupCount; ++i) {
      const std::uint32_t a = chip.peek(reg::kExchangeGroupA + i * reg::kExchangeGroupStride);
      const std::uint32_t b = chip.peek(reg::kExchangeGroupB + i * reg::kExchangeGroupStride);
      if (b != kTransportExchangeValue || a != kGroupAOperating) {
        chip.record_host_error(fmt::format(
            "{}: exchange buffers are not set up for the transport (group A[{}] = 0x{:08x}, group B[{}] = 0x{:08x})",
            what(), i, a, i, b));
        return false;
      }
    }
    if (const std::uint32_t ccsr = chip.peek(reg::kCcsr); ccsr & kCcsrTransportBits) {
      chip.record_host_error(fmt::format("{}: ccsr 0x{:08x} has bit 1 or 10 set", what(), ccsr));
      return false;
    }
    if ((chip.peek(reg::kHspControl) & kHspControlTransport) == 0) {
      chip.record_host_error(fmt::format("{}: HSP control does not hold 0x800", what()));
      return false;
    }
    return true;
  }

  // Whether frame `k` of a tile's frames carries the expected header and
  // trailer (the common case, checked in a few word compares).
  static bool frame_intact(const std::uint8_t* f, std::uint32_t k, std::uint32_t tile, bool last) {
    std::uint64_t trailer[2];
    std::memcpy(trailer, f + 16 + kPayload, 16);
    return le32(f) == k && le32(f + 4) == tile && le32(f + 8) == (last ? kLastFrame : 0) && le32(f + 12) == 0 &&
           (trailer[0] & trailer[1]) == ~std::uint64_t{0};
  }

  template <typename What>
  void batch(Chip& chip, std::span<std::uint8_t> transport, const What& what) {
    ProgramState& s = chip.program_state();
    auto error = [&](const std::string& text) { chip.record_host_error(fmt::format("{}: {}", what(), text)); };
    if (!std::all_of(transport.begin() + kDescriptors * 8, transport.begin() + kDescriptorArea,
                     [](std::uint8_t b) { return b == 0; })) {
      return error("descriptor area bytes 512..4096 are not zero");
    }
    std::size_t cursor = kDescriptorArea;
    std::uint64_t total_frames = 0;
    for (std::size_t i = 0; i < kDescriptors; ++i) {
      const std::uint32_t offset = le32(transport.data() + 8 * i);
      const std::uint32_t frames = le32(transport.data() + 8 * i + 4);
      auto d = [i] { return fmt::format("descriptor {}", i); };
      if (offset != cursor) return error(fmt::format("{} points at 0x{:x}, not 0x{:x}", d(), offset, cursor));
      if (frames == 0 || frames > kMaxFrames) {
        return error(fmt::format("{} names {} frames (1..{})", d(), frames, kMaxFrames));
      }
      if (offset + std::size_t{frames} * kFrameBytes > transport.size()) {
        return error(fmt::format("{} frames run past the end of the transport", d()));
      }
      const std::uint8_t* first = transport.data() + offset;
      const std::uint32_t tile = le32(first + 4);
      if (tile >= s.boot_tiles) {
        return error(fmt::format("{} is for tile {}, which runs no secondary bootloader", d(), tile));
      }
      if (s.is_loaded(tile)) return error(fmt::format("{} loads tile {} a second time", d(), tile));
      pieces_.clear();
      for (std::uint32_t k = 0; k < frames; ++k) {
        const std::uint8_t* f = first + std::size_t{k} * kFrameBytes;
        // The transport outgrows the caches: fetch the frames ahead.
        __builtin_prefetch(f + 8 * kFrameBytes);
        __builtin_prefetch(f + 8 * kFrameBytes + 16 + kPayload);
        if (frame_intact(f, k, tile, k + 1 == frames)) {
          pieces_.emplace_back(f + 16, kPayload);
          continue;
        }
        auto fr = [&] { return fmt::format("{} frame {}", d(), k); };
        if (le32(f) != k) return error(fmt::format("{} has index {}", fr(), le32(f)));
        if (le32(f + 4) != tile) return error(fmt::format("{} is for tile {}, not tile {}", fr(), le32(f + 4), tile));
        const std::uint32_t flags = k + 1 == frames ? kLastFrame : 0;
        if (le32(f + 8) != flags) return error(fmt::format("{} has flags 0x{:08x}, not 0x{:08x}", fr(), le32(f + 8), flags));
        if (le32(f + 12) != 0) return error(fmt::format("{} header bytes 12..16 are not zero", fr()));
        if (!std::all_of(f + 16 + kPayload, f + kFrameBytes, [](std::uint8_t b) { return b == 0xFF; })) {
          return error(fmt::format("{} does not end in sixteen 0xff bytes", fr()));
        }
        pieces_.emplace_back(f + 16, kPayload);
      }
      if (auto r = chip.write_sram(static_cast<std::uint16_t>(tile), kImageAddress, pieces_); !r) {
        return error(fmt::format("{}: {}", d(), r.error()));
      }
      s.loaded[tile / 8] |= static_cast<std::uint8_t>(1U << (tile % 8));
      ++s.loaded_tiles;
      cursor += std::size_t{frames} * kFrameBytes;
      total_frames += frames;
    }
    ++s.batches;
    if (chip.tracing()) chip.trace_event(fmt::format("bootloader batch {} accepted ({} frames)", s.batches - 1, total_frames));
    // The acknowledgement: GS1 counted back to 0.
    chip.poke(reg::kGs1, 0);
  }

  // The sentinel: every loaded tile starts the application at its image;
  // the others leave the bootloader and idle.
  void start(Chip& chip) {
    ProgramState& s = chip.program_state();
    if (s.loaded_tiles == 0) {
      chip.record_host_error("execute sentinel before any tile batch was loaded");
      return;
    }
    for (std::uint32_t t = 0; t < s.boot_tiles; ++t) {
      Context c = chip.context(static_cast<std::uint16_t>(t), 0);
      c.active = s.is_loaded(t);
      c.trapped = false;
      c.status = 0;
      c.pc = kImageAddress;
      chip.set_context(static_cast<std::uint16_t>(t), 0, c);
    }
    s.phase = Phase::Started;
    if (chip.tracing()) chip.trace_event(fmt::format("sentinel: application started on {} tiles", s.loaded_tiles));
    count_back(chip, reg::kGs1, 0, config_.sync_ns);
  }

  DeviceProgramConfig config_;
  std::vector<std::span<const std::uint8_t>> pieces_;  // the payloads of one tile's frames
};

}  // namespace

std::unique_ptr<DeviceProgram> make_boot_program(const DeviceProgramConfig& config) {
  return std::make_unique<BootProgram>(config);
}

}  // namespace ipu::sim::detail
