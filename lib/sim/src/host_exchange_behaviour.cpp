// The device side of the host exchange: an application that serves host
// calls through host pages the host attached.
//
//   {"kind": "host-exchange", "transform": "increment",
//    "pages": [{"id": 1, "size": 4096}], "page_table": [1],
//    "command_page": 1, "command_offset": 0,
//    "calls": [{"name": "graph", "command": 7, "phases": 2,
//               "inputs": [{"page": 1, "page_offset": 16, "host_offset": 0, "size": 64}],
//               "outputs": [...], "input_batch_ends": [], "output_batch_ends": [],
//               "transform": "echo"}]}
//
// The first external sync after the release is the startup rendezvous:
// every page of the page table must be attached with its size. Each later
// sync is one phase of a call; the first phase reads the command word from
// the command page to learn which call runs. The device reads a call's
// inputs from their pages and writes its outputs, byte o of the output data
// being transform(input byte o mod input length) (transform(o mod 256)
// without inputs), in the phases where the host expects them:
//   - a call whose slices share no page bytes: inputs read in phase 0,
//     outputs written in the last phase;
//   - a streaming call (slices sharing page bytes): input batch k read in
//     phase 2k, output batch j written in phase 2(nin + j) + 1, the host
//     capturing it in the next phase; batches left when the phases run out
//     are written in the last phase.
// Outputs written in a phase land in the host pages when that phase's
// count-back does (GS2 back to the credits not consumed), not at the sync:
// a host that reads them before the count-back reads the old page bytes.
// A problem (a page missing, a command word naming no call) is recorded as
// a host error and stalls the application at that sync.

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "behaviours.hpp"
#include "ipu/backend/registers.hpp"
#include "ipu/sim/chip.hpp"
#include "programs.hpp"

namespace ipu::sim::detail {

namespace {

enum class Transform { Echo, Increment, Complement };

struct Slice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t host_offset = 0;
  std::uint64_t size = 0;
};

struct Call {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<Slice> inputs, outputs;
  std::vector<std::uint32_t> input_batch_ends, output_batch_ends;
  Transform transform = Transform::Increment;
};

using Batches = std::vector<std::pair<std::size_t, std::size_t>>;

Batches batches_of(const std::vector<std::uint32_t>& ends, std::size_t slices) {
  Batches out;
  if (ends.empty()) {
    for (std::size_t i = 0; i < slices; ++i) out.emplace_back(i, i + 1);
    return out;
  }
  std::size_t begin = 0;
  for (std::uint32_t end : ends) {
    const std::size_t e = std::clamp<std::size_t>(end, begin, slices);
    out.emplace_back(begin, e);
    begin = e;
  }
  return out;
}

std::uint64_t data_length(const std::vector<Slice>& slices) {
  std::uint64_t n = 0;
  for (const Slice& s : slices) n = std::max(n, s.host_offset + s.size);
  return n;
}

bool overlap(const Call& call) {
  std::vector<const Slice*> all;
  for (const auto* list : {&call.inputs, &call.outputs}) {
    for (const Slice& s : *list) {
      if (s.size != 0) all.push_back(&s);
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const Slice& a = *all[i];
      const Slice& b = *all[j];
      if (a.page == b.page && a.page_offset < b.page_offset + b.size && b.page_offset < a.page_offset + a.size) {
        return true;
      }
    }
  }
  return false;
}

class HostExchangeBehaviour final : public Behaviour {
 public:
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pages;  // id, size
  std::vector<std::uint32_t> page_table;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<Call> calls;

  void on_release(Chip&) override {
    state()[kStarted] = 0;
    state()[kCall] = 0;
    state()[kPendingUntil] = 0;
    state()[kPendingCall] = 0;
    active_.reset();
  }

  void on_time(Chip& chip, std::chrono::nanoseconds) override {
    if (state()[kPendingUntil] != 0) deliver(chip, false);
  }

  bool host_data_due() override { return state()[kPendingUntil] != 0; }

  bool on_sync(Chip& chip, std::uint64_t) override {
    if (state()[kStarted] == 0) return rendezvous(chip);
    deliver(chip, false);
    // Credits handed in one store: a finished call's outputs land before
    // the next call reads its command.
    if (state()[kCall] == 0) deliver(chip, true);
    if (!active_ && state()[kCall] != 0) resume();
    if (!active_ && !begin_call(chip)) return false;
    Active& a = *active_;
    const Call& call = calls[a.call];
    if (!phase(chip, a, call)) return false;
    if (++a.phase == call.phases) {
      state()[kCall] = 0;
      if (state()[kPendingUntil] == 0) active_.reset();  // else kept until its outputs land
      chip.trace_event(fmt::format("host call {} done", call.name));
    } else {
      state()[kPhase] = a.phase;
      state()[kOutputsWritten] = a.outputs_written;
    }
    return true;
  }

 private:
  struct Active {
    std::size_t call = 0;
    std::uint32_t phase = 0;
    bool streaming = false;
    Batches in_batches, out_batches;
    std::vector<std::uint8_t> input, output;
    std::size_t outputs_written = 0;  // output batches written so far
  };

  // Persisted words: the startup rendezvous passed; the running call
  // (index + 1, 0 when none), its next phase and output batches written;
  // the output batches due when the phase's count-back lands (0: none) and
  // the call they belong to (index + 1).
  static constexpr std::size_t kStarted = 0;
  static constexpr std::size_t kCall = 1;
  static constexpr std::size_t kPhase = 2;
  static constexpr std::size_t kOutputsWritten = 3;
  static constexpr std::size_t kPendingUntil = 4;
  static constexpr std::size_t kPendingCall = 5;

  Active make_active(std::size_t index) const {
    const Call& call = calls[index];
    Active a;
    a.call = index;
    a.streaming = overlap(call);
    a.in_batches = batches_of(call.input_batch_ends, call.inputs.size());
    a.out_batches = batches_of(call.output_batch_ends, call.outputs.size());
    a.input.assign(data_length(call.inputs), 0);
    return a;
  }

  // A call an earlier process left running. The inputs it read then are
  // not kept; its outputs are computed from zero inputs.
  // The same holds for a finished call whose outputs are still due.
  void resume() {
    const bool running = state()[kCall] != 0;
    const std::uint64_t index = (running ? state()[kCall] : state()[kPendingCall]) - 1;
    if (index >= calls.size() || (running && state()[kPhase] >= calls[index].phases)) {
      state()[kCall] = 0;
      state()[kPendingUntil] = 0;
      return;
    }
    Active a = make_active(static_cast<std::size_t>(index));
    if (running) a.phase = static_cast<std::uint32_t>(state()[kPhase]);
    a.outputs_written = std::min<std::uint64_t>(state()[kOutputsWritten], a.out_batches.size());
    active_ = std::move(a);
  }

  bool rendezvous(Chip& chip) {
    for (std::uint32_t id : page_table) {
      if (!chip.host_buffer_attached(id)) {
        chip.record_host_error(fmt::format("host exchange startup: host page {} is not attached", id));
        return false;
      }
      const std::uint64_t size = page_size(id);
      if (chip.host_buffer(id).size() != size) {
        chip.record_host_error(fmt::format("host exchange startup: host page {} holds {} bytes, not {}", id,
                                           chip.host_buffer(id).size(), size));
        return false;
      }
    }
    state()[kStarted] = 1;
    return true;
  }

  std::uint64_t page_size(std::uint32_t id) const {
    for (const auto& [page, size] : pages) {
      if (page == id) return size;
    }
    return 0;
  }

  bool begin_call(Chip& chip) {
    std::span<std::uint8_t> page = chip.host_buffer(command_page);
    if (page.empty()) return false;
    if (command_offset + 4 > page.size()) {
      chip.record_host_error(fmt::format("host exchange: command word at {} lies outside page {}", command_offset,
                                         command_page));
      return false;
    }
    const std::uint32_t command = le32(page.data() + command_offset);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& call = calls[i];
      if (call.command != command || call.phases == 0) continue;
      active_ = make_active(i);
      state()[kCall] = i + 1;
      state()[kPhase] = 0;
      state()[kOutputsWritten] = 0;
      return true;
    }
    chip.record_host_error(fmt::format("host exchange: command word {} names no host call", command));
    return false;
  }

  bool phase(Chip& chip, Active& a, const Call& call) {
    const std::uint32_t p = a.phase;
    const bool last = p + 1 == call.phases;
    if (!a.streaming) {
      if (p == 0 && !read_inputs(chip, a, call, 0, call.inputs.size())) return false;
      if (last) return defer_output_batches(chip, a, call, a.out_batches.size());
      return true;
    }
    const std::size_t nin = a.in_batches.size();
    if (p % 2 == 0 && p / 2 < nin) {
      const auto [begin, end] = a.in_batches[p / 2];
      if (!read_inputs(chip, a, call, begin, end)) return false;
    }
    if (p % 2 == 1 && (p - 1) / 2 >= nin) {
      const std::size_t j = (p - 1) / 2 - nin;
      if (j < a.out_batches.size() && !defer_output_batches(chip, a, call, j + 1)) return false;
    }
    if (last) return defer_output_batches(chip, a, call, a.out_batches.size());
    return true;
  }

  std::span<std::uint8_t> area(Chip& chip, const Slice& s) {
    std::span<std::uint8_t> page = chip.host_buffer(s.page);
    if (page.empty()) return {};
    if (s.page_offset + s.size > page.size()) {
      chip.record_host_error(
          fmt::format("host exchange: slice at {} of {} bytes lies outside page {}", s.page_offset, s.size, s.page));
      return {};
    }
    return page.subspan(s.page_offset, s.size);
  }

  bool read_inputs(Chip& chip, Active& a, const Call& call, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Slice& s = call.inputs[i];
      if (s.size == 0) continue;
      auto bytes = area(chip, s);
      if (bytes.empty()) return false;
      std::copy(bytes.begin(), bytes.end(), a.input.begin() + static_cast<std::ptrdiff_t>(s.host_offset));
    }
    return true;
  }

  // Makes the output batches up to (not including) `until` due at the
  // count-back of this phase. Their slices are checked now: a slice that
  // does not fit its page stalls the application at this sync.
  bool defer_output_batches(Chip& chip, Active& a, const Call& call, std::size_t until) {
    for (std::size_t b = a.outputs_written; b < until; ++b) {
      for (std::size_t i = a.out_batches[b].first; i < a.out_batches[b].second; ++i) {
        const Slice& s = call.outputs[i];
        if (s.size != 0 && area(chip, s).empty()) return false;
      }
    }
    if (until <= a.outputs_written) return true;
    state()[kPendingUntil] = std::max<std::uint64_t>(state()[kPendingUntil], until);
    state()[kPendingCall] = a.call + 1;
    return true;
  }

  // Writes the due output batches once the phase's count-back has landed
  // (`force`: now, whatever the count-back). An ICU reset drops them.
  void deliver(Chip& chip, bool force) {
    const std::uint64_t until = state()[kPendingUntil];
    if (until == 0) return;
    if (chip.program_state().phase != Phase::Released) {
      state()[kPendingUntil] = 0;
      if (state()[kCall] == 0) active_.reset();
      return;
    }
    if (!force && counting_back(chip, backend::reg::kGs2)) return;
    state()[kPendingUntil] = 0;
    if (!active_) resume();
    if (!active_) return;
    Active& a = *active_;
    write_output_batches(chip, a, calls[a.call], std::min<std::uint64_t>(until, a.out_batches.size()));
    state()[kOutputsWritten] = a.outputs_written;
    if (state()[kCall] == 0) active_.reset();
  }

  // Writes the output batches up to (not including) `until`.
  bool write_output_batches(Chip& chip, Active& a, const Call& call, std::size_t until) {
    if (a.output.empty()) compute(a, call);
    for (; a.outputs_written < until; ++a.outputs_written) {
      const auto [begin, end] = a.out_batches[a.outputs_written];
      for (std::size_t i = begin; i < end; ++i) {
        const Slice& s = call.outputs[i];
        if (s.size == 0) continue;
        auto bytes = area(chip, s);
        if (bytes.empty()) return false;
        std::copy_n(a.output.begin() + static_cast<std::ptrdiff_t>(s.host_offset), s.size, bytes.begin());
      }
    }
    return true;
  }

  static void compute(Active& a, const Call& call) {
    a.output.resize(data_length(call.outputs));
    for (std::size_t o = 0; o < a.output.size(); ++o) {
      const std::uint8_t source =
          a.input.empty() ? static_cast<std::uint8_t>(o) : a.input[o % a.input.size()];
      switch (call.transform) {
        case Transform::Echo: a.output[o] = source; break;
        case Transform::Increment: a.output[o] = static_cast<std::uint8_t>(source + 1); break;
        case Transform::Complement: a.output[o] = static_cast<std::uint8_t>(~source); break;
      }
    }
  }

  std::optional<Active> active_;  // the running call, with its data
};

// Host data of one call stays below 1 GiB in the model.
constexpr std::uint64_t kMaxBytes = 1ULL << 30;

Transform parse_transform(const json& v, const std::string& where) {
  if (v == "echo") return Transform::Echo;
  if (v == "increment") return Transform::Increment;
  if (v == "complement") return Transform::Complement;
  fail(where, "must be \"echo\", \"increment\" or \"complement\"");
}

std::vector<Slice> parse_slices(const json& call, const std::string& where, std::string_view key) {
  std::vector<Slice> out;
  const json& list_json = list(call, where, key);
  for (std::size_t i = 0; i < list_json.size(); ++i) {
    const std::string sw = at(at(where, key), i);
    const json& s = list_json[i];
    only_keys(s, sw, {"page", "page_offset", "host_offset", "size"});
    Slice slice;
    slice.page = u32(require(s, sw, "page"), at(sw, "page"));
    slice.page_offset = number(require(s, sw, "page_offset"), at(sw, "page_offset"), kMaxBytes);
    slice.host_offset = number(require(s, sw, "host_offset"), at(sw, "host_offset"), kMaxBytes);
    slice.size = number(require(s, sw, "size"), at(sw, "size"), kMaxBytes);
    out.push_back(slice);
  }
  return out;
}

std::vector<std::uint32_t> parse_u32_list(const json& object, const std::string& where, std::string_view key) {
  std::vector<std::uint32_t> out;
  const json& l = list(object, where, key);
  for (std::size_t i = 0; i < l.size(); ++i) out.push_back(u32(l[i], at(at(where, key), i)));
  return out;
}

}  // namespace

std::unique_ptr<Behaviour> parse_host_exchange_behaviour(const json& j, const std::string& where) {
  only_keys(j, where, {"kind", "transform", "pages", "page_table", "command_page", "command_offset", "calls"});
  auto b = std::make_unique<HostExchangeBehaviour>();
  Transform transform = Transform::Increment;
  if (const json* v = find(j, "transform")) transform = parse_transform(*v, at(where, "transform"));
  const json& pages = list(j, where, "pages");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const std::string pw = at(at(where, "pages"), i);
    only_keys(pages[i], pw, {"id", "size"});
    b->pages.emplace_back(u32(require(pages[i], pw, "id"), at(pw, "id")),
                          number(require(pages[i], pw, "size"), at(pw, "size"), 0xFFFFFFFFULL));
  }
  b->page_table = parse_u32_list(j, where, "page_table");
  if (const json* v = find(j, "command_page")) b->command_page = u32(*v, at(where, "command_page"));
  if (const json* v = find(j, "command_offset")) b->command_offset = number(*v, at(where, "command_offset"), kMaxBytes);
  const json& calls = list(j, where, "calls");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string cw = at(at(where, "calls"), i);
    const json& c = calls[i];
    only_keys(c, cw, {"name", "command", "phases", "inputs", "outputs", "input_batch_ends", "output_batch_ends",
                      "transform"});
    Call call;
    if (const json* v = find(c, "name")) {
      if (!v->is_string()) fail(at(cw, "name"), "must be text");
      call.name = v->get<std::string>();
    }
    call.command = u32(require(c, cw, "command"), at(cw, "command"));
    call.phases = u32(require(c, cw, "phases"), at(cw, "phases"));
    call.inputs = parse_slices(c, cw, "inputs");
    call.outputs = parse_slices(c, cw, "outputs");
    call.input_batch_ends = parse_u32_list(c, cw, "input_batch_ends");
    call.output_batch_ends = parse_u32_list(c, cw, "output_batch_ends");
    call.transform = transform;
    if (const json* v = find(c, "transform")) call.transform = parse_transform(*v, at(cw, "transform"));
    b->calls.push_back(std::move(call));
  }
  return b;
}

}  // namespace ipu::sim::detail
