// The simulated chip as a card: damaged state files fail the open cleanly,
// device-program state outlives the process, strict mode fails the host
// action that breaks the protocol, the protocol monitor names each broken
// rule, rules re-arm by epoch, and the trace is written as it happens.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ipu/backend/ioctl.hpp"
#include "ipu/backend/registers.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/sim/chip.hpp"
#include "ipu/support/io.hpp"
#include "loader_fixtures.hpp"
#include "run_cli.hpp"
#include "sim_fixture.hpp"
#include "state.hpp"

using namespace std::chrono_literals;
using ipu::sim::Chip;
using ipu::test::run_cli;
using ipu::test::SimChip;
using Header = ipu::sim::detail::Header;
using TileRecord = ipu::sim::detail::TileRecord;
namespace kabi = ipu::backend::ioctl;
namespace reg = ipu::backend::reg;
using Lines = std::vector<std::string>;

namespace {

// Overwrites length bytes at offset in place, failing the current test if the file will not open
// or the write comes up short.
void patch(const std::filesystem::path& file, std::size_t offset, const void* bytes, std::size_t length) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes, length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
  ::close(fd);
}

// Writes the sizeof(T) bytes of value as they lie in memory.
template <typename T>
void patch_value(const std::filesystem::path& file, std::size_t offset, T value) {
  patch(file, offset, &value, sizeof value);
}

// Gives an empty string when the open succeeds, so each case compares a single string.
std::string open_failure(const std::filesystem::path& dir) {
  auto chip = Chip::open(dir);
  if (chip) return "";
  return chip.error().invalid;
}

// Where tile t's record lies in the state file.
std::size_t tile_record(std::uint32_t t) {
  // Uses the 4-tile layout, matching every state file these tests damage; tile 2's record starts
  // at tiles + 2 * sizeof(TileRecord).
  return ipu::sim::detail::Layout::of(4).tiles + t * sizeof(TileRecord);
}

// Keeps only the text of each error, so lists compare against plain strings.
std::vector<std::string> texts(const std::vector<ipu::sim::HostError>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.text);
  return out;
}

}  // namespace

// Each case damages one field of a freshly written 4-tile state file and expects the open to fail
// with the file path, that case's problem and the power-on hint.
TEST(SimDamagedState, EveryFieldIsCheckedOnOpen) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> damage;
    std::string problem;
  };
  const Case cases[] = {
      {"bad magic", [](auto& f) { patch(f, offsetof(Header, magic), "XXXXXXXX", 8); },
       "not a simulated chip state (bad magic)"},
      {"version", [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, version), 99); },
       "unsupported state version 99"},
      {"tile count", [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, tiles), 0); },
       "tile count 0 is out of range"},
      {"kept autoloader copy", [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, boot_copy_words), 1025); },
       "autoloader copy of 1025 words kept (at most 1024)"},
      {"autoloader copy due beyond the tiles",
       [](auto& f) { patch_value<std::uint8_t>(f, offsetof(Header, boot_copy_due), 0x20); },
       "autoloader copy due on tile 5 of 4"},
      {"scheduled write count", [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, pending_count), 513); },
       "513 scheduled writes (at most 512)"},
      {"scheduled write beyond the configuration space",
       [](auto& f) {
         // A count of 1 makes entry 0 live, so its offset is checked.
         patch_value<std::uint32_t>(f, offsetof(Header, pending_count), 1);
         // 0xFFFFFFF0 lies far outside the configuration space.
         patch_value<std::uint32_t>(f, offsetof(Header, pending) + offsetof(ipu::sim::detail::PendingWrite, offset),
                                    0xFFFFFFF0);
       },
       "scheduled write 0 has offset 0xfffffff0, not a configuration register"},
      {"unaligned scheduled write",
       [](auto& f) {
         // With a count of 2, entry 1 is live; 0x2002 is in range but not on a register boundary.
         patch_value<std::uint32_t>(f, offsetof(Header, pending_count), 2);
         patch_value<std::uint32_t>(f,
                                    offsetof(Header, pending) + sizeof(ipu::sim::detail::PendingWrite) +
                                        offsetof(ipu::sim::detail::PendingWrite, offset),
                                    0x2002);
       },
       "scheduled write 1 has offset 0x2002, not a configuration register"},
      {"staged words", [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, autoloader_staged), 5000); },
       "5000 autoloader words staged (at most 1024)"},
      {"accepted image", [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, autoloader_accepted), 9); },
       "autoloader accepted 9 KiB (at most 4)"},
      {"rule counter",
       [](auto& f) {
         // Byte 4 of rule 3's counter holds the fired count, per the expected message, so it reads
         // 7 fired while matched stays 0.
         patch_value<std::uint32_t>(f, offsetof(Header, rules) + 3 * sizeof(ipu::sim::detail::RuleCounter) + 4, 7);
       },
       "rule 3 fired 7 times but was matched 0 times"},
      {"program phase",
       [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, program) + offsetof(ipu::sim::ProgramState, phase), 9); },
       "device program phase 9 is unknown"},
      {"bootloader tiles",
       [](auto& f) {
         // 5 bootloader tiles on a 4-tile chip.
         patch_value<std::uint32_t>(f, offsetof(Header, program) + offsetof(ipu::sim::ProgramState, boot_tiles), 5);
       },
       "bootloader on 5 tiles of 4"},
      {"loaded tiles",
       [](auto& f) {
         // 1 loaded tile while the bootloader tile count is still 0.
         patch_value<std::uint32_t>(f, offsetof(Header, program) + offsetof(ipu::sim::ProgramState, loaded_tiles), 1);
       },
       "1 tiles loaded of 0 with the bootloader"},
      {"monitor state",
       [](auto& f) { patch_value<std::uint32_t>(f, offsetof(Header, monitor), 40); },
       "protocol monitor state is corrupt"},
      {"TDI record", [](auto& f) { patch_value<std::uint32_t>(f, tile_record(2), 0x80); },
       "tile 2 debug interface record is corrupt"},
      {"context record",
       [](auto& f) {
         // Context records are 96 bytes apart here, so this lands in context 3 of tile 1.
         patch_value<std::uint32_t>(f, tile_record(1) + offsetof(TileRecord, contexts) + 3 * 96, 0x100);
       },
       "tile 1 context 3 record is corrupt"},
      {"truncated file", [](auto& f) { std::filesystem::resize_file(f, 70000); },
       fmt::format("size 70000 does not match a chip of 4 tiles ({} bytes)", ipu::sim::detail::Layout::of(4).size)},
      {"short header", [](auto& f) { std::filesystem::resize_file(f, 100); }, "truncated header (100 bytes)"},
  };
  // A new folder per case keeps each damage apart from the others.
  for (const Case& c : cases) {
    SimChip sim(R"({"power_on": {"tiles": 4}})");
    sim.chip();
    // Opening alone and closing leaves a valid chip.bin of 4 tiles for the damage to edit.
    sim.close();
    const auto file = sim.dir() / "chip.bin";
    c.damage(file);
    EXPECT_EQ(open_failure(sim.dir()),
              fmt::format("simulated chip state {}: {}; remove it to power the chip on afresh", file.string(), c.problem))
        << c.what;
  }
}

// Both kinds of bad input must come back from the command line as status 1 with an "invalid device
// data" message.
TEST(SimDamagedState, CommandsReportDamagedFilesInsteadOfCrashing) {
  // A scheduled write far outside the configuration space, and a sim.json
  // nested 100,000 levels deep.
  SimChip sim(R"({"power_on": {"tiles": 4}})");
  sim.chip();
  sim.close();
  const auto file = sim.dir() / "chip.bin";
  patch_value<std::uint32_t>(file, offsetof(Header, pending_count), 1);
  patch_value<std::uint32_t>(file, offsetof(Header, pending) + offsetof(ipu::sim::detail::PendingWrite, offset),
                             0xFFFFFFF0);
  // The command opens the damaged state file itself, so the validation error reaches its stderr.
  auto r = run_cli({"device-probe", "--device", sim.device_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: invalid device data: simulated chip state {}: scheduled write 0 has offset "
                               "0xfffffff0, not a configuration register; remove it to power the chip on afresh\n",
                               file.string()));

  SimChip deep;
  const std::size_t levels = 100000;
  // power_on holds 100,000 nested arrays, so with the outer object the depth is 100,001, far past
  // the limit of 32.
  deep.write_config("{\"power_on\": " + std::string(levels, '[') + std::string(levels, ']') + "}");
  r = run_cli({"device-probe", "--device", deep.device_path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: invalid device data: simulated chip configuration {}: nested 100001 levels "
                               "deep (at most 32)\n",
                               (deep.dir() / "sim.json").string()));
}

// A changed power_on section makes the next open power the chip on afresh, replacing chip.bin.
TEST(SimDamagedState, APowerCycleReplacesTheStateFile) {
  SimChip sim(R"({"power_on": {"tiles": 4, "registers": {"0x2000": 1}}})");
  sim.chip();
  sim.close();
  // Inode numbers tell a replaced file from one rewritten in place.
  struct stat a {}, b {};
  ASSERT_EQ(::stat((sim.dir() / "chip.bin").c_str(), &a), 0);
  // Register 0x2000 changes from 1 to 2, so the next open powers the chip on again and reads 2.
  sim.write_config(R"({"power_on": {"tiles": 4, "registers": {"0x2000": 2}}})");
  EXPECT_EQ(sim.chip().peek(0x2000), 2U);
  sim.close();
  ASSERT_EQ(::stat((sim.dir() / "chip.bin").c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino);
  // The staging name must not remain after the replacement.
  EXPECT_FALSE(std::filesystem::exists(sim.dir() / "chip.bin.new"));
}

TEST(SimDevicePrograms, ACheckpointDueAfterTheLoadFiresInALaterProcess) {
  // The load releases an application whose completion point is due 1 ms
  // after the release; the load's process ends before that.
  SimChip sim(R"({"strict": true, "power_on": {"tiles": 64}, "device_program": {"application": [
      {"kind": "checkpoint", "delay_us": 1000,
       "sram": [{"tile": 0, "address": "0x50000", "words": [1]}],
       "contexts": [{"tile": 0, "context": 0, "state": 3, "pc": "0x4c400"}]}]}})");
  // The load inputs go to their own folder, apart from the chip's.
  ipu::test::TempDir in;
  auto app = ipu::test::loadable_application(64);
  ipu::test::write_load_inputs(in.path(), app);
  auto r = run_cli({"load", (in / "app.ipupkg").string(), (in / "bootloader.elf").string(),
                    (in / "config.bin").string(), "--device", sim.device_path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // Straight after the load the checkpoint has not fired: context 0 of tile 0 is in state 1 and
  // the SRAM word is still 0.
  EXPECT_EQ(sim.chip().context(0, 0).state(), 1U);
  EXPECT_EQ(sim.chip().sram_word(0, 0x50000), 0U);
  // A later process lets virtual time pass.
  sim.chip().sleep(2ms);
  sim.close();
  // After reopening, the checkpoint's context state 3 is visible.
  r = run_cli({"device-context", "0", "0", "--device", sim.device_path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("state=3"), std::string::npos) << r.out;
  r = run_cli({"device-read-memory", fmt::format("0:0x50000:1={}", (in / "word.bin").string()), "--device",
               sim.device_path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The one word written as 1 reads back as the bytes 1, 0, 0, 0.
  EXPECT_EQ(ipu::support::read_file(in / "word.bin").value(), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  // Host errors are read from the folder, so any recorded by earlier opens count too.
  EXPECT_EQ(texts(ipu::sim::read_host_errors(sim.dir())), Lines{});
}

TEST(SimStrict, TheFirstHostErrorFailsTheActionAndTheRestOfTheProcess) {
  // Both modes record the same host error; only in strict mode do the bad store and every later
  // call fail.
  for (bool strict : {false, true}) {
    SimChip sim(fmt::format(R"({{"strict": {}, "power_on": {{"tiles": 4}}}})", strict));
    ipu::driver::Device& device = sim.device();
    // A known value in 0x2000 is stored before the violation, so later reads can show it kept.
    ASSERT_TRUE(device.write_config(0x2000, 5));
    // A store to a read-only register breaks the protocol.
    auto w = device.write_config(reg::tile_block(1) + reg::kContextState, 1);
    auto read = device.read_config(0x2000);
    auto request = device.detach_all_buffers();
    EXPECT_EQ(texts(sim.chip().host_errors()), Lines{"store to read-only register tile 1 context-state"}) << strict;
    if (!strict) {
      EXPECT_TRUE(w && read && request);
      // Without strict mode the read still returns the earlier 5.
      EXPECT_EQ(*read, 5U);
      continue;
    }
    ASSERT_FALSE(w);
    // Strict failures surface as EIO.
    EXPECT_EQ(w.error().message(), "configuration access: Input/output error (os error 5)");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "configuration access: Input/output error (os error 5)");
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), "detach all host buffers: Input/output error (os error 5)");
    // The next process starts afresh; the register kept its value.
    sim.close();
    EXPECT_EQ(*sim.device().read_config(0x2000), 5U);
  }
}

// A rule with times 1 answers the first load of 0x2000 with 98; its count persists, so reopened
// chips read 0 until rules_epoch changes.
TEST(SimRules, ANewEpochReArmsRulesThatFiredInEarlierProcesses) {
  const char* rule = R"("rules": [{"event": "load", "match": {"offset": "0x2000"}, "action": {"read": 98}, "times": 1}])";
  SimChip sim(fmt::format(R"({{{}}})", rule));
  EXPECT_EQ(*sim.device().read_config(0x2000), 98U);
  EXPECT_EQ(*sim.device().read_config(0x2000), 0U);
  sim.close();
  // A reopened chip still finds the rule spent.
  EXPECT_EQ(*sim.device().read_config(0x2000), 0U);
  sim.close();
  // Setting rules_epoch to 1 re-arms the rule for one more match.
  sim.write_config(fmt::format(R"({{"rules_epoch": 1, {}}})", rule));
  EXPECT_EQ(*sim.device().read_config(0x2000), 98U);
  EXPECT_EQ(*sim.device().read_config(0x2000), 0U);
  sim.close();
  // Within epoch 1 the rule fires once, as in epoch 0.
  EXPECT_EQ(*sim.device().read_config(0x2000), 0U);
}

TEST(SimTrace, LinesAreOnDiskAsTheyHappenAndTheFileIsCapped) {
  // The trace file is capped at 600 bytes.
  SimChip sim(R"({"trace": true, "trace_limit": 600, "power_on": {"tiles": 4}})");
  ipu::driver::Device& device = sim.device();
  ASSERT_TRUE(device.write_config(0x2000, 1));
  // Still open: the lines so far are in the file.
  Lines lines = sim.trace_lines();
  ASSERT_FALSE(lines.empty());
  // The line shows the offset as 5 hex digits and the value as 8.
  EXPECT_NE(lines.back().find("store 0x02000 ccsr <- 0x00000001"), std::string::npos) << lines.back();
  // 38 more stores overflow the 600-byte cap.
  for (std::uint32_t v = 2; v < 40; ++v) ASSERT_TRUE(device.write_config(0x2000, v));
  sim.close();
  lines = sim.trace_lines();
  // The last line is the truncation marker.
  EXPECT_EQ(lines.back(), "               trace truncated");
  EXPECT_LE(std::filesystem::file_size(sim.dir() / "trace.log"), 600U);
  // A later process adds nothing to a truncated trace.
  const auto size = std::filesystem::file_size(sim.dir() / "trace.log");
  // Another store after reopening must leave a truncated trace at the same size.
  ASSERT_TRUE(sim.device().write_config(0x2000, 1));
  sim.close();
  EXPECT_EQ(std::filesystem::file_size(sim.dir() / "trace.log"), size);
}

namespace {

// A host that keeps to the protocol: initialise, load 64 tiles.
void load_64(SimChip& sim) {
  ipu::driver::Device& device = sim.device();
  ASSERT_TRUE(device.initialize());
  auto loader = ipu::driver::Loader::create(device, ipu::test::bootloader_elf());
  ASSERT_TRUE(loader) << loader.error().message();
  // Loads a 64-tile application at offset 0; any failure stops the calling test.
  auto r = loader->load(ipu::test::loadable_application(64), 0);
  ASSERT_TRUE(r) << r.error().message();
}

// The autoloader installs a 1 KiB image on 64 tiles, waiting as it must.
void install_bootloader(ipu::driver::Device& d) {
  // The control register is cleared, then 256 words (1 KiB) are staged before the first command.
  ASSERT_TRUE(d.write_config(reg::kAutoloaderControl, 0));
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(d.write_config(reg::kAutoloaderData, i));
  ASSERT_TRUE(d.write_config(reg::kAutoloaderDescriptor, (1U << 10) | 0x02000000));
  ASSERT_TRUE(d.write_config(reg::kAutoloaderControl, 0x0010013F));
  // This wait is what the "autoloader busy wait" case below leaves out; leaving it out is a host
  // error.
  ASSERT_TRUE(d.wait_autoloader());
  ASSERT_TRUE(d.write_config(reg::kAutoloaderDescriptor, 1 | 0x0209C000));
  ASSERT_TRUE(d.write_config(reg::kAutoloaderControl, (63U << 9) | 0x13F));
  ASSERT_TRUE(d.wait_autoloader());
}

// Host page shared by the protocol tests; start_call zeroes it before each use.
std::uint8_t page[4096];

// An application serving one host call: command 7 reads 16 bytes at page
// offset 16 and, in its only phase, writes them incremented at offset 64.
constexpr const char* kOneCall =
    R"("device_program": {"application": [{"kind": "host-exchange", "pages": [{"id": 1, "size": 4096}],
       "page_table": [1], "command_page": 1, "command_offset": 0,
       "calls": [{"name": "call", "command": 7, "phases": 1,
                  "inputs": [{"page": 1, "page_offset": 16, "host_offset": 0, "size": 16}],
                  "outputs": [{"page": 1, "page_offset": 64, "host_offset": 0, "size": 16}]}]}]})";

// Release, attach the page, pass the startup rendezvous, write call 7's
// command and inputs and hand its phase credit, without waiting for it.
void start_call(ipu::driver::Device& d) {
  // Zeroing first means a non-zero byte at 64..79 can only come from the call's outputs.
  std::memset(page, 0, sizeof page);
  ASSERT_TRUE(d.set_mark(1));
  // GS1 must count back to 0 before the host goes on.
  ASSERT_TRUE(d.wait_mark(reg::kGs1, 0, 1s));
  ASSERT_TRUE(d.attach_buffer(1, reinterpret_cast<std::uintptr_t>(page), sizeof page));
  // The startup rendezvous: one GS2 credit, then wait for its count-back.
  ASSERT_TRUE(d.write_sync_mark(reg::kGs2, 1));
  ASSERT_TRUE(d.wait_mark(reg::kGs2, 0, 1s));
  // Command 7 goes at command_offset 0; the inputs at 16..31 are 0x10..0x1f.
  page[0] = 7;
  for (int i = 0; i < 16; ++i) page[16 + i] = static_cast<std::uint8_t>(0x10 + i);
  // The phase credit is handed without waiting, so callers choose when the count-back is seen.
  ASSERT_TRUE(d.write_sync_mark(reg::kGs2, 1));
}

}  // namespace

// The outputs must appear only with the GS2 count-back, not before.
TEST(SimProtocol, CallOutputsLandWithThePhaseCountBack) {
  SimChip sim(fmt::format(R"({{"power_on": {{"tiles": 64}}, {}}})", kOneCall));
  load_64(sim);
  ipu::driver::Device& d = sim.device();
  start_call(d);
  // Until the count-back the page holds what the host left there.
  d.sleep(19us);
  // After 19 us of virtual time the output bytes are still the zeros start_call left.
  EXPECT_EQ(page[64], 0);
  EXPECT_EQ(page[79], 0);
  ASSERT_TRUE(d.wait_mark(reg::kGs2, 0, 1s));
  // Each output byte is its input plus one, e.g. 0x10 at offset 16 becomes 0x11 at offset 64.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(page[64 + i], 0x11 + i) << i;
  ASSERT_TRUE(d.detach_all_buffers());
  EXPECT_EQ(texts(sim.chip().host_errors()), Lines{});
}

TEST(SimProtocol, CallOutputsDueWhenTheProcessEndsAreLostWithItsPages) {
  // Non-strict, so the host error of the next open does not fail it.
  SimChip sim(fmt::format(R"({{"power_on": {{"tiles": 64}}, "strict": false, {}}})", kOneCall));
  load_64(sim);
  start_call(sim.device());
  // The Device is dropped while the call's outputs are still due.
  sim.close();
  // In the next open the outputs fall due, but page 1 was never attached there.
  sim.device().sleep(1ms);
  EXPECT_EQ(page[64], 0);
  // The page is untouched, and one host error names the unattached buffer.
  EXPECT_EQ(texts(sim.chip().host_errors()), Lines{"device used host buffer 1, which was never attached"});
}

// start_call's sequence without a call, ending with a detach, all within the protocol.
TEST(SimProtocol, AHostKeepingToTheProtocolMakesNoHostError) {
  SimChip sim(R"({"power_on": {"tiles": 64}})");
  load_64(sim);
  ipu::driver::Device& device = sim.device();
  ASSERT_TRUE(device.set_mark(1));
  ASSERT_TRUE(device.wait_mark(reg::kGs1, 0, 1s));
  ASSERT_TRUE(device.attach_buffer(1, reinterpret_cast<std::uintptr_t>(page), sizeof page));
  ASSERT_TRUE(device.write_sync_mark(reg::kGs2, 1));
  ASSERT_TRUE(device.wait_mark(reg::kGs2, 0, 1s));
  ASSERT_TRUE(device.detach_all_buffers());
  EXPECT_EQ(texts(sim.chip().host_errors()), Lines{});
}

// Each case makes one deviation and must get exactly its own host error; the chip runs strict, so
// the following read must fail as well.
TEST(SimProtocol, EachBrokenRuleGivesExactlyItsHostError) {
  struct Case {
    const char* rule;
    bool loaded;  // the step comes after a load that kept to the protocol
    std::function<void(SimChip&, ipu::driver::Device&)> deviate;
    std::string error;
    const char* application = nullptr;  // sim.json device program, when the step needs one
  };
  // Tile 1's register block base, captured by the TDI cases.
  const auto tile1 = reg::tile_block(1);
  const Case cases[] = {
      {"initialisation order", false,
       [](SimChip& s, auto&) { (void)s.chip().ioctl(kabi::kStartMonitoring, 0); },
       "request start-monitoring out of the initialisation order (expected stop-monitoring)"},
      {"ICU request words", false,
       [](SimChip& s, auto&) {
         // Stopping monitoring first keeps the initialisation order, so only the mailbox request
         // breaks a rule.
         ASSERT_TRUE(s.chip().ioctl(kabi::kStopMonitoring, 0));
         // Word 2 of the request is 7 where 0 is expected.
         kabi::IcuMessage request{{kabi::kIcuResetRequest, 0, 7, 0, 0}};
         kabi::IcuMessage response{};
         kabi::IcuMailboxTransaction t{reinterpret_cast<std::uint64_t>(&request),
                                      reinterpret_cast<std::uint64_t>(&response)};
         (void)s.chip().ioctl(kabi::kIcuMailbox, reinterpret_cast<std::uintptr_t>(&t));
       },
       "ICU mailbox request word 2 is 0x00000007, not 0"},
      {"transport size", false,
       [](SimChip&, auto& d) {
         // With the bootloader installed, buffer 0 is attached with 4096 bytes, not the 42213376
         // the transport needs.
         install_bootloader(d);
         (void)d.attach_buffer(0, reinterpret_cast<std::uintptr_t>(page), sizeof page);
       },
       "transport attached with 4096 bytes, not 42213376"},
      {"autoloader busy wait", false,
       [](SimChip&, auto& d) {
         ASSERT_TRUE(d.write_config(reg::kAutoloaderControl, 0));
         for (std::uint32_t i = 0; i < 256; ++i) ASSERT_TRUE(d.write_config(reg::kAutoloaderData, i));
         ASSERT_TRUE(d.write_config(reg::kAutoloaderDescriptor, (1U << 10) | 0x02000000));
         ASSERT_TRUE(d.write_config(reg::kAutoloaderControl, 0x0010013F));
         // install_bootloader's steps without the wait before the second command.
         ASSERT_TRUE(d.write_config(reg::kAutoloaderDescriptor, 1 | 0x0209C000));
         (void)d.write_config(reg::kAutoloaderControl, (63U << 9) | 0x13F);
       },
       "autoloader command while the autoloader is busy"},
      {"exchange buffers restored", true,
       [](SimChip&, auto& d) {
         // xbuf-b[3] is changed after the load, so the release sees a value that was not restored.
         ASSERT_TRUE(d.write_config(reg::kExchangeGroupB + 3 * reg::kExchangeGroupStride, 0x07FFFFFA));
         (void)d.set_mark(1);
       },
       "release with xbuf-b[3] = 0x07fffffa, not restored to 0x0020820a after the load"},
      {"ccsr restored", true,
       [](SimChip&, auto& d) {
         // ccsr is left at 0x402, not restored to 0.
         ASSERT_TRUE(d.write_config(reg::kCcsr, 0x402));
         (void)d.set_mark(1);
       },
       "release with ccsr = 0x00000402, not restored to 0x00000000 after the load"},
      {"HSP control before the release", true,
       [](SimChip&, auto& d) {
         // HSP control 0 at release, where 0x800 is expected.
         ASSERT_TRUE(d.write_config(reg::kHspControl, 0));
         (void)d.set_mark(1);
       },
       "release with HSP control 0x00000000, not 0x800"},
      {"HSP control before a page attach", true,
       [](SimChip&, auto& d) {
         ASSERT_TRUE(d.set_mark(1));
         ASSERT_TRUE(d.wait_mark(reg::kGs1, 0, 1s));
         // After the release, HSP control 0x400 is set just before the page attach.
         ASSERT_TRUE(d.write_config(reg::kHspControl, 0x400));
         (void)d.attach_buffer(1, reinterpret_cast<std::uintptr_t>(page), sizeof page);
       },
       "attach of host page 1 with HSP control 0x00000400, not 0x800"},
      {"one release", true,
       [](SimChip&, auto& d) {
         // The first GS1 mark releases the application; the second is the deviation.
         ASSERT_TRUE(d.set_mark(1));
         (void)d.set_mark(1);
       },
       "GS1 mark 1 after the application was released"},
      {"phase count-back wait", true,
       [](SimChip&, auto& d) {
         ASSERT_TRUE(d.set_mark(1));
         ASSERT_TRUE(d.wait_mark(reg::kGs1, 0, 1s));
         // The first GS2 credit is not waited for, so the second arrives while it is still
         // counted.
         ASSERT_TRUE(d.write_sync_mark(reg::kGs2, 1));
         (void)d.write_sync_mark(reg::kGs2, 1);
       },
       "GS2 credit store of 1 while the application still counts earlier credits"},
      {"phase count-back before reading call outputs", true,
       [](SimChip&, auto& d) {
         start_call(d);
         // The page is checked before the detach: outputs only land at the count-back.
         EXPECT_EQ(page[64], 0);  // stale: the outputs land at the count-back
         (void)d.detach_buffer(1);
       },
       "detach of host page 1 before the phase count-back (the device still counts the phase's credits)", kOneCall},
      {"TDI context before the instruction", false,
       [tile1](SimChip&, auto& d) {
         ASSERT_TRUE(d.write_config(tile1 + reg::kTdiCommand, reg::kTdiStart));
         ASSERT_TRUE(d.write_config(tile1 + reg::kTdiContext, 0));
         // With tdi_ns 5000 the instruction is still in flight when the context is stored again.
         ASSERT_TRUE(d.write_config(tile1 + reg::kTdiInstruction, 0x41000001));
         (void)d.write_config(tile1 + reg::kTdiContext, 1);
       },
       "tile 1 TDI context stored while an instruction is in flight"},
      {"TDI status wait", false,
       [tile1](SimChip&, auto& d) {
         ASSERT_TRUE(d.write_config(tile1 + reg::kTdiCommand, reg::kTdiStart));
         ASSERT_TRUE(d.write_config(tile1 + reg::kTdiContext, 0));
         // The data register is read without waiting for the TDI status.
         ASSERT_TRUE(d.write_config(tile1 + reg::kTdiInstruction, 0x41000001));
         (void)d.read_config(tile1 + reg::kTdiData);
       },
       "tile 1 TDI data read while an instruction is in flight"},
  };
  // Every case gets a new chip with a 5 us TDI time, plus kOneCall's program when the case names
  // it.
  for (const Case& c : cases) {
    // A TDI instruction long enough in flight for the host to overtake it.
    SimChip sim(c.application == nullptr
                    ? std::string(R"({"power_on": {"tiles": 64}, "timing": {"tdi_ns": 5000}})")
                    : fmt::format(R"({{"power_on": {{"tiles": 64}}, "timing": {{"tdi_ns": 5000}}, {}}})", c.application));
    if (c.loaded) load_64(sim);
    // No host error before the deviation, so the one checked afterwards comes from it.
    ASSERT_EQ(texts(sim.chip().host_errors()), Lines{}) << c.rule;
    c.deviate(sim, sim.device());
    EXPECT_EQ(texts(sim.chip().host_errors()), Lines{c.error}) << c.rule;
    // Strict: the chip fails the rest of the process.
    EXPECT_FALSE(sim.device().read_config(reg::kCcsr)) << c.rule;
  }
}
