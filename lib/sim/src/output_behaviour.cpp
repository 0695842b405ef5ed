// Behaviour "output": an application that writes its result into host
// buffer 0 (the output page) at one external synchronisation and expects
// exactly its number of GS2 credits from the host.
//
//   {"kind": "output",
//    "syncs": 9,              GS2 credits expected after the release
//    "fill_at_sync": 3,       sync at which the page is written (default: syncs - 6, the
//                             first output phase of the host's output run, or 0)
//    "offset": "0x40",        byte offset in the output page (default 0x40)
//    "words": [1, "0x2"]}     32-bit little-endian words written there (none: the page is left alone)
//
// The application is loud about a host that breaks the protocol: a credit
// beyond `syncs` is refused (the host then sees GS2 never clear) and
// recorded as a host error, and so is an output page detached (or dropped
// with the device) before all credits arrived, and a page too small for
// the words.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ipu/sim/chip.hpp"
#include "runtime_behaviours.hpp"

namespace ipu::sim::detail {

namespace {

constexpr std::uint32_t kOutputPage = 0;
constexpr std::uint64_t kOutputPhases = 6;

class OutputApplication final : public Behaviour {
 public:
  std::uint64_t syncs = 0;
  std::uint64_t fill_at = 0;
  std::uint64_t offset = 0x40;
  std::vector<std::uint8_t> bytes;

  void on_release(Chip&) override {
    state()[kReleased] = 1;
    state()[kReceived] = 0;
  }

  bool on_sync(Chip& chip, std::uint64_t sync) override {
    if (sync >= syncs) {
      chip.record_host_error(fmt::format("output application expects {} GS2 credits; the host handed more", syncs));
      return false;
    }
    if (sync == fill_at && !bytes.empty()) fill(chip);
    // A sync another behaviour stalls is offered again later.
    state()[kReceived] = std::max(state()[kReceived], sync + 1);
    if (state()[kReceived] == syncs) chip.trace_event("output phase done");
    return true;
  }

  void on_buffer(Chip& chip, std::uint32_t id, bool attached) override {
    const std::uint64_t received = state()[kReceived];
    if (state()[kReleased] == 0 || id != kOutputPage || attached || received == syncs) return;
    chip.record_host_error(fmt::format("output application received {} of its {} GS2 credits before its output "
                                       "page was detached",
                                       received, syncs));
  }

 private:
  void fill(Chip& chip) {
    std::span<std::uint8_t> page = chip.host_buffer(kOutputPage);
    if (page.empty()) return;  // recorded by the model
    if (offset > page.size() || bytes.size() > page.size() - offset) {
      chip.record_host_error(fmt::format("output page of {} bytes is too small for the application's {} bytes at 0x{:x}",
                                         page.size(), bytes.size(), offset));
      return;
    }
    std::memcpy(page.data() + offset, bytes.data(), bytes.size());
  }

  // Persisted words: released, credits received.
  static constexpr std::size_t kReleased = 0;
  static constexpr std::size_t kReceived = 1;
};

}  // namespace

std::unique_ptr<Behaviour> parse_output(const json& object, const std::string& where) {
  only_keys(object, where, {"kind", "syncs", "fill_at_sync", "offset", "words"});
  auto b = std::make_unique<OutputApplication>();
  b->syncs = number(require(object, where, "syncs"), at(where, "syncs"), 0xFFFFFFFFULL);
  if (b->syncs == 0) fail(at(where, "syncs"), "an output application passes at least one sync");
  b->fill_at = b->syncs > kOutputPhases ? b->syncs - kOutputPhases : 0;
  if (const json* v = find(object, "fill_at_sync")) {
    b->fill_at = number(*v, at(where, "fill_at_sync"), b->syncs - 1);
  }
  if (const json* v = find(object, "offset")) b->offset = number(*v, at(where, "offset"), 0xFFFFFFFFULL);
  const json& words = list(object, where, "words");
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint32_t w = u32(words[i], at(at(where, "words"), i));
    for (int k = 0; k < 4; ++k) b->bytes.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  }
  return b;
}

}  // namespace ipu::sim::detail
