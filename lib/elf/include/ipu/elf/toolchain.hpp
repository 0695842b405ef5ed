#pragma once
// Kernel compilation with the SDK tools (popc, pop-objdump) through a
// content-addressed cache of compiled artifacts.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/elf/error.hpp"
#include "ipu/elf/object.hpp"
#include "ipu/support/text.hpp"

namespace ipu::elf {

namespace fs = std::filesystem;

// The three files of one cache entry.
struct KernelArtifact {
  fs::path program;   // "kernel.gp": the compiler's output
  fs::path object;    // "kernel.o": the tile ELF object extracted from it
  fs::path metadata;  // "kernel.json": the metadata the SDK reports

  // SHA-256 of `object`.
  ElfResult<support::Sha256> digest() const;
  // Reads `object` and inspects it.
  ElfResult<ObjectSummary> inspect() const;

  bool operator==(const KernelArtifact&) const = default;
};

struct Toolchain {
  fs::path popc;
  fs::path objdump;
  std::string target = "ipu21";

  // Tools in SDK/bin; nothing is examined.
  static Toolchain from_sdk(const fs::path& sdk);

  // Compiles `source` unless the cache holds an entry for it. `name` is used
  // only in log events. `output_directory` is created but nothing is
  // written into it.
  ElfResult<KernelArtifact> compile(const fs::path& source, const fs::path& output_directory, std::string_view name,
                                    std::span<const std::string> flags) const;

  // The entry paths for `source` and `flags` without touching the entry.
  ElfResult<KernelArtifact> cached_artifact(const fs::path& source, std::span<const std::string> flags) const;

  // The cache key of `source` with `flags` and these tools.
  ElfResult<support::Sha256> cache_key(const fs::path& source, std::span<const std::string> flags) const;
};

// The compiler flags as passed to popc: "-O2" first unless a flag starts
// with "-O", then every flag in order.
std::vector<std::string> effective_flags(std::span<const std::string> flags);

// Appends a tool's identity (resolved absolute path, size, modification
// time) to a running SHA-256.
ElfResult<void> hash_tool_identity(support::Sha256Hasher& hasher, const fs::path& tool);

// Where cache entries live.
struct CacheRoot {
  fs::path path;
  // True for the fallback in the system temporary directory, which other
  // users can see: it must be private to the current user.
  bool shared_temporary = false;
};

// IPU_KERNEL_CACHE, else XDG_CACHE_HOME/strovan/kernels, else
// HOME/.cache/strovan/kernels, else TMPDIR/strovan-kernels. A variable
// counts when present, even if empty.
CacheRoot kernel_cache_root();

// Creates `root` for the current user alone (mode 0700) when missing and
// refuses a root that is a symbolic link or not a directory, that another
// user owns, or that group or others can write.
ElfResult<void> secure_private_directory(const fs::path& root);

// A prepared child process: program, arguments (argv[1..]) and, optionally,
// a file descriptor that becomes its standard output. Standard input and
// error are inherited.
struct ChildProcess {
  fs::path program;
  std::vector<std::string> arguments;
  int stdout_fd = -1;
};

// Runs `child` to completion; an unsuccessful exit is a Tool error
// "{display_name} exited with {status}".
ElfResult<void> run(const ChildProcess& child, std::string_view display_name);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when a
// core was dumped, for a status returned by waitpid.
std::string exit_status_text(int wait_status);

}  // namespace ipu::elf
