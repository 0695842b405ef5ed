#pragma once
// The protocol monitor: it watches every host action on the simulated chip
// (kernel-driver requests, configuration-space loads and stores) beside the
// device model, holds the host protocol's state machine and owns the table
// of host rules. The device model answers the host; the monitor only judges
// it. A rule is one row of kHostRules.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ipu::sim {
class Chip;
}

namespace ipu::sim::detail {

enum class HostRule : std::uint8_t {
  InitializeOrder,
  IcuRequestWords,
  TransportSize,
  ExchangeRestored,
  HspBeforeRelease,
  HspBeforePageAttach,
  TdiContextAfterInstruction,
  PhaseCountBack,
  PageDetachBeforeCountBack,
};

struct HostRuleRow {
  HostRule rule;
  std::string_view name;    // short name, used in the trace
  std::string_view stated;  // where the protocol states it, in plain words
  std::string_view text;    // the host-error text (a format with the details)
};

// Every rule the monitor checks, in one table (docs/sim.md lists it).
inline constexpr std::array<HostRuleRow, 9> kHostRules = {{
    {HostRule::InitializeOrder, "initialize-order",
     "device initialisation: stop monitoring, ICU reset, start monitoring, accumulate errors, notify reset, "
     "set secondary ID, in that order",
     "request {} out of the initialisation order (expected {})"},
    {HostRule::IcuRequestWords, "icu-request-words", "ICU reset request: words 1..4 of the request are zero",
     "ICU mailbox request word {} is 0x{:08x}, not 0"},
    {HostRule::TransportSize, "transport-size", "application load: the transport (host buffer 0) has its fixed size",
     "transport attached with {} bytes, not {}"},
    {HostRule::ExchangeRestored, "exchange-restored",
     "after the load: exchange buffers hold their operating values and ccsr bits 1 and 10 their saved values "
     "again before the release",
     "release with {} = 0x{:08x}, not restored to 0x{:08x} after the load"},
    {HostRule::HspBeforeRelease, "hsp-before-release", "release: HSP control holds 0x800",
     "release with HSP control 0x{:08x}, not 0x800"},
    {HostRule::HspBeforePageAttach, "hsp-before-page-attach", "host exchange: HSP control holds 0x800 before a page is attached",
     "attach of host page {} with HSP control 0x{:08x}, not 0x800"},
    {HostRule::TdiContextAfterInstruction, "tdi-context-order",
     "tile debug: the TDI context is stored before the instruction, never while one is in flight",
     "tile {} TDI context stored while an instruction is in flight"},
    {HostRule::PhaseCountBack, "phase-count-back",
     "host exchange phases: the host waits for GS2 to count back before it hands more credits",
     "GS2 credit store of {} while the application still counts earlier credits"},
    {HostRule::PageDetachBeforeCountBack, "page-detach-count-back",
     "host exchange phases: the host waits for the count-back of a phase that writes call outputs (they are in its "
     "pages then) before it reads them or gives its pages up",
     "detach of {} before the phase count-back (the device still counts the phase's credits)"},
}};

// What the monitor keeps between processes (part of the chip state).
struct MonitorState {
  std::uint32_t init_step;    // next step of the initialisation sequence (0: none begun)
  std::uint32_t ccsr_saved;   // 1 when `ccsr` holds the value before the load
  std::uint32_t ccsr;         // ccsr as the host found it when it set up the transport
  std::uint32_t reserved;
};

class Monitor {
 public:
  explicit Monitor(Chip& chip) : chip_(chip) {}
  // Called before the model serves the host action.
  void on_ioctl(unsigned long request, std::uintptr_t argument);
  void on_store(std::uint32_t offset, std::uint32_t value);

 private:
  template <typename... Args>
  void violated(HostRule rule, Args&&... args);
  MonitorState& state();
  Chip& chip_;
};

std::string_view host_rule_name(HostRule rule);

}  // namespace ipu::sim::detail
