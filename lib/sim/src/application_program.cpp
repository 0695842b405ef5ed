// The loaded application, from its initial synchronisation on. GS1 = 1
// releases it; from then on every GS2 credit the host hands is one external
// synchronisation the application passes. At each synchronisation:
//   - a tile whose break-on-sync bit is set stops its supervisor there
//     (trapped, TEXCPT_BOS) and the application stalls;
//   - each configured behaviour acts (host exchange, ...) and may stall it.
// Consumed credits are counted back (GS2 holds the credits not yet
// consumed) after `sync_ns` of virtual time. Credits handed before the
// release wait for it.

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "programs.hpp"

namespace ipu::sim {

const char* phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Bootloader: return "bootloader";
    case Phase::Started: return "started";
    case Phase::Synchronised: return "synchronised";
    case Phase::Released: return "released";
  }
  return "unknown";
}

namespace detail {

void count_back(Chip& chip, std::uint32_t offset, std::uint32_t value, std::uint64_t delay_ns) {
  ProgramState& s = chip.program_state();
  const auto due = static_cast<std::uint64_t>(chip.now().count()) + delay_ns;
  (offset == backend::reg::kGs1 ? s.gs1_due_ns : s.gs2_due_ns) = due;
  chip.schedule_write(std::chrono::nanoseconds(delay_ns), offset, value);
}

bool counting_back(Chip& chip, std::uint32_t offset) {
  const ProgramState& s = chip.program_state();
  const std::uint64_t due = offset == backend::reg::kGs1 ? s.gs1_due_ns : s.gs2_due_ns;
  return static_cast<std::uint64_t>(chip.now().count()) < due;
}

namespace {

namespace reg = backend::reg;

constexpr std::uint32_t kBreakOnSyncException = 4;  // TEXCPT_BOS

class ApplicationProgram final : public DeviceProgram {
 public:
  ApplicationProgram(const DeviceProgramConfig& config, std::vector<std::unique_ptr<Behaviour>> behaviours)
      : sync_ns_(config.sync_ns), behaviours_(std::move(behaviours)) {}

  void on_store(Chip& chip, std::uint32_t offset, std::uint32_t value) override {
    ProgramState& s = chip.program_state();
    const std::uint32_t mark = value & reg::kMarkMask;
    if (mark == 0) return;
    if (offset == reg::kGs1) {
      if (s.phase == Phase::Synchronised) {
        if (counting_back(chip, reg::kGs1)) {
          chip.record_host_error(fmt::format("GS1 mark {} before the initial synchronisation was counted", mark));
        } else if (mark != 1) {
          chip.record_host_error(fmt::format("application release expects GS1 mark 1, observed {}", mark));
        } else {
          release(chip);
        }
      } else if (s.phase == Phase::Released) {
        chip.record_host_error(fmt::format("GS1 mark {} after the application was released", mark));
      }
    } else if (offset == reg::kGs2 && s.phase == Phase::Released) {
      if (counting_back(chip, reg::kGs2)) return;  // refused; the protocol monitor names the host error
      consume(chip, mark);
    }
  }

  void on_buffer(Chip& chip, std::uint32_t id, bool attached) override {
    for (auto& b : behaviours_) b->on_buffer(chip, id, attached);
  }

  void on_time(Chip& chip, std::chrono::nanoseconds now) override {
    for (auto& b : behaviours_) b->on_time(chip, now);
  }

  bool host_data_due(Chip& chip) override {
    if (chip.program_state().phase != Phase::Released) return false;
    for (auto& b : behaviours_) {
      if (b->host_data_due()) return true;
    }
    return false;
  }

 private:
  void release(Chip& chip) {
    ProgramState& s = chip.program_state();
    s.phase = Phase::Released;
    s.syncs = 0;
    chip.trace_event("release");
    count_back(chip, reg::kGs1, 0, sync_ns_);
    for (auto& b : behaviours_) b->on_release(chip);
    // Credits handed before the release.
    if (const std::uint32_t credits = chip.peek(reg::kGs2) & reg::kMarkMask; credits != 0) consume(chip, credits);
  }

  void consume(Chip& chip, std::uint32_t credits) {
    std::uint32_t passed = 0;
    while (passed < credits && pass_sync(chip)) ++passed;
    if (passed > 0) count_back(chip, reg::kGs2, credits - passed, sync_ns_);
  }

  bool pass_sync(Chip& chip) {
    ProgramState& s = chip.program_state();
    bool stopped = false;
    for (std::uint32_t t = 0; t < chip.tile_count() && t < s.boot_tiles; ++t) {
      if (!s.is_loaded(t) || (chip.peek(reg::tile_block(t) + reg::kBreakControl) & reg::kBreakOnSyncBit) == 0) continue;
      Context c = chip.context(static_cast<std::uint16_t>(t), 0);
      if (!c.active) continue;
      if (!c.trapped) {
        c.trapped = true;
        c.status = (c.status & ~0xF0U) | (kBreakOnSyncException << 4);
        chip.set_context(static_cast<std::uint16_t>(t), 0, c);
      }
      stopped = true;
    }
    if (stopped) return false;
    for (auto& b : behaviours_) {
      if (!b->on_sync(chip, s.syncs)) return false;
    }
    if (chip.tracing()) chip.trace_event(fmt::format("sync {}", s.syncs));
    ++s.syncs;
    return true;
  }

  std::uint64_t sync_ns_;
  std::vector<std::unique_ptr<Behaviour>> behaviours_;
};

}  // namespace

std::unique_ptr<DeviceProgram> make_application_program(const DeviceProgramConfig& config,
                                                        std::vector<std::unique_ptr<Behaviour>> behaviours) {
  return std::make_unique<ApplicationProgram>(config, std::move(behaviours));
}

}  // namespace detail
}  // namespace ipu::sim
