/*
 * Runs host calls against a device through one pinned arena in which each host page starts at a
 * system-page boundary. create() lays out the arena, start() performs the GS1/GS2 rendezvous, and
 * attach() registers each page-table entry with the driver, recording its id. A call writes its
 * inputs, output fill and command word into the arena, then in each phase waits until GS2 reads 0,
 * writes 1 and waits for 0 again. Ordinary calls move all inputs before the phases and all outputs
 * after them. A call whose slices share page bytes streams instead, moving batches between phases
 * into a deferred buffer that collect() finishes.
 */
#include "ipu/driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/support/log.hpp"

namespace ipu::driver {

namespace reg = backend::reg;
using package::HostCall;
using package::HostSlice;

namespace {

// Log target for every message this file emits.
constexpr const char* kTarget = "ipu_driver";

// A sequentially consistent fence placed between arena accesses and the register handshake that
// hands the pages to the device.
void full_fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Saturates instead of wrapping: offset UINT64_MAX-1 with size 5 gives UINT64_MAX.
std::uint64_t saturating_end(std::uint64_t offset, std::uint64_t size) {
  return size > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                    : offset + size;
}

// The furthest end among the slices, not their sum; slices at 0 size 8 and 16 size 4 give 20.
std::uint64_t data_length(const std::vector<HostSlice>& slices) {
  std::uint64_t length = 0;
  for (const HostSlice& s : slices) length = std::max(length, saturating_end(s.host_offset, s.size));
  return length;
}

// Consecutive ranges of slice indices: from the batch ends, or one slice
// per batch when there are none.
Result<std::vector<std::pair<std::size_t, std::size_t>>> batches(const HostCall& call, const char* direction,
                                                                  const std::vector<std::uint32_t>& ends,
                                                                  std::size_t slices) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // Without ends, each slice is its own batch: 3 slices give [0,1), [1,2), [2,3).
  if (ends.empty()) {
    for (std::size_t i = 0; i < slices; ++i) out.emplace_back(i, i + 1);
    return out;
  }
  std::size_t begin = 0;
  // Ends must not decrease and must not pass the slice count. Ends {2,5} over 5 slices give [0,2),
  // [2,5); with {2,1} the scan stops at 1, and the check below reports it.
  for (std::uint32_t end : ends) {
    if (end < begin || end > slices) break;
    out.emplace_back(begin, end);
    begin = end;
  }
  // Every end must have been used and the last must equal the slice count, so the batches cover
  // all slices with no gap.
  if (out.size() != ends.size() || begin != slices) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} {} batches cover {} of {} slices", call.name, direction, ends.back(), slices)));
  }
  return out;
}

// An output too large for memory becomes Invalid instead of letting an allocation exception leave
// the call.
Result<Bytes> zeroed_bytes(const HostCall& call, std::uint64_t length) {
  try {
    return Bytes(static_cast<std::size_t>(length), 0);
  } catch (const std::exception&) {
    return std::unexpected(
        DriverError::invalid(fmt::format("host call {} output of {} bytes does not fit in memory", call.name, length)));
  }
}

}  // namespace

std::uint64_t input_length(const HostCall& call) { return data_length(call.inputs); }
std::uint64_t output_length(const HostCall& call) { return data_length(call.outputs); }

// Zero-size slices are skipped because they cover no bytes.
bool slices_overlap(const HostCall& call) {
  struct Range {
    std::uint32_t page;
    std::uint64_t begin, end;
  };
  std::vector<Range> ranges;
  for (const auto* slices : {&call.inputs, &call.outputs}) {
    for (const HostSlice& s : *slices) {
      if (s.size != 0) ranges.push_back({s.page, s.page_offset, saturating_end(s.page_offset, s.size)});
    }
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.page != b.page ? a.page < b.page : a.begin < b.begin; });
  // Sorted by start: a range overlaps an earlier one of its page exactly
  // when it starts before the furthest end seen so far in that page.
  std::uint64_t furthest = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // furthest restarts at each new page. On one page, [0,8) then [4,12) overlap because 4 < 8;
    // [0,8) then [8,12) do not, since ends are exclusive.
    if (i == 0 || ranges[i].page != ranges[i - 1].page) furthest = 0;
    if (ranges[i].begin < furthest) return true;
    furthest = std::max(furthest, ranges[i].end);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Making, moving and dropping a session

Result<HostSession> HostSession::create(Device& device, package::HostExchange exchange) {
  // The mask rounding below needs a positive power of two.
  const long system_page = ::sysconf(_SC_PAGESIZE);
  if (system_page <= 0 || (system_page & (system_page - 1)) != 0) {
    return std::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto page = static_cast<std::uint64_t>(system_page);
  std::unordered_map<std::uint32_t, PageLocation> pages;
  std::uint64_t end = 0;
  for (const package::HostPage& p : exchange.pages) {
    // Keeps the round-up addition from wrapping.
    if (end > std::numeric_limits<std::uint64_t>::max() - (page - 1)) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    // Rounds up to the next page boundary. With 4096-byte pages, pages of 100 and 5000 bytes start
    // at 0 and 4096, and the end is 9096.
    const std::uint64_t start = (end + page - 1) & ~(page - 1);
    // The end must also fit in size_t, because offsets are kept as size_t.
    if (p.size > std::numeric_limits<std::uint64_t>::max() - start ||
        start + p.size > std::numeric_limits<std::size_t>::max()) {
      return std::unexpected(DriverError::invalid("host page arena is too large"));
    }
    // A duplicate id replaces the earlier location, while the arena still reserves space for both.
    pages[p.id] = PageLocation{static_cast<std::size_t>(start), p.size};
    end = start + p.size;
  }
  // An exchange with no pages, or only empty ones, still gets a one-byte arena, since a buffer
  // needs at least 1 byte.
  auto arena = HostBuffer::create(std::max<std::uint64_t>(end, 1));
  if (!arena) return std::unexpected(arena.error());
  return HostSession(device, std::move(exchange), std::move(*arena), std::move(pages));
}

// The moved-from session keeps its device pointer but has an empty attached list, so its
// destructor detaches nothing.
HostSession::HostSession(HostSession&& other) noexcept
    : device_(other.device_),
      exchange_(std::move(other.exchange_)),
      arena_(std::move(other.arena_)),
      pages_(std::move(other.pages_)),
      attached_(std::exchange(other.attached_, {})),
      deferred_(std::exchange(other.deferred_, std::nullopt)),
      jitter_(std::exchange(other.jitter_, std::nullopt)) {}

HostSession::~HostSession() { detach_all_attached(); }

// Return codes are discarded because teardown has no way to report them.
void HostSession::detach_all_attached() {
  for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) (void)device_->detach_buffer(*it);
  attached_.clear();
}

std::optional<HostSession::PageLocation> HostSession::page(std::uint32_t id) const {
  auto it = pages_.find(id);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Attachment and the startup rendezvous

Result<void> HostSession::attach() {
  IPU_INFO(kTarget, "attaching host exchange pages", {"pages", exchange_.page_table.size()});
  // The driver-wide detach also drops attachments from any earlier attach(), so the attached list
  // is then emptied to match.
  if (auto r = device_->detach_all_buffers(); !r) return r;
  attached_.clear();  // the driver holds nothing of this handle any more
  for (std::uint32_t id : exchange_.page_table) {
    auto location = page(id);
    // HSP control is rewritten before each page is attached. A page-table id with no page entry
    // becomes Invalid, and the attach step is skipped because r already holds an error.
    Result<void> r = location ? device_->write_config(reg::kHspControl, session::kHspControlValue)
                              : std::unexpected(DriverError::invalid(fmt::format("missing host page {}", id)));
    if (r) r = device_->attach_buffer(id, arena_.address() + location->offset, location->size);
    // Any failure detaches the pages this loop has attached so far.
    if (!r) {
      detach_all_attached();
      return r;
    }
    attached_.push_back(id);
  }
  return {};
}

// Order: HSP control, then GS1 set to 1 and read back, then a wait until GS2 reads 0, then the
// page attachment, then GS2 set to 1 and read back, then a wait until GS2 returns to 0. The
// read-back values are discarded; only an error counts.
Result<void> HostSession::start() {
  IPU_INFO(kTarget, "starting host exchange session", {"startup_mark", exchange_.startup_mark});
  if (auto r = device_->write_config(reg::kHspControl, session::kHspControlValue); !r) return r;
  delay_host_write();
  if (auto r = device_->write_config(reg::kGs1, 1); !r) return r;
  if (auto r = device_->read_config(reg::kGs1); !r) return std::unexpected(r.error());
  if (auto r = device_->wait_mark(reg::kGs2, 0, session::kMarkTimeout); !r) return r;
  if (auto r = attach(); !r) return r;
  delay_host_write();
  if (auto r = device_->write_config(reg::kGs2, 1); !r) return r;
  if (auto r = device_->read_config(reg::kGs2); !r) return std::unexpected(r.error());
  if (auto r = device_->wait_mark(reg::kGs2, 0, session::kMarkTimeout); !r) return r;
  IPU_INFO(kTarget, "host exchange session started");
  return {};
}

// ---------------------------------------------------------------------------
// Calls

Result<const HostCall*> HostSession::find_call(std::string_view name) const {
  // Linear search by name; if names repeat, the first match wins.
  for (const HostCall& call : exchange_.calls) {
    if (call.name == name) return &call;
  }
  return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
}

Result<void> HostSession::check_input(const HostCall& call, std::span<const std::uint8_t> input) const {
  // The input must be exactly as long as the furthest input slice end; slices ending at 20 need
  // exactly 20 bytes.
  const std::uint64_t expected = input_length(call);
  if (input.size() != expected) {
    return std::unexpected(DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
  }
  return {};
}

Result<std::uint8_t*> HostSession::slice_area(const HostSlice& slice, const char* missing) {
  auto location = page(slice.page);
  if (!location) return std::unexpected(DriverError::invalid(missing));
  // A slice reaches only its own page (a validated package guarantees it).
  if (slice.page_offset > location->size || slice.size > location->size - slice.page_offset) {
    return std::unexpected(DriverError::invalid(fmt::format("host slice of {} bytes at offset {} exceeds page {}",
                                                            slice.size, slice.page_offset, slice.page)));
  }
  return arena_.data() + location->offset + slice.page_offset;
}

Result<void> HostSession::write_input(const HostSlice& slice, std::span<const std::uint8_t> input) {
  auto area = slice_area(slice, "missing input page");
  if (!area) return std::unexpected(area.error());
  // check_input has already fixed the input length to the furthest slice end, so host_offset +
  // size stays inside the input.
  std::memcpy(*area, input.data() + slice.host_offset, slice.size);
  return {};
}

Result<void> HostSession::write_command(std::uint32_t value) {
  auto location = page(exchange_.command_page);
  if (!location) return std::unexpected(DriverError::invalid("missing command page"));
  // The same bound without overflow, applied to the 4-byte command word.
  if (location->size < 4 || exchange_.command_offset > location->size - 4) {
    return std::unexpected(DriverError::invalid(
        fmt::format("command word at offset {} exceeds page {}", exchange_.command_offset, exchange_.command_page)));
  }
  std::uint8_t* p = arena_.data() + location->offset + exchange_.command_offset;
  // Stored byte by byte in little-endian order, whatever the host byte order or alignment.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  full_fence();
  return {};
}

Result<Bytes> HostSession::invoke(std::string_view name, std::span<const std::uint8_t> input) {
  // Every page-table page must be attached, that is, attach() or start() must have succeeded.
  if (attached_.size() != exchange_.page_table.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  auto call = find_call(name);
  // An unknown name falls through to prepare(), which reports it.
  if (call && slices_overlap(**call)) {
    auto prepared = invoke_streaming_deferred(name, input);
    if (!prepared) return std::unexpected(prepared.error());
    return collect(*prepared);
  }
  auto prepared = prepare(name, input);
  if (!prepared) return std::unexpected(prepared.error());
  return drive(*prepared);
}

Result<PreparedCall> HostSession::prepare(std::string_view name, std::span<const std::uint8_t> input) {
  auto found = find_call(name);
  if (!found) return std::unexpected(found.error());
  // The call description is copied, so the prepared call stays valid on its own.
  PreparedCall prepared{**found};
  const HostCall& call = prepared.call;
  if (auto r = check_input(call, input); !r) return std::unexpected(r.error());
  for (const HostSlice& slice : call.inputs) {
    if (auto r = write_input(slice, input); !r) return std::unexpected(r.error());
  }
  // Each output area is filled with the fill byte before the call runs.
  for (const HostSlice& slice : call.outputs) {
    auto area = slice_area(slice, "missing output page");
    if (!area) return std::unexpected(area.error());
    std::memset(*area, session::kOutputFill, slice.size);
  }
  // The command word goes last, after the inputs and fills, and write_command ends with a fence.
  if (auto r = write_command(call.command); !r) return std::unexpected(r.error());
  return prepared;
}

Result<Bytes> HostSession::drive(const PreparedCall& prepared) {
  if (auto r = drive_handshake(prepared); !r) return std::unexpected(r.error());
  auto output = collect(prepared);
  if (!output) return output;
  IPU_INFO(kTarget, "host exchange call completed", {"call", prepared.call.name}, {"output_bytes", output->size()});
  return output;
}

// The device signals readiness when GS2 reads 0.
Result<void> HostSession::wait_ready() { return device_->wait_mark(reg::kGs2, 0, session::kMarkTimeout); }

// Any failure of the final wait is rewrapped as Timeout naming the call and phase, such as "host
// call f phase 2/4: " followed by the inner message.
Result<void> HostSession::hand_over(std::string_view name, std::uint32_t phase, std::uint32_t phases) {
  delay_host_write();
  if (auto r = device_->write_config(reg::kGs2, 1); !r) return r;
  if (auto r = device_->read_config(reg::kGs2); !r) return std::unexpected(r.error());
  if (auto r = device_->wait_mark(reg::kGs2, 0, session::kMarkTimeout); !r) {
    return std::unexpected(
        DriverError::timeout(fmt::format("host call {} phase {}/{}: {}", name, phase, phases, r.error().message())));
  }
  return {};
}

Result<void> HostSession::drive_handshake(const PreparedCall& prepared) {
  const HostCall& call = prepared.call;
  IPU_INFO(kTarget, "invoking host exchange call", {"call", call.name}, {"command", call.command},
           {"phases", call.phases});
  // Each phase is one wait and one handover, so 3 phases make three GS2 round trips.
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = wait_ready(); !r) return r;
    if (auto r = hand_over(call.name, phase, call.phases); !r) return r;
  }
  return {};
}

Result<Bytes> HostSession::collect(const PreparedCall& prepared) {
  const HostCall& call = prepared.call;
  // Without a deferred call, every output is copied from the pages now; the fence comes before the
  // copies so they follow the handshake.
  if (!deferred_) {
    auto output = zeroed_bytes(call, output_length(call));
    if (!output) return output;
    full_fence();
    for (const HostSlice& slice : call.outputs) {
      auto area = slice_area(slice, "missing output page");
      if (!area) return std::unexpected(area.error());
      std::memcpy(output->data() + slice.host_offset, *area, slice.size);
    }
    return output;
  }
  // The streaming phases capture output batches in order from slice 0, so captured is the index of
  // the first slice still missing. deferred_ is cleared on both success and failure.
  for (std::size_t i = deferred_->captured; i < call.outputs.size(); ++i) {
    if (auto r = capture_output_slice(call.outputs[i]); !r) {
      deferred_.reset();
      return std::unexpected(r.error());
    }
  }
  Bytes output = std::move(deferred_->output);
  deferred_.reset();
  return output;
}

Result<void> HostSession::capture_output_slice(const HostSlice& slice) {
  if (!deferred_) return std::unexpected(DriverError::invalid("no streaming call is collecting its output"));
  auto area = slice_area(slice, "missing output page");
  if (!area) return std::unexpected(area.error());
  full_fence();
  std::memcpy(deferred_->output.data() + slice.host_offset, *area, slice.size);
  // Counts the slices taken so far, which lets collect() resume after them.
  ++deferred_->captured;
  return {};
}

Result<PreparedCall> HostSession::invoke_streaming_deferred(std::string_view name,
                                                            std::span<const std::uint8_t> input) {
  if (attached_.size() != exchange_.page_table.size()) {
    return std::unexpected(DriverError::invalid("host session not attached"));
  }
  auto found = find_call(name);
  if (!found) return std::unexpected(found.error());
  PreparedCall prepared{**found};
  const HostCall& call = prepared.call;
  if (auto r = check_input(call, input); !r) return std::unexpected(r.error());
  auto in_batches = batches(call, "input", call.input_batch_ends, call.inputs.size());
  if (!in_batches) return std::unexpected(in_batches.error());
  auto out_batches = batches(call, "output", call.output_batch_ends, call.outputs.size());
  if (!out_batches) return std::unexpected(out_batches.error());
  const std::size_t nin = in_batches->size();
  const std::size_t nout = out_batches->size();
  // Even phase 2k moves input batch k, then nothing, then output batch
  // k - nin - 1; a phase past that would address a batch that does not exist.
  const std::uint64_t most_phases = 2 * (std::uint64_t{nin} + nout + 1);
  // For example, 2 input batches and 1 output batch allow 8 phases. Phases 0 and 2 move inputs,
  // phase 4 moves nothing, phase 6 captures output batch 0, and the odd phases only hand over.
  if (call.phases > most_phases) {
    return std::unexpected(DriverError::invalid(
        fmt::format("host call {} has {} phases, but its {} input and {} output batches allow at most {}", call.name,
                    call.phases, nin, nout, most_phases)));
  }
  auto output = zeroed_bytes(call, output_length(call));
  if (!output) return std::unexpected(output.error());
  // The deferred buffer is in place before any phase runs, so captures during the phases have a
  // target.
  deferred_ = Deferred{std::move(*output), 0};
  if (auto r = write_command(call.command); !r) return std::unexpected(r.error());
  IPU_INFO(kTarget, "invoking streaming host exchange call", {"call", call.name}, {"command", call.command},
           {"phases", call.phases});
  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    if (auto r = wait_ready(); !r) return std::unexpected(r.error());
    // Odd phases only wait and hand over.
    if (phase % 2 == 0) {
      const std::size_t k = phase / 2;
      if (k < nin) {
        for (std::size_t i = (*in_batches)[k].first; i < (*in_batches)[k].second; ++i) {
          if (auto r = write_input(call.inputs[i], input); !r) return std::unexpected(r.error());
        }
      } else if (k > nin) {
        const auto& batch = (*out_batches)[k - nin - 1];
        for (std::size_t i = batch.first; i < batch.second; ++i) {
          if (auto r = capture_output_slice(call.outputs[i]); !r) return std::unexpected(r.error());
        }
      }
      // The fence sits after the bytes move and before the handover.
      full_fence();
    }
    if (auto r = hand_over(call.name, phase, call.phases); !r) return std::unexpected(r.error());
  }
  // The output stays in deferred_ until collect() captures the rest and returns it.
  return prepared;
}

// ---------------------------------------------------------------------------
// Acknowledgement jitter

void HostSession::set_jitter(std::uint64_t seed, std::chrono::microseconds max_delay) {
  // The same seed always gives the same sequence of delays.
  jitter_ = Jitter{max_delay, std::mt19937_64(seed)};
}

void HostSession::delay_host_write() {
  if (!jitter_) return;
  // A negative maximum clamps to 0; each delay is drawn uniformly from 0 to max inclusive.
  const auto max = static_cast<std::uint64_t>(std::max<std::int64_t>(jitter_->max_delay.count(), 0));
  const std::uint64_t delay = std::uniform_int_distribution<std::uint64_t>(0, max)(jitter_->generator);
  IPU_TRACE(kTarget, "delaying host synchronization write", {"delay_micros", delay});
  device_->sleep(std::chrono::microseconds(delay));
}

}  // namespace ipu::driver
