// Device access on the simulated chip: open, initialise, registers, host
// buffers, the autoloader and mark waits, configuration replay.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>

#include <fmt/format.h>

#include "ipu/backend/registers.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/support/io.hpp"
#include "sim_fixture.hpp"

using namespace std::chrono_literals;
using ipu::driver::Device;
using ipu::driver::DriverError;
using ipu::test::LogCapture;
using ipu::test::SimChip;

namespace {

// An IPUCFG1 image of (offset, value) records; `count` overrides the
// record count field.
std::vector<std::uint8_t> config_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records,
                                       std::optional<std::uint32_t> count = std::nullopt) {
  // The layout is the 8-byte magic "IPUCFG1" plus a zero byte, then a 4-byte record count, then
  // each record as offset followed by value. One record therefore makes 8 + 4 + 8 = 20 bytes.
  std::vector<std::uint8_t> out = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  // Appends v least significant byte first, so a count of 1 becomes the bytes 01 00 00 00.
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Without an override the count matches the records given; an override lets a test make the
  // header disagree with the body.
  put(count.value_or(static_cast<std::uint32_t>(records.size())));
  // The comma operator sequences the two calls, so each record's offset always precedes its value.
  for (auto [o, v] : records) put(o), put(v);
  return out;
}

// Builds a simulator rule that makes every ioctl with this request fail with the named errno. The
// doubled braces are fmt escapes for literal JSON braces, and the request is written as lowercase
// hex with a 0x prefix.
std::string ioctl_fail_rule(unsigned long request, const char* errno_name) {
  return fmt::format(R"({{"rules": [{{"event": "ioctl", "match": {{"request": "0x{:x}"}}, "action": {{"fail": "{}"}}}}]}})",
                     request, errno_name);
}

}  // namespace

// First checks a clean open and its two log lines. Then it fails each of the two ioctls that open
// issues, one at a time, and checks that the error message names that step.
TEST(DeviceOpen, AttachesAndReportsEachFailingStep) {
  {
    SimChip sim;
    LogCapture log;
    auto device = Device::open(sim.device_path());
    ASSERT_TRUE(device) << device.error().message();
    EXPECT_EQ(log.matching("opening IPU device").size(), 1U);
    EXPECT_EQ(log.matching("IPU device attached path=\"" + sim.device_path() + "\"").size(), 1U);
  }
  struct Case {
    unsigned long request;
    std::string message;
  };
  const Case cases[] = {
      {0xC008ED0A, "attach IPU: Device or resource busy (os error 16)"},
      {0xC008ED0E, "set IPU ID: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    // The attach request gets EBUSY and the other gets EIO, which is why the expected messages end
    // in os error 16 and os error 5.
    SimChip sim(ioctl_fail_rule(c.request, c.request == 0xC008ED0A ? "EBUSY" : "EIO"));
    auto device = Device::open(sim.device_path());
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(), c.message);
    // The failed open released the chip again.
    EXPECT_TRUE(ipu::sim::Chip::open(sim.dir()));
  }
}

TEST(DeviceOpen, RejectsBadPathsAndUnusableSimulatorFolders) {
  SimChip sim;
  std::filesystem::create_directory(sim.dir() / "bad-config");
  ASSERT_TRUE(ipu::support::write_file(sim.dir() / "bad-config" / "sim.json", R"({"power_on": {"tiles": 0}})"));
  std::filesystem::create_directory(sim.dir() / "bad-state");
  ASSERT_TRUE(ipu::support::write_file(sim.dir() / "bad-state" / "chip.bin", "not a chip"));
  ASSERT_TRUE(ipu::support::write_file(sim.dir() / "plain-file", "x"));
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string dir = sim.dir().string();
  const Case cases[] = {
      {std::string("sim:a\0b", 7), "invalid device data: NUL in path"},
      {"sim:", "invalid device data: simulated chip path needs a folder: sim:DIR"},
      {"sim:" + dir + "/missing", "open IPU device: No such file or directory (os error 2)"},
      {"sim:" + dir + "/plain-file", "open IPU device: Not a directory (os error 20)"},
      {"sim:" + dir + "/bad-config",
       "invalid device data: simulated chip configuration " + dir +
           "/bad-config/sim.json: power_on.tiles: a chip has at least one tile"},
      {"sim:" + dir + "/bad-state",
       "invalid device data: simulated chip state " + dir +
           "/bad-state/chip.bin: truncated header (10 bytes); remove it to power the chip on afresh"},
  };
  for (const auto& c : cases) {
    // The bad paths fail at different stages: path syntax, opening the folder, then parsing
    // sim.json or chip.bin inside it.
    auto device = Device::open(c.path);
    ASSERT_FALSE(device) << c.path;
    EXPECT_EQ(device.error().message(), c.message);
  }
  // One process at a time: the chip is busy while a Device holds it.
  sim.device();
  auto second = Device::open(sim.device_path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "open IPU device: Device or resource busy (os error 16)");
}

TEST(DeviceInitialize, RunsTheSequenceAndChecksTheIcuAnswer) {
  {
    // Tracing makes the simulator log each ioctl, so the order of requests can be compared
    // afterwards.
    SimChip sim(R"({"trace": true})");
    LogCapture log;
    ASSERT_TRUE(sim.device().initialize());
    EXPECT_EQ(log.matching("initializing IPU device").size(), 1U);
    EXPECT_EQ(log.matching("IPU device initialized").size(), 1U);
    EXPECT_TRUE(sim.host_errors().empty());
    sim.close();
    std::vector<std::string> requests;
    for (const auto& line : sim.trace_lines()) {
      // Takes the 10 characters after "ioctl ". A full request such as 0xc008ed0a fills them,
      // while a short one such as 0xed22 runs into the next word, giving "0xed22 sto".
      if (auto p = line.find("ioctl "); p != std::string::npos) requests.push_back(line.substr(p + 6, 10));
    }
    // Read against the failure cases below, the order is attach, set ID, stop monitoring, ICU
    // mailbox transaction, start monitoring, accumulate errors, notify reset, then set secondary
    // ID.
    const std::vector<std::string> expected = {"0xc008ed0a", "0xc008ed0e", "0xed22 sto", "0xc008ed1f", "0xed23 sta",
                                               "0xed24 acc", "0x4004ed2d", "0x4008ed2f"};
    EXPECT_EQ(requests, expected);
  }
  struct Case {
    unsigned long request;
    std::string message;
  };
  const Case cases[] = {
      {0xED22, "stop monitoring: Input/output error (os error 5)"},
      {0xC008ED1F, "ICU mailbox transaction: Input/output error (os error 5)"},
      {0xED23, "start monitoring: Input/output error (os error 5)"},
      {0xED24, "accumulate errors: Input/output error (os error 5)"},
      {0x4004ED2D, "notify reset: Input/output error (os error 5)"},
      {0x4008ED2F, "set secondary IPU ID: Input/output error (os error 5)"},
  };
  // Each step's failure is reported under its own operation name and ends initialise.
  for (const auto& c : cases) {
    SimChip sim(ioctl_fail_rule(c.request, "EIO"));
    auto r = sim.device().initialize();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Only the upper half of the answer's first word counts.
  for (auto [answer, ok] : {std::pair{0x4078FFFFU, true}, std::pair{0x4079020EU, false}, std::pair{0U, false}}) {
    SimChip sim(fmt::format(R"({{"rules": [{{"event": "ioctl", "action": {{"icu_response": {}}}}}]}})", answer));
    auto r = sim.device().initialize();
    EXPECT_EQ(r.has_value(), ok) << answer;
    if (!ok) {
      EXPECT_EQ(r.error().message(), "invalid device data: unexpected ICU reset response");
    }
  }
}

TEST(DeviceRegisters, OffsetCheckBounds) {
  // Not strict: every case reaches the model and is recorded.
  SimChip sim(R"({"strict": false})");
  Device& device = sim.device();
  struct Case {
    std::uint32_t offset;
    bool ok;
  };
  // Valid offsets are 4-byte aligned and below 0x80000, so 0x7FFFC is the last word. 0x2002 and
  // 0x7FFFD fail on alignment; 0x80000 and 0xFFFFFFFC fail on range.
  const Case cases[] = {{0, true},        {0x2000, true},         {0x7FFFC, true}, {0x80000, false},
                        {0x2002, false},  {0x7FFFD, false},       {0xFFFFFFFC, false}};
  for (const auto& c : cases) {
    // Both a write and a read are tried at each offset, so both paths are held to the same check
    // and the same message.
    auto w = device.write_config(c.offset, 0x12345678);
    auto r = device.read_config(c.offset);
    ASSERT_EQ(w.has_value(), c.ok) << c.offset;
    ASSERT_EQ(r.has_value(), c.ok) << c.offset;
    if (!c.ok) {
      const std::string message = fmt::format("invalid device data: configuration offset 0x{:x}", c.offset);
      EXPECT_EQ(w.error().message(), message);
      EXPECT_EQ(r.error().message(), message);
      EXPECT_EQ(w.error().kind(), DriverError::Kind::Invalid);
    }
  }
  // A valid offset round-trips the written value through the model.
  ASSERT_TRUE(device.write_config(0x2000, 0xCAFEF00D));
  EXPECT_EQ(device.read_config(0x2000).value(), 0xCAFEF00DU);
}

TEST(DeviceHostBuffers, AttachChecksLengthAndDetachReturnsTheRawStatus) {
  // Not strict, so the misuses below run through and are recorded in host_errors, which the last
  // check compares.
  SimChip sim(R"({"strict": false})");
  Device& device = sim.device();
  std::vector<std::uint8_t> memory(4096);
  const auto address = reinterpret_cast<std::uintptr_t>(memory.data());
  // A length of 2^32 is refused as too large and a length of zero as empty, each with its own
  // message.
  EXPECT_EQ(device.attach_buffer(3, address, 1ULL << 32).error().message(), "invalid device data: host buffer too large");
  EXPECT_EQ(device.attach_buffer(3, address, 0).error().message(), "invalid device data: empty host buffer");
  ASSERT_TRUE(device.attach_buffer(3, address, memory.size()));
  // The byte is written after attaching, yet the chip sees it at index 5, so the chip's view is
  // the host memory itself.
  memory[5] = 0x5A;
  ASSERT_EQ(sim.chip().host_buffer(3).size(), 4096U);
  EXPECT_EQ(sim.chip().host_buffer(3)[5], 0x5A);
  // A second attach of id 3 fails as busy and adds the first recorded host error.
  EXPECT_EQ(device.attach_buffer(3, address, 16).error().message(),
            "attach host buffer: Device or resource busy (os error 16)");
  // detach_buffer returns the raw status, not an error object: 0 on success, and -EINVAL for an id
  // that is no longer attached.
  EXPECT_EQ(device.detach_buffer(3), 0);
  EXPECT_TRUE(sim.chip().host_buffer(3).empty());
  EXPECT_EQ(device.detach_buffer(3), -EINVAL);
  ASSERT_TRUE(device.attach_buffer(4, address, 8));
  // Clears every attachment, which here is id 4.
  ASSERT_TRUE(device.detach_all_buffers());
  EXPECT_FALSE(sim.chip().host_buffer_attached(4));
  // The three errors appear in the order the misuses happened.
  EXPECT_EQ(sim.host_errors(), (std::vector<std::string>{
                                   "attach of host buffer 3, which is already attached",
                                   "device used host buffer 3 after it was detached",
                                   "detach of host buffer 3, which is not attached",
                               }));
}

TEST(DeviceHostBuffers, DetachAllReportsItsFailure) {
  // Makes the detach-all request fail so its error message can be checked.
  SimChip sim(ioctl_fail_rule(0xED12, "EIO"));
  EXPECT_EQ(sim.device().detach_all_buffers().error().message(),
            "detach all host buffers: Input/output error (os error 5)");
}

// Time is virtual. Each register load costs 1 µs and each poll sleep costs 100 µs, so elapsed time
// counts the loads and sleeps exactly.
TEST(DeviceAutoloader, WaitsUntilIdleInVirtualTime) {
  {
    SimChip sim;
    Device& device = sim.device();
    const auto start = device.now();
    ASSERT_TRUE(device.wait_autoloader());
    EXPECT_EQ(sim.elapsed(start), 1us);  // one load, no sleep
  }
  {
    // Reads of 0x2068 report busy (0x100) for the first three loads only, so the fourth load finds
    // the autoloader idle.
    SimChip sim(R"({"rules": [{"event": "load", "match": {"offset": "0x2068"}, "action": {"read": "0x100"}, "times": 3}]})");
    Device& device = sim.device();
    const auto start = device.now();
    ASSERT_TRUE(device.wait_autoloader());
    // Four loads at 1 µs each plus three 100 µs sleeps give 304 µs.
    EXPECT_EQ(sim.elapsed(start), 4us + 3 * 100us);
  }
  {
    // With no times limit the busy reading never ends, so the wait has to give up.
    SimChip sim(R"({"rules": [{"event": "load", "match": {"offset": "0x2068"}, "action": {"read": "0x100"}}]})");
    Device& device = sim.device();
    const auto start = device.now();
    auto r = device.wait_autoloader();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "device timeout: hardware autoloader");
    // The first test after the 2 s deadline has passed: 1 + 101 k µs > 2 s.
    EXPECT_EQ(sim.elapsed(start), 19802us * 101 + 1us);
  }
}

TEST(DeviceMarks, ValueAndRegisterChecks) {
  SimChip sim;
  Device& device = sim.device();
  // 0xFFFF is accepted and 0x10000 is refused, so marks are 16-bit values.
  ASSERT_TRUE(device.set_mark(0xFFFF));
  EXPECT_EQ(sim.chip().peek(0x302C), 0xFFFFU);
  EXPECT_EQ(device.set_mark(0x10000).error().message(), "invalid device data: HSP mark out of range");
  // 0x3030 is accepted as a synchronisation register; 0x3034 is not.
  ASSERT_TRUE(device.write_sync_mark(0x3030, 7));
  EXPECT_EQ(sim.chip().peek(0x3030), 7U);
  EXPECT_EQ(device.write_sync_mark(0x3034, 1).error().message(),
            "invalid device data: 0x3034 is not an HSP synchronization control register");
  // The value is checked first.
  EXPECT_EQ(device.write_sync_mark(0x3034, 0x10000).error().message(), "invalid device data: HSP mark out of range");
}

TEST(DeviceMarks, WaitIgnoresUpperBitsAndReturnsWithoutSleeping) {
  // The register powers on with upper bits set and 5 in its low 16 bits.
  SimChip sim(R"({"power_on": {"registers": {"0x302c": "0xabcd0005"}}})");
  Device& device = sim.device();
  LogCapture log;
  const auto start = device.now();
  // Only the low 16 bits are compared, so 0xabcd0005 matches 5. The first read already matches, so
  // even a zero timeout succeeds after one 1 µs load.
  ASSERT_TRUE(device.wait_mark(0x302C, 5, 0ns));
  EXPECT_EQ(sim.elapsed(start), 1us);
  ASSERT_EQ(log.matching("TRACE waiting for HSP mark register=0x302c expected=5 timeout_ms=0").size(), 1U);
  // The observed value is logged after masking, as 5 rather than 0xabcd0005.
  ASSERT_EQ(log.matching("TRACE observed HSP mark register=0x302c observed=5").size(), 1U);
  // wait_mark applies the same offset check as register access, before any read.
  EXPECT_EQ(device.wait_mark(0x80000, 0, 1s).error().message(), "invalid device data: configuration offset 0x80000");
}

TEST(DeviceMarks, WaitSeesTheDeviceCountTheMarkDown) {
  // The device clears GS2 250 µs after the host writes 1 to it.
  SimChip sim(R"({"rules": [{"event": "store", "match": {"offset": "0x3030", "value": 1},
                             "action": {"write": {"offset": "0x3030", "value": 0, "delay_us": 250}}}]})");
  Device& device = sim.device();
  // Writing 1 fires the rule, which schedules the device's write of 0 for 250 µs later.
  ASSERT_TRUE(device.write_sync_mark(0x3030, 1));
  const auto start = device.now();
  ASSERT_TRUE(device.wait_mark(0x3030, 0, 10s));
  // Reads at 1, 102, 203 µs see the mark; the read at 304 µs sees it gone.
  EXPECT_EQ(sim.elapsed(start), 304us);
}

TEST(DeviceMarks, WaitTimesOutAtTheVirtualDeadline) {
  SimChip sim(R"({"power_on": {"registers": {"0x302c": 1}}})");
  Device& device = sim.device();
  const auto start = device.now();
  // The register stays at 1 with no rule to clear it, so the wait runs to its 10 s deadline.
  auto r = device.wait_mark(0x302C, 0, 10s);
  ASSERT_FALSE(r);
  // The timeout message carries both the expected value and the last observed value.
  EXPECT_EQ(r.error().message(), "device timeout: HSP register 0x302c: expected 0, observed 1");
  EXPECT_EQ(r.error().kind(), DriverError::Kind::Timeout);
  // Read k happens at 1 + 101 k µs; the first at or past 10 s is k = 99010.
  EXPECT_EQ(sim.elapsed(start), 10'000'011us);
  // A zero timeout still reads once.
  const auto again = device.now();
  EXPECT_FALSE(device.wait_mark(0x302C, 0, 0ns));
  EXPECT_EQ(sim.elapsed(again), 1us);
}

TEST(DeviceReplay, RejectsMalformedImages) {
  SimChip sim;
  Device& device = sim.device();
  auto good = config_image({{0x100, 1}});
  struct Case {
    std::vector<std::uint8_t> image;
    std::string message;
  };
  auto bad_magic = good;
  // Index 6 is the '1' of the magic, so the header now reads IPUCFG2.
  bad_magic[6] = '2';
  auto short_image = good;
  // 11 bytes cannot hold the 8-byte magic and the 4-byte count, so this fails as a bad image
  // rather than a bad size.
  short_image.resize(11);
  auto trailing = good;
  trailing.push_back(0);
  // Header faults and size faults have separate messages. A count of 2 with one record expects 28
  // bytes but gets 20. A count of 0x20000000 claims 0x20000000 × 8 = 2^32 bytes of records when
  // there are none.
  const Case cases[] = {
      {short_image, "invalid device data: bad configuration image"},
      {bad_magic, "invalid device data: bad configuration image"},
      {trailing, "invalid device data: bad configuration image size"},
      {config_image({{0x100, 1}}, 2), "invalid device data: bad configuration image size"},
      {config_image({}, 0x20000000), "invalid device data: bad configuration image size"},
  };
  for (const auto& c : cases) {
    auto r = device.replay_configuration(c.image);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DeviceReplay, AppliesRecordsInOrderAndSkipsHostSyncTraffic) {
  SimChip sim;
  Device& device = sim.device();
  LogCapture log;
  // Six records: 0x100 is written twice, and 0x302C and 0x3030 are the two mark registers.
  ASSERT_TRUE(device.replay_configuration(
      config_image({{0x100, 1}, {0x302C, 9}, {0x104, 2}, {0x100, 3}, {0x3030, 4}, {0x2FFFC, 5}})));
  // Records apply in order, so the later write of 3 to 0x100 replaces the earlier 1.
  EXPECT_EQ(sim.chip().peek(0x100), 3U);
  EXPECT_EQ(sim.chip().peek(0x104), 2U);
  // The mark registers hold 0, not 9 and 4, because their captured writes were skipped.
  EXPECT_EQ(sim.chip().peek(0x302C), 0U);
  EXPECT_EQ(sim.chip().peek(0x3030), 0U);
  // register_writes counts all six records, the skipped ones included.
  EXPECT_EQ(log.matching("INFO replaying device configuration register_writes=6").size(), 1U);
  EXPECT_EQ(log.matching("DEBUG discarded captured HSP protocol writes skipped_host_sync_writes=2").size(), 1U);
  // A bad record fails the replay; earlier writes stay applied.
  auto r = device.replay_configuration(config_image({{0x108, 7}, {0x80000, 1}, {0x10C, 8}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(sim.chip().peek(0x108), 7U);
  EXPECT_EQ(sim.chip().peek(0x10C), 0U);
  EXPECT_TRUE(sim.host_errors().empty());
}

TEST(DeviceReplay, HspOnlyImageWritesNothingButTheTwoZeros) {
  // Both mark registers power on nonzero, so any store to them shows in the trace.
  SimChip sim(R"({"trace": true, "power_on": {"registers": {"0x302c": 5, "0x3030": 6}}})");
  LogCapture log;
  ASSERT_TRUE(sim.device().replay_configuration(config_image({{0x302C, 1}, {0x3030, 2}, {0x302C, 3}})));
  EXPECT_EQ(log.matching("skipped_host_sync_writes=3").size(), 1U);
  sim.close();
  std::vector<std::string> stores;
  for (const auto& line : sim.trace_lines()) {
    if (auto p = line.find("store "); p != std::string::npos) stores.push_back(line.substr(p));
  }
  // There are only two stores in all: zeros to gs1 at 0x302c and to gs2 at 0x3030. None of the
  // three captured values is written.
  EXPECT_EQ(stores, (std::vector<std::string>{"store 0x0302c gs1 <- 0x00000000", "store 0x03030 gs2 <- 0x00000000"}));
}

TEST(DeviceReplay, FailsWhenAMarkRegisterDoesNotClear) {
  for (std::uint32_t offset : {0x302CU, 0x3030U}) {
    // Stores to the register are dropped, so it keeps its power-on value 0x10003.
    SimChip sim(fmt::format(R"({{"power_on": {{"registers": {{"0x{:x}": "0x10003"}}}},
                                 "rules": [{{"event": "store", "match": {{"offset": "0x{:x}"}}, "action": "drop"}}]}})",
                            offset, offset));
    // An image with no records still clears the mark registers and checks the result.
    auto r = sim.device().replay_configuration(config_image({}));
    ASSERT_FALSE(r);
    // The observed value in the message is the low 16 bits of 0x10003, which is 3.
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid device data: HSP register 0x{:x} did not clear: observed 3", offset));
  }
}

TEST(DeviceSignals, BlockEverySignalOfTheCallingThread) {
  bool blocked = false;
  // Runs on its own thread so the change to the signal mask does not reach the test's main thread.
  std::thread worker([&] {
    ASSERT_TRUE(ipu::driver::block_device_interrupt_signals());
    sigset_t current;
    // A null set leaves the mask unchanged and only reads it into current.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    blocked = sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1 &&
              sigismember(&current, SIGUSR1) == 1;
  });
  // join orders the worker's write of blocked before the read below.
  worker.join();
  EXPECT_TRUE(blocked);
}
