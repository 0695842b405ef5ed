// Behaviour "checkpoint": the application reaches a point of its program at
// the release or at one external synchronisation and, there, stores words
// in tile memory and brings contexts into given states; it may stall at
// that synchronisation instead of passing it.
//
//   {"kind": "checkpoint",
//    "at_sync": 5,           absent: at the release
//    "delay_us": 40,         act this long after reaching the point (default 0)
//    "stall": true,          the sync is never passed (needs at_sync)
//    "sram": [{"tile": 1, "address": "0x50000", "words": [1]}],
//    "contexts": [{"tile": 1, "context": 0, "state": 3, "exception": "TEXCPT_NONE", "pc": "0x4c100"}]}
//
// A completion point is a checkpoint that stores 1 in the completion word
// and then stops the completion tile's supervisor (state 3); a trap is one
// that stops a context with an exception; an application that never
// completes has no checkpoint at all, or one that stalls.

#include <optional>

#include "runtime_behaviours.hpp"
#include "ipu/sim/chip.hpp"
#include "seeds.hpp"

namespace ipu::sim::detail {

namespace {

class Checkpoint final : public Behaviour {
 public:
  std::optional<std::uint64_t> at_sync;
  std::uint64_t delay_ns = 0;
  bool stall = false;
  std::vector<SramSeed> sram;
  std::vector<ContextSeed> contexts;

  void on_release(Chip& chip) override {
    state()[kReached] = 0;
    state()[kDue] = 0;
    if (!at_sync) reach(chip);
  }

  bool on_sync(Chip& chip, std::uint64_t sync) override {
    if (!at_sync || sync != *at_sync) return true;
    if (state()[kReached] == 0) reach(chip);
    return !stall;
  }

  void on_time(Chip& chip, std::chrono::nanoseconds now) override {
    const std::uint64_t due = state()[kDue];
    if (due != 0 && static_cast<std::uint64_t>(now.count()) >= due - 1) {
      state()[kDue] = 0;
      act(chip);
    }
  }

 private:
  // Persisted words: whether the point was reached, and when its stores are
  // due (virtual ns + 1; 0 when none is pending).
  static constexpr std::size_t kReached = 0;
  static constexpr std::size_t kDue = 1;

  void reach(Chip& chip) {
    state()[kReached] = 1;
    if (delay_ns == 0) {
      act(chip);
    } else {
      state()[kDue] = static_cast<std::uint64_t>(chip.now().count()) + delay_ns + 1;
    }
  }

  // The stores come first: a completion point stores its word before it
  // stops.
  void act(Chip& chip) {
    for (const SramSeed& s : sram) {
      if (auto r = chip.write_sram(s.tile, s.address, s.bytes); !r) chip.record_host_error("checkpoint: " + r.error());
    }
    chip.trace_event("checkpoint fired");
    for (const ContextSeed& seed : contexts) {
      Context c = chip.context(seed.tile, seed.context);
      c.active = (seed.state & 1) != 0;
      c.trapped = (seed.state & 2) != 0;
      c.status = seed.status;
      c.pc = seed.pc;
      c.m = seed.m;
      chip.set_context(seed.tile, seed.context, c);
    }
  }

};

}  // namespace

std::unique_ptr<Behaviour> parse_checkpoint(const json& object, const std::string& where) {
  only_keys(object, where, {"kind", "at_sync", "delay_us", "stall", "sram", "contexts"});
  auto b = std::make_unique<Checkpoint>();
  if (const json* v = find(object, "at_sync")) b->at_sync = number(*v, at(where, "at_sync"), UINT64_MAX);
  if (const json* v = find(object, "delay_us")) b->delay_ns = number(*v, at(where, "delay_us"), 1ULL << 32) * 1000;
  if (const json* v = find(object, "stall")) {
    if (!v->is_boolean()) fail(at(where, "stall"), "must be true or false");
    b->stall = v->get<bool>();
    if (b->stall && !b->at_sync) fail(at(where, "stall"), "needs \"at_sync\"");
  }
  const json& sram = list(object, where, "sram");
  for (std::size_t i = 0; i < sram.size(); ++i) b->sram.push_back(parse_sram_seed(sram[i], at(at(where, "sram"), i)));
  const json& contexts = list(object, where, "contexts");
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    b->contexts.push_back(parse_context_seed(contexts[i], at(at(where, "contexts"), i)));
  }
  return b;
}

}  // namespace ipu::sim::detail
