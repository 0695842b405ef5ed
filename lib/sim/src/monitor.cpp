/*
 * Checks host actions against the protocol rules in kHostRules and records each breach as a host
 * error on the chip. on_ioctl follows the initialisation sequence and inspects ICU mailbox
 * requests and host-buffer attaches and detaches. on_store inspects tile debug-context stores, GS2
 * credits, the transport set-up and the release through GS1. What must outlive a process, the
 * sequence step and the saved ccsr, lives in the chip header's MonitorState and is reached through
 * state() on each call.
 */
#include "monitor.hpp"

#include <fmt/format.h>

#include "ipu/backend/ioctl.hpp"
#include "ipu/backend/registers.hpp"
#include "ipu/sim/chip.hpp"
#include "programs.hpp"
#include "state.hpp"

namespace ipu::sim::detail {

namespace reg = backend::reg;
namespace abi = backend::ioctl;

namespace {

// The initialisation sequence, in order.
struct Step {
  unsigned long request;
  std::string_view name;
};
// An index here plus one is what MonitorState::init_step stores as the next expected step.
constexpr std::array<Step, 6> kInitialize = {{
    {abi::kStopMonitoring, "stop-monitoring"},
    {abi::kIcuMailbox, "icu-mailbox"},
    {abi::kStartMonitoring, "start-monitoring"},
    {abi::kAccumulateErrors, "accumulate-errors"},
    {abi::kNotifyReset, "notify-reset"},
    {abi::kSetSecondaryIpuId, "set-secondary-ipu-id"},
}};

// The length host buffer 0 must have when it is attached during the bootloader phase.
constexpr std::size_t kTransportBytes = 0x2842000;
// A store of this value into exchange group A marks the transport set-up; the next three values
// are what the groups and HSP control must hold at the release.
constexpr std::uint32_t kTransportExchangeValue = 0x07FFFFFA;
constexpr std::uint32_t kGroupAOperating = 2;
constexpr std::uint32_t kGroupBOperating = 0x0020820A;
constexpr std::uint32_t kHspControlOperating = 0x800;

// Indexes the table by enum value, so kHostRules must list its rows in enum order.
const HostRuleRow& row(HostRule rule) { return kHostRules[static_cast<std::size_t>(rule)]; }

}  // namespace

std::string_view host_rule_name(HostRule rule) { return row(rule).name; }

MonitorState& Monitor::state() { return chip_.header().monitor; }

template <typename... Args>
void Monitor::violated(HostRule rule, Args&&... args) {
  // With fmt::runtime the placeholders are only checked at the call, so the arguments must match
  // the row's text or fmt throws format_error.
  chip_.record_host_error(fmt::format(fmt::runtime(row(rule).text), std::forward<Args>(args)...));
}

void Monitor::on_ioctl(unsigned long request, std::uintptr_t argument) {
  MonitorState& m = state();
  for (std::uint32_t k = 0; k < kInitialize.size(); ++k) {
    if (kInitialize[k].request != request) continue;
    // Step 0 is always accepted and restarts the sequence; any other step must be the stored next
    // one. Example: after stop-monitoring (init_step 1), start-monitoring is reported with
    // "expected icu-mailbox".
    if (k != 0 && m.init_step != k) {
      violated(HostRule::InitializeOrder, kInitialize[k].name,
               m.init_step == 0 ? kInitialize[0].name : kInitialize[m.init_step].name);
    }
    // After the sixth step, init_step returns to 0, so it stays within 0..5, which is the limit
    // check_header enforces.
    m.init_step = k + 1 == kInitialize.size() ? 0 : k + 1;
    break;
  }
  // The argument points to the host's transaction. Only the first nonzero word among words 1..4 is
  // reported.
  if (request == abi::kIcuMailbox && argument != 0) {
    const auto* t = reinterpret_cast<const abi::IcuMailboxTransaction*>(argument);
    if (t->request != 0) {
      const auto* message = reinterpret_cast<const abi::IcuMessage*>(t->request);
      for (std::uint32_t w = 1; w < 5; ++w) {
        if (message->words[w] != 0) {
          violated(HostRule::IcuRequestWords, w, message->words[w]);
          break;
        }
      }
    }
  }
  if (request == abi::kAttachHostBuffer && argument != 0) {
    const auto rec = *reinterpret_cast<const abi::HostBufferAttachment*>(argument);
    const Phase phase = chip_.program_state().phase;
    // The transport size is checked only for buffer 0 while the bootloader runs.
    if (rec.id == 0 && phase == Phase::Bootloader && rec.length != kTransportBytes) {
      violated(HostRule::TransportSize, rec.length, kTransportBytes);
    }
    const std::uint32_t hsp = chip_.peek(reg::kHspControl);
    if (phase == Phase::Released && hsp != kHspControlOperating) violated(HostRule::HspBeforePageAttach, rec.id, hsp);
  }
  // Pages given up while a phase that owes a call's outputs still counts
  // back: the device writes them when the count-back lands, so the host has
  // not waited for them.
  const bool counting = (request == abi::kDetachHostBuffer || request == abi::kDetachAllHostBuffers) &&
                        chip_.program_state().phase == Phase::Released && counting_back(chip_, reg::kGs2) &&
                        chip_.host_data_due();
  // A single detach passes the page id, and it is flagged only if that page is attached.
  if (counting && request == abi::kDetachHostBuffer && argument <= UINT32_MAX &&
      chip_.host_buffer_attached(static_cast<std::uint32_t>(argument))) {
    violated(HostRule::PageDetachBeforeCountBack, fmt::format("host page {}", argument));
  }
  if (counting && request == abi::kDetachAllHostBuffers && argument == 0 && chip_.host_buffers_attached()) {
    violated(HostRule::PageDetachBeforeCountBack, "all host pages");
  }
}

void Monitor::on_store(std::uint32_t offset, std::uint32_t value) {
  if (offset >= reg::kTileBlockBase) {
    // Every store at or above the tile block base ends in this branch. For example, base + 2 ×
    // block size + kTdiContext is tile 2's TDI context.
    const std::uint32_t tile = (offset - reg::kTileBlockBase) / reg::kTileBlockSize;
    if (offset % reg::kTileBlockSize == reg::kTdiContext && tile < chip_.tile_count() && chip_.tdi_busy(tile)) {
      violated(HostRule::TdiContextAfterInstruction, tile);
    }
    return;
  }
  // A marked GS2 store while the previous GS2 count-back is still due hands credits too early.
  if (offset == reg::kGs2 && (value & reg::kMarkMask) != 0 && chip_.program_state().phase == Phase::Released &&
      counting_back(chip_, reg::kGs2)) {
    return violated(HostRule::PhaseCountBack, value & reg::kMarkMask);
  }
  MonitorState& m = state();
  if (offset == reg::kExchangeGroupA && value == kTransportExchangeValue) {
    // The host sets the exchange buffers up for the transport: what ccsr
    // holds now is what it must hold again after the load.
    m.ccsr = chip_.peek(reg::kCcsr);
    m.ccsr_saved = 1;
    return;
  }
  // Only a marked GS1 store in the synchronised phase counts as the release.
  if (offset != reg::kGs1 || (value & reg::kMarkMask) == 0 || chip_.program_state().phase != Phase::Synchronised) {
    return;
  }
  // The release.
  if (const std::uint32_t hsp = chip_.peek(reg::kHspControl); hsp != kHspControlOperating) {
    violated(HostRule::HspBeforeRelease, hsp);
  }
  // The first mismatching register is reported and ends the check, so ccsr is not compared then.
  for (std::uint32_t i = 0; i < reg::kExchangeGroupCount; ++i) {
    const std::uint32_t a = reg::kExchangeGroupA + i * reg::kExchangeGroupStride;
    const std::uint32_t b = reg::kExchangeGroupB + i * reg::kExchangeGroupStride;
    if (chip_.peek(a) != kGroupAOperating) {
      return violated(HostRule::ExchangeRestored, fmt::format("xbuf-a[{}]", i), chip_.peek(a), kGroupAOperating);
    }
    if (chip_.peek(b) != kGroupBOperating) {
      return violated(HostRule::ExchangeRestored, fmt::format("xbuf-b[{}]", i), chip_.peek(b), kGroupBOperating);
    }
  }
  // The transport set-up clears ccsr bits 1 and 10; the rest is the
  // application's to change.
  constexpr std::uint32_t kCcsrTransportBits = (1U << 1) | (1U << 10);
  // XOR keeps the bits that differ, and the mask keeps only bits 1 and 10. Example: saved 0x402
  // and now 0x400 leaves 0x2, a violation.
  if (m.ccsr_saved && ((chip_.peek(reg::kCcsr) ^ m.ccsr) & kCcsrTransportBits) != 0) {
    violated(HostRule::ExchangeRestored, "ccsr", chip_.peek(reg::kCcsr), m.ccsr);
  }
}

}  // namespace ipu::sim::detail
