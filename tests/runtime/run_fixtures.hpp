#pragma once
// Applications and device programs for the run commands, built from
// readable descriptions: the generated host graph, a diagnostic
// application, an output application and a legacy image with a host
// manifest. Shared by the tests and the demo's input writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/package/application.hpp"

namespace ipu::test {

using Bytes = std::vector<std::uint8_t>;

// --- The generated host graph ----------------------------------------------

// Bytes of the graph's input file: 3 windows of 12 bytes, 40 resident.
inline constexpr std::size_t kGraphInputBytes = 3 * 12 + 40;

// `tiles` tiles. Host pages 1 (command word) and 2 (data). "initialize"
// takes the first 40 resident bytes; "graph" (3 invocations, streaming: its
// output overwrites its input in the page) turns 12 input bytes into 12
// output bytes. Inputs of 12 bytes (x), weights of 40 (w); the completion
// word of tile 5 at 0x50100. A configuration write to 0x4000; startup mark 3.
package::Application graph_application(std::uint32_t tiles = 64, bool completion_binding = true);

// The external sync of the host's first final acknowledgement: the startup
// rendezvous, the phases of "initialize" and of every "graph" invocation.
std::uint64_t final_acknowledgement_sync(const package::Application& app);

// A checkpoint behaviour at the first final acknowledgement with `body`
// (JSON members).
std::string at_final_acknowledgement(const package::Application& app, const std::string& body);
// The completion point: completion word 1, then tile 5's supervisor stops.
std::string graph_completes(const package::Application& app);

// sim.json: `checkpoint` (if any) before the device's host exchange, which
// adds 1 to every byte.
std::string graph_chip(const package::Application& app, const std::string& checkpoint, bool trace = true);

// Input bytes 10, 11, ...; the output the device makes of them.
Bytes graph_input(std::size_t size = kGraphInputBytes);
Bytes graph_expected_output();

// --- The diagnostic application ---------------------------------------------

// The coordinator is tile 1 with its completion word at 0x50000; "values"
// has three words on tiles 2, 3, 4; "mixed" a word and then an 8-byte slice.
package::Application diagnostic_application(std::uint32_t tiles = 64, std::uint32_t external_syncs = 2,
                                            bool completion = true);

// sim.json: 200 µs after its release the application stores its words (11,
// 22, 0xffffffff; 7), then `completion_word` (JSON members of an "sram"
// entry list, empty for none), and stops the coordinator.
std::string diagnostic_chip(const std::string& completion_word = R"(, {"tile": 1, "address": "0x50000", "words": [1]})",
                            std::uint32_t tiles = 64);

// --- The output application -------------------------------------------------

// Entry points "main" (`syncs` external syncs) and "short" (6).
package::Application output_application(std::uint32_t syncs, std::uint32_t tiles = 64);

// sim.json: an output application expecting `syncs` credits that writes
// `words` at `offset` of the output page, then `extra` behaviours.
std::string output_chip(std::uint32_t syncs, const std::string& offset = "0x40",
                        const std::string& words = R"(["0x44332211", "0x88776655"])", const std::string& extra = "",
                        std::uint32_t tiles = 64);

// --- A legacy image with a host manifest ------------------------------------

// Three calls: "load" (64 input bytes, no output), "step" (100 + 28 input
// bytes on two pages, 128 output bytes) and "status" (16 output bytes, no
// input). The page table lists page 2 first; startup mark 2.
std::string_view legacy_manifest();

// The host exchange that manifest describes.
package::HostExchange legacy_host_exchange();

// `tiles` tiles sharing a 1 KiB template (pattern_bytes(1024, 5)), each
// patched with its own number in its first byte, then AA BB CC.
Bytes legacy_image(std::uint32_t tiles = 64);

}  // namespace ipu::test
