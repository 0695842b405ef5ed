// The host exchange session against the simulated chip's application: the
// arena, page attachment, the startup rendezvous, plain and streaming calls
// with their phases, failures and detachment.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/host_session.hpp"
#include "ipu/driver/loader.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"
#include "sim_fixture.hpp"
#include "strict_sim_json.hpp"

using namespace std::chrono_literals;
using ipu::driver::Device;
using ipu::driver::HostSession;
using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostSlice;
using ipu::test::Bytes;
using ipu::test::LogCapture;
using ipu::test::SimChip;
namespace reg = ipu::backend::reg;

namespace {

// A chip whose application serves `exchange` (with an optional behaviour
// override), loaded and synchronised, awaiting its release.
std::string chip_config(const HostExchange& exchange, const std::string& extra = "") {
  return fmt::format(R"({{"trace": true, "device_program": {{"application": [{}]}}{}}})",
                     ipu::test::host_exchange_behaviour(exchange), extra);
}

void load_application(SimChip& sim) {
  Device& device = sim.device();
  ASSERT_TRUE(device.initialize());
  auto loader = ipu::driver::Loader::create(device, ipu::test::bootloader_elf());
  ASSERT_TRUE(loader->load(ipu::test::chip_application(64, 64, 64), 0));
}

HostSession started(SimChip& sim, const HostExchange& exchange) {
  load_application(sim);
  auto session = HostSession::create(sim.device(), exchange);
  EXPECT_TRUE(session) << session.error().message();
  auto r = session->start();
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*session);
}

// Page 1 (4096 bytes) and page 2 (8192 bytes); the command word at offset 0
// of page 1.
HostExchange two_pages(std::vector<HostCall> calls) {
  HostExchange e;
  e.pages = {{1, 4096}, {2, 8192}};
  e.page_table = {2, 1};
  e.command_page = 1;
  e.command_offset = 0;
  e.calls = std::move(calls);
  return e;
}

}  // namespace

TEST(HostSessionArena, LaysPagesOutAtSystemPageBoundaries) {
  SimChip sim;
  HostExchange e;
  e.pages = {{7, 100}, {3, 5000}, {9, 1}};
  auto session = HostSession::create(sim.device(), e);
  ASSERT_TRUE(session);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(session->page(7)->offset, 0U);
  EXPECT_EQ(session->page(3)->offset, page);
  EXPECT_EQ(session->page(9)->offset, page + (5000 + page - 1) / page * page);
  EXPECT_EQ(session->arena().size(), session->page(9)->offset + 1);
  EXPECT_FALSE(session->page(1));
  // No pages: a 1-byte arena, and nothing to attach.
  auto empty = HostSession::create(sim.device(), HostExchange{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->arena().size(), 1U);
  ASSERT_TRUE(empty->attach());
  EXPECT_TRUE(empty->attached().empty());
  // An arena past the address space.
  e.pages = {{1, UINT64_MAX - 10}, {2, 100}};
  EXPECT_EQ(HostSession::create(sim.device(), e).error().message(), "invalid device data: host page arena is too large");
}

TEST(HostSessionAttach, AttachesThePageTableAndLeavesNothingOnFailure) {
  SimChip sim;
  HostExchange e = two_pages({});
  e.page_table = {1, 2, 5};
  auto session = HostSession::create(sim.device(), e);
  LogCapture log;
  auto r = session->attach();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid device data: missing host page 5");
  EXPECT_TRUE(session->attached().empty());
  EXPECT_FALSE(sim.chip().host_buffer_attached(1));
  EXPECT_FALSE(sim.chip().host_buffer_attached(2));
  EXPECT_EQ(log.matching("attaching host exchange pages pages=3").size(), 1U);
  // A failing attachment rolls back the same way.
  sim.close();
  sim.write_config(R"({"rules": [{"event": "ioctl", "match": {"request": "0xc008ed0b"}, "action": {"fail": "EIO"},
                       "skip": 1}]})");
  e.page_table = {1, 2};
  auto again = HostSession::create(sim.device(), e);
  EXPECT_EQ(again->attach().error().message(), "attach host buffer: Input/output error (os error 5)");
  EXPECT_FALSE(sim.chip().host_buffer_attached(1));
  EXPECT_TRUE(sim.host_errors().empty());
}

TEST(HostSession, ServesAPlainCallAndDetachesWhenDropped) {
  // Two inputs in page 2, one output in page 1: no shared bytes.
  const HostCall call{"graph", 7, 2, 1, {{2, 0, 0, 100}, {2, 200, 100, 28}}, {{1, 64, 0, 300}}, {}, {}};
  const HostExchange e = two_pages({call});
  SimChip sim(chip_config(e));
  LogCapture log;
  {
    HostSession session = started(sim, e);
    EXPECT_EQ(session.attached(), (std::vector<std::uint32_t>{2, 1}));
    const Bytes input = ipu::test::pattern_bytes(128, 3);
    auto output = session.invoke("graph", input);
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(*output, ipu::test::transformed(input, 300));
    // The command word went to the command page.
    EXPECT_EQ(session.arena().data()[session.page(1)->offset], 7);
  }
  EXPECT_TRUE(sim.host_errors().empty()) << sim.host_errors().front();
  for (const char* line : {"starting host exchange session startup_mark=0", "host exchange session started",
                           "invoking host exchange call call=\"graph\" command=7 phases=2",
                           "host exchange call completed call=\"graph\" output_bytes=300"}) {
    EXPECT_EQ(log.matching(line).size(), 1U) << line;
  }
  EXPECT_EQ(log.matching("invoking streaming").size(), 0U);
  // Dropping the session detached the pages, newest first.
  sim.close();
  std::vector<std::string> detaches;
  for (const auto& l : sim.trace_lines()) {
    if (l.find("detach-host-buffer") != std::string::npos) detaches.push_back(l.substr(l.find("id=")));
  }
  EXPECT_EQ(detaches, (std::vector<std::string>{"id=0 -> ok", "id=1 -> ok", "id=2 -> ok"}));
}

TEST(HostSession, CallChecks) {
  const HostCall no_inputs{"tick", 3, 0, 1, {}, {{1, 16, 0, 8}}, {}, {}};
  const HostCall graph{"graph", 7, 1, 1, {{2, 0, 0, 16}}, {}, {}, {}};
  const HostExchange e = two_pages({no_inputs, graph});
  SimChip sim(chip_config(e));
  HostSession session = started(sim, e);
  // Without phases the device never touches the output: it keeps its fill.
  auto empty = session.invoke("tick", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Bytes(8, 0xA5));
  const Bytes one = {1};
  EXPECT_EQ(session.invoke("tick", one).error().message(), "invalid device data: tick expects 0 bytes");
  EXPECT_EQ(session.invoke("graph", one).error().message(), "invalid device data: graph expects 16 bytes");
  EXPECT_EQ(session.invoke("other", {}).error().message(), "invalid device data: unknown host call other");
  EXPECT_EQ(session.invoke_streaming_deferred("other", {}).error().message(),
            "invalid device data: unknown host call other");
  EXPECT_TRUE(sim.host_errors().empty());
  // A session whose pages are not attached refuses calls.
  auto fresh = HostSession::create(sim.device(), e);
  EXPECT_EQ(fresh->invoke("tick", {}).error().message(), "invalid device data: host session not attached");
}

TEST(HostSession, SharedPageBytesMakeAStreamingCall) {
  // Outputs sharing bytes of page 1 stream; slices in different pages never do.
  const HostCall shared{"shared", 1, 6, 1, {{2, 0, 0, 32}}, {{1, 100, 0, 16}, {1, 108, 16, 16}}, {}, {}};
  const HostCall apart{"apart", 2, 2, 1, {{2, 0, 0, 32}}, {{1, 100, 0, 16}, {2, 100, 16, 16}}, {}, {}};
  EXPECT_TRUE(ipu::driver::slices_overlap(shared));
  EXPECT_FALSE(ipu::driver::slices_overlap(apart));
  const HostExchange e = two_pages({shared, apart});
  SimChip sim(chip_config(e));
  HostSession session = started(sim, e);
  LogCapture log;
  const Bytes input = ipu::test::pattern_bytes(32, 8);
  auto out = session.invoke("shared", input);
  ASSERT_TRUE(out) << out.error().message();
  // Each output batch was captured in its own phase, before the device
  // wrote the next one over the shared bytes.
  EXPECT_EQ(*out, ipu::test::transformed(input, 32));
  EXPECT_EQ(log.matching("invoking streaming host exchange call call=\"shared\" command=1 phases=6").size(), 1U);
  out = session.invoke("apart", input);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, ipu::test::transformed(input, 32));
  EXPECT_EQ(log.matching("invoking host exchange call call=\"apart\"").size(), 1U);
  EXPECT_TRUE(sim.host_errors().empty()) << sim.host_errors().front();
}

namespace {

// Watches the phases of a call from the device side: at each GS2 credit it
// records bytes 0..16 of page 1 (where both inputs go) and writes 0x10 + p
// into bytes 64..80 (the output).
class PhaseRecorder final : public ipu::sim::DeviceProgram {
 public:
  std::vector<Bytes> inputs;
  void on_store(ipu::sim::Chip& chip, std::uint32_t offset, std::uint32_t value) override {
    if (offset != reg::kGs2 || value != 1) return;
    auto page = chip.host_buffer(1);
    inputs.emplace_back(page.begin(), page.begin() + 16);
    std::fill(page.begin() + 64, page.begin() + 80, static_cast<std::uint8_t>(0x10 + inputs.size() - 1));
  }
};

}  // namespace

TEST(HostSession, StreamingPhasesMoveOneBatchEachInTheirTurn) {
  // Two inputs over the same bytes, one output, no batch ends, 8 phases.
  const HostCall call{"graph", 7, 8, 1, {{1, 0, 0, 16}, {1, 0, 16, 16}}, {{1, 64, 0, 16}}, {}, {}};
  const HostExchange e = two_pages({call});
  SimChip sim(R"({"device_program": {"sync_ns": 1000}})");  // an application that only consumes credits
  HostSession session = started(sim, e);
  auto recorder = std::make_unique<PhaseRecorder>();
  PhaseRecorder& seen = *recorder;
  sim.chip().add_program(std::move(recorder));
  const Bytes input = ipu::test::pattern_bytes(32, 5);
  const Bytes first(input.begin(), input.begin() + 16), second(input.begin() + 16, input.end());
  auto prepared = session.invoke_streaming_deferred("graph", input);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Phases 0 and 2 wrote the inputs; the others moved nothing into the page.
  EXPECT_EQ(seen.inputs, (std::vector<Bytes>{first, first, second, second, second, second, second, second}));
  auto output = session.collect(*prepared);
  ASSERT_TRUE(output);
  // Captured in phase 6, after the device's phase 5 and before its phase 6.
  EXPECT_EQ(*output, Bytes(16, 0x15));

  // A ninth phase would address a second output batch: refused before any phase.
  HostExchange nine = e;
  nine.calls[0].phases = 9;
  auto session9 = HostSession::create(sim.device(), nine);
  ASSERT_TRUE(session9->attach());
  const auto before = sim.chip().peek(reg::kGs2);
  const auto time = sim.device().now();
  auto r = session9->invoke("graph", input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid device data: host call graph has 9 phases, but its 2 input and 1 output batches allow at most 8");
  EXPECT_EQ(sim.chip().peek(reg::kGs2), before);
  EXPECT_EQ(sim.device().now(), time);
}

TEST(HostSession, TimeoutsNameThePhase) {
  const HostCall call{"graph", 7, 2, 1, {{2, 0, 0, 16}}, {{1, 64, 0, 16}}, {}, {}};
  HostExchange device_view = two_pages({call});
  device_view.calls[0].command = 8;  // the device knows no call 7
  const HostExchange e = two_pages({call});
  SimChip sim(ipu::test::lenient_sim_json(chip_config(device_view)));
  HostSession session = started(sim, e);
  const auto start = sim.device().now();
  auto r = session.invoke("graph", Bytes(16, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "device timeout: host call graph phase 0/2: device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_GE(sim.elapsed(start), 10s);
  EXPECT_LT(sim.elapsed(start), 11s);
  EXPECT_EQ(sim.host_errors(), std::vector<std::string>{"host exchange: command word 7 names no host call"});
  // The first wait of a phase (is the device ready?) reports the plain mark.
  r = session.invoke("graph", Bytes(16, 1));
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
}

TEST(HostSession, StartupRendezvousNeedsEveryPage) {
  HostExchange device_view = two_pages({});
  device_view.pages.push_back({4, 4096});
  device_view.page_table.push_back(4);
  const HostExchange e = two_pages({});
  SimChip sim(ipu::test::lenient_sim_json(chip_config(device_view)));
  load_application(sim);
  auto session = HostSession::create(sim.device(), e);
  auto r = session->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
  EXPECT_EQ(sim.host_errors(), std::vector<std::string>{"host exchange startup: host page 4 is not attached"});
}

TEST(HostSession, JitterDelaysEachHostSynchronisationWrite) {
  const HostCall call{"graph", 7, 3, 1, {}, {}, {}, {}};
  const HostExchange e = two_pages({call});
  SimChip sim(chip_config(e));
  load_application(sim);
  auto session = HostSession::create(sim.device(), e);
  session->set_jitter(42, 50us);
  LogCapture log;
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(session->invoke("graph", {}));
  const auto delays = log.matching("delaying host synchronization write delay_micros=");
  EXPECT_EQ(delays.size(), 2U + 3U);  // the two start writes and one per phase
  for (const auto& l : delays) {
    const auto value = std::stoul(l.substr(l.rfind('=') + 1));
    EXPECT_LE(value, 50U);
  }
}

TEST(SimDeviceProgramConfig, MistakesNameTheirKey) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"device_program": {"application": [{"kind": "juggler"}]}})",
       "device_program.application[0].kind: unknown behaviour \"juggler\" (known: \"host-exchange\", \"checkpoint\", \"output\")"},
      {R"({"device_program": {"application": [{"kind": "host-exchange", "transform": "double"}]}})",
       "device_program.application[0].transform: must be \"echo\", \"increment\" or \"complement\""},
      {R"({"device_program": {"application": [{"kind": "host-exchange", "calls": [{"command": 1}]}]}})",
       "device_program.application[0].calls[0]: missing key \"phases\""},
      {R"({"device_program": {"bootloader": {"corrupt": [{"batch": 0, "offset": 1, "xor": 0}]}}})",
       "device_program.bootloader.corrupt[0].xor: a mask of 0 changes nothing"},
      {R"({"device_program": {"sync": 5}})", "device_program: unknown key \"sync\""},
  };
  for (const Case& c : cases) {
    auto config = ipu::sim::parse_config(c.text, "/");
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error(), c.error);
  }
  auto good = ipu::sim::parse_config(R"({"device_program": {"sync_ns": 5, "application": [{"kind": "host-exchange"}]}})", "/");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->program.sync_ns, 5U);
  EXPECT_EQ(good->program.application.size(), 1U);
}
