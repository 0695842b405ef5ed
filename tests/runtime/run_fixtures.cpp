/*
 * Builds the applications and sim.json texts the run-command tests share, all from fixed tile,
 * address and page layouts. Each chip builder formats a JSON template with fmt, so literal braces
 * are doubled and caller text is spliced in as raw JSON. For the graph application,
 * final_acknowledgement_sync derives the external sync number from the host calls;
 * at_final_acknowledgement and graph_completes turn it into a checkpoint, which graph_chip places
 * before the host-exchange behaviour. The legacy manifest text and legacy_host_exchange describe
 * the same exchange, so a parser's result can be compared with the hand-built value.
 */
#include "run_fixtures.hpp"

#include <numeric>

#include <fmt/format.h>

#include "ipuimg_writer.hpp"
#include "loader_fixtures.hpp"
#include "package_fixtures.hpp"

namespace ipu::test {

using package::Binding;
using package::HostCall;
using package::HostSlice;
using package::RegionSlice;

package::Application graph_application(std::uint32_t tiles, bool completion_binding) {
  package::Application app = loadable_application(tiles, 600, 200, 4);
  app.config_writes = {{0x4000, 0x1234}};
  // RegionSlice reads as tile, address, offset, size here: x takes 8 bytes from tile 0 and 4 from
  // tile 1, the 12 bytes of its three f32.
  app.inputs = {Binding{"x", "f32", {3}, {RegionSlice{0, 0x50000, 0, 8}, RegionSlice{1, 0x50000, 8, 4}}}};
  app.weights = {Binding{"w", "f32", {10}, {RegionSlice{2, 0x50000, 0, 40}}}};
  app.outputs = {Binding{"y", "f32", {3}, {RegionSlice{3, 0x50000, 0, 12}}}};
  // The completion word sits on tile 5 at 0x50100, the same place graph_completes writes 1 to.
  if (completion_binding) {
    app.outputs.push_back(Binding{"runtime-completion", "u32", {1}, {RegionSlice{5, 0x50100, 0, 4}}});
  }
  package::HostExchange& host = app.host_exchange;
  host.pages = {{1, 4096}, {2, 4096}};
  host.page_table = {1, 2};
  host.command_page = 1;
  host.command_offset = 0;
  host.startup_mark = 3;
  // The graph call reads and writes the same 12 bytes at offset 256 of page 2; that shared slice
  // is what makes it streaming.
  host.calls = {HostCall{"initialize", 1, 2, 1, {HostSlice{2, 0, 0, 40}}, {}, {}, {}},
                HostCall{"graph", 2, 4, 3, {HostSlice{2, 256, 0, 12}}, {HostSlice{2, 256, 0, 12}}, {}, {}}};
  app.entry_points = {{"initialize", 1, 2}, {"graph", 2, 4}};
  return app;
}

// Counts 1 for the startup rendezvous plus phases times invocations for each host call, in 64 bits
// so the product cannot wrap in 32 bits.
std::uint64_t final_acknowledgement_sync(const package::Application& app) {
  std::uint64_t sync = 1;  // the startup rendezvous
  for (const HostCall& call : app.host_exchange.calls) sync += std::uint64_t{call.phases} * call.invocations;
  return sync;
}

// The doubled braces give a literal JSON object; body is spliced in as further members after
// at_sync, so it must not start with a comma.
std::string at_final_acknowledgement(const package::Application& app, const std::string& body) {
  return fmt::format(R"({{"kind": "checkpoint", "at_sync": {}, {}}})", final_acknowledgement_sync(app), body);
}

std::string graph_completes(const package::Application& app) {
  return at_final_acknowledgement(app, R"("sram": [{"tile": 5, "address": "0x50100", "words": [1]}],
    "contexts": [{"tile": 5, "context": 0, "state": 3, "pc": "0x4c400"}])");
}

// A non-empty checkpoint is followed by ", " so it sits before the host-exchange behaviour in the
// list; fmt writes the bool trace as true or false, which is valid JSON.
std::string graph_chip(const package::Application& app, const std::string& checkpoint, bool trace) {
  return fmt::format(R"({{"trace": {}, "power_on": {{"tiles": {}}}, "device_program": {{"application": [{}{}]}}}})",
                     trace, app.tiles.size(), checkpoint.empty() ? "" : checkpoint + ", ",
                     host_exchange_behaviour(app.host_exchange));
}

Bytes graph_input(std::size_t size) {
  Bytes input(size);
  // Byte i is 10 + i; at the default 76 bytes the last is 85, so nothing wraps in a uint8.
  std::iota(input.begin(), input.end(), 10);
  return input;
}

// Only the three 12-byte windows at 0, 12 and 24 are transformed and concatenated; the 40 resident
// bytes after them add nothing to the expected output.
Bytes graph_expected_output() {
  const Bytes input = graph_input();
  Bytes out;
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes window = transformed(std::span(input).subspan(12 * i, 12), 12);
    out.insert(out.end(), window.begin(), window.end());
  }
  return out;
}

package::Application diagnostic_application(std::uint32_t tiles, std::uint32_t external_syncs, bool completion) {
  package::Application app = loadable_application(tiles, 600, 200, external_syncs);
  // Without this binding, run-diagnostic fails with "package has no completion binding" after
  // touching the device.
  if (completion) app.outputs.push_back(Binding{"completion", "u32", {1}, {RegionSlice{1, 0x50000, 0, 4}}});
  app.outputs.push_back(Binding{"values", "u32", {3},
                                {RegionSlice{2, 0x50010, 0, 4}, RegionSlice{3, 0x50010, 4, 4},
                                 RegionSlice{4, 0x50010, 8, 4}}});
  // The first slice is one word on tile 2 at 0x50030; the second is 8 bytes at 0x50040, which
  // run-diagnostic rejects once it gets there.
  app.outputs.push_back(Binding{"mixed", "u32", {3}, {RegionSlice{2, 0x50030, 0, 4}, RegionSlice{2, 0x50040, 4, 8}}});
  return app;
}

// completion_word is spliced straight after the word 7 inside the sram list, so it must begin with
// a comma; an empty string stores no completion word. The context entry stops tile 1, the
// coordinator.
std::string diagnostic_chip(const std::string& completion_word, std::uint32_t tiles) {
  return fmt::format(R"({{"trace": true, "power_on": {{"tiles": {}}},
    "device_program": {{"application": [{{"kind": "checkpoint", "delay_us": 200,
      "sram": [{{"tile": 2, "address": "0x50010", "words": [11]}}, {{"tile": 3, "address": "0x50010", "words": [22]}},
               {{"tile": 4, "address": "0x50010", "words": ["0xffffffff"]}},
               {{"tile": 2, "address": "0x50030", "words": [7]}}{}],
      "contexts": [{{"tile": 1, "context": 0, "state": 3, "pc": "0x4c400"}}]}}]}}}})",
                     tiles, completion_word);
}

package::Application output_application(std::uint32_t syncs, std::uint32_t tiles) {
  package::Application app = loadable_application(tiles, 600, 200, syncs);
  // Six syncs are fewer than the output phases run-output needs, so this entry fails with too few
  // output phases.
  app.entry_points.push_back({"short", 0, 6});
  return app;
}

// extra is appended after the output behaviour with nothing in between, so it must begin with a
// comma to add further behaviours.
std::string output_chip(std::uint32_t syncs, const std::string& offset, const std::string& words,
                        const std::string& extra, std::uint32_t tiles) {
  return fmt::format(R"({{"trace": true, "power_on": {{"tiles": {}}},
    "device_program": {{"application": [
      {{"kind": "output", "syncs": {}, "offset": "{}", "words": {}}}{}]}}}})",
                     tiles, syncs, offset, words, extra);
}

// Each manifest line mirrors a field of legacy_host_exchange; the two attach lines, page 2 first,
// give its page table.
std::string_view legacy_manifest() {
  return R"(IPU-HOST-EXCHANGE 1
# pages: 1 holds the command word and small slices, 2 the data
startup-mark 2
page 1 4096
page 2 8192
attach 2
attach 1
command 1 0
call load 1 2
input load 2 0 0 64
call step 2 2
input step 2 1024 0 100
input step 1 512 100 28
output step 2 4096 0 128
call status 3 2
output status 1 64 0 16
)";
}

package::HostExchange legacy_host_exchange() {
  package::HostExchange host;
  host.startup_mark = 2;
  host.pages = {{1, 4096}, {2, 8192}};
  // The order follows the manifest's attach lines, not the page numbers.
  host.page_table = {2, 1};
  host.command_page = 1;
  host.command_offset = 0;
  host.calls = {HostCall{"load", 1, 2, 1, {HostSlice{2, 0, 0, 64}}, {}, {}, {}},
                HostCall{"step", 2, 2, 1, {HostSlice{2, 1024, 0, 100}, HostSlice{1, 512, 100, 28}},
                         {HostSlice{2, 4096, 0, 128}}, {}, {}},
                HostCall{"status", 3, 2, 1, {}, {HostSlice{1, 64, 0, 16}}, {}, {}}};
  return host;
}

// Each tile gets one patch at offset 0 with its number cast to a byte, so tiles above 255 wrap,
// then AA BB CC; the second member is left empty.
Bytes legacy_image(std::uint32_t tiles) {
  IpuimgLayout layout;
  layout.template_bytes = pattern_bytes(1024, 5);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    layout.tiles.push_back({{IpuimgPatch{0, {static_cast<std::uint8_t>(t), 0xAA, 0xBB, 0xCC}}}, std::nullopt});
  }
  return write_ipuimg(layout);
}

}  // namespace ipu::test
