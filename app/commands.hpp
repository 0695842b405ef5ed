/*
 * Holds the typed result of parsing the command line: one plain record per subcommand, whose
 * fields start at their member initialisers, gathered into the Command variant. The order of the
 * variant's alternatives matches kCommandNames index for index, and the static_assert checks that
 * the two have the same length, so command_name can map a parsed command back to its subcommand
 * name. parse_command_line returns either a Command to run or a ParseExit that carries the exit
 * status and the text already decided for standard output and standard error.
 */
#pragma once
// The parsed command line: one argument record per subcommand.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipu/support/memory_read.hpp"
#include "value_parsers.hpp"

namespace ipu::app {

namespace fs = std::filesystem;

struct KernelCompileArgs {
  fs::path source;
  fs::path output_directory;
  // std::optional lets a command tell an argument that was not given apart from any given value,
  // including an empty text or zero; the same holds for every optional field below.
  std::optional<std::string> name;
  fs::path sdk;
  std::vector<std::string> flags;
};

struct ObjectInspectArgs {
  fs::path object;
};

struct ObjectLinkArgs {
  std::vector<fs::path> objects;
  fs::path output;
  std::uint32_t base = 0x4c000;
  std::string entry;
  std::vector<SymbolDefinition> symbols;
};

struct ExchangePlanArgs {
  std::uint16_t sender = 0;
  std::uint16_t receiver = 0;
  std::uint32_t count = 0;
  std::optional<fs::path> output;
};

struct EncoderPlanArgs {
  fs::path output;
  std::uint16_t tiles = 64;
};

// It takes no arguments, but it still needs its own alternative so that its variant index lines up
// with "encoder-reference" in kCommandNames.
struct EncoderReferenceArgs {};

struct PackageInspectArgs {
  fs::path package;
  bool bindings = false;
  std::optional<std::uint32_t> tile;
  std::optional<std::uint32_t> address;
  std::uint64_t words = 16;
};

struct ProfileInspectArgs {
  fs::path profile;
};

enum class RenderFormat { Html, TraceEvent };

struct ProfileRenderArgs {
  fs::path profile;
  fs::path output;
  RenderFormat format = RenderFormat::Html;
  std::optional<fs::path> baseline;
};

enum class GroupBy { Kind, Kernel, Operation, Phase, Tile, Metadata };
enum class SortBy { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };
enum class KindFilter { Compute, Exchange, Synchronization, Idle };

struct ProfileQueryArgs {
  fs::path profile;
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<KindFilter> kind;
  std::optional<std::string> kernel;
  std::optional<std::string> operation_contains;
  // A vector holds every value given for an argument, in order; it is empty when the argument was
  // not given.
  std::vector<std::uint32_t> tile;
  std::vector<std::uint32_t> phase;
  std::vector<MetadataFilter> metadata;
  std::optional<std::string> metadata_key;
  std::optional<std::uint64_t> at;
  std::uint64_t limit = 20;
  std::uint64_t samples = 0;
  bool json = false;
  std::optional<fs::path> baseline;
  std::optional<std::uint32_t> fail_if_slower;
  std::uint64_t min_cycles = 1000;
};

struct MemoryInspectArgs {
  fs::path profile;
  std::vector<std::uint16_t> tile;
};

struct PackageExtractTileArgs {
  fs::path package;
  std::uint32_t physical_tile = 0;
  fs::path output;
};

struct PackageImportIpuimgArgs {
  fs::path image;
  fs::path manifest;
  fs::path output;
};

struct PackageElfDirectoryArgs {
  fs::path directory;
  fs::path output;
  std::uint32_t external_syncs = 1;
};

struct DeviceProbeArgs {
  // Kept as a string rather than a path because --device also accepts the sim:DIR form that the
  // completion scripts offer.
  std::string device = "/dev/ipu0";
};

struct DeviceContextArgs {
  std::uint16_t tile = 0;
  std::uint32_t context = 0;
  std::string device = "/dev/ipu0";
};

struct DeviceReadMemoryArgs {
  std::vector<support::MemoryRead> reads;
  std::string device = "/dev/ipu0";
};

struct LoadArgs {
  fs::path package;
  fs::path bootloader;
  fs::path configuration;
  std::uint32_t final_mark = 0;
  std::optional<std::string> entry;
  std::vector<std::uint16_t> break_on_sync_tile;
  std::string device = "/dev/ipu0";
};

struct RunDiagnosticArgs {
  fs::path package;
  fs::path bootloader;
  fs::path configuration;
  std::string binding;
  std::vector<std::uint64_t> slice;
  std::vector<std::uint16_t> break_on_sync_tile;
  std::string device = "/dev/ipu0";
};

struct RunOutputArgs {
  fs::path package;
  fs::path bootloader;
  fs::path configuration;
  fs::path output;
  std::uint64_t page_size = 4096;
  std::uint32_t page_offset = 0x40;
  std::uint64_t size = 4;
  std::optional<std::string> entry;
  std::string device = "/dev/ipu0";
};

struct HostRunArgs {
  fs::path package;
  fs::path bootloader;
  fs::path configuration;
  std::string device = "/dev/ipu0";
  std::vector<NamedPath> input;
  std::vector<NamedPath> output;
  std::vector<support::MemoryRead> read_memory;
  std::vector<std::string> calls;
};

// One variant per subcommand, in the order of the help listing.
using Command = std::variant<KernelCompileArgs, ObjectInspectArgs, ObjectLinkArgs, ExchangePlanArgs, EncoderPlanArgs,
                             EncoderReferenceArgs, PackageInspectArgs, ProfileInspectArgs, ProfileRenderArgs,
                             ProfileQueryArgs, MemoryInspectArgs, PackageExtractTileArgs, PackageImportIpuimgArgs,
                             PackageElfDirectoryArgs, DeviceProbeArgs, DeviceContextArgs, DeviceReadMemoryArgs,
                             LoadArgs, RunDiagnosticArgs, RunOutputArgs, HostRunArgs>;

// Subcommand names indexed by the variant index of `Command`.
inline constexpr const char* kCommandNames[] = {
    "kernel-compile",       "object-inspect",        "object-link",      "exchange-plan",
    "encoder-plan",         "encoder-reference",     "package-inspect",  "profile-inspect",
    "profile-render",       "profile-query",         "memory-inspect",   "package-extract-tile",
    "package-import-ipuimg", "package-elf-directory", "device-probe",     "device-context",
    "device-read-memory",   "load",                  "run-diagnostic",   "run-output",
    "host-run"};
// Adding an alternative to Command without adding a name here, or the other way round, stops
// compilation, since command_name would otherwise index past the array.
static_assert(std::size(kCommandNames) == std::variant_size_v<Command>);

// index() is the position of the alternative held; for example, a HostRunArgs value has index 20,
// which maps to "host-run".
inline const char* command_name(const Command& command) { return kCommandNames[command.index()]; }

// Outcome of parsing: a command to run, or an exit with text already decided
// (help, version, usage error).
struct ParseExit {
  // The manual page documents 0 for help or version output and 2 for a rejected command line.
  int status = 0;
  std::string out;
  std::string err;
};

// `quiet`, when given, is set when the subcommand was given -q/--quiet.
std::variant<Command, ParseExit> parse_command_line(int argc, const char* const* argv, bool* quiet = nullptr);

}  // namespace ipu::app
